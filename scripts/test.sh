#!/usr/bin/env bash
# Every test: native suites, the Windows suites under Wine (windowed ones on
# a private Xvfb display), then one summary line "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here/.."

bash scripts/setup.sh || exit 1
bash scripts/build.sh || { echo "0 passed, 1 failed"; exit 1; }

export VURO_CACHE="${VURO_CACHE:-$HOME/.cache/vuro}"
export WINEPREFIX="${WINEPREFIX:-$VURO_CACHE/wine}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# A display of our own for the windowed Windows tests.
# shellcheck source=scripts/xvfb_display.sh
source scripts/xvfb_display.sh
start_xvfb 90 130
# One wineserver for the whole run: Wine starts are fast while it lives. A
# server left running from before may hold a desktop on another display (and
# that display's size), so it is ended first.
mkdir -p "$(dirname "$WINEPREFIX")"
wineserver -k >/dev/null 2>&1 || true
wineserver -p >/dev/null 2>&1 || true
sanitizer_pid=""
cleanup() {
    # An interrupted run leaves no compiler behind.
    [ -n "$sanitizer_pid" ] && pkill -P "$sanitizer_pid" 2>/dev/null
    kill "$xvfb_pid" 2>/dev/null || true
    wineserver -k >/dev/null 2>&1 || true
}
trap cleanup EXIT
# Create the prefix up front so the first test's time-out is not spent on it,
# on the test display: the desktop started now lives for the whole run, and
# one started without a display would have the null driver's 1024x768 screen.
DISPLAY="$display" scripts/wine-run.sh cmd /c exit >/dev/null 2>&1 || true

# The reproducibility check rebuilds Vuro.exe, orvel.exe and orvel from
# scratch (about seven minutes on two cores): run it with VURO_REPRODUCIBLE=1.
exclude=(-LE reproducible)
[ "${VURO_REPRODUCIBLE:-0}" = 1 ] && exclude=()

# The sanitizer builds compile while the suites below run: the Windows
# suites leave the processors idle more than half the time (they wait on
# Wine, processes and time-outs), and at the lowest priority the compilers
# only take time the tests leave. Their suites run at the end.
sanitizers=(native-asan native-tsan)
[ "${VURO_SANITIZERS:-1}" = 0 ] && sanitizers=()
sanitizer_build() {
    local preset
    for preset in "${sanitizers[@]}"; do
        rm -f "build/$preset/build-ok"
        echo "build: $preset"
        if cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$(nproc)"; then
            touch "build/$preset/build-ok"
        fi
    done
}
started=$SECONDS
sanitizer_log="build/sanitizer-build.log"
mkdir -p build
( renice -n 19 -p "$BASHPID" >/dev/null; sanitizer_build ) >"$sanitizer_log" 2>&1 &
sanitizer_pid=$!

# Starts one preset's report: sets results and junit (a stale report must
# not count as this run's) and adds them to the summary's list.
reports=()
suite() {
    results="build/$1/test-results"
    junit="$PWD/build/$1/ctest-junit.xml"
    rm -rf "$results" "$junit"
    mkdir -p "$results"
    echo "test: $1"
    reports+=("$1=$junit:$PWD/$results")
}

for preset in native windows; do
    suite "$preset"
    DISPLAY="$display" ctest --preset "$preset" "${exclude[@]}" --timeout 600 --output-junit "$junit"
done

# The native suites again under the sanitizers: AddressSanitizer with
# UndefinedBehaviorSanitizer for all four, ThreadSanitizer for the suites whose
# code runs threads (thread_tests). VURO_SANITIZERS=0 leaves them out.
wait "$sanitizer_pid"
echo "sanitizer builds done $((SECONDS - started)) s after the suites started"
for preset in "${sanitizers[@]}"; do
    suite "$preset"
    if [ -e "build/$preset/build-ok" ]; then
        ctest --preset "$preset" --timeout 900 --output-junit "$junit"
    else
        # No report: the summary counts the preset as a failure.
        echo "$preset: the build failed; its log:"
        tail -n 60 "$sanitizer_log"
    fi
done

python3 scripts/test_summary.py "${reports[@]}"
