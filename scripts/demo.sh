#!/usr/bin/env bash
# The main job: prepares the machine, builds the programs the demo runs and
# shows what was built; then runs a local update origin end to end with orvel:
# a release key, a launcher built for it, two releases published to nginx over
# HTTPS on a loopback address, a kit installed from packs, updated, verified,
# rolled back by the launcher itself (through its self-replacement helper,
# under Wine) and verified again. Beside those steps the player's journeys run
# through the real window under Wine; they are shown as pictures of the page.
# The folders stay behind for inspection; the time of each stage is printed at
# the end (also when the demo stops early).
#
# Only the programs the demo runs are built, never the test programs (that is
# scripts/test.sh). WINEPREFIX, when set, is the player's Wine prefix (default
# ~/.cache/vuro/wine-demo; the journeys use the same name ending in
# "-journey"); VURO_DEMO_DISPLAYS="FIRST LAST" are the Xvfb display numbers
# the journeys may take (default 140 170).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here/.."
root="$PWD"
jobs="$(nproc)"
export VURO_CACHE="${VURO_CACHE:-$HOME/.cache/vuro}"
export WINEPREFIX="${WINEPREFIX:-$VURO_CACHE/wine-demo}" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
demo="$root/build/demo"
logs="$root/build/demo-logs"
rm -rf "$logs"
mkdir -p "$logs"

# ---------------------------------------------------------------------------
# Stage clock. stage NAME ends the stage under way and begins NAME; work
# started with beside runs in the background next to the stages and keeps its
# own time. The table is printed when the demo ends, however it ends.
now_ms() {
    local t="${EPOCHREALTIME//[.,]/}"
    echo $((t / 1000))
}
demo_began="$(now_ms)"
stage_name=""
stage_began="$demo_began"
stage_split() { # NAME MS: ends the stage under way at MS and begins NAME there
    [ -z "$stage_name" ] || printf '%s\t%s\n' "$stage_name" $(($2 - stage_began)) >>"$logs/stages"
    stage_name="$1"
    stage_began="$2"
}
stage() { stage_split "$1" "$(now_ms)"; }
minutes() { printf '%d:%02d.%d' $(($1 / 60000)) $(($1 / 1000 % 60)) $(($1 / 100 % 10)); }
print_stage_times() { # exit status
    local name ms status
    stage ""
    printf '\nStage times (minutes:seconds)%s\n' "$([ "$1" = 0 ] || echo ", stopped early with status $1")"
    while IFS=$'\t' read -r name ms; do
        printf '  %-66s %8s\n' "$name" "$(minutes "$ms")"
    done <"$logs/stages"
    if [ -s "$logs/beside" ]; then
        echo "  in the background, beside the stages above:"
        while IFS=$'\t' read -r name ms status; do
            printf '    %-64s %8s%s\n' "$name" "$(minutes "$ms")" "$([ "$status" = 0 ] || echo " (failed)")"
        done <"$logs/beside"
    fi
    printf '  %-66s %8s\n' total "$(minutes $(($(now_ms) - demo_began)))"
}

# beside NAME COMMAND...: runs COMMAND in the background, its output in
# $logs/NAME.log; wait_beside NAME waits for it and stops the demo (showing
# the end of that log) when it failed.
declare -A beside_pid=()
beside() {
    local name="$1"
    shift
    (
        began="$(now_ms)"
        status=0
        "$@" >"$logs/$name.log" 2>&1 || status=$?
        printf '%s\t%s\t%s\n' "$name" $(($(now_ms) - began)) "$status" >>"$logs/beside"
        exit "$status"
    ) &
    beside_pid[$name]=$!
}
wait_beside() {
    local status=0
    wait "${beside_pid[$1]}" || status=$?
    unset "beside_pid[$1]"
    if [ "$status" != 0 ]; then
        echo "demo: $1 failed (exit status $status); the end of $logs/$1.log:" >&2
        tail -n 40 "$logs/$1.log" >&2
        exit 1
    fi
}
# Ends a process and everything it started.
end_tree() {
    local child
    for child in $(pgrep -P "$1" 2>/dev/null); do end_tree "$child"; done
    kill "$1" 2>/dev/null || true
}

nginx_pid=""
xvfb_pid=""
stop_nginx() {
    if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        echo "demo: nginx stopped"
    fi
}
finish() {
    local status=$? name
    set +e
    stop_nginx
    for name in "${!beside_pid[@]}"; do end_tree "${beside_pid[$name]}"; done
    # Journeys cut short leave their Wine programs to the prefix's server.
    [ -z "${beside_pid[journeys]:-}" ] || WINEPREFIX="$WINEPREFIX-journey" wineserver -k 2>/dev/null
    [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
    print_stage_times "$status"
}
trap finish EXIT

# ---------------------------------------------------------------------------
# Set-up: Debian packages, then OpenSSL and libcurl for MinGW (built once into
# a cache; build-win-deps.sh starts that work with the line marked here and
# prints nothing when the cache is complete).
stage "set-up: Debian packages"
mark_dependency_build() {
    local line
    while IFS= read -r line; do
        if [[ $line == "deps: adding temporary deb-src entries"* && ! -e $logs/deps-began ]]; then
            now_ms >"$logs/deps-began"
        fi
        printf '%s\n' "$line" >&2
    done
}
{ bash scripts/setup.sh 2>&1 1>&3 3>&- | mark_dependency_build; } 3>&1
if [ -e "$logs/deps-began" ]; then
    stage_split "dependency build: OpenSSL and libcurl for MinGW" "$(cat "$logs/deps-began")"
else
    stage "dependency build: OpenSSL and libcurl for MinGW (cached)"
fi
# shellcheck disable=SC1091
source "$VURO_CACHE/env.sh"

# ---------------------------------------------------------------------------
# The programs the demo runs, each preset building only those: natively orvel,
# the fake account service and the page writer; for Windows Vuro.exe,
# orvel.exe, the journeys' launchers (builds 15 and 16), the trust-root
# helper, the stand-in game and the stand-in WebView2 browser library. The
# two presets build side by side; meanwhile the Wine prefixes are made and
# the page's npm packages installed.
stage "builds: native and windows side by side"
native_targets=(orvel vuro_account_service vuro_page)
windows_targets=(Vuro orvel vuro_loopback_journey_15 vuro_loopback_journey_16 vuro_trust_root vuro_fake_game
    vuro_webview_standin)
build_preset() { # preset, targets
    local preset="$1"
    shift
    echo "build: $preset (${*})"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs" --target "$@"
}
# A prefix is made by its first Wine start (made here without a display, as
# the player's steps and the journeys' set-up first use it).
make_prefix() { # prefix
    WINEPREFIX="$1" env -u DISPLAY bash scripts/wine-run.sh cmd /c exit && WINEPREFIX="$1" timeout 120 wineserver -w
}
beside "build: windows" build_preset windows "${windows_targets[@]}"
beside "Wine prefix for the player's steps" make_prefix "$WINEPREFIX"
beside "Wine prefix for the journeys" make_prefix "$WINEPREFIX-journey"
beside "npm packages of the page" bash scripts/page_packages.sh
beside "build: native" build_preset native "${native_targets[@]}"
wait_beside "build: native"
wait_beside "build: windows"
echo "build: native and windows done (logs: $logs/build: native.log, $logs/build: windows.log)"
echo
echo "Built:"
for f in build/windows/Vuro.exe build/windows/tools/orvel/orvel.exe build/native/tools/orvel/orvel \
    build/native/tests/vuro_account_service build/native/tests/vuro_page build/windows/loopback/journey/build*/Vuro.exe \
    build/windows/loopback/tools/*.exe build/windows/tests/fake_game/VuroGame.exe \
    build/windows/tests/standin/EmbeddedBrowserWebView.dll; do
    [ -f "$f" ] || continue
    printf '  %-50s %9d bytes  %s\n' "$f" "$(stat -c %s "$f")" "$(file -b "$f" | cut -d, -f1-2)"
done
python3 tests/resources/check_pe.py build/windows/Vuro.exe

# ---------------------------------------------------------------------------
# The update origin, end to end.
# nginx comes with scripts/setup.sh; only its binary is used, with a configuration of its own
# (scripts/loopback_origin.sh).

addr=127.0.0.73
base="https://$addr:8443"
orvel="$root/build/native/tools/orvel/orvel"
step() { printf '\n== %s\n' "$*"; }
same() { # expected folder, what it is
    if diff -r -x .update "$1" "$demo/kit"; then
        echo "kit == $2"
    else
        echo "demo: the kit differs from $2" >&2
        exit 1
    fi
}

rm -rf "$demo"
mkdir -p "$demo"/{ca,nginx,origin,game,kit,src}

step "the player's journeys through the real window start (under Wine on a display of its own)"
# The journeys of the test suite: the real Vuro.exe and its window over the
# stand-in WebView2 runtime (which plays the player's part and records every
# state the launcher posts), nginx, the fake account service and the stand-in
# game, in a prefix and on loopback addresses of their own. They mostly wait
# on Wine, so they run beside the steps below; their report and the pictures
# of the states they recorded (the real page in Chromium) come at the end.
stage "the journeys' start"
journey="$demo/journey"
records="$demo/journey-records"
mkdir -p "$records"
# shellcheck source=scripts/xvfb_display.sh
source scripts/xvfb_display.sh
# shellcheck disable=SC2086 # two numbers
start_xvfb ${VURO_DEMO_DISPLAYS:-140 170}
wait_beside "Wine prefix for the journeys"
beside journeys env DISPLAY="$display" JOURNEY_RECORDS="$records" \
    bash tests/launcher/vuro_journey_test.sh build/windows/loopback "$orvel" build/native/tests/vuro_account_service \
    build/windows/tests/fake_game/VuroGame.exe build/windows/tests/standin/EmbeddedBrowserWebView.dll \
    "$demo/journey.xml"
echo "running beside the steps below (Xvfb $display, report $demo/journey.xml)"

# The launcher's libraries do not depend on its build settings: built here
# once (below the journeys' priority), each launcher build of the next steps
# only compiles its settings and links.
stage "the demo launchers' libraries (beside the journeys)"
cmake --preset windows -B "$root/build/demo-launcher" >/dev/null
nice -n 10 cmake --build "$root/build/demo-launcher" --target vuro_launcher_web vuro_launcher_runtime -j "$jobs" >"$logs/launcher-libraries.log"

stage "key, launchers, origin, publish (beside the journeys)"
step "release key (orvel keygen)"
"$orvel" keygen "$demo/release.pem" | tee "$demo/release.pub"
pub="$(cat "$demo/release.pub")"
echo "private key: $demo/release.pem (mode $(stat -c %a "$demo/release.pem"))"

step "launcher built for the demo origin ($base): build 15 for release 1, build 16 for release 2"
build_launcher() { # build number, where the executable goes
    cmake --preset windows -B "$root/build/demo-launcher" \
        -DVURO_UPDATE_PUBLIC_KEY_HEX="$pub" \
        -DVURO_UPDATE_RELEASE_URL="$base/.release.json" \
        -DVURO_UPDATE_ORIGINS="$base" \
        -DVURO_BUILD_TEXT="$1" -DVURO_SITE_URL="https://vuro.example/" >/dev/null
    cmake --build "$root/build/demo-launcher" --target Vuro -j "$(nproc)" >/dev/null
    cp "$root/build/demo-launcher/Vuro.exe" "$2"
    python3 tests/resources/check_pe.py "$2"
    echo "launcher build $1: $2 ($(stat -c %s "$2") bytes)"
}
build_launcher 16 "$demo/src/Vuro-16.exe"
build_launcher 15 "$demo/src/Vuro-15.exe"
launcher="$demo/src/Vuro-15.exe"

step "certificate authority and server certificate for $addr (openssl)"
# shellcheck source=scripts/loopback_origin.sh
source "$root/scripts/loopback_origin.sh"
origin_certificates "$demo/ca" "$addr" "Vuro demo CA"
openssl x509 -in "$demo/ca/server.pem" -noout -subject -ext subjectAltName

step "nginx serving $demo/origin on $base"
origin_nginx "$demo/nginx" "$addr" "$demo/ca" "$demo/origin" || exit 1
nginx_pid=$origin_nginx_pid
echo "nginx pid $nginx_pid"

step "sample game (MinGW-w64 programs and data files)"
cc=x86_64-w64-mingw32-gcc
make_game() { # release number, game client message, launcher
    local n="$1"
    rm -rf "$demo/game"
    mkdir -p "$demo/game/data/maps" "$demo/game/quorin"
    printf '#include <stdio.h>\nint main(void) { puts("%s"); return 0; }\n' "$2" >"$demo/src/game$n.c"
    $cc -O2 -s -o "$demo/game/VuroGame.exe" "$demo/src/game$n.c"
    printf '__declspec(dllexport) int qxmods_version(void) { return %d; }\n' "$n" >"$demo/src/mods$n.c"
    $cc -O2 -s -shared -o "$demo/game/qxmods.dll" "$demo/src/mods$n.c"
    cp "$3" "$demo/game/Vuro.exe"
    cp "$demo/src/orvel.ini" "$demo/game/orvel.ini"
    printf '[quorin]\nwindowed=1\n' >"$demo/game/quorin/config.ini"
    head -c 300000 /dev/urandom >"$demo/game/data/maps/world.dat"
    printf 'release %s\n' "$n" >"$demo/game/version.dat"
}
# Account mode: the only mode an updating launcher runs (no account service is
# reached in this demo).
cat >"$demo/src/orvel.ini" <<INI
[orvel]
mode=account
service_url=https://127.0.0.74:8443
spki_sha256=$(printf 'ab%.0s' $(seq 32))
INI
make_game 1 "VuroGame demo release 1" "$demo/src/Vuro-15.exe"
printf 'old map\n' >"$demo/game/data/maps/old.dat"
cp -r "$demo/game" "$demo/game-r1"
find "$demo/game" -type f -printf '  %P (%s bytes)\n' | sort

step "publish release 1 (orvel publish)"
"$orvel" publish --key "$demo/release.pem" --game "$demo/game" --out "$demo/origin" --base-url "$base" \
    --sequence 1 --pack-size 200000
ls -la "$demo/origin" "$demo/origin/packs"

step "kit: Vuro.exe (build 15, the one release 1 names) and orvel.ini only"
cp "$launcher" "$demo/kit/Vuro.exe"
cp "$demo/src/orvel.ini" "$demo/kit/orvel.ini"
ls -l "$demo/kit"

stage "install, update, verify (orvel; beside the journeys)"
step "first installation from packs, then the update (orvel install)"
"$orvel" install --release-url "$base/.release.json" --public-key "$pub" --ca-file "$demo/ca/ca.pem" "$demo/kit"
same "$demo/game" "release 1"

step "publish release 2: Vuro.exe (build 16), VuroGame.exe and qxmods.dll changed, data/maps/new.dat added, data/maps/old.dat deleted"
make_game 2 "VuroGame demo release 2" "$demo/src/Vuro-16.exe"
printf 'new map\n' >"$demo/game/data/maps/new.dat"
cp "$demo/game-r1/data/maps/world.dat" "$demo/game/data/maps/world.dat"
"$orvel" publish --key "$demo/release.pem" --game "$demo/game" --out "$demo/origin" --base-url "$base" \
    --sequence 2 --release spring-2
echo "publishing sequence 2 again is refused:"
if "$orvel" publish --key "$demo/release.pem" --game "$demo/game" --out "$demo/origin" --base-url "$base" \
    --sequence 2; then
    echo "demo: a repeated sequence was accepted" >&2
    exit 1
fi

step "update to release 2 (orvel install)"
"$orvel" install --release-url "$base/.release.json" --public-key "$pub" --ca-file "$demo/ca/ca.pem" "$demo/kit"
same "$demo/game" "release 2"

step "verify (orvel verify)"
"$orvel" verify --public-key "$pub" "$demo/kit"

# The player's machine: the launcher itself under Wine, in a prefix of the
# demo's own that trusts the demo CA as Windows would trust a real one.
stage "the player's tools under Wine (beside the journeys)"
wait_beside "Wine prefix for the player's steps"
wine_run() { env -u DISPLAY bash "$root/scripts/wine-run.sh" "$@"; }
(cd "$demo/ca" && wine_run "$root/build/windows/loopback/tools/vuro_trust_root.exe" ca.pem)
# Wine has no WebView2 runtime: a stand-in registration keeps a launcher that
# reaches its window from downloading Microsoft's installer here (this demo
# runs without a display, so such a window stops at its creation).
stand_in_webview2_runtime "$root/scripts/wine-run.sh"
appdata="$(wine_run cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')"
launcher_log="$(wine_run winepath -u "$appdata\\Vuro" 2>/dev/null | tr -d '\r')/launcher.log"
rm -f "$launcher_log"

step "the player's repair tool: Vuro.exe --verify-files (under Wine)"
(cd "$demo/kit" && wine_run ./Vuro.exe --verify-files)
echo "exit status $?"

step "the player's rollback: Vuro.exe --rollback (build 16 hands over to build 15 through the helper)"
(cd "$demo/kit" && wine_run ./Vuro.exe --rollback)
echo "exit status $? (the helper finishes the work)"
timeout 120 wineserver -w
ls "$demo/kit/.update" | grep '^helper-' | sed 's/^/helper copy: .update\//'
echo "launcher log ($launcher_log):"
sed 's/^/  /' "$launcher_log"
grep -q 'updater: traspaso de bootstrap completado pid=' "$launcher_log" ||
    { echo "demo: the new launcher did not take over" >&2; exit 1; }
[ ! -e "$demo/kit/.update/journal.json" ] || { echo "demo: the rollback left its journal open" >&2; exit 1; }
same "$demo/game-r1" "release 1"

step "verify again (orvel verify)"
"$orvel" verify --public-key "$pub" "$demo/kit"

step "the Windows tool under Wine (orvel.exe verify)"
orvel_exe="$root/build/windows/tools/orvel/orvel.exe"
if [ -f "$orvel_exe" ]; then
    bash scripts/wine-run.sh "$orvel_exe" verify --public-key "$pub" "$demo/kit"
else
    echo "not built: $orvel_exe"
fi

step "the player's journeys through the real window (under Wine on a display of its own)"
stage "waiting for the journeys"
journey_status=0
wait "${beside_pid[journeys]}" || journey_status=$?
unset "beside_pid[journeys]"
kill "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""
cat "$logs/journeys.log"
[ "$journey_status" = 0 ] || { echo "demo: a journey failed (report: $demo/journey.xml)" >&2; exit 1; }

# One picture per step the player saw. Every launcher run's record opens a
# page of its own, so the records are shared out among a few Chromium
# instances; the pictures are listed in the records' order.
stage "pictures"
build/native/tests/vuro_page "$demo/page.html"
wait_beside "npm packages of the page"
shopt -s nullglob
record_files=("$records"/*.txt)
shopt -u nullglob
[ "${#record_files[@]}" -gt 0 ] || { echo "demo: the journeys recorded nothing" >&2; exit 1; }
browsers=$(((jobs + 1) / 2))
[ "$browsers" -le 4 ] || browsers=4
share=$(((${#record_files[@]} + browsers - 1) / browsers))
replays=()
for ((i = 0; i < ${#record_files[@]}; i += share)); do
    n=${#replays[@]}
    replays+=("$n")
    beside "pictures $n" bash -c 'cd tests/page && exec node replay.mjs "$@"' replay "$demo/page.html" "$journey" \
        "${record_files[@]:i:share}"
done
for n in "${replays[@]}"; do
    wait_beside "pictures $n"
    sed "s|^$root/||; s/^/picture: /" "$logs/pictures $n.log"
done

step "done"
echo "release key:   $demo/release.pem"
echo "origin:        $demo/origin (served at $base)"
echo "kit:           $demo/kit"
echo "game sources:  $demo/game-r1 (release 1), $demo/game (release 2)"
echo "nginx logs:    $demo/nginx/logs"
echo "journey:       $journey (one picture per step the player saw; states recorded in $records)"
