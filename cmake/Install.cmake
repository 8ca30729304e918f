# Install the headers, both libraries, a CMake package and pkg-config files, so that an outside
# project does find_package(zevBiometrics CONFIG REQUIRED) and links zev::biometrics, or takes
# `pkg-config --cflags --libs zevbiometrics`. Where things go: cmake/InstallDirs.cmake.
include(CMakePackageConfigHelpers)

# The public headers: those the umbrella header reaches, under one prefix (include/zevBiometrics/,
# included as <zevBiometrics/...>). The platform's headers that only the library's sources use
# (its *_core.h, sockets, files, the console) stay out; install.consumer compiles the umbrella
# header against the installed tree, so a public header missing here fails it.
set(_zev_inc ${CMAKE_INSTALL_INCLUDEDIR}/zevBiometrics)
install(FILES ${PROJECT_SOURCE_DIR}/biometrics/zevBiometrics.h DESTINATION ${_zev_inc}
        COMPONENT dev)
foreach(area common winbio client facial storage)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/biometrics/${area}/ DESTINATION ${_zev_inc}/${area}
            COMPONENT dev FILES_MATCHING PATTERN "*.h")
endforeach()
install(FILES ${ZEV_GENERATED_INCLUDE_DIR}/zevBiometrics/common/zevBiometrics_Version.h
        DESTINATION ${_zev_inc}/common COMPONENT dev)
set(_zev_public_platform message_queue.h module_loader.h registry.h text.h
    unique_handle.h vcl.h)
list(TRANSFORM _zev_public_platform PREPEND ${PROJECT_SOURCE_DIR}/platform/)
install(FILES ${_zev_public_platform} DESTINATION ${_zev_inc}/platform COMPONENT dev)

install(TARGETS zev_platform zev_biometrics EXPORT zevBiometricsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(_zev_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zevBiometrics)
install(EXPORT zevBiometricsTargets NAMESPACE zev:: DESTINATION ${_zev_cmake_dir}
        COMPONENT dev)

# The CMake package and the pkg-config files hand a consumer's link the simulated service's
# folder as a run path, so that a program finds winbio.dll with no setting (zev::biometrics
# loads it by its bare name; a C program links it as zev::winbio_sim or zevbiometrics-sim).
# Both name the folder relative to where they lie: the .tar.gz works from any prefix.
set(ZEV_PACKAGE_SERVICE_DIR ${ZEV_INSTALL_SERVICE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zevBiometricsConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zevBiometricsConfig.cmake
    INSTALL_DESTINATION ${_zev_cmake_dir}
    PATH_VARS ZEV_PACKAGE_SERVICE_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zevBiometricsConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zevBiometricsConfig.cmake
              ${PROJECT_BINARY_DIR}/zevBiometricsConfigVersion.cmake
        DESTINATION ${_zev_cmake_dir} COMPONENT dev)
if(NOT WIN32)
    set(_zev_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
    file(RELATIVE_PATH ZEV_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
         ${CMAKE_INSTALL_PREFIX})
    string(REGEX REPLACE "/$" "" ZEV_PC_TO_PREFIX "${ZEV_PC_TO_PREFIX}")
    foreach(pc zevbiometrics zevbiometrics-sim)
        configure_file(${PROJECT_SOURCE_DIR}/cmake/package/${pc}.pc.in
                       ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc @ONLY)
        install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc DESTINATION ${_zev_pc_dir}
                COMPONENT dev)
    endforeach()
endif()

# The programs that ship beside the library: zevFacial (zevbio, the simulated winbio.dll and
# the camera module install themselves).
if(TARGET zevFacial)
    install(TARGETS zevFacial RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT demo)
endif()

# Documentation: on Debian each package's folder below share/doc is named after it and holds
# its copyright; the README, the guide and the examples go with the -dev package.
if(WIN32)
    set(_zev_dev_doc ${CMAKE_INSTALL_DOCDIR})
else()
    set(_zev_dev_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/libzevbiometrics-dev)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/testing-without-a-sensor.md
        DESTINATION ${_zev_dev_doc} COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${_zev_dev_doc}/examples
        COMPONENT dev)

# Release archives (cpack in a release build tree; scripts/package.sh makes and proves them):
# a ZIP per Windows architecture; on Linux one .tar.gz of everything and a .deb per component.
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
    include(cmake/DebianPackages.cmake)
endif()
set(CPACK_PACKAGE_NAME zevBiometrics)
set(CPACK_PACKAGE_VENDOR zevBiometrics)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
    # (Each .deb's first description line is its own: CPack would put this one before it.)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
        "C++ components over the Windows Biometric Framework, a simulated winbio.dll, zevbio and zevFacial")
endif()
set(CPACK_PACKAGE_FILE_NAME zevBiometrics-${PROJECT_VERSION}-${_zev_package_system})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
