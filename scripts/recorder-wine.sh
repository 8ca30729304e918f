#!/usr/bin/env bash
# The recorder under Wine: programs recorded with the recorder where each loads winbio.dll and
# the simulated service behind it (ZEVBIO_RECORD_TARGET) playing a scene, then each trace
# replayed by the simulated service alone (speed 0), under Wine and, for a program with a Linux
# build, on Linux: the program says the same, line for line, after the normalisations of
# docs/testing-without-a-sensor.md (line ends, the replaying machine's account for SELF, the
# scene's counters of STATS), and a STATS line gives outstanding=0 and replay=complete.
# examples/c/winbio_identify.c finds the recorder beside it; zevbio.exe, the presence example
# and the Win32 window's tour load the recorder that ZEVBIO_WINBIO_DLL names, as a zevBiometrics
# program is recorded on a real machine, the system folder untouched. The window needs a
# display: with none, the run is on a virtual X display.
# Needs the mingw-x64 build; the Linux replays need build/debug.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine.sh
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi

win=build/mingw-x64/bin
linux=build/debug/bin
cmake --build --preset mingw-x64 --target zev_recorder zev_winbio_sim zevbio \
    zev_example_winbio_identify zev_example_presence zevFacialTour \
    app_facialwindow_win32_test >/dev/null
zev_wine_start >/dev/null
zev_wine_show_first_window mingw-x64

system32="$WINEPREFIX/drive_c/windows/system32"
work="$PWD/build/mingw-x64/recorder-wine"
rm -rf "$work"
mkdir -p "$work"
: >"$work/idle.script"
# The simulated service in the system folder: the replays load it there.
cp "$win/winbio.dll" "$system32/winbio.dll"

# A run's words with what may differ between a recording and its replay made alike.
normalise() {
    tr -d '\r' | sed -E -e 's/S-1-[0-9-]+/SID/g' -e 's/ replay=[a-z]+( step=[0-9]+)?//' \
        -e 's/queued=[0-9]+ waiting=[0-9]+/queued=N waiting=N/'
}

# run_wine NAME EXE SCRIPT [VAR=VALUE...] -- ARGS: EXE under Wine; its words in NAME.out.
run_wine() {
    local name="$1" exe="$2" script="$3" vars=()
    shift 3
    while [ "$1" != "--" ]; do vars+=("$1"); shift; done
    shift
    env ZEVBIO_SIM_SCRIPT="$(zev_wine_path_w "$script")" \
        ZEVBIO_SIM_DATA="$(zev_wine_path_w "$work")\\$name.data" \
        ZEVBIO_REGISTRY="$(zev_wine_path_w "$work")\\$name.db" "${vars[@]}" \
        timeout 120 "$ZEV_WINE64" "$exe" "$@" >"$work/$name.out" 2>&1
}

same() {
    local name="$1" replay="$2"
    if [ -n "$(grep -i 'stats ' "$work/$replay.out" || true)" ] &&
        ! grep -q 'outstanding=0 .*replay=complete' "$work/$replay.out"; then
        echo "recorder-wine: $replay: STATS does not give outstanding=0 and replay=complete" >&2
        cat "$work/$replay.out" >&2
        exit 1
    fi
    if ! diff <(normalise <"$work/$name.out") <(normalise <"$work/$replay.out"); then
        echo "recorder-wine: $replay: the output differs from the recording's" >&2
        exit 1
    fi
}

# trial NAME PLACE SCENE LINUX-PROGRAM -- PROGRAM ARGS: PLACE is "beside" (the recorder beside
# a copy of the program) or "setting" (the recorder named by ZEVBIO_WINBIO_DLL).
trial() {
    local name="$1" place="$2" scene="$3" linux_program="$4"
    shift 5
    local program="$1"
    shift
    local trace="$work/$name.winbio-trace" exe="$PWD/$win/$program.exe" setting=()
    printf '%b' "$scene" >"$work/$name.script"
    if [ "$place" = beside ]; then
        mkdir -p "$work/$name"
        cp "$win/$program.exe" "$work/$name/"
        cp "$win/recorder/winbio.dll" "$work/$name/winbio.dll"
        exe="$work/$name/$program.exe"
    else
        setting=(ZEVBIO_WINBIO_DLL="$(zev_wine_path_w "$PWD/$win/recorder/winbio.dll")")
    fi
    run_wine "$name" "$exe" "$work/$name.script" ZEVBIO_RECORD="$(zev_wine_path_w "$trace")" \
        ZEVBIO_RECORD_TARGET="$(zev_wine_path_w "$PWD/$win/winbio.dll")" "${setting[@]}" -- "$@"
    if [ "$place" = beside ]; then
        cp "$win/winbio.dll" "$work/$name/winbio.dll"
    fi
    grep -q '^end$' "$trace" || { echo "recorder-wine: $name: no end line" >&2; exit 1; }
    run_wine "$name.replayed" "$exe" "$work/idle.script" \
        ZEVBIO_SIM_REPLAY="$(zev_wine_path_w "$trace")" ZEVBIO_SIM_REPLAY_SPEED=0 -- "$@"
    same "$name" "$name.replayed"
    local linux_note=""
    if [ -n "$linux_program" ] && [ -x "$linux/$linux_program" ]; then
        ZEVBIO_SIM_SCRIPT="$work/idle.script" ZEVBIO_SIM_DATA="$work/$name.linux.data" \
            ZEVBIO_REGISTRY="$work/$name.linux.db" ZEVBIO_SIM_REPLAY="$trace" \
            ZEVBIO_SIM_REPLAY_SPEED=0 timeout 60 "$linux/$linux_program" "$@" \
            >"$work/$name.linux.out" 2>&1
        same "$name" "$name.linux"
        linux_note=", and on Linux"
    fi
    echo "--- $name: recorded, replayed the same under Wine$linux_note"
}

face='ARRIVE 1\nTRACK 1 FACE_TOO_FAR\nRECOGNIZE 1 SELF\nDEPART 1\n'
trial c_winbio_identify beside "" zev_example_winbio_identify -- zev_example_winbio_identify
trial example_presence setting "$face" zev_example_presence -- zev_example_presence 60
trial zevbio_identify setting "$face" zevbio -- zevbio identify --timeout 60000
trial zevbio_monitor setting "$face" zevbio -- zevbio monitor --seconds 1
trial zevbio_enroll setting 'CAPTURES 2\nSAMPLE SELF\nBAD_SAMPLE FACE_TOO_FAR\nSAMPLE SELF\n' \
    zevbio -- zevbio enroll --subfactor 1 --timeout 60000
# The window's tour: Start (the presence lines until the face departs), Stop, Recognize and
# Identify, each in a session of its own, over a scene that comes round again for each.
trial facial_tour setting \
    'ARRIVE 1\nTRACK 1 FACE_TOO_FAR\nRECOGNIZE 1 SELF\nSLEEP 300\nDEPART 1\nSLEEP 1000\nLOOP\n' "" \
    -- zevFacialTour "$(zev_wine_path_w "$work/facial_tour.bmp")"
