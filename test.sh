#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the debug build (with clang-tidy over
# its sources and valgrind over programs that load winbio.dll), then the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer. The optimised
# release build's programs and benchmarks are built too, not run. Then the fuzz targets replay
# their corpora and fuzz briefly (scripts/fuzz.sh), the Windows leg (a MinGW-w64 cross build
# whose tests run under Wine), the release archives (made, unpacked and tried) and the API
# reference. It ends with a table of its legs and the seconds each took (scripts/legs.sh).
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
source scripts/legs.sh
jobs=$(nproc 2>/dev/null || echo 2)

zev_leg "packages" zev_need_packages "${ZEV_BUILD_PACKAGES[@]}"
# What the later legs need is installed (mostly downloads and unpacking) while the debug tree
# takes the processors; each of those legs waits for it first.
later_packages=()
if ! $quick; then
    mkdir -p build
    (zev_need_packages "${ZEV_FUZZ_PACKAGES[@]}" "${ZEV_WINDOWS_PACKAGES[@]}" \
        "${ZEV_PACKAGE_PACKAGES[@]}") >build/later-packages.log 2>&1 &
    later_packages=($!)
fi
# wait_later_packages: the background install's end; its log and status 1 when it failed.
wait_later_packages() {
    [ ${#later_packages[@]} -eq 0 ] && return 0
    local pid=${later_packages[0]}
    later_packages=()
    if ! wait "$pid"; then
        cat build/later-packages.log >&2
        return 1
    fi
}
zev_leg "format and layering checks" bash -c 'scripts/check-format.sh && scripts/check-layers.sh'

# preset_legs PRESET: its configure, build and tests, each a leg. The release tree is built
# for its programs and benchmarks only: its tests would be the debug tree's, compiled again and
# not run.
preset_legs() {
    local preset=$1
    zev_leg "${preset}: configure" zev_quiet cmake --preset "$preset"
    if [ "$preset" = release ]; then
        zev_leg "${preset}: build (programs and benchmarks)" cmake --build --preset "$preset" \
            -j "$jobs" --target zev_bench_all zev_winbio_sim zev_recorder zevbio zevFacial
        return
    fi
    zev_leg "${preset}: build" cmake --build --preset "$preset" -j "$jobs"
    zev_leg "${preset}: tests" ctest --preset "$preset" -j "$jobs"
}

preset_legs debug
if $quick; then
    echo "=== quick run done (the full run: ./test.sh)"
    exit 0
fi
zev_leg "clang-tidy (.clang-tidy) over the product's sources" scripts/tidy.sh build/debug
zev_leg "valgrind: programs that load winbio.dll" scripts/valgrind.sh build/debug
preset_legs release
preset_legs asan-ubsan
preset_legs tsan
# The races of a client's lifetime and of the binding's first load: the tests that hunt them,
# repeated (a race that shows once in twenty runs shows here).
zev_leg "tsan: the lifetime and load races, repeated" \
    ctest --preset tsan -j "$jobs" --repeat until-fail:5 \
    -R '^examples\.|ClientLifetime|AHandlerMayRelease|AReleaseFrom|DestructionWaits|ManyThreadsFirstCalls'

# The fuzz targets: every seed corpus replayed, then each target fuzzed for a few seconds.
zev_leg "later legs' packages (installed in the background)" wait_later_packages
zev_leg "fuzz: configure, build, replay the corpora, fuzz each target briefly" scripts/fuzz.sh 5

# Windows: cross-build with MinGW-w64 and run the ported tests under Wine, in a Wine prefix of
# the build's own. The x86 build is proved below: its suite where the machine runs it, and its
# release archive (record layouts, export names) everywhere.
zev_leg "mingw-x64: configure" zev_quiet cmake --preset mingw-x64
zev_leg "mingw-x64: build" cmake --build --preset mingw-x64 -j "$jobs"
# The window's tests need a display: scripts/wine.sh runs the suite on a virtual X display.
zev_leg "mingw-x64: tests under Wine" zev_wine_ctest mingw-x64 "$jobs"
zev_leg "Windows trial: zevbio.exe and zevFacial.exe against the simulated winbio.dll" \
    scripts/windows-trial.sh
zev_leg "recorder under Wine: programs recorded against the simulated service, replayed" \
    scripts/recorder-wine.sh

# Shipping: the x86 suite under Wine where the kernel runs i386 programs (else one line says
# why), then the release archives, each made, unpacked and tried as a user would, and the API
# reference.
zev_leg "mingw-x86: the suite where the kernel runs i386 programs" scripts/windows-x86.sh
zev_leg "release archives: make, unpack, build the examples against them, run them" \
    scripts/package.sh
zev_leg "API reference (Doxygen, warnings as errors)" scripts/docs.sh
