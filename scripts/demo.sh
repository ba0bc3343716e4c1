#!/usr/bin/env bash
# The main job: prepares the machine, builds both platforms and shows what
# was built; then runs a local update origin end to end with orvel: a release
# key, a launcher built for it, two releases published to nginx over HTTPS on
# a loopback address, a kit installed from packs, updated, verified, rolled
# back by the launcher itself (through its self-replacement helper, under Wine)
# and verified again. The folders stay behind for inspection.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here/.."
root="$PWD"
bash scripts/setup.sh
bash scripts/build.sh
echo
echo "Built:"
for f in build/windows/Vuro.exe build/windows/tools/orvel/orvel.exe build/native/tools/orvel/orvel \
    build/native/tests/*_tests build/windows/tests/*.exe; do
    [ -f "$f" ] || continue
    printf '  %-45s %9d bytes  %s\n' "$f" "$(stat -c %s "$f")" "$(file -b "$f" | cut -d, -f1-2)"
done
python3 tests/resources/check_pe.py build/windows/Vuro.exe

# ---------------------------------------------------------------------------
# The update origin, end to end.
export VURO_CACHE="${VURO_CACHE:-$HOME/.cache/vuro}"
# shellcheck disable=SC1091
source "$VURO_CACHE/env.sh"
# nginx comes with scripts/setup.sh; only its binary is used, with a configuration of its own
# (scripts/loopback_origin.sh).

demo="$root/build/demo"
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
nginx_pid=""
stop_nginx() {
    if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        echo "demo: nginx stopped"
    fi
}
trap stop_nginx EXIT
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
export WINEPREFIX="$VURO_CACHE/wine-demo" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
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
# The journeys of the test suite: the real Vuro.exe and its window over the
# stand-in WebView2 runtime (which plays the player's part and records every
# state the launcher posts), nginx, the fake account service and the stand-in
# game. Their recorded states are then shown in the real page in Chromium.
journey="$demo/journey"
records="$demo/journey-records"
mkdir -p "$records"
# shellcheck source=scripts/xvfb_display.sh
source scripts/xvfb_display.sh
start_xvfb 140 170
journey_status=0
DISPLAY="$display" JOURNEY_RECORDS="$records" WINEPREFIX="$VURO_CACHE/wine-demo" \
    bash tests/launcher/vuro_journey_test.sh build/windows/loopback "$orvel" build/native/tests/vuro_account_service \
    build/windows/tests/fake_game/VuroGame.exe build/windows/tests/standin/EmbeddedBrowserWebView.dll \
    "$demo/journey.xml" || journey_status=$?
kill "$xvfb_pid" 2>/dev/null || true
[ "$journey_status" = 0 ] || { echo "demo: a journey failed (report: $demo/journey.xml)" >&2; exit 1; }
build/native/tests/vuro_page "$demo/page.html"
bash scripts/page_packages.sh
(cd tests/page && node replay.mjs "$demo/page.html" "$journey" "$records"/*.txt) | sed "s|^$root/||; s/^/picture: /"

step "done"
echo "release key:   $demo/release.pem"
echo "origin:        $demo/origin (served at $base)"
echo "kit:           $demo/kit"
echo "game sources:  $demo/game-r1 (release 1), $demo/game (release 2)"
echo "nginx logs:    $demo/nginx/logs"
echo "journey:       $journey (one picture per step the player saw; states recorded in $records)"
