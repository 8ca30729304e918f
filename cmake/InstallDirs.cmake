# Where an install puts things, by the platform's conventions. Included before the folders
# that install, which use these variables and components.
#
# Linux (the .deb's below /usr, the .tar.gz's below any folder it is unpacked to):
#   bin/                                         zevbio, zevFacial
#   lib/<triplet>/                               the static libraries, cmake/, pkgconfig/
#   lib/<triplet>/zevbiometrics/                 the simulated winbio.dll, zevbio_camera.so
#   lib/<triplet>/zevbiometrics/recorder/        the recording winbio.dll (a folder of its own)
#   include/zevBiometrics/                       the public headers
# Windows (the ZIP): bin/ (the DLLs beside the programs, the recorder in bin/recorder/), lib/,
# include/zevBiometrics/.
#
# Components, one Debian package each (cmake/Install.cmake names them):
#   dev: headers, libraries, CMake and pkg-config files, examples   simulator: winbio.dll
#   camera: zevbio_camera.so   tool: zevbio   demo: zevFacial   recorder: the recording winbio.dll
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
    # Debian's multiarch folder whatever the prefix, so that the .tar.gz's tree is the .deb's.
    set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
        "Object code libraries (lib/<triplet> on Debian)")
endif()
include(GNUInstallDirs)

if(WIN32)
    # A bare winbio.dll is looked for beside the program first.
    set(ZEV_INSTALL_SERVICE_DIR ${CMAKE_INSTALL_BINDIR})
    set(ZEV_INSTALL_RECORDER_DIR ${CMAKE_INSTALL_BINDIR}/recorder)
else()
    # A library folder of its own: winbio.dll is no library of the system's search path.
    set(ZEV_INSTALL_SERVICE_DIR ${CMAKE_INSTALL_LIBDIR}/zevbiometrics)
    set(ZEV_INSTALL_RECORDER_DIR ${CMAKE_INSTALL_LIBDIR}/zevbiometrics/recorder)
    # The installed programs find the service's folder from where they lie, wherever the tree
    # was unpacked.
    file(RELATIVE_PATH _zev_bin_to_service ${CMAKE_INSTALL_FULL_BINDIR}
         ${CMAKE_INSTALL_FULL_LIBDIR}/zevbiometrics)
    set(CMAKE_INSTALL_RPATH "\$ORIGIN/${_zev_bin_to_service}")
endif()
