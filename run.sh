#!/usr/bin/env bash
# Installs what is missing, builds, and starts zevFacial against the simulated biometric
# service's demo scene. With no display, runs the window offscreen through one tour (Start,
# the presence lines, Stop, Recognize, Identify), prints its log lines as they appear and
# saves a picture of the window.
#   ./run.sh --camera [DEVICE]   the facial unit is a camera (default /dev/video0) or a video
#                                file; with no display, the tour runs on opencv-doc's clip.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
zev_need_packages "${ZEV_BUILD_PACKAGES[@]}"

camera=""
if [ "${1:-}" = "--camera" ]; then
    camera="${2:-}"
    if [ -z "$camera" ]; then
        if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
            camera=/dev/video0
        else
            camera=/usr/share/doc/opencv-doc/examples/data/Megamind.avi
        fi
    fi
    if [ ! -e "$camera" ] && [ -e "$camera.gz" ]; then
        mkdir -p build
        gzip -dc "$camera.gz" >"build/$(basename "$camera")"
        camera="build/$(basename "$camera")"
    fi
    # A camera shows who is there, nothing more: never a way to sign anyone in (README).
    export ZEVBIO_SIM_CAMERA="$camera"
fi

preset=debug
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs" --target zevFacial zevFacialTour

bin="build/$preset/bin"
# The simulated service keeps its databases (the current user enrolled) in a folder of its
# own; with no script it plays its demo scene: a face arrives, is too far, is recognized as
# the current user and leaves, every few seconds.
export ZEVBIO_SIM_DATA="${ZEVBIO_SIM_DATA:-${XDG_STATE_HOME:-$HOME/.local/state}/zevbio/sim}"
unset ZEVBIO_SIM_SCRIPT

scene="the simulated sensor's demo scene"
[ -n "$camera" ] && scene="the camera '$camera'"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "=== zevFacial on $scene; close the window to end"
    exec "$bin/zevFacial"
fi

echo "=== No display (neither DISPLAY nor WAYLAND_DISPLAY is set): zevFacial runs offscreen"
echo "=== through one tour on $scene"
picture="$PWD/build/$preset/zevFacial.png"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    XDG_RUNTIME_DIR=$(mktemp -d)
    export XDG_RUNTIME_DIR
    trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
if [ -z "$camera" ]; then
    QT_QPA_PLATFORM=offscreen "$bin/zevFacialTour" "$picture"
else
    # The tour expects Identify to name an account; on a clip of strangers nobody has a face
    # template, so its verdict is shown, not taken as a failure of the camera.
    QT_QPA_PLATFORM=offscreen "$bin/zevFacialTour" "$picture" ||
        echo "=== (Identify names an account only for a face whose template is enrolled)"
fi
