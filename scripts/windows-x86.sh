#!/usr/bin/env bash
# The x86 suite under Wine's 32-bit loader, where the machine can run it: first a static i386
# program tells whether the kernel runs 32-bit executables at all (many build machines'
# kernels refuse them, Wine's 32-bit loader included); only then does Wine's 32-bit side come
# in (Debian's wine32, i386 multiarch), installed here if it is missing. Where the suite cannot
# run, one line says why, and the x86 build stays proved at compile time by the x86 release
# archive (record layouts, export names). Exit status 0 when the suite passed or could not run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/wine.sh

if ! reason=$(zev_kernel_runs_i386); then
    echo "=== mingw-x86 suite not run: $reason"
    exit 0
fi
zev_need_packages "${ZEV_WINDOWS_PACKAGES[@]}"
# wine32 is needed from the suite on: its install (mostly download and unpacking, minutes) goes
# on while the x86 build takes the processors.
log=build/wine32-install.log
mkdir -p build
(
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        echo "Adding the i386 architecture for wine32"
        sudo=()
        [ "$(id -u)" -ne 0 ] && sudo=(sudo)
        "${sudo[@]}" dpkg --add-architecture i386
    fi
    # It updates the package lists before it installs.
    zev_need_packages wine32:i386
) >"$log" 2>&1 &
install=$!

echo "=== mingw-x86: build, test under Wine's 32-bit loader"
cmake --preset mingw-x86 "-DCMAKE_CROSSCOMPILING_EMULATOR=$ZEV_WINE32" >/dev/null
cmake --build --preset mingw-x86 -j "$(nproc 2>/dev/null || echo 2)"
if ! wait "$install"; then
    cat "$log" >&2
    echo "=== mingw-x86 suite: wine32:i386 could not be installed" >&2
    exit 1
fi
cat "$log"
zev_wine_ctest mingw-x86
