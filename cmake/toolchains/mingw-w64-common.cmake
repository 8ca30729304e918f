# Shared by the MinGW-w64 toolchain files: set ZEV_MINGW_TRIPLET, ZEV_WINE_NAMES (the Wine
# loader of /usr/lib/wine that runs its programs) and ZEV_WINE_FALLBACK (the loader's name on
# the PATH where Wine lives elsewhere) before including this one.
# The posix-thread compilers give std::thread, std::mutex and std::condition_variable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)

set(CMAKE_C_COMPILER ${ZEV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZEV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZEV_MINGW_TRIPLET}-windres)

# Look for headers, libraries and packages in the target's tree only, never in the host's
# /usr/include or /usr/lib; programs (code generators, Wine) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZEV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ run-time libraries (libgcc, libstdc++, winpthread) go into each program and
# DLL, so a build runs without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine when it is installed (CTest and test discovery use it), through the
# loader of the target's width named outright: Debian's `wine` launcher prefers the 32-bit
# loader whenever wine32 is installed, also for 64-bit programs and on kernels that refuse it.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(ZEV_WINE_PROGRAM NAMES ${ZEV_WINE_NAMES} PATHS /usr/lib/wine NO_DEFAULT_PATH)
    if(NOT ZEV_WINE_PROGRAM AND ZEV_WINE_FALLBACK)
        find_program(ZEV_WINE_PROGRAM NAMES ${ZEV_WINE_FALLBACK})
    endif()
    if(ZEV_WINE_PROGRAM)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEV_WINE_PROGRAM})
    endif()
endif()
