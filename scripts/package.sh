#!/usr/bin/env bash
# Makes the release archives with CPack and proves each the way a user would: unpacked into an
# empty folder, the examples it carries built against its CMake package (and its pkg-config
# files) and run, with its zevbio, against the simulated winbio.dll it carries, found with no
# setting (the Windows ones under Wine).
#   build/packages/zevBiometrics-<version>-linux-<arch>.tar.gz, one .deb per package
#   (libzevbiometrics-dev, zevbiometrics-sim, zevbio, zevfacial, zevbiometrics-camera,
#   zevbiometrics-recorder: each
#   checked with lintian, the first three installed and tried in a Debian root of their own)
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
shipping=(zev_platform zev_biometrics zev_winbio_sim zev_recorder zevbio zevFacial)

# --- Linux ------------------------------------------------------------------------------
if wanted linux; then
rm -f "$out"/*linux* "$out"/*.deb
triplet=$(gcc -print-multiarch)
# Debian's multiarch library folder, whatever an older configure of the tree cached.
cmake --preset release "-DCMAKE_INSTALL_LIBDIR=lib/$triplet" >/dev/null
make_archives release "${shipping[@]}"
tarball=$(ls "$out"/zevBiometrics-*-linux-*.tar.gz)
debs=(libzevbiometrics-dev zevbiometrics-sim zevbio zevfacial zevbiometrics-camera
      zevbiometrics-recorder)
files=()
for package in "${debs[@]}"; do
    files+=("$(ls "$out/${package}_"*.deb)")
done
# The Debian root waits mostly on the network and lintian mostly on its start: both run while
# the .tar.gz is tried, their reports printed after it.
scripts/package-root.sh "$out" "$work" >"$work/debian-root.log" 2>&1 &
root_job=$!
lintian --tag-display-limit 0 "${files[@]}" >"$work/lintian.log" 2>&1 &
lintian_job=$!
# A failure below stops them too.
trap 'kill $root_job $lintian_job 2>/dev/null || true' EXIT

echo "=== $(basename "$tarball"): unpack, move, build the examples against it, run them"
# Unpacked, then moved: nothing in it may name the folder it was unpacked into.
root=$(unpack "$tarball")
moved=$work/elsewhere/$(basename "$root")
mkdir -p "$work/elsewhere"
mv "$root" "$moved"
root=$moved
service=$root/lib/$triplet/zevbiometrics
for file in bin/zevbio bin/zevFacial "lib/$triplet/zevbiometrics/winbio.dll" \
    "lib/$triplet/pkgconfig/zevbiometrics.pc" "lib/$triplet/pkgconfig/zevbiometrics-sim.pc" \
    include/zevBiometrics/zevBiometrics.h; do
    [ -f "$root/$file" ] || { echo "missing from the archive: $file" >&2; exit 1; }
done
internal=$(find "$root/include" -name '*_core.h')
[ -z "$internal" ] || { echo "internal headers installed: $internal" >&2; exit 1; }
no_debug_info "$root"/bin/* "$service"/*
examples=$root/share/doc/libzevbiometrics-dev/examples
cmake -S "$examples" -B "$work/linux-examples" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_PREFIX_PATH=$root" >/dev/null
cmake --build "$work/linux-examples" -j "$jobs" >/dev/null
# The same with pkg-config, the package's .pc files named by their folder.
pc=$work/linux-pkg-config
mkdir -p "$pc"
export PKG_CONFIG_PATH=$root/lib/$triplet/pkgconfig
# shellcheck disable=SC2046  # the flags are words
g++ -std=c++20 -O1 "$examples/identify.cpp" $(pkg-config --cflags --libs zevbiometrics) -o "$pc/identify"
# shellcheck disable=SC2046
cc "$examples/c/winbio_identify.c" $(pkg-config --cflags --libs zevbiometrics-sim) -o "$pc/winbio_identify"
unset PKG_CONFIG_PATH
# Only the simulated service's settings: each program finds winbio.dll through its run path.
run_linux() {
    local dir
    dir=$(fresh_setting)
    env -u LD_LIBRARY_PATH ZEVBIO_SIM_DATA="$dir/data" ZEVBIO_SIM_SCRIPT="$dir/sensor.script" \
        ZEVBIO_REGISTRY="$dir/registry.db" "$@"
}
expect '^Using unit id: 1' run_linux "$root/bin/zevbio" units
SENSOR_SCRIPT=$face expect '^identified S-1-' run_linux "$work/linux-examples/zev_example_identify" identify 60000
expect '^ok$' run_linux "$work/linux-examples/c/zev_example_winbio_identify"
SENSOR_SCRIPT=$face expect '^identified S-1-' run_linux "$pc/identify" identify 60000
expect '^ok$' run_linux "$pc/winbio_identify"

echo "=== .deb packages: lintian (its errors fail), contents"
wait $lintian_job || true
report=$(grep -E '^[EWIPX]: ' "$work/lintian.log" || true)
if grep -q '^E: ' <<<"$report"; then
    echo "lintian errors:"$'\n'"$report" >&2
    exit 1
fi
for deb in "${files[@]}"; do
    package=$(dpkg-deb --field "$deb" Package)
    contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
    case $package in
        libzevbiometrics-dev) wanted_paths=("usr/include/zevBiometrics/zevBiometrics.h"
            "usr/lib/$triplet/cmake/zevBiometrics/zevBiometricsConfig.cmake"
            "usr/lib/$triplet/pkgconfig/zevbiometrics.pc" "usr/lib/$triplet/libzev_biometrics.a") ;;
        zevbiometrics-sim) wanted_paths=("usr/lib/$triplet/zevbiometrics/winbio.dll") ;;
        zevbiometrics-camera) wanted_paths=("usr/lib/$triplet/zevbiometrics/zevbio_camera.so") ;;
        zevbiometrics-recorder)
            wanted_paths=("usr/lib/$triplet/zevbiometrics/recorder/winbio.dll") ;;
        zevbio) wanted_paths=(usr/bin/zevbio) ;;
        zevfacial) wanted_paths=(usr/bin/zevFacial) ;;
    esac
    for path in "${wanted_paths[@]}" "usr/share/doc/$package/copyright"; do
        grep -qx "\./$path" <<<"$contents" || { echo "$package lacks /$path" >&2; exit 1; }
    done
    echo "  ok: $(basename "$deb"): $(grep -c '[^/]$' <<<"$contents") files;" \
         "Depends: $(dpkg-deb --field "$deb" Depends)"
done
echo "  lintian: no error; its warnings and notes:"
sed 's/^/    /' <<<"${report:-none}"

echo "=== .deb packages installed with apt in a throwaway Debian root"
root_status=0
wait $root_job || root_status=$?
cat "$work/debian-root.log"
[ $root_status -eq 0 ] || { echo "the Debian root's trial failed" >&2; exit 1; }
trap - EXIT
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
