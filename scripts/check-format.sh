#!/usr/bin/env bash
# Fails when a tracked C or C++ file is not formatted as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format not installed; skipping format check"; exit 0; }
mapfile -t files < <(git ls-files '*.h' '*.hpp' '*.c' '*.cpp' 2>/dev/null || true)
[ ${#files[@]} -eq 0 ] && exit 0
if ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "Some files are not clang-format clean; run: clang-format -i <file>" >&2
    exit 1
fi
