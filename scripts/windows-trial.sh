#!/usr/bin/env bash
# zevbio.exe and the zevFacial window under Wine against the simulated winbio.dll, as any
# Windows program would meet it: installed in the system directory of a Wine prefix of the
# build's own (build/wine-prefix). Lists the units, then drives the window through one tour
# (Start, the presence lines, Stop, Recognize, Identify) on a virtual X display unless one is
# there, prints its log lines and saves a picture of it (build/mingw-x64/zevFacial-tour.bmp,
# and .png where ImageMagick is installed). Exit status 0 when every step was seen.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/wine.sh

zev_need_packages "${ZEV_BUILD_PACKAGES[@]}" "${ZEV_WINDOWS_PACKAGES[@]}"
if [ -z "${DISPLAY:-}" ]; then
    echo "=== No display: the trial runs on a virtual X display"
    exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi

cmake --preset mingw-x64 >/dev/null
cmake --build --preset mingw-x64 -j "$(nproc 2>/dev/null || echo 2)" \
    --target zevbio zevFacial zevFacialTour zev_winbio_sim app_facialwindow_win32_test
zev_wine_start
cp build/mingw-x64/bin/winbio.dll "$WINEPREFIX/drive_c/windows/system32/winbio.dll"

echo "=== zevbio.exe units"
"$ZEV_WINE64" build/mingw-x64/bin/zevbio.exe units

echo "=== zevFacial.exe through one tour"
zev_wine_show_first_window mingw-x64
picture=build/mingw-x64/zevFacial-tour.bmp
rm -f "$picture" "${picture%.bmp}.png"
status=0
"$ZEV_WINE64" build/mingw-x64/bin/zevFacialTour.exe "$(zev_wine_path_w "$picture")" || status=$?
if [ -f "$picture" ] && command -v convert >/dev/null; then
    convert "$picture" "${picture%.bmp}.png" && echo "Picture: ${picture%.bmp}.png"
fi
exit "$status"
