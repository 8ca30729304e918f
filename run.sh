#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job against the simulated
# biometric service.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
zev_need_packages "${ZEV_BUILD_PACKAGES[@]}"

preset=debug
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"

bin="build/$preset/bin"
# The simulated service keeps its databases in a folder of its own for this run.
export ZEVBIO_SIM_DATA="${ZEVBIO_SIM_DATA:-${XDG_STATE_HOME:-$HOME/.local/state}/zevbio/sim}"
echo "=== The simulated facial sensor's demo scene, watched through the framework's API"
"$bin/presence_demo" "${1:-12}"
