#!/usr/bin/env bash
# Installs the .deb packages as a user would, in a throwaway Debian root made here with
# mmdebstrap from this machine's apt sources and Acquire settings (proxies, checks), and tries
# them there: the -dev, simulated-service and tool packages installed with apt, the examples
# they install built with CMake and with pkg-config and run with only the simulated service's
# settings (no LD_LIBRARY_PATH), then `apt purge` must leave none of their files.
#   scripts/package-root.sh DEB_FOLDER WORK_FOLDER
# mmdebstrap rather than debootstrap: it takes the host's sources files and apt options as they
# are, needs no second stage, and runs its hooks inside the root with /proc and /dev set up and
# torn down for us. The root lives below WORK_FOLDER and is removed at the start of a run.
set -euo pipefail
debs=$1
work=$2
root=$work/debian-root
rm -rf "$root"
mkdir -p "$work"

suite=$(. /etc/os-release && echo "${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}")
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$file" ] && grep -Eq '^[[:space:]]*(deb|Types:)' "$file" && sources+=("$file")
done
[ ${#sources[@]} -gt 0 ] || { echo "no apt sources on this machine" >&2; exit 1; }
# Only the Acquire settings: the host's hooks (DPkg::Post-Invoke...) must not run here.
apt-config dump Acquire >"$work/acquire.conf"

mapfile -t packages < <(ls "$debs"/libzevbiometrics-dev_*.deb "$debs"/zevbiometrics-sim_*.deb \
    "$debs"/zevbio_*.deb)
[ ${#packages[@]} -eq 3 ] || { echo "expected 3 packages in $debs: ${packages[*]}" >&2; exit 1; }

cat >"$work/in-root.sh" <<'EOF'
set -eu
export DEBIAN_FRONTEND=noninteractive
cd /tmp/zev
echo "  apt install: $(ls debs | tr '\n' ' ')"
apt-get install -y -qq --no-install-recommends ./debs/*.deb >apt-install.log 2>&1 ||
    { cat apt-install.log; exit 1; }
ours="libzevbiometrics-dev zevbiometrics-sim zevbio"
for pkg in $ours; do dpkg -L "$pkg"; done | sort -u >files.txt

face='ARRIVE 1\nRECOGNIZE 1 SELF\nDEPART 1\n'
# run PATTERN SCRIPT PROGRAM...: in a fresh simulated setting, the output must match.
n=0
run() {
    pattern=$1 script=$2
    shift 2
    n=$((n + 1))
    mkdir -p "run$n"
    printf "$script" >"run$n/sensor.script"
    if ! out=$(ZEVBIO_SIM_DATA=/tmp/zev/run$n/data ZEVBIO_SIM_SCRIPT=/tmp/zev/run$n/sensor.script \
        ZEVBIO_REGISTRY=/tmp/zev/run$n/registry.db "$@" 2>&1); then
        echo "failed: $*"; echo "$out"; exit 1
    fi
    echo "$out" | grep -Eq "$pattern" || { echo "unexpected output of $*:"; echo "$out"; exit 1; }
    echo "  ok: $*"
}

examples=/usr/share/doc/libzevbiometrics-dev/examples
cmake -S $examples -B cmake-build -DCMAKE_BUILD_TYPE=Release >cmake.log 2>&1 || { cat cmake.log; exit 1; }
cmake --build cmake-build -j 2 >>cmake.log 2>&1 || { cat cmake.log; exit 1; }
mkdir pc-build
g++ -std=c++20 -O1 $examples/identify.cpp $(pkg-config --cflags --libs zevbiometrics) -o pc-build/identify
cc $examples/c/winbio_identify.c $(pkg-config --cflags --libs zevbiometrics-sim) -o pc-build/winbio_identify
[ -z "${LD_LIBRARY_PATH:-}" ]
run '^Using unit id: 1' '' zevbio units
for build in cmake-build pc-build; do
    identify=$build/identify c=$build/winbio_identify
    [ $build = cmake-build ] && identify=$build/zev_example_identify c=$build/c/zev_example_winbio_identify
    run '^identified S-1-' "$face" "$identify" identify 60000
    run '^ok$' '' "$c"
done

# As root with no registry setting, the programs keep the machine's registry in /var/lib/zevbio.
: >empty.script
ZEVBIO_SIM_SCRIPT=/tmp/zev/empty.script zevbio units >/dev/null
[ -f /var/lib/zevbio/registry.db ] || { echo "no /var/lib/zevbio/registry.db made"; exit 1; }
apt-get purge -y -qq $ours >apt-purge.log 2>&1 || { cat apt-purge.log; exit 1; }
left=0
while read -r path; do
    [ -d "$path" ] && [ ! -L "$path" ] && continue  # folders others share (/usr/bin...)
    if [ -e "$path" ] || [ -L "$path" ]; then echo "left behind: $path"; left=1; fi
done <files.txt
for dir in /var/lib/zevbio /usr/lib/*/zevbiometrics /usr/lib/*/cmake/zevBiometrics /usr/include/zevBiometrics \
    /usr/share/doc/libzevbiometrics-dev /usr/share/doc/zevbiometrics-sim /usr/share/doc/zevbio; do
    [ -e "$dir" ] && { echo "left behind: $dir"; left=1; }
done
found=$(find / -xdev \( -path /tmp -o -path /proc \) -prune -o -iname '*zevbio*' -print)
[ -z "$found" ] || { echo "left behind: $found"; left=1; }
for pkg in $ours; do
    if dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -qv 'not-installed'; then
        echo "still known to dpkg: $pkg"; left=1
    fi
done
[ $left -eq 0 ]
echo "  ok: apt purge left none of the $(wc -l <files.txt) paths the packages listed, no" \
     "zevbiometrics folder, no /var/lib/zevbio, no file named *zevbio* outside /tmp, no" \
     "package known to dpkg"
EOF

echo "  Debian root ($suite, from ${sources[*]}): $root"
# No manual pages, translations or info files: less to unpack, none of them ours.
mmdebstrap --quiet --variant=apt --dpkgopt=force-unsafe-io "--aptopt=$work/acquire.conf" \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/locale/*' \
    --dpkgopt='path-exclude=/usr/share/info/*' \
    --include=g++,cmake,make,pkg-config \
    --customize-hook='mkdir -p "$1/tmp/zev/debs"' \
    --customize-hook="copy-in ${packages[*]} /tmp/zev/debs" \
    --customize-hook="copy-in $work/in-root.sh /tmp/zev" \
    --customize-hook='chroot "$1" sh /tmp/zev/in-root.sh' \
    "$suite" "$root" "${sources[@]}"
rm -rf "$root"
