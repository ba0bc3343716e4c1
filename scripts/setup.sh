#!/usr/bin/env bash
# Prepares a Debian machine for building and testing: the packages the build
# and the tests need, and static OpenSSL and libcurl for MinGW-w64 built once
# into a cache outside the checkout. Safe to run again: it only does what is
# missing. Writes the dependency roots to $VURO_CACHE/env.sh.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export VURO_CACHE="${VURO_CACHE:-$HOME/.cache/vuro}"
mkdir -p "$VURO_CACHE"

packages=(
    build-essential cmake ninja-build pkg-config python3 dpkg-dev ca-certificates file
    gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
    libz-mingw-w64-dev
    libssl-dev libcurl4-openssl-dev zlib1g-dev rapidjson-dev openssl
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    wine wine64 xvfb xauth
    clang-19 libclang-rt-19-dev
    nginx-light curl procps
    # The power-cut replay mounts its file system through FUSE.
    libfuse3-dev fuse3
    chromium nodejs
    # The page's fonts in the browser tests: Liberation Sans has Arial's metrics (the page's list names
    # it), DejaVu Sans is the fallback a machine without it draws with (the tests force both).
    fonts-liberation fonts-dejavu-core
)
# The page tests need npm; a Node.js build that bundles its own npm already has it.
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

sudo=""
if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi

missing=()
for p in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

roots="$(VURO_DEPS_CACHE="${VURO_DEPS_CACHE:-$VURO_CACHE/deps}" bash "$here/build-win-deps.sh" | tail -n 1)"
openssl_root="$(sed -n 's/.*OPENSSL_ROOT=\([^ ]*\).*/\1/p' <<<"$roots")"
curl_root="$(sed -n 's/.*CURL_ROOT=\([^ ]*\).*/\1/p' <<<"$roots")"
if [ -z "$openssl_root" ] || [ -z "$curl_root" ]; then
    echo "setup: the Windows dependency build did not report its roots" >&2
    exit 1
fi
cat >"$VURO_CACHE/env.sh" <<ENV
export VURO_OPENSSL_ROOT="$openssl_root"
export VURO_CURL_ROOT="$curl_root"
ENV
echo "setup: ready (OpenSSL for MinGW in $openssl_root, libcurl in $curl_root)"
