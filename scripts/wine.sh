# Sourced by test.sh and windows-trial.sh: Wine in a prefix of the build's own.
# The 64-bit loader is named outright everywhere (programs, wineboot, winepath): Debian's
# `wine` launcher takes the 32-bit loader whenever wine32 is installed, and that one fails on
# a kernel that refuses i386 programs.
ZEV_WINE64=/usr/lib/wine/wine64
# The 32-bit loader of Debian's wine32, for the x86 build (scripts/windows-x86.sh).
ZEV_WINE32=/usr/lib/wine/wine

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
zev_wine_start() {
    export WINEPREFIX="${WINEPREFIX:-$PWD/build/wine-prefix}" WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p "$WINEPREFIX"
    # A server of this prefix from an earlier run may be tied to a display that is gone.
    wineserver -k 2>/dev/null && wineserver -w 2>/dev/null || true
    # Wine's own service processes live as long as the server: none may hold our output.
    wineserver -p </dev/null >/dev/null 2>&1
    trap 'wineserver -k 2>/dev/null || true' EXIT
    "$ZEV_WINE64" wineboot -u </dev/null >/dev/null 2>&1
}

# zev_wine_show_first_window: the first program that shows a window on a new X display starts
# Wine's desktop and may find none yet (a 1024 x 768 screen); one window is shown first,
# whatever comes of it.
zev_wine_show_first_window() {
    "$ZEV_WINE64" build/mingw-x64/bin/app_facialwindow_win32_test.exe \
        --gtest_filter=FacialWin32WindowTest.CaptionsTextsAndFontsAreTheDesigns \
        </dev/null >/dev/null 2>&1 || true
}
