#!/usr/bin/env bash
# The API reference: Doxygen over the library's public headers (biometrics/), every warning an
# error. Output: build/docs/api/html/index.html. Exit status 0 when it was made without one.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
zev_need_packages "${ZEV_PACKAGE_PACKAGES[@]}"

out=$PWD/build/docs/api
rm -rf "$out"
mkdir -p "$out"
version=$(sed -n 's/^project(zevBiometrics VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
# The headers as a user includes them: <zevBiometrics/...>.
mkdir -p "$out/include"
ln -s "$PWD/biometrics" "$out/include/zevBiometrics"
sed -e "s#@PROJECT_VERSION@#$version#" -e "s#@DOXYGEN_OUTPUT@#$out#" \
    -e "s#@DOXYGEN_INCLUDE_ROOT@#$out/include#g" \
    -e "s#@PROJECT_SOURCE_DIR@#$PWD#g" docs/api/Doxyfile.in >"$out/Doxyfile"
if ! doxygen "$out/Doxyfile" >/dev/null; then
    cat "$out/warnings.log" >&2
    echo "The API reference has $(wc -l <"$out/warnings.log") warnings (above)" >&2
    exit 1
fi
echo "API reference: $out/html/index.html"
