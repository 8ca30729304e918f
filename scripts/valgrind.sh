#!/usr/bin/env bash
# Runs programs that load our winbio.dll under valgrind's memcheck, each failing on its first
# error: `zevbio units`, zevFacial's headless tour, the simulator's C example and a program that
# calls the service from its exit handlers and forks (sim_lifetime_program), on a data folder
# and registry of the run's own. Build them first (the debug preset by default):
#   cmake --build --preset debug --target zevbio zevFacialTour zev_presence_demo sim_lifetime_program
#   scripts/valgrind.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/debug}"
bin="$build/bin"
for program in zevbio zevFacialTour presence_demo sim_lifetime_program; do
    if [ ! -x "$bin/$program" ]; then
        echo "scripts/valgrind.sh: no $bin/$program; build it first: cmake --build --preset debug --target zevbio zevFacialTour zev_presence_demo sim_lifetime_program" >&2
        exit 2
    fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
export ZEVBIO_SIM_DATA="$work/data" ZEVBIO_REGISTRY="$work/registry.db"
export XDG_RUNTIME_DIR="$work"
unset ZEVBIO_SIM_CAMERA ZEVBIO_SIM_SCRIPT ZEVBIO_SIM_SOCKET

check() {
    echo "=== valgrind: $*"
    valgrind --quiet --error-exitcode=1 --leak-check=no --trace-children=yes \
        --suppressions="$root/scripts/valgrind.supp" "$@" >"$work/out" 2>&1 || {
        cat "$work/out"
        echo "scripts/valgrind.sh: $1 failed under valgrind" >&2
        exit 1
    }
}

check "$bin/zevbio" units
ZEVBIO_SIM_SCRIPT="$root/tests/simulator/presence_demo.script" check "$bin/presence_demo"
QT_QPA_PLATFORM=offscreen check "$bin/zevFacialTour" "$work/tour.png"
check "$bin/sim_lifetime_program"
echo "=== valgrind: no errors"
