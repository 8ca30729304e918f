# Install the headers, both libraries and a CMake package, so that an outside project
# does find_package(zevBiometrics CONFIG REQUIRED) and links zev::biometrics.
include(CMakePackageConfigHelpers)

set(_zev_inc ${CMAKE_INSTALL_INCLUDEDIR}/zevBiometrics)
install(FILES ${PROJECT_SOURCE_DIR}/biometrics/zevBiometrics.h DESTINATION ${_zev_inc})
foreach(area common winbio client facial storage)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/biometrics/${area}/ DESTINATION ${_zev_inc}/${area}
            FILES_MATCHING PATTERN "*.h")
endforeach()
install(FILES ${ZEV_GENERATED_INCLUDE_DIR}/common/zevBiometrics_Version.h
        DESTINATION ${_zev_inc}/common)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/ DESTINATION ${_zev_inc}/platform
        FILES_MATCHING PATTERN "*.h" PATTERN "posix" EXCLUDE PATTERN "win32" EXCLUDE)

install(TARGETS zev_platform zev_biometrics EXPORT zevBiometricsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT zevBiometricsTargets NAMESPACE zev::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zevBiometrics)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zevBiometricsConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zevBiometricsConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zevBiometrics)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zevBiometricsConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zevBiometricsConfig.cmake
              ${PROJECT_BINARY_DIR}/zevBiometricsConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zevBiometrics)
