#!/usr/bin/env bash
# clang-tidy over the product's sources (app, biometrics, platform, simulator, tools) with the
# checks of .clang-tidy, on the compile commands of a configured build (default build/debug).
# Exit status 1 when a check that counts as an error fired; skipped where clang-tidy is absent.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/debug}"
runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
if [ -z "$runner" ] || ! command -v clang-tidy >/dev/null; then
    echo "clang-tidy is not installed: skipped"
    exit 0
fi
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json" >&2; exit 2; }
# GCC's warning options that clang does not know are not findings.
"$runner" -p "$build" -j "$(nproc 2>/dev/null || echo 2)" -quiet \
    -extra-arg=-Wno-unknown-warning-option \
    "^$PWD/(app|biometrics|platform|recorder|simulator|tools)/"
