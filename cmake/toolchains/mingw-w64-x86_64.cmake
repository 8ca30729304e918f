# Cross build for 64-bit Windows with MinGW-w64 (Debian: apt-get install mingw-w64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZEV_MINGW_TRIPLET x86_64-w64-mingw32)
set(ZEV_WINE_NAMES wine64)
set(ZEV_WINE_FALLBACK wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
