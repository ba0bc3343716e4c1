#!/usr/bin/env bash
# Builds the fuzzers with clang's libFuzzer (address and undefined-behaviour sanitizers) and runs them:
# scripts/fuzz.sh [seconds] [all | NAME...] (default 60 and all). The seconds are the whole run's, split evenly
# between the targets named, which run one after the other; 0 only builds them. Objects are shared between the
# targets and rebuilt only when their source, a header they include or the compiler's flags changed. Binaries,
# corpora and crash files go to build/fuzz/. FUZZ_JOBS compilers run at once (default 4). Exits non-zero when a
# build fails or a fuzzer finds a crash. The suite (tests/CMakeLists.txt) builds all of them once and runs each
# target of the table for 8 seconds.
#
# Each target is one line of the table below. Its committed seeds are fuzz/seeds/NAME/ (replayed at the start of
# every run, so an input kept there after a finding is a regression case), its dictionary fuzz/dict/NAME.dict when
# there is one; the corpus a run grows is build/fuzz/corpus/NAME/.
set -euo pipefail
shopt -s globstar

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"

# name | longest input in bytes | link flags | sources: the fuzz target first, then files or whole groups
# (@base, @orvelplan: every portable and POSIX file of the folder, linked as a library so only what is used comes in)
table='
json        | 4096  |                         | fuzz/json_decode_fuzz.cpp orvelplan/catalog/json.cpp base/error.cpp base/shared_errors.cpp base/text.cpp
pack        | 4096  | -lz                     | fuzz/pack_fuzz.cpp orvelplan/fresh/tar_reader.cpp orvelplan/fresh/gzip_reader.cpp base/error.cpp base/format.cpp base/text.cpp
web_command | 4096  |                         | fuzz/web_command_fuzz.cpp launcher/web/web_command.cpp base/secret.cpp base/text.cpp
config      | 4096  |                         | fuzz/config_fuzz.cpp launcher/entry/config.cpp @base
grant       | 512   | -pthread                | fuzz/grant_fuzz.cpp launcher/account/grant_entry.cpp @base
envelope    | 8192  | -lssl -lcrypto -lcurl -lz -pthread | fuzz/envelope_fuzz.cpp @orvelplan @base
state       | 4097  | -lssl -lcrypto -lcurl -lz -pthread | fuzz/state_fuzz.cpp @orvelplan @base
chunk_index | 8192  | -lssl -lcrypto -lcurl -lz -pthread | fuzz/chunk_index_fuzz.cpp @orvelplan @base
patch_map   | 8192  | -lssl -lcrypto -lcurl -lz -pthread | fuzz/patch_map_fuzz.cpp @orvelplan @base
account     | 2048  | -lssl -lcrypto -lcurl -lz -pthread | fuzz/account_fuzz.cpp launcher/account/account_client.cpp launcher/account/account_pin.cpp launcher/entry/config.cpp launcher/entry/build_number.cpp fuzz/build_settings_fuzz.cpp @orvelplan @base
'

# The table, read once: names in order, and each column by name.
names=()
declare -A maxlen=() linkflags=() sources=()
while IFS='|' read -r n m l src; do
    n="${n// /}"
    [ -n "$n" ] || continue
    read -r m <<<"$m"
    read -r l <<<"$l" || true
    read -r src <<<"$src"
    names+=("$n")
    maxlen["$n"]="$m"
    linkflags["$n"]="$l"
    sources["$n"]="$src"
done <<<"$table"

usage() {
    echo "fuzz: usage: scripts/fuzz.sh [seconds] [all | NAME...]; names: ${names[*]}" >&2
    exit 2
}

seconds="${1:-60}"
shift || true
case "$seconds" in
'' | *[!0-9]*) usage ;;
esac
selected=()
if [ "$#" -eq 0 ] || { [ "$#" -eq 1 ] && [ "$1" = all ]; }; then
    selected=("${names[@]}")
else
    for n in "$@"; do
        [ -n "${maxlen[$n]:-}" ] || usage
        selected+=("$n")
    done
fi
each=$(((seconds + ${#selected[@]} - 1) / ${#selected[@]}))
jobs="${FUZZ_JOBS:-4}"

out="$root/build/fuzz"
mkdir -p "$out/corpus" "$out/artifacts" "$out/include" "$out/obj"

# base/ uses std::expected from libstdc++, whose <expected> needs __cpp_concepts >= 202002L: clang 14 reports
# 201907L and sees no std::expected; clang 19 compiles it.
probe='#include <expected>
std::expected<int, int> probe() { return 1; }'
cxx=""
for c in ${FUZZ_CXX:-} clang++-21 clang++-20 clang++-19 clang++-18 clang++-17 clang++; do
    command -v "$c" >/dev/null 2>&1 || continue
    if printf '%s\n' "$probe" | "$c" -std=c++2b -x c++ -fsyntax-only - >/dev/null 2>&1; then
        cxx="$c"
        break
    fi
done
if [ -z "$cxx" ]; then
    echo "fuzz: no clang++ here compiles std::expected from libstdc++ (clang 14's __cpp_concepts is too old);" >&2
    echo "fuzz: install Debian's clang-19 and libclang-rt-19-dev" >&2
    exit 1
fi

# RapidJSON through a folder of its own: -I/usr/include would reorder the system headers. A copy, not a link:
# clang 19 refuses an assignment to a const member in RapidJSON 1.1.0's document.h even where it is never used,
# so that one operator is dropped (later RapidJSON releases removed it too).
rapidjson=""
for d in /usr/include /usr/local/include; do
    if [ -f "$d/rapidjson/reader.h" ]; then
        rapidjson="$d/rapidjson"
        break
    fi
done
if [ -z "$rapidjson" ]; then
    echo "fuzz: RapidJSON headers not found (Debian package rapidjson-dev)" >&2
    exit 1
fi
if [ -L "$out/include/rapidjson" ] || [ ! -f "$out/include/rapidjson/document.h" ] || [ "$rapidjson/document.h" -nt "$out/include/rapidjson/document.h" ]; then
    rm -rf "$out/include/rapidjson.$$" "$out/include/rapidjson"
    cp -R "$rapidjson" "$out/include/rapidjson.$$"
    sed -i 's/GenericStringRef& operator=(const GenericStringRef& rhs) { s = rhs.s; length = rhs.length; }//' \
        "$out/include/rapidjson.$$/document.h"
    mv -T "$out/include/rapidjson.$$" "$out/include/rapidjson" 2>/dev/null || rm -rf "$out/include/rapidjson.$$"
fi

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -Wall -Wextra -DVURO_FUZZING -I. -isystem "$out/include")
# The compiler and its flags, rewritten only when they change: every object is older than a change.
stamp="$out/obj/flags"
printf '%s\n' "$(command -v "$cxx")" "${flags[@]}" >"$stamp.$$"
if cmp -s "$stamp.$$" "$stamp"; then rm -f "$stamp.$$"; else mv -f "$stamp.$$" "$stamp"; fi

# Process starts are slow on a loaded machine, so the bookkeeping below runs inside this shell: results come back
# in REPLY or in arrays rather than through command substitution.

# The files of a group, in REPLY_FILES.
group() {
    local f
    REPLY_FILES=()
    for f in "${1#@}"/**/*.cpp; do
        [[ "$f" == *_windows.cpp ]] || REPLY_FILES+=("$f")
    done
}

# The object of a source, in REPLY. It is compiled unless it is newer than the source, every header it included
# and the flags.
object() {
    local o="${1%.cpp}"
    REPLY="$out/obj/${o//\//_}.o"
}
# The files an object was made from, from its dependency file, in REPLY_FILES.
dependencies() {
    local d
    d="$(<"$1.d")"
    d="${d#*:}"
    d="${d//\\/}"
    read -r -d '' -a REPLY_FILES <<<"$d" || true
}
# Modification times of the flags, every object and every file they depend on: one stat for all of them.
declare -A mtime=()
load_mtimes() {
    local files=("$stamp") o t p
    for o in "$@"; do
        [ -f "$o" ] && [ -f "$o.d" ] || continue
        dependencies "$o"
        files+=("$o" "${REPLY_FILES[@]}")
    done
    while read -r t p; do mtime["$p"]="${t/./}"; done < <(stat -c '%.9Y %n' "${files[@]}" 2>/dev/null || true)
}
stale() {
    local o="$1" t d
    t="${mtime[$o]:-}"
    [ -n "$t" ] && [ "$t" -gt "${mtime[$stamp]:-0}" ] || return 0
    dependencies "$o"
    for d in "${REPLY_FILES[@]}"; do
        [ -n "${mtime[$d]:-}" ] && [ "${mtime[$d]}" -lt "$t" ] || return 0
    done
    return 1
}
compile() {
    local src="$1" o
    object "$src"
    o="$REPLY"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -MMD -MF "$o.d.$$" -c "$src" -o "$o.$$" &&
        mv -f "$o.d.$$" "$o.d" && mv -f "$o.$$" "$o"
}

# Every source the selected targets need, each once; then the stale ones compiled FUZZ_JOBS at a time.
declare -A need=()
for n in "${selected[@]}"; do
    for s in ${sources[$n]}; do
        case "$s" in
        @*)
            group "$s"
            for f in "${REPLY_FILES[@]}"; do need["$f"]=1; done
            ;;
        *) need["$s"]=1 ;;
        esac
    done
done
objects=()
for src in "${!need[@]}"; do
    object "$src"
    objects+=("$REPLY")
done
load_mtimes "${objects[@]}"
failed=0
running=0
for src in "${!need[@]}"; do
    object "$src"
    stale "$REPLY" || continue
    echo "fuzz: compiling $src"
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    compile "$src" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
if [ "$failed" -ne 0 ]; then
    echo "fuzz: a compilation failed" >&2
    exit 1
fi

# newer(FILE...): whether one of the files is newer than the last, a missing last counting as old.
newer() {
    local last="${!#}" f
    [ -e "$last" ] || return 0
    for f in "${@:1:$#-1}"; do
        [ "$f" -nt "$last" ] && return 0
    done
    return 1
}

# A group's objects as a library, remade when one of them is newer; its path in REPLY.
library() {
    local lib="$out/obj/lib${1#@}.a" objs=() f
    group "$1"
    for f in "${REPLY_FILES[@]}"; do
        object "$f"
        objs+=("$REPLY")
    done
    if newer "${objs[@]}" "$lib"; then
        rm -f "$lib.$$"
        ar rcs "$lib.$$" "${objs[@]}"
        mv -f "$lib.$$" "$lib"
    fi
    REPLY="$lib"
}

# Links one target unless its binary is newer than everything that goes into it.
link() {
    local name="$1" bin="$out/${1}_fuzz" inputs=() s
    for s in ${sources[$name]}; do
        case "$s" in
        @*) ;;
        *)
            object "$s"
            inputs+=("$REPLY")
            ;;
        esac
    done
    # Libraries after the files, the engine's before base's: the linker takes from each what is still missing.
    for g in @orvelplan @base; do
        [[ " ${sources[$name]} " == *" $g "* ]] || continue
        library "$g"
        inputs+=("$REPLY")
    done
    [ -x "$bin" ] && ! newer "${inputs[@]}" "$bin" && return
    echo "fuzz: linking $bin with $cxx"
    # shellcheck disable=SC2086 # the link flags split into words
    "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "${inputs[@]}" ${linkflags[$name]} -o "$bin.$$"
    mv -f "$bin.$$" "$bin"
}
for n in "${selected[@]}"; do link "$n"; done
[ "$seconds" -gt 0 ] || exit 0

# Every finding of the undefined-behaviour sanitizer stops the run, except one in RapidJSON 1.1.0 itself: its
# internal stack adds to a null pointer before its first allocation (harmless; later RapidJSON releases fixed it).
# Suppressions apply only to recoverable checks, hence halt_on_error rather than -fno-sanitize-recover.
# Written aside and moved into place: runs of other targets may be starting at the same time.
printf 'pointer-overflow:rapidjson/internal/stack.h\n' >"$out/ubsan.supp.$$"
mv -f "$out/ubsan.supp.$$" "$out/ubsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$out/ubsan.supp"

# One fuzzer for its share of the time, from its seeds and its corpus so far; a crash stops everything.
run() {
    local name="$1" corpus="$out/corpus/$1" dict="fuzz/dict/$1.dict" extra=()
    mkdir -p "$corpus"
    [ -f "$dict" ] && extra+=("-dict=$dict")
    echo "fuzz: $name: running for $each s (corpus $corpus)"
    local status=0
    "$out/${name}_fuzz" -max_total_time="$each" -max_len="${maxlen[$name]}" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" "${extra[@]}" "$corpus" "fuzz/seeds/$name" ||
        status=$?
    if [ "$status" -ne 0 ]; then
        echo "fuzz: $name: the fuzzer failed (exit $status); crash inputs are in $out/artifacts/" >&2
        exit "$status"
    fi
    echo "fuzz: $name: no crash in $each s"
}
for n in "${selected[@]}"; do run "$n"; done
