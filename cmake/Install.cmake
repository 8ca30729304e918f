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

# The programs that ship beside the library: zevFacial (zevbio and the simulated winbio.dll
# install themselves).
if(TARGET zevFacial)
    install(TARGETS zevFacial RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/testing-without-a-sensor.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Release archives (cpack in a release build tree; scripts/package.sh makes and proves them):
# a ZIP per Windows architecture, a .tar.gz and a .deb on Linux, named with the version.
if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(_zev_package_system windows-x64)
    else()
        set(_zev_package_system windows-x86)
    endif()
    set(CPACK_GENERATOR ZIP)
else()
    set(_zev_package_system linux-${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_GENERATOR TGZ DEB)
endif()
set(CPACK_PACKAGE_NAME zevBiometrics)
set(CPACK_PACKAGE_VENDOR zevBiometrics)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "C++ components over the Windows Biometric Framework, a simulated winbio.dll, zevbio and zevFacial")
set(CPACK_PACKAGE_FILE_NAME zevBiometrics-${PROJECT_VERSION}-${_zev_package_system})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_DEBIAN_PACKAGE_NAME zevbiometrics)
set(CPACK_DEBIAN_FILE_NAME zevbiometrics_${PROJECT_VERSION}_${_zev_package_system}.deb)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zevBiometrics developers <zevbiometrics@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
