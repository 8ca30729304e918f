# shellcheck shell=bash
# Sourced by test.sh: each leg of the run is timed, and the table of legs and their seconds is
# printed when the run ends, whether it passed or not, so every change shows what it costs.
#   zev_leg NAME COMMAND...   runs the command as the leg NAME
ZEV_LEG_NAMES=()
ZEV_LEG_SECONDS=()
ZEV_LEG_CURRENT=""
ZEV_LEG_STARTED=0
ZEV_RUN_STARTED=$SECONDS

zev_leg() {
    local name=$1
    shift
    echo "=== ${name}"
    ZEV_LEG_CURRENT=$name
    ZEV_LEG_STARTED=$SECONDS
    "$@"
    ZEV_LEG_NAMES+=("$name")
    ZEV_LEG_SECONDS+=($((SECONDS - ZEV_LEG_STARTED)))
    ZEV_LEG_CURRENT=""
}

# zev_quiet COMMAND...: the command with its standard output dropped (its errors still show).
zev_quiet() {
    "$@" >/dev/null
}

zev_leg_table() {
    local status=$? i
    [ ${#ZEV_LEG_NAMES[@]} -eq 0 ] && [ -z "$ZEV_LEG_CURRENT" ] && return "$status"
    echo
    echo "=== legs (seconds)"
    for i in "${!ZEV_LEG_NAMES[@]}"; do
        printf '%6d  %s\n' "${ZEV_LEG_SECONDS[$i]}" "${ZEV_LEG_NAMES[$i]}"
    done
    if [ -n "$ZEV_LEG_CURRENT" ]; then
        printf '%6d  %s (failed)\n' $((SECONDS - ZEV_LEG_STARTED)) "$ZEV_LEG_CURRENT"
    fi
    printf '%6d  total\n' $((SECONDS - ZEV_RUN_STARTED))
    return "$status"
}
trap zev_leg_table EXIT
