#!/usr/bin/env bash
# Builds the fuzz targets (preset `fuzz`: clang, libFuzzer, ASan + UBSan), replays each one's
# seed corpus (fuzz/corpus/<target>/) and fuzzes it for a while.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# SECONDS per target (default 5; ZEV_FUZZ_SECONDS too); TARGETs by name (default: all).
# New inputs go to build/fuzz/corpus/<target>/ and crashes to build/fuzz/crashes/<target>/,
# never into the repository: a crash becomes a fix plus a file of its own in fuzz/corpus/.
# Exit status 1 when a target crashed (its input's path is printed).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${ZEV_FUZZ_SECONDS:-5}}
shift || true
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2; }
jobs=$(nproc 2>/dev/null || echo 2)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

bin=build/fuzz/bin
if [ $# -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets < <(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
status=0
for target in "${targets[@]}"; do
    [ -x "$bin/$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
    seeds=fuzz/corpus/$target
    work=build/fuzz/corpus/$target
    crashes=build/fuzz/crashes/$target
    mkdir -p "$seeds" "$work" "$crashes"
    log=build/fuzz/$target.log
    echo "=== $target: replay $(ls "$seeds" | wc -l) seeds, fuzz ${seconds}s"
    # The seeds one by one (the whole corpus, also the inputs of faults fixed), then the fuzzing.
    if ! "$bin/$target" -runs=0 "$seeds" >"$log" 2>&1 ||
        ! "$bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "$seeds" >>"$log" 2>&1; then
        grep -a -E "ERROR|property failed|runtime error|SUMMARY|Test unit written" "$log" | head -20
        echo "FAILED: $target (log: $log)"
        status=1
        continue
    fi
    grep -a -E "stat::number_of_executed_units|stat::new_units_added" "$log" |
        awk '{ printf "    %s %s\n", $1, $2 }'
done
exit $status
