# Cross build for 32-bit Windows with MinGW-w64 (Debian: apt-get install mingw-w64).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZEV_MINGW_TRIPLET i686-w64-mingw32)
# Debian's wine32 (i386) puts the 32-bit loader there; it runs only where the kernel runs
# i386 programs (scripts/windows-x86.sh finds out).
set(ZEV_WINE_NAMES wine)
set(ZEV_WINE_FALLBACK wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
