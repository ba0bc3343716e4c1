#!/usr/bin/env bash
# The main job: prepares the machine, builds both platforms and shows what
# was built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here/.."
bash scripts/setup.sh
bash scripts/build.sh
echo
echo "Built:"
for f in build/windows/Vuro.exe build/native/tests/*_tests build/windows/tests/*.exe; do
    [ -f "$f" ] || continue
    printf '  %-45s %9d bytes  %s\n' "$f" "$(stat -c %s "$f")" "$(file -b "$f" | cut -d, -f1-2)"
done
python3 tests/resources/check_pe.py build/windows/Vuro.exe
