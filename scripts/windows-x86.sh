#!/usr/bin/env bash
# The x86 suite under Wine, where the machine can run it: first a static i386 program tells
# whether the kernel runs 32-bit executables at all (many build machines' kernels refuse them,
# Wine's 32-bit loader included); only then does Wine's 32-bit side (Debian's wine32, i386
# multiarch) come in. Installing wine32 is asked for with ZEV_INSTALL_WINE32=1, since it makes
# Debian's `wine` launcher prefer the 32-bit loader for every program. Where the suite cannot
# run, one line says why, and the x86 build stays proved at compile time (record layouts,
# export names). Exit status 0 when the suite passed or could not run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/wine.sh

if ! reason=$(zev_kernel_runs_i386); then
    echo "=== mingw-x86 suite not run: $reason"
    exit 0
fi
if ! dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q "install ok installed"; then
    if [ "${ZEV_INSTALL_WINE32:-0}" != 1 ]; then
        echo "=== mingw-x86 suite not run: the kernel runs i386 executables but wine32:i386 is" \
            "not installed (ZEV_INSTALL_WINE32=1 installs it)"
        exit 0
    fi
    sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture i386
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends wine32:i386
fi

echo "=== mingw-x86: build, test under Wine's 32-bit loader"
cmake --preset mingw-x86 "-DCMAKE_CROSSCOMPILING_EMULATOR=$ZEV_WINE32" >/dev/null
cmake --build --preset mingw-x86 -j "$(nproc 2>/dev/null || echo 2)"
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
    set -e
    source scripts/wine.sh
    zev_wine_start
    zev_wine_show_first_window
    ctest --preset mingw-x86 -j "$1" --repeat until-pass:2' warm-up "$(nproc 2>/dev/null || echo 2)"
