#!/usr/bin/env bash
# Builds the fuzzers with clang's libFuzzer (address and undefined-behaviour sanitizers) and runs them:
# scripts/fuzz.sh [seconds] [json|pack|all] (default 60 and all). json is the strict JSON decoder, pack the pack
# readers (tar, and gzip holding tar); all builds and runs both, one after the other, splitting the seconds between
# them. Output, corpora and crash files go to build/fuzz/. Exits non-zero when a build fails or a fuzzer finds a
# crash.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"

usage() {
    echo "fuzz: usage: scripts/fuzz.sh [seconds] [json|pack|all]" >&2
    exit 2
}
seconds="${1:-60}"
which="${2:-all}"
case "$seconds" in
'' | *[!0-9]*) usage ;;
esac
case "$which" in
json | pack) each="$seconds" ;;
all) each=$(((seconds + 1) / 2)) ;;
*) usage ;;
esac
want() { [ "$which" = all ] || [ "$which" = "$1" ]; }

out="$root/build/fuzz"
mkdir -p "$out/corpus" "$out/pack-corpus" "$out/artifacts" "$out/include"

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

if want json; then
    # RapidJSON through a folder of its own: -I/usr/include would reorder the system headers.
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
    ln -sfn "$rapidjson" "$out/include/rapidjson"

    json_bin="$out/json_decode_fuzz"
    echo "fuzz: building $json_bin with $cxx"
    "$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer -Wall -Wextra \
        -fsanitize=fuzzer,address,undefined \
        -I. -isystem "$out/include" \
        fuzz/json_decode_fuzz.cpp orvelplan/json.cpp base/error.cpp base/shared_errors.cpp base/text.cpp \
        -o "$json_bin"

    # Seeds: one valid document of each shape the target decodes, plus the tokens libFuzzer should splice in.
    digest="$(printf 'a%.0s' $(seq 64))"
    seed() { printf '%s' "$2" >"$out/corpus/seed-$1.json"; }
    seed anchor '{"sequence":7,"digest":"'"$digest"'"}'
    seed active '{"schema":2,"release":".","anchor":{"sequence":3,"digest":"'"$digest"'"},"hold":{"sequence":4,"digest":"'"$digest"'"}}'
    seed manifest '{"schema":1,"channel":"orvel","sequence":42,"release":"r-1","min_launcher":15,"issued_at":1700000000,"expires_at":1702592000,"files":[{"path":"quorin/a.dat","url":"https://o.example/a","size":12,"sha256":"'"$digest"'"},{"path":"Vuro.exe","url":"https://o.example:8443/v","size":0,"sha256":"'"$digest"'"}]}'
    seed head '{"schema":1,"channel":"orvel","sequence":42,"digest":"'"$digest"'","envelope_sha256":"'"$digest"'","envelope_size":812,"expires_at":1702592000}'
    seed measured '{"schema":2,"files":{"./quorin/a.dat":{"fingerprint":"1:0:2:0:5:3:4","sha256":"'"$digest"'","trusted":true},"./Vuro.exe":{"fingerprint":"","sha256":"'"$digest"'"}}}'
    seed plan '{"schema":2,"previous":{"schema":2,"release":".","anchor":{"sequence":1,"digest":"a"}},"next":{"schema":2,"release":".","anchor":{"sequence":2,"digest":"b"}},"rollbackable":true,"changes":[{"path":"q/x","action":"replace","old":{"sha256":"s","size":1},"new":{"sha256":"t","size":2},"before":"1:2"},{"path":"q/y","action":"delete","old":null}],"id":"0123456789abcdef0123456789abcdef","retired":"fedcba9876543210fedcba9876543210"}'
    seed mixed '{"b":true,"i":-5,"l":9223372036854775807,"u":18446744073709551615,"s":"\u00e9\ud83d\ude00\n","v":[1,null],"m":{"k":[0,1]},"o":[{"sequence":1}],"n":[[],["x"]],"r":{"a":[{"i":1,"r":{"b":[]}}]}}'
    seed list '[1,null,-9223372036854775808]'

    cat >"$out/json.dict" <<'DICT'
"{"
"}"
"["
"]"
":"
","
"null"
"true"
"false"
"\"schema\""
"\"sequence\""
"\"Sequence\""
"\"digest\""
"\"release\""
"\"anchor\""
"\"hold\""
"\"files\""
"\"trusted\""
"\"changes\""
"\"new\""
"\\u0000"
"\\ud800"
"\\udc00"
"\\ud83d\\ude00"
"\xc3\xa9"
"\xed\xa0\x80"
"2147483648"
"9223372036854775808"
"18446744073709551616"
"1.0"
"1e2"
"-0"
DICT
fi

if want pack; then
    pack_bin="$out/pack_fuzz"
    echo "fuzz: building $pack_bin with $cxx"
    "$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer -Wall -Wextra \
        -fsanitize=fuzzer,address,undefined \
        -I. \
        fuzz/pack_fuzz.cpp orvelplan/tar_reader.cpp orvelplan/gzip_reader.cpp base/error.cpp base/format.cpp base/text.cpp \
        -lz -o "$pack_bin"

    # Seeds: the committed packs of GNU tar's three formats, gzipped and plain, and the tokens of tar headers.
    for f in tests/orvelplan/data/packs/*.tar.gz; do
        cp "$f" "$out/pack-corpus/seed-$(basename "$f")"
        gzip -dc "$f" >"$out/pack-corpus/seed-$(basename "$f" .gz)"
    done
    cat >"$out/pack.dict" <<'DICT'
"ustar\x0000"
"ustar  \x00"
"0000644\x00"
"00000000000\x00"
"\x80\x00\x00\x00"
"\xff\xff"
" path="
" size="
" mtime="
" atime="
" ctime="
"GNU.sparse.size="
"././@LongLink"
"\x1f\x8b\x08\x00"
DICT
fi

# Every finding of the undefined-behaviour sanitizer stops the run, except one in RapidJSON 1.1.0 itself: its
# internal stack adds to a null pointer before its first allocation (harmless; later RapidJSON releases fixed it).
# Suppressions apply only to recoverable checks, hence halt_on_error rather than -fno-sanitize-recover.
printf 'pointer-overflow:rapidjson/internal/stack.h\n' >"$out/ubsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$out/ubsan.supp"

# One fuzzer for its share of the time; a crash stops everything.
run() {
    local name="$1" bin="$2" corpus="$3"
    shift 3
    echo "fuzz: $name: running for $each s (corpus $corpus)"
    local status=0
    "$bin" -max_total_time="$each" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$name-" "$@" "$corpus" || status=$?
    if [ "$status" -ne 0 ]; then
        echo "fuzz: $name: the fuzzer failed (exit $status); crash inputs are in $out/artifacts/" >&2
        exit "$status"
    fi
    echo "fuzz: $name: no crash in $each s"
}

if want json; then
    run json "$json_bin" "$out/corpus" -dict="$out/json.dict"
fi
if want pack; then
    run pack "$pack_bin" "$out/pack-corpus" -dict="$out/pack.dict"
fi
