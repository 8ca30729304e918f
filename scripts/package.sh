#!/usr/bin/env bash
# Makes the release archives with CPack and proves each the way a user would: unpacked into an
# empty folder, the examples it carries built against its CMake package and run, with its
# zevbio, against the simulated winbio.dll it carries (the Windows ones under Wine).
#   build/packages/zevBiometrics-<version>-linux-<arch>.tar.gz and zevbiometrics_<...>.deb
#   build/packages/zevBiometrics-<version>-windows-x64.zip, -windows-x86.zip
# The Linux archive comes from the release preset, the Windows ones from the mingw-*-release
# presets, which build only what ships. Exit status 0 when every archive passed.
#   scripts/package.sh [linux] [windows-x64] [windows-x86]    (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/wine.sh
zev_need_packages "${ZEV_BUILD_PACKAGES[@]}" "${ZEV_WINDOWS_PACKAGES[@]}" "${ZEV_PACKAGE_PACKAGES[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
out=$PWD/build/packages
work=$PWD/build/package-trial
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(linux windows-x64 windows-x86)
wanted() { [[ " ${kinds[*]} " == *" $1 "* ]]; }
rm -rf "$work"
mkdir -p "$out" "$work"

# make_archives PRESET TARGET...: configures and builds the preset (only the targets that
# ship), then runs CPack in its tree.
make_archives() {
    local preset=$1
    shift
    echo "=== ${preset}: build what ships, make the archives"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs" --target "$@"
    (cd "build/$preset" && cpack -B "$out" >/dev/null)
    rm -rf "$out/_CPack_Packages"
}

# unpack ARCHIVE: into an empty folder of its own; prints the archive's top folder.
unpack() {
    local dir
    dir=$(mktemp -d "$work/unpacked.XXXX")
    (cd "$dir" && cmake -E tar xf "$1")
    echo "$dir"/*
}

# no_debug_info FILE...: release binaries carry no debug information.
no_debug_info() {
    local file
    for file in "$@"; do
        if objdump -h "$file" | grep -q '\.debug_'; then
            echo "debug information left in $file" >&2
            return 1
        fi
    done
}

# expect PATTERN COMMAND...: runs the command in a fresh simulated setting (an empty sensor
# script unless SENSOR_SCRIPT is set) and checks that its output matches the pattern.
expect() {
    local pattern=$1
    shift
    local output
    output=$("$@" 2>&1 | tr -d '\r') || {
        echo "failed: $*"$'\n'"$output" >&2
        return 1
    }
    if ! grep -Eq "$pattern" <<<"$output"; then
        echo "unexpected output of $*:"$'\n'"$output" >&2
        return 1
    fi
    echo "  ok: $(basename "$2") ${*:3}"
}

fresh_setting() {
    local dir
    dir=$(mktemp -d "$work/run.XXXX")
    printf '%b' "${SENSOR_SCRIPT:-}" >"$dir/sensor.script"
    echo "$dir"
}

face='ARRIVE 1\nRECOGNIZE 1 SELF\nDEPART 1\n'
shipping=(zev_platform zev_biometrics zev_winbio_sim zevbio zevFacial)

# --- Linux ------------------------------------------------------------------------------
if wanted linux; then
rm -f "$out"/*linux*
make_archives release "${shipping[@]}"
tarball=$(ls "$out"/zevBiometrics-*-linux-*.tar.gz)
deb=$(ls "$out"/zevbiometrics_*.deb)
echo "=== $(basename "$tarball"): unpack, build the examples against it, run them"
root=$(unpack "$tarball")
for program in zevbio zevFacial winbio.dll; do
    [ -f "$root/bin/$program" ] || { echo "missing from the archive: bin/$program" >&2; exit 1; }
done
no_debug_info "$root"/bin/*
cmake -S "$root/share/doc/zevBiometrics/examples" -B "$work/linux-examples" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=$root" >/dev/null
cmake --build "$work/linux-examples" -j "$jobs" >/dev/null
run_linux() {
    local dir
    dir=$(fresh_setting)
    LD_LIBRARY_PATH="$root/bin" ZEVBIO_SIM_DATA="$dir/data" ZEVBIO_SIM_SCRIPT="$dir/sensor.script" \
        ZEVBIO_REGISTRY="$dir/registry.db" "$@"
}
expect '^Using unit id: 1' run_linux "$root/bin/zevbio" units
SENSOR_SCRIPT=$face expect '^identified S-1-' run_linux "$work/linux-examples/zev_example_identify" identify 60000
expect '^ok$' run_linux "$work/linux-examples/c/zev_example_winbio_identify"
echo "=== $(basename "$deb"): contents"
contents=$(dpkg-deb --contents "$deb")
grep -Eq '\./usr/bin/zevbio$' <<<"$contents"
grep -Eq '\./usr/lib/cmake/zevBiometrics/zevBiometricsConfig.cmake$' <<<"$contents"
dpkg-deb --field "$deb" Depends
echo "  ok: zevbio and the CMake package in /usr"
fi

# --- Windows ----------------------------------------------------------------------------
arches=()
for arch in x64 x86; do
    if wanted windows-$arch; then
        rm -f "$out"/*windows-$arch*
        make_archives mingw-$arch-release "${shipping[@]}"
        arches+=("$arch")
    fi
done
[ ${#arches[@]} -gt 0 ] && zev_wine_start
for arch in "${arches[@]}"; do
    zip=$(ls "$out"/zevBiometrics-*-windows-$arch.zip)
    echo "=== $(basename "$zip"): unpack, build the examples against it, run them"
    root=$(unpack "$zip")
    for program in zevbio.exe zevFacial.exe winbio.dll; do
        [ -f "$root/bin/$program" ] || { echo "missing from the archive: bin/$program" >&2; exit 1; }
    done
    [ -f "$root/lib/cmake/zevBiometrics/zevBiometricsConfig.cmake" ]
    if [ $arch = x64 ]; then
        toolchain=mingw-w64-x86_64 objdump=x86_64-w64-mingw32-objdump system=system32 loader=$ZEV_WINE64
    else
        toolchain=mingw-w64-i686 objdump=i686-w64-mingw32-objdump system=syswow64 loader=$ZEV_WINE32
    fi
    for file in "$root"/bin/*; do
        if $objdump -h "$file" | grep -q '\.debug_'; then
            echo "debug information left in $file" >&2
            exit 1
        fi
    done
    build=$work/windows-$arch-examples
    # A cross build finds packages only below its root: the package's folder is named.
    cmake -S "$root/share/doc/zevBiometrics/examples" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/$toolchain.cmake" \
        "-DzevBiometrics_DIR=$root/lib/cmake/zevBiometrics" >/dev/null
    cmake --build "$build" -j "$jobs" >/dev/null
    if [ $arch = x86 ] && ! { reason=$(zev_kernel_runs_i386) && [ -x "$ZEV_WINE32" ]; }; then
        echo "  built, not run: ${reason:-wine32 (i386) is not installed}"
        continue
    fi
    # The library loads winbio.dll from the system folder; the C program takes the one beside it.
    cp "$root/bin/winbio.dll" "$WINEPREFIX/drive_c/windows/$system/winbio.dll"
    cp "$root/bin/winbio.dll" "$build/c/"
    run_wine() {
        local dir
        dir=$(fresh_setting)
        WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winbio=n" ZEVBIO_SIM_DATA="Z:$dir/data" \
            ZEVBIO_SIM_SCRIPT="Z:$dir/sensor.script" ZEVBIO_REGISTRY_ROOT="Software\\zevBiometrics package\\$(basename "$dir")" \
            "$loader" "$@"
    }
    expect '^Using unit id: 1' run_wine "$root/bin/zevbio.exe" units
    SENSOR_SCRIPT=$face expect '^identified S-1-' run_wine "$build/zev_example_identify.exe" identify 60000
    expect '^ok$' run_wine "$build/c/zev_example_winbio_identify.exe"
done

"$ZEV_WINE64" reg delete 'HKCU\Software\zevBiometrics package' /f >/dev/null 2>&1 || true

echo "=== Archives"
for file in "$out"/*; do
    printf '%8s KiB  %s\n' "$(( $(stat -c %s "$file") / 1024 ))" "$(basename "$file")"
done
