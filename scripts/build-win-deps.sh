#!/usr/bin/env bash
# Build static OpenSSL 3 and libcurl for Windows x86_64 (MinGW-w64, posix
# thread model) from Debian's source packages, into a cache outside the
# checkout.
#
#   scripts/build-win-deps.sh            # build what is missing, print roots
#   eval "$(scripts/build-win-deps.sh)"  # sets OPENSSL_ROOT and CURL_ROOT
#
# Cache layout (root: ${VURO_DEPS_CACHE:-$HOME/.cache/vuro-deps}):
#   openssl-<debian-src-version>-mingw64/   include/ lib/ (libssl.a libcrypto.a)
#   curl-<debian-src-version>-mingw64/      include/ lib/ (libcurl.a, cmake/CURL)
#   mingw64-current/{openssl,curl}          symlinks to the entries in use
#   mingw64-current/roots.env               the line printed last on stdout
#   <pkg>-<version>-mingw64.fallback        only if apt's version could not be
#                                           downloaded and an older one was used
#   last-failed-build.log                   only after a failed build
#
# An entry counts as done only when its stamp file .vuro-deps-complete names
# the current RECIPE; a complete entry is never rebuilt, so a second run does nothing. Builds happen
# in $CACHE/.work-*, are installed into a staging dir there and moved into place
# at the very end, so an interrupted build leaves no half-made entry.
#
# Sources come from `apt-get source`. deb-src entries are derived from the
# existing apt sources and added only while the script runs (removed by a trap).
# Needs root (or sudo) only when something has to be built.
#
# Progress goes to stderr; stdout carries only the final line
#   OPENSSL_ROOT=<dir> CURL_ROOT=<dir>

set -euo pipefail
shopt -s inherit_errexit

readonly TRIPLE=x86_64-w64-mingw32
readonly STAMP=.vuro-deps-complete
# Bump when the build recipe changes: entries with another value are rebuilt.
readonly RECIPE=1
readonly APT_SRC_DEB822=/etc/apt/sources.list.d/vuro-src.sources
readonly APT_SRC_LIST=/etc/apt/sources.list.d/vuro-src.list

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$SCRIPT_DIR/.." && pwd)
TOOLCHAIN_FILE=$REPO_DIR/cmake/mingw-w64-x86_64.cmake
CACHE=${VURO_DEPS_CACHE:-$HOME/.cache/vuro-deps}

SRC_VER="" SRC_TREE=""
WORK=""          # per-run scratch dir under $CACHE (same file system => atomic mv)
LOG=/dev/null    # bulky output goes here
SRC_ADDED=0      # did we add temporary deb-src entries?
SUDO=""

say() { printf 'deps: %s\n' "$*" >&2; }

die() {
  printf 'deps: ERROR: %s\n' "$*" >&2
  if [[ -n $WORK && -s $LOG ]]; then
    printf -- '---- last 60 lines of the build log ----\n' >&2
    tail -n 60 "$LOG" >&2 || true
    cp -f "$LOG" "$CACHE/last-failed-build.log" 2>/dev/null &&
      printf -- '---- full log: %s\n' "$CACHE/last-failed-build.log" >&2
  fi
  exit 1
}

# Run a command with its output going to the log; on failure show the log tail.
run() {
  printf '+ %s\n' "$*" >>"$LOG"
  "$@" >>"$LOG" 2>&1 || die "command failed (exit $?): $*"
}

cleanup() {
  local rc=$?
  if ((SRC_ADDED)); then
    $SUDO rm -f "$APT_SRC_DEB822" "$APT_SRC_LIST" || true
  fi
  if [[ -n $WORK && -d $WORK ]]; then
    rm -rf "$WORK" || true
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- versions --

sanitize() { printf '%s' "$1" | tr -c 'A-Za-z0-9.+_-' '_'; }

# Debian source versions behind apt's candidates of the given binary
# packages, as "<binary> <source version>" lines. Needs no deb-src entries,
# and is a single apt-cache call (about 0.7 s when apt keeps no pkgcache).
candidate_src_versions() {
  LC_ALL=C apt-cache show --no-all-versions "$@" 2>/dev/null | awk '
    function out() { if (p != "" && v != "") print p, (s != "" ? s : v); p = v = s = "" }
    /^Package:/ { p = $2 }
    /^Version:/ { v = $2 }
    /^Source:/ && $3 ~ /^\(/ { s = $3; gsub(/[()]/, "", s) }
    /^$/ { out() }
    END { out() }'
}

# Sets cand_ossl / cand_curl from apt's current candidates (empty if unknown).
read_candidates() {
  local bin ver
  cand_ossl="" cand_curl=""
  while read -r bin ver; do
    case $bin in
      libssl3) cand_ossl=$ver ;;
      libcurl4) cand_curl=$ver ;;
    esac
  done < <(candidate_src_versions libssl3 libcurl4)
}

# Is source package $1 version $2 available from the deb-src entries?
src_available() {
  LC_ALL=C apt-cache showsrc --only-source "$1" 2>/dev/null |
    grep -qxF "Version: $2"
}

# All versions of source package $1 known to apt, newest first (needs deb-src).
src_versions() {
  local v i sorted=()
  while read -r v; do
    i=${#sorted[@]}
    sorted+=("$v")
    while ((i > 0)) && dpkg --compare-versions "${sorted[i - 1]}" lt "$v"; do
      sorted[i]=${sorted[i - 1]}
      i=$((i - 1))
    done
    sorted[i]=$v
  done < <(LC_ALL=C apt-cache showsrc --only-source "$1" 2>/dev/null |
    awk '/^Version:/ { print $2 }' | sort -u)
  if ((${#sorted[@]})); then printf '%s\n' "${sorted[@]}"; fi
}

entry_dir() { printf '%s/%s-%s-mingw64' "$CACHE" "$1" "$(sanitize "$2")"; }

# Version whose entry serves package $1 when apt's version is $2: normally
# $2 itself; if $2's sources could not be downloaded earlier and an older
# version was built instead, the fallback marker names that version.
effective_ver() {
  local pkg=$1 want=$2 marker alt
  marker=$(entry_dir "$pkg" "$want").fallback
  if [[ -n $want && -f $marker ]] && ! is_complete "$(entry_dir "$pkg" "$want")"; then
    alt=$(sed -n 's/^version=//p' "$marker" | head -n 1)
    if [[ -n $alt ]] && is_complete "$(entry_dir "$pkg" "$alt")"; then
      printf '%s' "$alt"
      return 0
    fi
  fi
  printf '%s' "$want"
}

is_complete() { grep -qsx "recipe=$RECIPE" "$1/$STAMP"; }

# Value of key $2 in the stamp file of entry $1.
stamp_get() { sed -n "s/^$2=//p" "$1/$STAMP" 2>/dev/null | head -n 1; }

# ------------------------------------------------------------ apt sources --

# deb822 (*.sources): emit one "Types: deb-src" stanza per enabled "deb"
# stanza that has no deb-src yet, copying every other field verbatim
# (URIs, Suites, Components, Signed-By incl. multi-line inline keys, ...).
deb822_to_src() {
  awk '
    function flush() {
      if (n > 0 && has_deb && !has_src && enabled) {
        print "Types: deb-src"
        for (i = 1; i <= n; i++) print line[i]
        print ""
      }
      n = 0; has_deb = 0; has_src = 0; enabled = 1; skip_cont = 0
    }
    BEGIN { enabled = 1 }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (!skip_cont) line[++n] = $0; next }
    {
      key = tolower(substr($0, 1, index($0, ":") - 1))
      val = substr($0, index($0, ":") + 1)
      skip_cont = 0
      if (key == "types") {
        m = split(val, t, /[ \t]+/)
        for (j = 1; j <= m; j++) {
          if (t[j] == "deb") has_deb = 1
          if (t[j] == "deb-src") has_src = 1
        }
        skip_cont = 1
        next
      }
      if (key == "enabled") {
        v = tolower(val); gsub(/[ \t]/, "", v)
        if (v == "no" || v == "false" || v == "0") enabled = 0
      }
      line[++n] = $0
    }
    END { flush() }
  ' "$@"
}

# One-line format (*.list): "deb [opts] uri suite comp..." -> "deb-src ...",
# skipping lines that already have a deb-src twin.
list_to_src() {
  awk '
    { sub(/[ \t]*#.*/, "") }
    $1 == "deb-src" { have[$0] = 1 }
    $1 == "deb" { s = $0; sub(/deb/, "deb-src", s); want[++n] = s }
    END { for (i = 1; i <= n; i++) if (!(want[i] in have)) print want[i] }
  ' "$@"
}

add_deb_src() {
  local f deb822=() lists=()
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $f != "$APT_SRC_DEB822" ]] && deb822+=("$f")
  done
  [[ -f /etc/apt/sources.list ]] && lists+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list; do
    [[ -f $f && $f != "$APT_SRC_LIST" ]] && lists+=("$f")
  done

  local s822="" slist=""
  ((${#deb822[@]})) && s822=$(deb822_to_src "${deb822[@]}")
  ((${#lists[@]})) && slist=$(list_to_src "${lists[@]}")
  if [[ -z $s822 && -z $slist ]]; then
    say "no 'deb' entries without deb-src found in /etc/apt; using apt as configured"
    return 0
  fi
  SRC_ADDED=1
  if [[ -n $s822 ]]; then
    printf '# Temporary, added by %s; removed when it exits.\n%s\n' \
      "$0" "$s822" | $SUDO tee "$APT_SRC_DEB822" >/dev/null
  fi
  if [[ -n $slist ]]; then
    printf '# Temporary, added by %s; removed when it exits.\n%s\n' \
      "$0" "$slist" | $SUDO tee "$APT_SRC_LIST" >/dev/null
  fi
}

# ------------------------------------------------------------------ tools --

ensure_tools() {
  local missing=() pair
  for pair in \
    "$TRIPLE-gcc-posix:gcc-mingw-w64-x86-64-posix" \
    "$TRIPLE-ar:binutils-mingw-w64-x86-64" \
    "$TRIPLE-windres:binutils-mingw-w64-x86-64" \
    "dpkg-source:dpkg-dev" \
    "cmake:cmake" \
    "make:make" \
    "perl:perl"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
  done
  if ((${#missing[@]})); then
    say "installing missing build tools: ${missing[*]}"
    run $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# ----------------------------------------------------------------- builds --

# Download and unpack source package $1 into $3, preferring version $2; if
# that cannot be downloaded (e.g. a mirror lagging behind its index), fall
# back to the other versions apt knows, newest first. Sets SRC_VER, SRC_TREE.
fetch_source() {
  local pkg=$1 want=$2 dir=$3 v tree tries=("$2")
  while read -r v; do
    if [[ $v != "$want" ]]; then tries+=("$v"); fi
  done < <(src_versions "$pkg")
  for v in "${tries[@]}"; do
    rm -rf "$dir"
    mkdir -p "$dir"
    printf '+ apt-get source --only-source %s=%s\n' "$pkg" "$v" >>"$LOG"
    if (cd "$dir" && apt-get source --only-source "$pkg=$v") >>"$LOG" 2>&1; then
      tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$pkg-*" | head -n 1)
      if [[ -n $tree ]]; then
        SRC_VER=$v
        SRC_TREE=$tree
        if [[ $v != "$want" ]]; then
          say "warning: using $pkg $v instead of $want (whose sources could not be downloaded)"
          printf 'version=%s\nreason=sources of %s not downloadable\ndate=%s\n' \
            "$v" "$want" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
            >"$(entry_dir "$pkg" "$want").fallback"
        fi
        return 0
      fi
    fi
    say "warning: could not download/unpack $pkg $v sources"
    grep -E '^(E|W): ' "$LOG" | tail -n 3 | sed 's/^/deps:   /' >&2 || true
  done
  die "could not get any $pkg source package"
}

# Move staged dir $1 to final entry $2, replacing a stale entry atomically-ish.
publish() {
  local staged=$1 final=$2
  if [[ -e $final ]]; then
    mv "$final" "$WORK/replaced-$(basename "$final")"
  fi
  mv "$staged" "$final"
}

build_openssl() {
  local ver=$1 final=$2 src=$3 t0=$SECONDS
  say "building openssl $ver for mingw64..."
  local stage=$WORK/openssl-stage
  (
    cd "$src"
    unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS LIBS
    # With --cross-compile-prefix, CC=gcc-posix becomes x86_64-w64-mingw32-gcc-posix
    # (ar/ranlib/windres get the plain prefix).
    export CC=gcc-posix
    run ./Configure mingw64 no-shared no-tests no-module no-engine \
      --cross-compile-prefix="$TRIPLE-" --prefix="$final" --libdir=lib
    # libcrypto has OPENSSLDIR (openssl.cnf), ENGINESDIR and MODULESDIR baked
    # in. Left alone they would be this Linux cache path, i.e. C:\root\... on
    # Windows, a place any user can create (cf. CVE-2019-1552). Use the
    # admin-only defaults of OpenSSL's own VC-WIN64 builds instead.
    local dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
      "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
      "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")
    run make -j"$(nproc)" build_libs "${dirs[@]}"
    run make install_dev DESTDIR="$stage" "${dirs[@]}"
  )
  local staged=$stage$final
  [[ -f $staged/lib/libssl.a && -f $staged/lib/libcrypto.a ]] ||
    die "openssl install did not produce lib/libssl.a and lib/libcrypto.a"
  printf 'recipe=%s\npackage=openssl\nversion=%s\ncompiler=%s\nbuilt=%s\n' \
    "$RECIPE" "$ver" "$("$TRIPLE-gcc-posix" -dumpfullversion 2>/dev/null || echo '?')" \
    "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$staged/$STAMP"
  publish "$staged" "$final"
  say "openssl done in $((SECONDS - t0))s -> $final"
}

build_curl() {
  local ver=$1 final=$2 src=$3 ossl=$4 t0=$SECONDS
  say "building curl $ver for mingw64..."
  local build=$WORK/curl-build stage=$WORK/curl-stage gen=()
  command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  (
    unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS LIBS
    # The toolchain restricts library/include lookups to the find roots, so
    # the OpenSSL prefix is passed as an extra root.
    run cmake -S "$src" -B "$build" "${gen[@]}" \
      -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN_FILE" \
      -DCMAKE_FIND_ROOT_PATH="$ossl" \
      -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$final" \
      -DBUILD_SHARED_LIBS=OFF \
      -DBUILD_CURL_EXE=OFF \
      -DBUILD_TESTING=OFF \
      -DENABLE_MANUAL=OFF \
      -DHTTP_ONLY=ON \
      -DCURL_USE_OPENSSL=ON \
      -DCURL_USE_SCHANNEL=OFF \
      -DOPENSSL_ROOT_DIR="$ossl" \
      -DOPENSSL_USE_STATIC_LIBS=ON \
      -DCURL_USE_LIBSSH2=OFF \
      -DCURL_USE_LIBSSH=OFF \
      -DCURL_USE_GSSAPI=OFF \
      -DUSE_LIBIDN2=OFF \
      -DUSE_NGHTTP2=OFF \
      -DCURL_ZLIB=OFF \
      -DCURL_BROTLI=OFF \
      -DCURL_ZSTD=OFF \
      -DCURL_DISABLE_LDAP=ON \
      -DCURL_DISABLE_LDAPS=ON \
      -DCURL_CA_BUNDLE=none \
      -DCURL_CA_PATH=none
    run cmake --build "$build" -j "$(nproc)"
    run env DESTDIR="$stage" cmake --install "$build"
  )
  local staged=$stage$final
  [[ -f $staged/lib/libcurl.a ]] || die "curl install did not produce lib/libcurl.a"
  printf 'recipe=%s\npackage=curl\nversion=%s\nopenssl_root=%s\ncompiler=%s\nbuilt=%s\n' \
    "$RECIPE" "$ver" "$ossl" \
    "$("$TRIPLE-gcc-posix" -dumpfullversion 2>/dev/null || echo '?')" \
    "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >"$staged/$STAMP"
  publish "$staged" "$final"
  say "curl done in $((SECONDS - t0))s -> $final"
}

# ------------------------------------------------------------------- main --

case $CACHE in
  /*) ;;
  *) CACHE=$PWD/$CACHE ;;
esac
[[ $CACHE =~ ^[A-Za-z0-9._/+@-]+$ ]] ||
  die "cache path '$CACHE' has spaces or odd characters; set VURO_DEPS_CACHE"
mkdir -p "$CACHE"

# One run at a time per cache.
exec 9>"$CACHE/.lock"
if ! flock -n 9; then
  say "waiting for another build-win-deps run to finish..."
  flock 9
fi
# Scratch dirs of killed runs.
rm -rf "$CACHE"/.work-* 2>/dev/null || true

read_candidates
ossl_want=$cand_ossl
curl_want=$cand_curl
ossl_ver=$(effective_ver openssl "$ossl_want")
curl_ver=$(effective_ver curl "$curl_want")

need_openssl() { [[ -z $ossl_ver ]] || ! is_complete "$(entry_dir openssl "$ossl_ver")"; }
need_curl() {
  [[ -z $curl_ver ]] || ! is_complete "$(entry_dir curl "$curl_ver")" ||
    [[ $(stamp_get "$(entry_dir curl "$curl_ver")" openssl_root) != "$(entry_dir openssl "$ossl_ver")" ]]
}

# Version to ask apt for: the one computed above if its source package is
# listed, else the (possibly updated) candidate, else the newest source.
pick_want() { # $1 source pkg, $2 current choice, $3 current apt candidate
  local v
  for v in "$2" "$3"; do
    if [[ -n $v ]] && src_available "$1" "$v"; then printf '%s' "$v"; return 0; fi
  done
  src_versions "$1" | head -n 1
}

if need_openssl || need_curl; then
  [[ -f $TOOLCHAIN_FILE ]] || die "toolchain file not found: $TOOLCHAIN_FILE"
  if ((EUID != 0)); then
    command -v sudo >/dev/null 2>&1 || die "need root (or sudo) to fetch Debian sources"
    SUDO=sudo
  fi
  WORK=$(mktemp -d "$CACHE/.work-XXXXXX")
  LOG=$WORK/build.log
  : >"$LOG"

  say "adding temporary deb-src entries and running apt-get update..."
  add_deb_src
  if ! update_out=$($SUDO apt-get update 2>&1); then
    say "warning: apt-get update reported errors; trying anyway"
    printf '%s\n' "$update_out" | grep -E '^(E|W):' | sed 's/^/deps:   /' >&2 || true
  fi
  printf '%s\n' "$update_out" >>"$LOG"
  ensure_tools

  read_candidates
  ossl_want=$(pick_want openssl "$ossl_want" "$cand_ossl")
  curl_want=$(pick_want curl "$curl_want" "$cand_curl")
  [[ -n $ossl_want ]] || die "no openssl source package known to apt (deb-src entries missing?)"
  [[ -n $curl_want ]] || die "no curl source package known to apt (deb-src entries missing?)"
  ossl_ver=$(effective_ver openssl "$ossl_want")
  curl_ver=$(effective_ver curl "$curl_want")

  if need_openssl; then
    fetch_source openssl "$ossl_want" "$WORK/openssl-src"
    ossl_ver=$SRC_VER
    if need_openssl; then
      build_openssl "$ossl_ver" "$(entry_dir openssl "$ossl_ver")" "$SRC_TREE"
    fi
  fi
  if need_curl; then
    fetch_source curl "$curl_want" "$WORK/curl-src"
    curl_ver=$SRC_VER
    if need_curl; then
      build_curl "$curl_ver" "$(entry_dir curl "$curl_ver")" "$SRC_TREE" \
        "$(entry_dir openssl "$ossl_ver")"
    fi
  fi
fi

for pair in "openssl|$ossl_want|$ossl_ver" "curl|$curl_want|$curl_ver"; do
  IFS="|" read -r p w v <<<"$pair"
  if [[ $w != "$v" ]]; then
    say "note: $p $w is apt's version but its sources were not downloadable; using $v" \
      "(delete $(entry_dir "$p" "$w").fallback to retry)"
  fi
done

OSSL_ROOT=$(entry_dir openssl "$ossl_ver")
CURL_ROOT=$(entry_dir curl "$curl_ver")
roots_line="OPENSSL_ROOT=$OSSL_ROOT CURL_ROOT=$CURL_ROOT"

# Stable names for CMake: $CACHE/mingw64-current/{openssl,curl}.
cur=$CACHE/mingw64-current
mkdir -p "$cur"
[[ $(readlink "$cur/openssl" 2>/dev/null) == "../$(basename "$OSSL_ROOT")" ]] ||
  ln -sfn "../$(basename "$OSSL_ROOT")" "$cur/openssl"
[[ $(readlink "$cur/curl" 2>/dev/null) == "../$(basename "$CURL_ROOT")" ]] ||
  ln -sfn "../$(basename "$CURL_ROOT")" "$cur/curl"
if [[ $(cat "$cur/roots.env" 2>/dev/null) != "$roots_line" ]]; then
  printf '%s\n' "$roots_line" >"$cur/roots.env.tmp"
  mv -f "$cur/roots.env.tmp" "$cur/roots.env"
fi

printf '%s\n' "$roots_line"
