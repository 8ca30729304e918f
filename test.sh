#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the debug build (with clang-tidy over
# its sources and valgrind over programs that load winbio.dll), then the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer. The optimised release
# build (tests and benchmarks) is built too, not run. Then the fuzz targets replay their corpora
# and fuzz briefly (scripts/fuzz.sh), the Windows leg (a MinGW-w64 cross build whose tests run
# under Wine), the release archives (made, unpacked and tried) and the API reference.
#
# ./test.sh --quick is the inner loop: the format and layering checks, the debug build and
# its suite.
set -euo pipefail
cd "$(dirname "$0")"
quick=false
case "${1:-}" in
    --quick) quick=true ;;
    "") ;;
    *) echo "usage: ./test.sh [--quick]" >&2; exit 2 ;;
esac
source scripts/deps.sh
source scripts/wine.sh
zev_need_packages "${ZEV_BUILD_PACKAGES[@]}"

scripts/check-format.sh
scripts/check-layers.sh

jobs=$(nproc 2>/dev/null || echo 2)
for preset in debug release asan-ubsan tsan; do
    if [ "$preset" = release ]; then
        echo "=== ${preset}: configure, build"
    else
        echo "=== ${preset}: configure, build, test"
    fi
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    if [ "$preset" != release ]; then
        ctest --preset "$preset" -j "$jobs"
    fi
    if $quick; then
        echo "=== quick run done (the full run: ./test.sh)"
        exit 0
    fi
    if [ "$preset" = debug ]; then
        echo "=== clang-tidy (.clang-tidy) over the product's sources"
        scripts/tidy.sh build/debug
        echo "=== valgrind: programs that load winbio.dll"
        scripts/valgrind.sh build/debug
    fi
done

# The fuzz targets: every seed corpus replayed, then each target fuzzed for a few seconds.
echo "=== fuzz: configure, build, replay the corpora, fuzz each target briefly"
zev_need_packages "${ZEV_FUZZ_PACKAGES[@]}"
scripts/fuzz.sh 5

# Windows: cross-build with MinGW-w64 and run the ported tests under Wine, in a Wine prefix of
# the build's own. The x86 build is proved below: its suite where the machine runs it, and its
# release archive (record layouts, export names) everywhere.
echo "=== mingw-x64: cross-build, test under Wine"
zev_need_packages "${ZEV_WINDOWS_PACKAGES[@]}"
cmake --preset mingw-x64 >/dev/null
cmake --build --preset mingw-x64 -j "$jobs"
# The window's tests need a display: scripts/wine.sh runs the suite on a virtual X display.
zev_wine_ctest mingw-x64 "$jobs"

echo "=== Windows trial: zevbio.exe and zevFacial.exe against the simulated winbio.dll"
scripts/windows-trial.sh
echo "=== Recorder under Wine: programs recorded against the simulated service, replayed"
scripts/recorder-wine.sh

# Shipping: the x86 suite under Wine where the kernel runs i386 programs (else one line says
# why), then the release archives, each made, unpacked and tried as a user would, and the API
# reference.
scripts/windows-x86.sh
echo "=== Release archives: make, unpack, build the examples against them, run them"
scripts/package.sh
echo "=== API reference (Doxygen, warnings as errors)"
scripts/docs.sh
