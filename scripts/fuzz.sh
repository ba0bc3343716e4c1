#!/usr/bin/env bash
# Builds the strict JSON decoder's fuzzer with clang's libFuzzer (address and undefined-behaviour sanitizers) and
# runs it: scripts/fuzz.sh [seconds] (default 60). Output, corpus and crash files go to build/fuzz/. Exits non-zero
# when the build fails or the fuzzer finds a crash.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
cd "$root"

seconds="${1:-60}"
case "$seconds" in
'' | *[!0-9]*)
    echo "fuzz: usage: scripts/fuzz.sh [seconds]" >&2
    exit 2
    ;;
esac

out="$root/build/fuzz"
mkdir -p "$out/corpus" "$out/artifacts" "$out/include"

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

bin="$out/json_decode_fuzz"
echo "fuzz: building $bin with $cxx"
"$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer -Wall -Wextra \
    -fsanitize=fuzzer,address,undefined \
    -I. -isystem "$out/include" \
    fuzz/json_decode_fuzz.cpp orvelplan/json.cpp base/error.cpp base/shared_errors.cpp base/text.cpp \
    -o "$bin"

# Seeds: one valid document of each shape the target decodes, plus the tokens libFuzzer should splice in.
digest="$(printf 'a%.0s' $(seq 64))"
seed() { printf '%s' "$2" >"$out/corpus/seed-$1.json"; }
seed anchor '{"sequence":7,"digest":"'"$digest"'"}'
seed active '{"schema":2,"release":".","anchor":{"sequence":3,"digest":"'"$digest"'"},"hold":{"sequence":4,"digest":"'"$digest"'"}}'
seed manifest '{"schema":1,"channel":"orvel","sequence":42,"release":"r-1","min_launcher":15,"issued_at":1700000000,"expires_at":1702592000,"files":[{"path":"quorin/a.dat","url":"https://o.example/a","size":12,"sha256":"'"$digest"'"},{"path":"Vuro.exe","url":"https://o.example:8443/v","size":0,"sha256":"'"$digest"'"}]}'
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

# Every finding of the undefined-behaviour sanitizer stops the run, except one in RapidJSON 1.1.0 itself: its
# internal stack adds to a null pointer before its first allocation (harmless; later RapidJSON releases fixed it).
# Suppressions apply only to recoverable checks, hence halt_on_error rather than -fno-sanitize-recover.
printf 'pointer-overflow:rapidjson/internal/stack.h\n' >"$out/ubsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$out/ubsan.supp"

echo "fuzz: running for $seconds s (corpus $out/corpus)"
status=0
"$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="$out/json.dict" -artifact_prefix="$out/artifacts/" "$out/corpus" || status=$?
if [ "$status" -ne 0 ]; then
    echo "fuzz: the fuzzer failed (exit $status); crash inputs are in $out/artifacts/" >&2
    exit "$status"
fi
echo "fuzz: no crash in $seconds s"
