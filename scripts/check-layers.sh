#!/usr/bin/env bash
# The layering of docs/architecture.md, checked: each folder of the product includes only the
# layers below it, and only the operating system's sides test _WIN32. Exit status 1 with each
# offending line when a rule is broken.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder (a path prefix) | the folders its includes may name; a name without a folder is the
# including file's own folder. The first matching prefix holds.
rules=(
    "platform/|platform"
    "biometrics/|platform common winbio client facial storage"
    "simulator/|platform simulator winbio recorder"
    "recorder/|platform recorder winbio"
    "tools/|platform common winbio client facial storage recorder"
    "app/|platform common winbio client facial storage"
)
# Of biometrics/winbio/, the simulator and the recorder use the framework's records, not the
# binding. Of recorder/, the others use the trace.
simulator_winbio='^winbio/zevBiometrics_WinBio_(Types|Api|Functions|Registry)\.h$'
# Where _WIN32 may be tested: the operating system's sides and the views.
os_sides='^(platform/posix|platform/win32|app/qt|app/win32)/'

status=0
fail() {
    echo "check-layers: $1" >&2
    status=1
}

while IFS= read -r file; do
    allowed=
    for rule in "${rules[@]}"; do
        if [[ "$file" == "${rule%%|*}"* ]]; then
            allowed="${rule#*|}"
            break
        fi
    done
    while IFS= read -r hit; do
        line="${hit%%:*}"
        include="${hit#*:}"
        include="${include#*[\"<]}"
        include="${include%%[\">]*}"
        # The library's headers under their installed prefix count as its folders.
        include="${include#zevBiometrics/}"
        [[ "$include" == */* ]] || continue
        # Of the system's headers (<...>), only those named like a folder of ours count.
        if [[ "${hit#*:}" == *"<"* && ! "${include%%/*}" =~ ^(platform|common|winbio|client|facial|storage|simulator|app|tools|recorder)$ ]]; then
            continue
        fi
        folder="${include%%/*}"
        if [[ " $allowed " != *" $folder "* ]]; then
            fail "$file:$line includes \"$include\": ${file%%/*} may include only: $allowed"
        elif [[ "$file" == recorder/* && "$folder" == winbio && ! "$include" =~ $simulator_winbio ]]; then
            fail "$file:$line includes \"$include\": the recorder uses only the framework's records"
        elif [[ "$file" == simulator/* && "$folder" == winbio && ! "$include" =~ $simulator_winbio ]]; then
            fail "$file:$line includes \"$include\": the simulator uses only the framework's records"
        fi
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$file" || true)
    if [[ ! "$file" =~ $os_sides ]]; then
        while IFS= read -r hit; do
            fail "$file:${hit%%:*} tests _WIN32 outside the operating system's sides"
        done < <(grep -nE '^[[:space:]]*#[[:space:]]*(if|ifdef|ifndef|elif).*_WIN32' "$file" || true)
    fi
done < <(git ls-files --cached --others --exclude-standard -- 'platform/*' 'biometrics/*' 'simulator/*' 'recorder/*' 'tools/*' \
    'app/*' |
    grep -E '\.(h|hpp|cpp|c|mm)$')

if [ "$status" -eq 0 ]; then
    echo "check-layers: every include follows the layers"
fi
exit "$status"
