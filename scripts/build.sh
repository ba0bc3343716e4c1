#!/usr/bin/env bash
# Configures and builds both presets: native (Linux) and windows (MinGW-w64).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here/.."
export VURO_CACHE="${VURO_CACHE:-$HOME/.cache/vuro}"
# shellcheck disable=SC1091
source "$VURO_CACHE/env.sh"
jobs="$(nproc)"
for preset in native windows; do
    echo "build: $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done
