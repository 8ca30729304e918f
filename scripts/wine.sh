# shellcheck shell=bash
# Sourced by test.sh and the Windows scripts: Wine in a prefix of the build's own.
# Every Wine program is named outright (loaders, server, wineboot and winepath through the
# 64-bit loader): with Debian's wine32 installed, the `wine` launcher takes the 32-bit loader
# for every program, and that one fails on a kernel that refuses i386 programs.
ZEV_WINE64=/usr/lib/wine/wine64
# The 32-bit loader of Debian's wine32, for the x86 build (scripts/windows-x86.sh).
ZEV_WINE32=/usr/lib/wine/wine
# The prefix is a WoW64 one (made by the 64-bit loader): its one server must be the 64-bit
# one, which serves both loaders; a 32-bit server refuses 64-bit programs.
ZEV_WINESERVER=/usr/lib/wine/wineserver64

# zev_wine_path_w UNIX-PATH: the path as Windows programs in the prefix see it.
zev_wine_path_w() {
    "$ZEV_WINE64" winepath -w "$1" 2>/dev/null | tr -d '\r'
}

# zev_kernel_runs_i386: status 0 when the kernel runs a static i386 executable (built here
# with binutils, no 32-bit library needed); otherwise status 1 and the reason on standard
# output, one line.
zev_kernel_runs_i386() {
    local dir status
    dir=$(mktemp -d)
    printf '.globl _start\n_start:\n movl $1, %%eax\n movl $42, %%ebx\n int $0x80\n' \
        >"$dir/exit42.s"
    if ! as --32 -o "$dir/exit42.o" "$dir/exit42.s" 2>/dev/null ||
        ! ld -m elf_i386 -o "$dir/exit42" "$dir/exit42.o" 2>/dev/null; then
        rm -rf "$dir"
        echo "binutils here cannot make an i386 test program (as --32, ld -m elf_i386)"
        return 1
    fi
    status=0
    "$dir/exit42" 2>"$dir/err" || status=$?
    if [ "$status" -eq 42 ]; then
        rm -rf "$dir"
        return 0
    fi
    local why
    why=$(sed -n 's/.*: //p' "$dir/err" | head -n 1)
    echo "the kernel ($(uname -r)) refuses i386 executables: ${why:-status $status}"
    rm -rf "$dir"
    return 1
}

# zev_wine_start: makes the prefix once (~15 s) and keeps one wineserver for the run, so a
# program starts in tens of milliseconds, not seconds; the server ends when the shell exits.
# The prefix is always the build's own: the runs put the simulated winbio.dll into its system
# folder and may make it anew, which must never happen to a WINEPREFIX of the user's.
zev_wine_start() {
    export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    # A loader that finds no server starts this one, never the one on the PATH.
    export WINESERVER="$ZEV_WINESERVER"
    # A server of this prefix from an earlier run may be tied to a display that is gone.
    "$ZEV_WINESERVER" -k 2>/dev/null && "$ZEV_WINESERVER" -w 2>/dev/null || true
    # A prefix made while the 32-bit side could not run (before wine32 came) has no syswow64,
    # and 32-bit programs cannot run in it: where they can now, it is made anew.
    if [ -d "$WINEPREFIX/drive_c/windows/system32" ] &&
        [ ! -d "$WINEPREFIX/drive_c/windows/syswow64" ] && [ -x "$ZEV_WINE32" ] &&
        zev_kernel_runs_i386 >/dev/null; then
        rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$WINEPREFIX"
    # Wine's own service processes live as long as the server: none may hold our output.
    "$ZEV_WINESERVER" -p </dev/null >/dev/null 2>&1
    trap '"$ZEV_WINESERVER" -k 2>/dev/null || true' EXIT
    "$ZEV_WINE64" wineboot -u </dev/null >/dev/null 2>&1
}

# zev_wine_loader PRESET: the loader that runs the preset's programs.
zev_wine_loader() {
    case "$1" in
        mingw-x86*) echo "$ZEV_WINE32" ;;
        *) echo "$ZEV_WINE64" ;;
    esac
}

# zev_wine_show_first_window PRESET: the first program that shows a window on a new X display
# starts Wine's desktop and may find none yet (a 1024 x 768 screen); one window of the preset's
# build is shown first, under its own loader, whatever comes of it.
zev_wine_show_first_window() {
    "$(zev_wine_loader "$1")" "build/$1/bin/app_facialwindow_win32_test.exe" \
        --gtest_filter=FacialWin32WindowTest.CaptionsTextsAndFontsAreTheDesigns \
        </dev/null >/dev/null 2>&1 || true
}

# zev_wine_ctest PRESET [JOBS]: the preset's suite under Wine, on one virtual X display for the
# whole run, there before Wine's first program, whose desktop stays tied to the display it
# found. A test that fails once gets one more run.
zev_wine_ctest() {
    local preset=$1 jobs=${2:-$(nproc 2>/dev/null || echo 2)}
    xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
        set -e
        source scripts/wine.sh
        zev_wine_start
        zev_wine_show_first_window "$1"
        ctest --preset "$1" -j "$2" --repeat until-pass:2' zev_wine_ctest "$preset" "$jobs"
}
