#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the debug build, then the
# suite again under AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
zev_need_packages "${ZEV_BUILD_PACKAGES[@]}"

scripts/check-format.sh

jobs=$(nproc 2>/dev/null || echo 2)
for preset in debug asan-ubsan tsan; do
    echo "=== ${preset}: configure, build, test"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
