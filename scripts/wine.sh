# Sourced by test.sh and windows-trial.sh: Wine in a prefix of the build's own.
# zev_wine_start: makes the prefix once (~15 s) and keeps one wineserver for the run, so a
# program starts in tens of milliseconds, not seconds; the server ends when the shell exits.
zev_wine_start() {
    export WINEPREFIX="${WINEPREFIX:-$PWD/build/wine-prefix}" WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    # A server of this prefix from an earlier run may be tied to a display that is gone.
    wineserver -k 2>/dev/null && wineserver -w 2>/dev/null || true
    # Wine's own service processes live as long as the server: none may hold our output.
    wineserver -p </dev/null >/dev/null 2>&1
    trap 'wineserver -k 2>/dev/null || true' EXIT
    /usr/lib/wine/wine64 wineboot -u </dev/null >/dev/null 2>&1
}

# zev_wine_show_first_window: the first program that shows a window on a new X display starts
# Wine's desktop and may find none yet (a 1024 x 768 screen); one window is shown first,
# whatever comes of it.
zev_wine_show_first_window() {
    /usr/lib/wine/wine64 build/mingw-x64/bin/app_facialwindow_win32_test.exe \
        --gtest_filter=FacialWin32WindowTest.CaptionsTextsAndFontsAreTheDesigns \
        </dev/null >/dev/null 2>&1 || true
}
