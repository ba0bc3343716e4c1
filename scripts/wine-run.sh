#!/usr/bin/env bash
# Runs a Windows test program under Wine with the project's settings: its own
# prefix outside the checkout, no debug chatter, and no Mono/Gecko installers.
set -euo pipefail
export WINEPREFIX="${WINEPREFIX:-${VURO_CACHE:-$HOME/.cache/vuro}/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
mkdir -p "$(dirname "$WINEPREFIX")"
exec wine "$@"
