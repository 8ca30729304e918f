#!/usr/bin/env bash
# The recorder under Wine: examples/c/winbio_identify.c recorded with the recorder beside the
# program and the simulated service behind it (ZEVBIO_RECORD_TARGET), then the trace replayed by
# the simulated service alone, under Wine and on Linux: the program says the same, line for
# line, after the normalisations of docs/testing-without-a-sensor.md (line ends, the replaying
# machine's account for SELF, the scene's counters of STATS), and STATS gives outstanding=0
# and replay=complete. Needs the mingw-x64 build; the Linux replay needs build/debug.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine.sh

win=build/mingw-x64/bin
linux=build/debug/bin
program=zev_example_winbio_identify
cmake --build --preset mingw-x64 --target zev_recorder zev_winbio_sim "$program" >/dev/null
zev_wine_start >/dev/null

work="$PWD/build/mingw-x64/recorder-wine"
rm -rf "$work"
mkdir -p "$work/record" "$work/replay"
: >"$work/idle.script"
cp "$win/$program.exe" "$work/record/"
cp "$win/recorder/winbio.dll" "$work/record/winbio.dll"
cp "$win/$program.exe" "$work/replay/"
cp "$win/winbio.dll" "$work/replay/winbio.dll"
trace="$work/program.winbio-trace"

# A run's words with what may differ between a recording and its replay made alike.
normalise() {
    tr -d '\r' | sed -E -e 's/S-1-[0-9-]+/SID/g' -e 's/ replay=[a-z]+( step=[0-9]+)?//' \
        -e 's/queued=[0-9]+ waiting=[0-9]+/queued=N waiting=N/'
}

# run_wine FOLDER NAME [VAR=VALUE...]: the program of FOLDER under Wine; its output in NAME.out.
run_wine() {
    local folder="$1" name="$2"
    shift 2
    env ZEVBIO_SIM_SCRIPT="$(zev_wine_path_w "$work/idle.script")" \
        ZEVBIO_SIM_DATA="$(zev_wine_path_w "$work")\\$name.data" \
        ZEVBIO_REGISTRY="$(zev_wine_path_w "$work")\\$name.db" "$@" \
        timeout 120 "$ZEV_WINE64" "$work/$folder/$program.exe" >"$work/$name.out" 2>&1
}

echo "--- record under Wine"
run_wine record recorded ZEVBIO_RECORD="$(zev_wine_path_w "$trace")" \
    ZEVBIO_RECORD_TARGET="$(zev_wine_path_w "$PWD/$win/winbio.dll")"
cat "$work/recorded.out"
grep -q '^end$' "$trace" || { echo "recorder-wine: the trace has no end line" >&2; exit 1; }

check() {
    local name="$1"
    if ! grep -q 'outstanding=0 .*replay=complete' "$work/$name.out"; then
        echo "recorder-wine: $name: STATS does not give outstanding=0 and replay=complete" >&2
        cat "$work/$name.out" >&2
        exit 1
    fi
    if ! diff <(normalise <"$work/recorded.out") <(normalise <"$work/$name.out"); then
        echo "recorder-wine: $name: the output differs from the recording's" >&2
        exit 1
    fi
    echo "--- $name: the same as recorded, replay=complete"
}

run_wine replay replayed ZEVBIO_SIM_REPLAY="$(zev_wine_path_w "$trace")" \
    ZEVBIO_SIM_REPLAY_SPEED=0
check replayed

if [ -x "$linux/$program" ] && [ -f "$linux/winbio.dll" ]; then
    ZEVBIO_SIM_SCRIPT="$work/idle.script" ZEVBIO_SIM_DATA="$work/linux.data" \
        ZEVBIO_REGISTRY="$work/linux.db" ZEVBIO_SIM_REPLAY="$trace" ZEVBIO_SIM_REPLAY_SPEED=0 \
        timeout 60 "$linux/$program" >"$work/linux.out" 2>&1
    check linux
else
    echo "--- no Linux build of $program in $linux: the Linux replay is left out"
fi
