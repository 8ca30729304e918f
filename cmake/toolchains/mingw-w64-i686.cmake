# Cross build for 32-bit Windows with MinGW-w64 (Debian: apt-get install mingw-w64).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZEV_MINGW_TRIPLET i686-w64-mingw32)
set(ZEV_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
