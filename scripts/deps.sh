# Sourced by run.sh and test.sh: installs the Debian packages that are missing.
# zev_need_packages PKG...: apt-get installs only those not installed yet, non-interactively.
zev_need_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; return 1; }
        sudo=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building and testing the library and zevFacial need (Qt 6 for the window, DejaVu
# fonts for its text where Tahoma is not installed; OpenCV, its face cascades and the clips
# of its documentation for the simulated facial unit's camera source and its tests, FFmpeg's
# log switch to keep its messages quiet; valgrind for the programs that load winbio.dll).
ZEV_BUILD_PACKAGES=(cmake ninja-build g++ gcc pkg-config libgtest-dev libgmock-dev
                    libbenchmark-dev libsqlite3-dev libcli11-dev clang-format
                    qt6-base-dev fonts-dejavu-core fonts-dejavu-extra
                    libopencv-dev libopencv-contrib-dev opencv-data opencv-doc libavutil-dev
                    valgrind)

# What the Windows leg of the tests needs: the MinGW-w64 cross compilers (posix threads),
# GoogleTest's sources to build it for Windows, Wine to run the programs and a virtual X
# display for the window's tests.
ZEV_WINDOWS_PACKAGES=(mingw-w64 googletest wine wine64 xvfb xauth)

# What the fuzz targets need: clang and its runtime libraries (libFuzzer, the sanitizers).
ZEV_FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# What the release archives and the API reference need: dpkg-dev (dpkg-shlibdeps, for the
# .deb's dependencies), lintian (Debian's checks of each .deb), mmdebstrap (the throwaway
# Debian root the .debs are installed in) and Doxygen.
ZEV_PACKAGE_PACKAGES=(dpkg-dev lintian mmdebstrap doxygen)
