#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the debug build, then the
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
# The optimised release build (tests and benchmarks) is built too, not run.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
zev_need_packages "${ZEV_BUILD_PACKAGES[@]}"

scripts/check-format.sh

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
done
