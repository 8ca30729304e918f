# The .deb packages, one per component (cmake/InstallDirs.cmake), each with only its own
# dependencies and the exact version of the others it needs:
#   zevbiometrics-sim       the simulated service (winbio.dll): to test against
#   zevbiometrics-camera    its camera source (OpenCV, FFmpeg)
#   libzevbiometrics-dev    headers, static libraries, CMake and pkg-config files, examples
#   zevbio                  the command-line tool
#   zevfacial               the demo window (Qt 6)
#   zevbiometrics-recorder  the recording winbio.dll (when the build has it)
# ZEV_DEB_RELEASE, when set, is the Debian revision (1.5.0.0-2: a rebuild of the same version).
set(ZEV_DEB_RELEASE "" CACHE STRING "Debian revision of the .deb packages (empty: none)")
set(_zev_deb_version ${PROJECT_VERSION})
set(_zev_changelog changelog.gz)  # a native package's
if(ZEV_DEB_RELEASE)
    set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZEV_DEB_RELEASE})
    string(APPEND _zev_deb_version "-${ZEV_DEB_RELEASE}")
    set(_zev_changelog changelog.Debian.gz)
endif()
set(_zev_sim_dep "zevbiometrics-sim (= ${_zev_deb_version})")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zevBiometrics developers <zevbiometrics@example.org>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/zevBiometrics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Its purge removes what the programs made in /var/lib/zevbio.
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/package/simulator/postrm)

# component | package | section | Depends beyond the shared libraries' | synopsis | description
# (descriptions' lines at most 80 characters, as Debian's tools show them)
set(_zev_deb_components
    "simulator|zevbiometrics-sim|libs||simulated Windows Biometric Framework service|\
The simulated facial unit's service as a winbio.dll for Linux, in a library\n\
folder of its own (/usr/lib/<triplet>/zevbiometrics). Programs built against\n\
libzevbiometrics-dev load it with no setting, so that they and their tests run\n\
without a sensor."
    "camera|zevbiometrics-camera|libs|${_zev_sim_dep}|camera source of the simulated facial unit|\
zevbio_camera.so, loaded by the simulated service when a camera is set\n\
(ZEVBIO_SIM_CAMERA): frames from OpenCV's video input through a face detector\n\
and recognizer."
    "dev|libzevbiometrics-dev|libdevel|libsqlite3-dev, ${_zev_sim_dep}|\
C++ components over the Windows Biometric Framework (development)|\
Static libraries, headers (<zevBiometrics/...>), the CMake package\n\
(zevBiometrics), the pkg-config files (zevbiometrics, zevbiometrics-sim) and\n\
example programs. Programs built with it find the simulated service of\n\
zevbiometrics-sim with no setting."
    "tool|zevbio|utils|${_zev_sim_dep}|command-line companion of the zevBiometrics facial demo|\
zevbio lists the biometric units, enrolls, identifies and verifies faces,\n\
manages databases and drives the simulated service (zevbiometrics-sim)."
    "demo|zevfacial|x11|${_zev_sim_dep}|facial recognition demo window of zevBiometrics|\
zevFacial: the Qt 6 window that enrolls and identifies faces through\n\
zevBiometrics against the simulated service (zevbiometrics-sim)."
    "recorder|zevbiometrics-recorder|libs||recording Windows Biometric Framework service|\
A winbio.dll that records the calls a program makes, in a folder of its own\n\
(/usr/lib/<triplet>/zevbiometrics/recorder).")

# The changelog's date: SOURCE_DATE_EPOCH's when set (a reproducible build), else now.
string(TIMESTAMP ZEV_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP ZEV_COPYRIGHT_YEAR "%Y" UTC)
get_cmake_property(_zev_components COMPONENTS)
foreach(entry IN LISTS _zev_deb_components)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 component)
    if(NOT component IN_LIST _zev_components)
        continue()  # not built here (no OpenCV, no Qt, no recorder)
    endif()
    list(GET entry 1 package)
    list(GET entry 2 section)
    list(GET entry 3 depends)
    list(GET entry 4 synopsis)
    list(GET entry 5 description)
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
    set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section})
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "${depends}")
    set(CPACK_DEBIAN_${upper}_DESCRIPTION "${synopsis}\n${description}")
    # Debian wants each package's copyright and changelog in /usr/share/doc/<package>/ (the
    # .tar.gz, a full install, leaves them out).
    set(doc ${PROJECT_BINARY_DIR}/debian-doc/${package})
    file(MAKE_DIRECTORY ${doc})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/package/copyright.in ${doc}/copyright @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/package/changelog.in ${doc}/changelog @ONLY)
    # gzip -n: no name or time stamp in the header, as Debian wants.
    execute_process(COMMAND gzip -9nc ${doc}/changelog OUTPUT_FILE ${doc}/${_zev_changelog}
                    COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${doc}/copyright ${doc}/${_zev_changelog}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
            EXCLUDE_FROM_ALL)
endforeach()
