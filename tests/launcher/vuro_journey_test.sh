#!/usr/bin/env bash
# The player's journeys through the real launcher under Wine: the real
# Vuro.exe with its real window over the stand-in WebView2 runtime, which
# replays a scripted page session and records every state the launcher posts;
# a loopback nginx origin serving releases that the native orvel publishes;
# the fake account service over TLS with its pinned key; the stand-in game
# client. Each case checks the recorded states, the launcher log, the folder
# and the processes, and that no secret reached a file the launcher wrote.
#
# usage: vuro_journey_test.sh LOOPBACK_DIR ORVEL ACCOUNT_SERVICE FAKE_GAME STANDIN_DLL REPORT_XML
#   LOOPBACK_DIR     release.pem, tools/, and journey/build15|build16/Vuro.exe
#                    built for https://127.0.76.1:8443
#   ORVEL            the native orvel, for publishing
#   ACCOUNT_SERVICE  the native fake account service
#   FAKE_GAME        the stand-in game client
#   STANDIN_DLL      the stand-in WebView2 browser library
#   REPORT_XML       where the cases are reported, as GoogleTest reports them
# Needs a display (DISPLAY, e.g. Xvfb) for the window. With JOURNEY_RECORDS
# set to a folder, the record of every launcher run is kept there as
# NN-<case>.txt (the demo shows them as pictures).
set -u
loop="$(realpath "$1")"
orvel="$(realpath "$2")"
service="$(realpath "$3")"
fake_game="$(realpath "$4")"
standin="$(realpath "$5")"
report="$(realpath "$6")"
here="$(cd "$(dirname "$0")" && pwd)"
run="$here/../../scripts/wine-run.sh"

# A prefix of its own (the test CA is trusted there, the stand-in runtime is
# registered, and its profile is searched for secrets).
export WINEPREFIX="${WINEPREFIX:-${VURO_CACHE:-$HOME/.cache/vuro}/wine}-journey"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
addr=127.0.76.1
service_addr=127.0.76.2:8443
game_ip=127.0.76.3
base="https://$addr:8443"
user=jugador
password='Clave-de-prueba-7319!'
work="$(mktemp -d)"
kit="$work/kit"
origin="$work/origin"
nginx_pid=""
account_service_pid=""
vuro_pid=""

cleanup() {
    [ -n "$vuro_pid" ] && kill "$vuro_pid" 2>/dev/null
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
    [ -n "$account_service_pid" ] && kill "$account_service_pid" 2>/dev/null
    touch "$kit/stop" 2>/dev/null
    timeout 30 wineserver -w 2>/dev/null || wineserver -k 2>/dev/null
    [ -n "${KEEP_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

# --- cases, reported like a GoogleTest program --------------------------------
suite=VuroJourney
program=vuro_journey
# shellcheck source=tests/launcher/case_report.sh
source "$here/case_report.sh"

# --- helpers ------------------------------------------------------------------
# (With the display: a Wine session started without one cannot create the
# launcher's window later.)
winpath() { "$run" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
settle() { timeout 120 wineserver -w 2>/dev/null; }

# Starts Vuro.exe of the kit with its window, replaying the page script's
# opening and then the steps given on standard input; the record goes to
# $record. Sets vuro_pid.
start_vuro() {
    local n=$((${runs:-0} + 1))
    runs=$n
    script="$work/script-$n.txt"
    record="$work/record-$n.txt"
    # Every start opens the same way: the window followed, the page "ready",
    # the start-up check begun, the page "painted"; then the journey's steps.
    {
        printf '%s\n' track_window 'wait_limit 120000' 'post {"type":"ready"}' 'wait state checking' \
            'post {"type":"painted"}'
        cat
    } >"$script"
    : >"$record"
    [ -f "$log" ] && : >"$log"
    (cd "$kit" && VURO_STANDIN_SCRIPT="$(winpath "$script")" VURO_STANDIN_RECORD="$(winpath "$record")" \
        exec timeout 300 "$run" ./Vuro.exe >"$work/out-$n" 2>&1) &
    vuro_pid=$!
}
# With JOURNEY_RECORDS, keeps the current run's record there (again once a
# launcher that took over has added its own states).
keep_record() {
    [ -z "${JOURNEY_RECORDS:-}" ] || cp "$record" "$JOURNEY_RECORDS/$(printf '%02d' "$runs")-$current.txt" 2>/dev/null
}
# Waits for the launcher started by start_vuro to end; sets status.
wait_vuro() { # [seconds]
    local limit="${1:-240}" i
    for ((i = 0; i < limit * 10; i++)); do
        kill -0 "$vuro_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$vuro_pid" 2>/dev/null; then
        fail "the launcher did not end within ${limit}s (record tail: $(tail -n 3 "$record" | tr '\n' ' '))"
        kill "$vuro_pid" 2>/dev/null
        wineserver -k 2>/dev/null
    fi
    wait "$vuro_pid"
    status=$?
    vuro_pid=""
    keep_record
    cp "$log" "$work/log-$runs" 2>/dev/null
}
# Waits until the record holds a line matching the pattern (grep -E).
wait_record() { # pattern [seconds]
    local limit="${2:-120}" i
    for ((i = 0; i < limit * 10; i++)); do
        grep -Eq "$1" "$record" 2>/dev/null && return 0
        kill -0 "$vuro_pid" 2>/dev/null || break
        sleep 0.1
    done
    grep -Eq "$1" "$record" 2>/dev/null
}
# The states the launcher posted, one JSON object a line.
states() { sed -n 's/^state //p' "$record"; }
field() { # key: that key of every state, one a line ("" for strings left empty)
    states | sed -n "s/.*\"$1\":\\(\"[^\"]*\"\\|[^,}]*\\).*/\\1/p" | sed 's/^"\(.*\)"$/\1/'
}
has_state() { states | grep -qF "$1"; }
# Line number of the first record line matching the pattern (0 when none).
line_of() { local n; n="$(grep -nE "$1" "$record" | head -n 1 | cut -d: -f1)"; echo "${n:-0}"; }

script_ok() {
    grep -q '^script done$' "$record" || fail "the page script did not finish: $(grep -E 'wait_timeout|script stopped' "$record" | tr '\n' ' ')"
    grep -E '^(bad directive|unknown|unexpected)' "$record" && fail "the stand-in met something it does not know"
    grep -q 'webview2 ventana=lista' "$log" 2>/dev/null || fail "no window-ready line in the log"
    [ "$status" = 0 ] || fail "the launcher's exit status $status"
}
# The window was shown only after the page reported "painted".
shown_after_paint() {
    local painted shown
    painted="$(line_of '^posted painted$')"
    shown="$(line_of '^window visible=1')"
    [ "$painted" -gt 0 ] || fail "the page never reported painted"
    [ "$shown" -gt "$painted" ] || fail "the window was shown at record line $shown, before painted at line $painted"
    [ "$(line_of '^window visible=0')" -gt 0 ] || fail "the window was never seen hidden"
}
# The phases of the progress views, in the order they appear, without repeats.
phases() { field phase | grep . | uniq | tr '\n' ' ' | sed 's/ $//'; }
# Within each phase, files, bytes and percent never go back.
progress_rises() {
    states | grep '"view":"progress"' |
        sed -n 's/.*"phase":"\([^"][^"]*\)".*"files":\([0-9-]*\),"fileTotal":[0-9-]*,"bytes":\([0-9-]*\),"totalBytes":[0-9-]*,"percent":\([0-9-]*\).*/\1 \2 \3 \4/p' |
        awk '$1 == p && ($2 < f || $3 < b || $4 < c) { print "progress went back in " $1 ": " f "/" b "/" c " -> " $2 "/" $3 "/" $4; bad = 1 }
             { p = $1; f = $2; b = $3; c = $4 } END { exit bad }' >"$work/rises" ||
        fail "$(head -n 1 "$work/rises")"
}
# The kit equals a release's folder byte for byte (the store, the game's own
# settings file and the stand-in game's files aside).
same_as() {
    diff -r -q -x .update -x 'fake_*' -x stop -x UISetting.dat "$1" "$kit" >"$work/diff" 2>&1 || {
        fail "$2: $(head -n 5 "$work/diff" | tr '\n' ' ')"
        return 1
    }
}
# The secrets of the run: the password, every device key and grant the
# service handed out.
secrets_absent() {
    local files f s
    mapfile -t keys < <(grep -o 'VR1_[0-9]*_[0-9a-f]\{64\}' "$work/service/requests.log" 2>/dev/null | sort -u)
    mapfile -t grants < <(grep -o '"grant\\*":\\*"[0-9]*' "$work/service/requests.log" 2>/dev/null | grep -o '[0-9]*$' | sort -u)
    # What the launcher wrote: the kit (the stand-in game's record aside),
    # the profile folders of the prefix (LOCALAPPDATA and the rest) and the
    # registry; the credential files also with their cipher decoded.
    files="$work/written.lst"
    {
        find "$kit" -type f ! -name 'fake_*'
        find "$WINEPREFIX/drive_c/users" -type f 2>/dev/null
        ls "$WINEPREFIX"/*.reg
    } >"$files"
    for f in "$WINEPREFIX"/drive_c/users/*/AppData/Local/Vuro/*.dpapi "$WINEPREFIX"/drive_c/users/*/"Local Settings"/"Application Data"/Vuro/*.dpapi; do
        [ -f "$f" ] || continue
        sed -n 's/.*"cipher":"\([^"]*\)".*/\1/p' "$f" | base64 -d >"$work/cipher-$(basename "$f")" 2>/dev/null
        echo "$work/cipher-$(basename "$f")" >>"$files"
    done
    for s in "$password" "${keys[@]}"; do
        [ -n "$s" ] || continue
        xargs -d '\n' grep -lFa -- "$s" <"$files" >"$work/found" 2>/dev/null
        [ -s "$work/found" ] && fail "secret ${s:0:6}… found in: $(head -n 3 "$work/found" | tr '\n' ' ')"
    done
    for s in "${grants[@]}"; do
        xargs -d '\n' grep -lEa -- "(^|[^0-9])$s([^0-9]|\$)" <"$files" >"$work/found" 2>/dev/null
        [ -s "$work/found" ] && fail "grant $s found in: $(head -n 3 "$work/found" | tr '\n' ' ')"
    done
    [ "${#keys[@]}" -gt 0 ] || fail "no device key was handed out (nothing to look for)"
}

journal_phase() { sed -n 's/.*"phase":"\([a-z]*\)".*/\1/p' "$kit/.update/journal.json" 2>/dev/null; }
publish() { # sequence, game folder, min_launcher
    "$orvel" publish --key "$loop/release.pem" --game "$2" --out "$origin" --base-url "$base" --sequence "$1" \
        --min-launcher "$3" --pack-size 200000 >"$work/publish.log" 2>&1 || {
        cat "$work/publish.log"
        return 1
    }
}
# A release's game folder: the given launcher, the stand-in client, the files
# the game run requires, the account settings and data marked with name.
make_release() { # name, launcher executable
    local dir="$work/rel-$1"
    mkdir -p "$dir/quorin" "$dir/data"
    cp "$2" "$dir/Vuro.exe"
    cp "$fake_game" "$dir/VuroGame.exe"
    printf 'mods of every release\n' >"$dir/qxmods.dll"
    printf 'kzv\n' >"$dir/kzv.dll"
    printf 'd3dx9\n' >"$dir/d3dx9_31.dll"
    cp "$work/orvel.ini" "$dir/orvel.ini"
    printf '[url]\r\nurl1=http://%s/lls/pryx/real/\r\nurl2=http://%s/game09/lls/pryx/real/\r\n' "$game_ip" "$game_ip" \
        >"$dir/quorin/config.ini"
    printf 'update\n' >"$dir/quorin/update.u"
    printf 'release %s\n' "$1" >"$dir/data/version.dat"
    head -c 300000 /dev/urandom >"$dir/data/world.dat"
    echo "$dir"
}

# --- set-up -------------------------------------------------------------------
[ -n "${DISPLAY:-}" ] || setup_failed "no DISPLAY: the window needs one (run under Xvfb)"
for f in "$loop/journey/build15/Vuro.exe" "$loop/journey/build16/Vuro.exe" "$loop/tools/vuro_trust_root.exe" \
    "$loop/release.pem" "$orvel" "$service" "$fake_game" "$standin"; do
    [ -f "$f" ] || setup_failed "missing $f (build both presets first)"
done
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || setup_failed "nginx is not installed"
mkdir -p "$work"/{ca,nginx,service} "$origin" "$kit"

# shellcheck source=scripts/loopback_origin.sh
source "$here/../../scripts/loopback_origin.sh"
origin_certificates "$work/ca" "$addr" "Vuro journey test CA" || setup_failed "cannot make the test certificates"
slow="$work/slow"
origin_nginx "$work/nginx" "$addr" "$work/ca" "$origin" "$slow" 2>"$work/nginx.err" ||
    setup_failed "nginx: $(cat "$work/nginx.err")"
nginx_pid=$origin_nginx_pid
# The service's request log holds the secrets: it stays in $work, outside
# the kit, the prefix and every folder searched for secrets.
account_service "$service" "$work/service" "$service_addr" --user "$user:$password" ||
    setup_failed "the account service did not start"

(cd "$work/ca" && env -u DISPLAY "$run" "$loop/tools/vuro_trust_root.exe" ca.pem) >"$work/trust.log" 2>&1 || { cat "$work/trust.log"; false; } ||
    setup_failed "cannot add the test CA to the prefix's trusted roots"
stand_in_webview2_runtime "$run" && stand_in_webview2_dll "$run" "$standin" ||
    setup_failed "cannot install the stand-in WebView2 runtime"
appdata="$(env -u DISPLAY "$run" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')"
logdir="$(env -u DISPLAY "$run" winepath -u "$appdata\\Vuro" 2>/dev/null | tr -d '\r')"
[ -n "$logdir" ] || setup_failed "cannot find the prefix's LOCALAPPDATA"
rm -rf "$logdir"
log="$logdir/launcher.log"

# The shell's handler of https addresses is a recorder (the stand-in game
# client, which notes its arguments beside itself), so a journey can see the
# exact address the launcher handed to ShellExecuteW. Wine reads the handler
# from the machine's classes only.
browser="$work/browser"
mkdir -p "$browser" && cp "$fake_game" "$browser/navegador.exe" || setup_failed "cannot make the recording browser"
browser_win="$(env -u DISPLAY "$run" winepath -w "$browser/navegador.exe" 2>/dev/null | tr -d '\r')"
env -u DISPLAY "$run" reg add 'HKLM\Software\Classes\https\shell\open\command' /ve /t REG_SZ \
    /d "\"$browser_win\" \"%1\"" /f >/dev/null 2>&1 || setup_failed "cannot register the recording browser"
site_url="$(cat "$loop/journey/build15/site_url.txt" 2>/dev/null)"
[ -n "$site_url" ] || setup_failed "no site_url.txt beside the journey's build 15"

printf '[orvel]\r\nserver_ip=%s\r\nmode=account\r\nservice_url=%s\r\nspki_sha256=%s\r\n' \
    "$game_ip" "$account_service_url" "$account_service_pin" >"$work/orvel.ini"
# The set-up ran Wine without the display: that session must end first.
settle
rel1="$(make_release 1 "$loop/journey/build15/Vuro.exe")"
publish 1 "$rel1" 15 || setup_failed "publish release 1"
cp "$rel1/Vuro.exe" "$rel1/orvel.ini" "$kit/"
# --- journeys -----------------------------------------------------------------

# A kit of Vuro.exe and orvel.ini: installed from packs, signed in with
# "remember", the game started with the grant, and back to the saved account.
begin FirstStartInstallsAndPlays
t0=$SECONDS
start_vuro <<EOF
wait view first
post {"type":"login","username":"$user","password":"$password","remember":true}
wait state running
wait_window iconic 1
wait view saved
wait_window iconic 0
post {"type":"close"}
EOF
wait_vuro
script_ok
shown_after_paint
ph="$(phases)"
echo "  phases: $ph"
[[ "$ph" =~ install-prepare\ install-packs ]] || fail "install phases: $ph"
order="check install-prepare install-packs install-check install-files install-apply install-verify"
awk -v order="$order" '{ n = split(order, o, " "); for (i = 1; i <= n; i++) r[o[i]] = i;
    for (i = 1; i <= NF; i++) { if (!($i in r) || r[$i] < last) { print $i; exit 1 } last = r[$i] } }' <<<"$ph" >/dev/null ||
    fail "install phases out of order: $ph"
progress_rises
seq_states="$(field state | uniq | tr '\n' ' ')"
echo "  states: $seq_states"
[[ "$seq_states" =~ checking\ updating\ credentials\ enrolling\ starting\ launching\ running\ ready ]] ||
    fail "states: $seq_states"
has_state '"state":"credentials","tone":0,"message":"","retryable":false,"view":"first"' || fail "no credentials view"
has_state '"view":"open"' || fail "no open view"
has_state '"view":"saved","title":"","button":"JUGAR","submit":true,"account":"Cuenta: jugador","saved":true' ||
    fail "no saved-account view with the account: $(states | tail -n 1)"
has_state '"health":"online"' || fail "the health chip never showed online"
# The window minimized while the game ran and came back after it.
running="$(grep -n '"state":"running"' "$record" | head -n 1 | cut -d: -f1)"
iconic="$(line_of '^window visible=1 iconic=1')"
restored="$(grep -n '^window visible=1 iconic=0' "$record" | cut -d: -f1 | tail -n 1)"
[ "$iconic" -gt 0 ] && [ "${running:-0}" -gt 0 ] || fail "the window never minimized for the game"
[ "${restored:-0}" -gt "$iconic" ] || fail "the window was not restored after the game"
# The game had the grant on its command line.
grant="$(grep -o '"grant\\*":\\*"[0-9]*' "$work/service/requests.log" | grep -o '[0-9]*$' | tail -n 1)"
args="$(sed -n 's/.* args=//p' "$kit/fake_record.txt" 2>/dev/null | tr -d '\r')"
[ -n "$grant" ] && [ "$args" = "$grant 0 orvel:$game_ip" ] || fail "game command line '$args', grant '$grant'"
grep -q "<grant> 0 orvel:$game_ip" "$log" || fail "no redacted command line in the log"
for l in 'updater fase=instalacion' 'updater fase=paquetes' 'estado=credentials' 'estado=running' 'estado=ready'; do
    grep -q "$l" "$log" || fail "no '$l' in the log"
done
same_as "$rel1" "the kit is not release 1"
ls "$logdir"/v2-*.dpapi >/dev/null 2>&1 || fail "no remembered device file"
settle || fail "processes of the prefix still run"
secrets_absent
echo "  wall time $((SECONDS - t0))s"
end

# A new release: the next start updates through the slot transaction, then
# "play" with the remembered device.
begin NextStartUpdatesThenPlays
t0=$SECONDS
rel2="$(make_release 2 "$loop/journey/build15/Vuro.exe")"
printf 'new in release 2\n' >"$rel2/data/extra.dat"
publish 2 "$rel2" 15 || fail "publish release 2"
enrolls="$(grep -c '/v1/enroll' "$work/service/requests.log")"
start_vuro <<EOF
wait view saved
post {"type":"play"}
wait state running
wait view saved
wait_window iconic 0
post {"type":"close"}
EOF
wait_vuro
script_ok
shown_after_paint
ph="$(phases)"
echo "  phases: $ph"
[ "$ph" = "check download apply verify" ] || fail "update phases: $ph"
progress_rises
seq_states="$(field state | uniq | tr '\n' ' ')"
echo "  states: $seq_states"
[[ "$seq_states" =~ ^checking\ updating\ ready\ starting\ launching\ running\ ready\ $ ]] || fail "states: $seq_states"
has_state '"state":"ready","tone":0,"message":"Listo para jugar","retryable":false,"view":"saved"' || fail "no saved view"
has_state '"sequence":2' || fail "release 2 never became the verified sequence"
[ "$(grep -c '/v1/enroll' "$work/service/requests.log")" = "$enrolls" ] || fail "the remembered device enrolled again"
grant="$(grep -o '"grant\\*":\\*"[0-9]*' "$work/service/requests.log" | grep -o '[0-9]*$' | tail -n 1)"
args="$(sed -n 's/.* args=//p' "$kit/fake_record.txt" 2>/dev/null | tr -d '\r' | tail -n 1)"
[ "$(wc -l <"$kit/fake_record.txt")" = 2 ] || fail "want two game starts recorded: $(cat "$kit/fake_record.txt")"
[ -n "$grant" ] && [ "$args" = "$grant 0 orvel:$game_ip" ] || fail "game command line '$args', grant '$grant'"
for l in 'updater fase=stage' 'updater fase=movimientos' 'updater fase=(verificacion|validacion-activa)' 'estado=ready' 'estado=running'; do
    grep -Eq "$l" "$log" || fail "no '$l' in the log"
done
same_as "$rel2" "the kit is not release 2"
[ ! -e "$kit/.update/journal.json" ] || fail "the journal is still open"
settle || fail "processes of the prefix still run"
secrets_absent
echo "  wall time $((SECONDS - t0))s"
end

# "Sitio web": the shell receives exactly the build's web site address, once.
begin SiteOpensTheBuildsAddress
start_vuro <<EOF
wait view saved
post {"type":"site"}
wait_file $(winpath "$browser")\\fake_record.txt
post {"type":"close"}
EOF
wait_vuro
script_ok
opened="$(sed -n 's/.* args=//p' "$browser/fake_record.txt" 2>/dev/null | tr -d '\r')"
echo "  the shell started: $opened"
[ "$opened" = "\"$site_url\"" ] || fail "the shell received '$opened', not the build's address \"$site_url\""
[ "$(wc -l <"$browser/fake_record.txt" 2>/dev/null)" = 1 ] || fail "the address was opened more than once"
grep -Eq 'webview: (sitio sin abrir|error al abrir sitio)' "$log" && fail "the log reports a failed open"
settle || fail "processes of the prefix still run"
end

# The gear menu's verification; then a file damaged under the open window:
# the error view, and what "retry" does with it.
begin VerifyAndDamagedFile
t0=$SECONDS
start_vuro <<EOF
wait view saved
post {"type":"verify"}
wait message Archivos verificados.
wait_file $(winpath "$work")\\damaged
post {"type":"verify"}
wait view error
post {"type":"retry"}
sleep 5000
post {"type":"close"}
EOF
wait_record 'Archivos verificados' 120 || fail "no verified message"
printf 'X' | dd of="$kit/data/world.dat" bs=1 seek=100 conv=notrunc 2>/dev/null
touch "$work/damaged"
wait_vuro
script_ok
has_state '"state":"failed","tone":1,"message":"No se pudo verificar la actualización. Contacta al administrador para continuar.","retryable":false,"view":"error","title":"No se pudo continuar","button":"NO DISPONIBLE","submit":false' ||
    fail "no error view for the damaged file"
# The verification's failure is not retryable: "retry" changes nothing.
[ "$(field state | tail -n 1)" = failed ] || fail "retry left the error view: $(field state | tail -n 1)"
grep -q 'error=unsafe detalle=.*inventario activo data/world.dat' "$log" || fail "no unsafe error naming the file in the log"
# The next start repairs the damaged file through the start-up update.
start_vuro <<EOF
wait view saved
post {"type":"verify"}
wait message Archivos verificados.
post {"type":"close"}
EOF
wait_vuro
script_ok
echo "  repair phases: $(phases)"
same_as "$rel2" "the next start did not repair the kit"
settle || fail "processes of the prefix still run"
secrets_absent
echo "  wall time $((SECONDS - t0))s"
end

# Closing the window while the play worker follows the game: "Cerrando", the
# window waits for the worker, and the game itself keeps running.
begin CloseWhileGameRuns
t0=$SECONDS
printf 'hold=1\n' >"$kit/fake_plan.txt"
rm -f "$kit/stop"
start_vuro <<EOF
wait view saved
post {"type":"play"}
wait state running
post {"type":"close"}
EOF
wait_vuro
script_ok
closing="$(grep -n '^state .*"view":"busy","title":"Cerrando","button":"CERRANDO","submit":false' "$record" | head -n 1 | cut -d: -f1)"
closed="$(line_of '^call controller 24 Close')"
[ "${closing:-0}" -gt "$(line_of '^posted close$')" ] || fail "no Cerrando view after the close request"
[ "$closed" -gt "${closing:-0}" ] || fail "the web view closed before the Cerrando view ($closed, ${closing:-0})"
grep -q '"state":"running"' "$record" || fail "the game never ran"
pgrep -f 'kit.VuroGame.exe' >/dev/null || fail "the game did not keep running after the launcher closed"
touch "$kit/stop"
settle || fail "processes of the prefix still run"
rm -f "$kit/stop" "$kit/fake_plan.txt"
secrets_absent
echo "  wall time $((SECONDS - t0))s"
end

# The account service down: health "offline", a sign-in shows the
# unavailability text; back up: "online" within one poll (60 s).
begin ServiceDownThenBack
t0=$SECONDS
account_service_control "$work/service" "down=1" || fail "the service did not go down"
start_vuro <<EOF
wait health offline
wait view saved
post {"type":"forget","origin":"engranaje"}
wait view first
post {"type":"login","username":"$user","password":"$password","remember":true}
wait view error
wait_file $(winpath "$work")\\service_back
# Within one health poll of 60 seconds (and a margin).
wait_limit 75000
wait health online
post {"type":"close"}
EOF
wait_record '"view":"error"' 120 || fail "no error view"
account_service_control "$work/service" "down=0" || fail "the service did not come back"
back=$SECONDS
touch "$work/service_back"
wait_vuro 180
script_ok
echo "  online $((SECONDS - back))s after the service came back"
has_state '"state":"failed","tone":1,"message":"No se pudo conectar de forma segura. Reintenta en unos momentos.","retryable":true,"view":"error","title":"No se pudo conectar","button":"REINTENTAR"' ||
    fail "no unavailability text: $(states | grep '"view":"error"' | head -n 1 | cut -c1-200)"
offline="$(grep -n '"health":"offline"' "$record" | head -n 1 | cut -d: -f1)"
login="$(line_of '^posted login$')"
[ "${offline:-0}" -gt 0 ] && [ "$offline" -lt "$login" ] || fail "health was not offline before the sign-in"
grep -q 'acceso olvidado origen=engranaje' "$log" || fail "no forget line in the log"
ls "$logdir"/v2-*.dpapi >/dev/null 2>&1 && fail "the device file is still there after forget"
grep -q 'error=network' "$log" || fail "no network error in the log"
settle || fail "processes of the prefix still run"
secrets_absent
echo "  wall time $((SECONDS - t0))s"
end

# A release that replaces Vuro.exe: the running launcher hands over to the
# helper and closes, the helper applies the release and starts the new
# launcher with --boot-health, which confirms and opens its own window.
begin LauncherReplacedByRelease
t0=$SECONDS
rel3="$(make_release 3 "$loop/journey/build16/Vuro.exe")"
publish 3 "$rel3" 16 || fail "publish release 3"
start_vuro <<EOF
wait view first
post {"type":"close"}
EOF
wait_vuro
# The new launcher reads the same page script in its own window.
wait_record '^script done$' 120
for _ in $(seq 1 600); do [ "$(grep -c '^script done$' "$record")" -ge 1 ] && [ "$(grep -c '^export ' "$record")" -ge 2 ] && break; sleep 0.1; done
settle || fail "processes of the prefix still run"
keep_record
cp "$log" "$work/log-$runs-new" 2>/dev/null
[ "$status" = 0 ] || fail "the old launcher's exit status $status"
[ "$(grep -c '^export ' "$record")" = 2 ] || fail "want two windows (old and new launcher), got $(grep -c '^export ' "$record")"
grep -q '^script done$' "$record" || fail "the new launcher's page script did not finish: $(grep -E 'wait_timeout|script stopped' "$record" | tr '\n' ' ')"
first_new="$(line_of '^export ' | head -n 1)"
second="$(grep -n '^export ' "$record" | sed -n 2p | cut -d: -f1)"
sed -n "1,$((second - 1))p" "$record" | grep '^state ' | grep -q '"launcher":15' || fail "the old window did not show build 15"
sed -n "1,$((second - 1))p" "$record" | grep -q '"title":"Cerrando"' || fail "the old window did not show Cerrando for the hand-over"
sed -n "$second,\$p" "$record" | grep '^state ' | grep -q '"view":"first",.*"sequence":3,"launcher":16' ||
    fail "the new launcher's window did not show build 16 on release 3: $(sed -n "$second,\$p" "$record" | grep '^state ' | tail -n 1 | cut -c1-300)"
sed -n "$second,\$p" "$record" | grep -q '^window visible=1' || fail "the new launcher's window was never shown"
# The helper's copy in .update is no proof either way: the new launcher's
# background reclaim deletes it once the helper has ended. These lines are:
# only a launcher that a helper started for the health check writes them.
for l in 'updater: salud de bootstrap confirmada' 'updater: traspaso de bootstrap completado pid=[0-9]+' 'build=16'; do
    grep -Eq "$l" "$log" || fail "no '$l' in the log"
done
grep -q 'reiniciando' "$work/log-$runs" && echo "  old log: $(grep 'reiniciando' "$work/log-$runs" | head -n 1)"
[ ! -e "$kit/.update/journal.json" ] || fail "the journal is still open"
same_as "$rel3" "the kit is not release 3"
secrets_absent
echo "  wall time $((SECONDS - t0))s"
end

# The launcher killed during an update's download and during its apply: each
# next start recovers and the folder holds exactly one release.
kill_vuro() { # kills the launcher's Windows process outright
    local child
    child="$(pgrep -P "$vuro_pid" | head -n 1)"
    [ -n "$child" ] && kill -9 "$child"
    wait_vuro 60 2>/dev/null
}
wait_log() { # pattern [seconds]
    local i
    for ((i = 0; i < ${2:-120} * 20; i++)); do
        grep -Eq "$1" "$log" 2>/dev/null && return 0
        kill -0 "$vuro_pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
start_to_first() {
    start_vuro <<EOF
wait view first
post {"type":"close"}
EOF
}
begin KilledDuringDownloadAndApply
t0=$SECONDS
rel4="$(make_release 4 "$loop/journey/build16/Vuro.exe")"
head -c 3000000 /dev/urandom >"$rel4/data/big.dat"
publish 4 "$rel4" 16 || fail "publish release 4"
touch "$slow"
start_to_first
wait_log 'updater fase=stage' || fail "the download never started"
sleep 2
kill_vuro
rm -f "$slow"
same_as "$rel3" "a launcher killed while downloading changed the kit"
start_to_first
wait_vuro
script_ok
echo "  after the download kill: $(phases)"
same_as "$rel4" "the start after the download kill did not bring release 4"
[ ! -e "$kit/.update/journal.json" ] || fail "the journal is still open after the download kill"
# Release 5 changes many files, so that the apply lasts.
rel5="$(make_release 5 "$loop/journey/build16/Vuro.exe")"
mkdir -p "$rel5/data/many"
for i in $(seq 1 300); do printf 'file %s of release 5\n' "$i" >"$rel5/data/many/f$i.dat"; done
publish 5 "$rel5" 16 || fail "publish release 5"
start_to_first
wait_log 'updater fase=movimientos' || fail "the moves never started"
kill_vuro
echo "  killed with the journal at: $(journal_phase)"
[ -e "$kit/.update/journal.json" ] || fail "the kill came after the apply (no open journal)"
start_to_first
wait_vuro
script_ok
same_as "$rel5" "the start after the apply kill did not bring release 5"
[ ! -e "$kit/.update/journal.json" ] || fail "the journal is still open after the apply kill"
settle || fail "processes of the prefix still run"
secrets_absent
echo "  wall time $((SECONDS - t0))s"
end

write_report
