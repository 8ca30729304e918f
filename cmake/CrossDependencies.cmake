# What a cross build takes from the build machine without reaching into its /usr/include or
# /usr/lib: header-only CLI11 through an include folder that holds only CLI11's headers, and
# GoogleTest built from its sources for the target.

# CLI11: a link to the host's CLI/ folder inside a folder of its own, and a package file that
# find_package(CLI11 CONFIG) takes instead of the host's (which would add /usr/include).
set(ZEV_CLI11_HEADERS /usr/include/CLI CACHE PATH "The folder of CLI11's headers (CLI/CLI.hpp)")
set(_zev_cli11 ${PROJECT_BINARY_DIR}/cross/cli11)
if(EXISTS ${ZEV_CLI11_HEADERS}/CLI.hpp AND (NOT CLI11_DIR OR CLI11_DIR STREQUAL "${_zev_cli11}"))
    file(MAKE_DIRECTORY ${_zev_cli11}/include)
    file(CREATE_LINK ${ZEV_CLI11_HEADERS} ${_zev_cli11}/include/CLI SYMBOLIC)
    file(WRITE ${_zev_cli11}/CLI11Config.cmake
        "if(NOT TARGET CLI11::CLI11)\n"
        "    add_library(CLI11::CLI11 INTERFACE IMPORTED)\n"
        "    set_target_properties(CLI11::CLI11 PROPERTIES\n"
        "        INTERFACE_INCLUDE_DIRECTORIES \"${_zev_cli11}/include\")\n"
        "endif()\n")
    set(CLI11_DIR ${_zev_cli11} CACHE PATH "CLI11's package folder for the cross build" FORCE)
endif()

# GoogleTest and GoogleMock from source (Debian: the googletest package).
if(ZEV_BUILD_TESTS)
    set(ZEV_GOOGLETEST_SOURCES /usr/src/googletest CACHE PATH "GoogleTest's source tree")
    if(NOT EXISTS ${ZEV_GOOGLETEST_SOURCES}/CMakeLists.txt)
        message(FATAL_ERROR "GoogleTest's sources are not in ${ZEV_GOOGLETEST_SOURCES} "
                            "(Debian: apt-get install googletest)")
    endif()
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${ZEV_GOOGLETEST_SOURCES} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # find_package(GTest) takes the targets just defined.
    set(_zev_gtest ${PROJECT_BINARY_DIR}/cross/gtest)
    file(WRITE ${_zev_gtest}/GTestConfig.cmake "")
    set(GTest_DIR ${_zev_gtest} CACHE PATH "GTest's package folder for the cross build" FORCE)
endif()
