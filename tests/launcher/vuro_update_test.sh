#!/usr/bin/env bash
# The real launcher's update commands under Wine, against a loopback nginx
# origin serving releases that the native orvel publishes: --verify-files,
# the installation lock, --check-catalog-games, and the self-replacement of
# Vuro.exe through the helper (a rollback that hands over to the previous
# launcher; new launchers that never confirm and the recovery that follows; a
# helper that ends while it starts the new launcher; a new launcher's file
# held by another program at recovery).
#
# usage: vuro_update_test.sh LOOPBACK_DIR ORVEL FAKE_GAME REPORT_XML
#   LOOPBACK_DIR  launchers built for https://127.0.65.1:8443 (build15/, build14/),
#                 their release key release.pem, quick/ and tools/ (the lock and
#                 file holders, the trust-root tool and the cut helper)
#   ORVEL         the native orvel, for publishing and installing
#   FAKE_GAME     the stand-in game client
#   REPORT_XML    where the cases are reported, as GoogleTest reports them
set -u
loop="$1"
orvel="$2"
fake_game="$3"
report="$4"
here="$(cd "$(dirname "$0")" && pwd)"
run="$here/../../scripts/wine-run.sh"

# A prefix of its own: the test CA is added to its trusted roots, and its
# launcher log is read from a clean folder.
export WINEPREFIX="${WINEPREFIX:-${VURO_CACHE:-$HOME/.cache/vuro}/wine}-update"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
addr=127.0.65.1
base="https://$addr:8443"
work="$(mktemp -d)"
kit="$work/kit"
origin="$work/origin"
nginx_pid=""

cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
    touch "$work/signals/release" "$kit/stop" 2>/dev/null
    timeout 30 wineserver -w 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# --- cases, reported like a GoogleTest program --------------------------------
suite=VuroUpdate
program=vuro_update
# shellcheck source=tests/launcher/case_report.sh
source "$here/case_report.sh"

# --- helpers ------------------------------------------------------------------
# Runs Vuro.exe of the kit with no display (message boxes return at once);
# sets status, out (standard output) and err (standard error).
vuro() {
    (cd "$kit" && timeout 120 env -u DISPLAY "$run" ./Vuro.exe "$@" >"$work/out" 2>"$work/err")
    status=$?
    out="$(tr -d '\r' <"$work/out")"
    err="$(tr -d '\r' <"$work/err")"
}
# Waits until every process of the prefix has ended (helpers, new launchers).
settle() { timeout 120 wineserver -w 2>/dev/null; }
# The kit equals a release's folder byte for byte (the store and the stand-in
# game's own files aside).
same_as() {
    diff -r -q -x .update -x 'fake_*' -x stop "$1" "$kit" >"$work/diff" 2>&1 || {
        fail "$2: $(head -n 5 "$work/diff" | tr '\n' ' ')"
        return 1
    }
}
journal_phase() { sed -n 's/.*"phase":"\([a-z]*\)".*/\1/p' "$kit/.update/journal.json" 2>/dev/null; }
publish() { # sequence, game folder, min_launcher, origin folder
    "$orvel" publish --key "$loop/release.pem" --game "$2" --out "$4" --base-url "$base" --sequence "$1" \
        --min-launcher "$3" --pack-size 200000 >"$work/publish.log" 2>&1 || {
        cat "$work/publish.log"
        return 1
    }
}
install() { "$orvel" install --release-url "$base/.release.json" --public-key "$pub" --ca-file "$work/ca/ca.pem" "$kit" >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    return 1
}; }
# A release's game folder: the given launcher, the stand-in client, a mod
# library, the account settings and a few data files marked with name.
make_release() { # name, launcher executable, [extra bytes for the launcher]
    local dir="$work/rel-$1"
    mkdir -p "$dir/quorin" "$dir/data"
    cp "$2" "$dir/Vuro.exe"
    [ -n "${3:-}" ] && printf '%s' "$3" >>"$dir/Vuro.exe"
    cp "$fake_game" "$dir/VuroGame.exe"
    printf 'mods of every release\n' >"$dir/qxmods.dll"
    cp "$work/orvel.ini" "$dir/orvel.ini"
    printf '[quorin]\r\nwindowed=1\r\n' >"$dir/quorin/config.ini"
    printf 'release %s\n' "$1" >"$dir/data/version.dat"
    head -c 200000 /dev/urandom >"$dir/data/world.dat"
    echo "$dir"
}

# --- set-up -------------------------------------------------------------------
for f in "$loop/build15/Vuro.exe" "$loop/build14/Vuro.exe" "$loop/quick/vuro_quick_exit.exe" \
    "$loop/tools/vuro_trust_root.exe" "$loop/tools/vuro_hold_lock.exe" "$loop/tools/vuro_hold_file.exe" \
    "$loop/tools/vuro_cut_handover.exe" "$orvel" "$fake_game"; do
    [ -f "$f" ] || setup_failed "missing $f (build both presets first)"
done
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || setup_failed "nginx is not installed"
pub="$("$orvel" pubkey "$loop/release.pem")" || setup_failed "cannot read the release key"
mkdir -p "$work"/{ca,nginx,signals} "$origin" "$kit"

# shellcheck source=scripts/loopback_origin.sh
source "$here/../../scripts/loopback_origin.sh"
origin_certificates "$work/ca" "$addr" "Vuro update test CA" || setup_failed "cannot make the test certificates"
origin_nginx "$work/nginx" "$addr" "$work/ca" "$origin" 2>"$work/nginx.err" ||
    setup_failed "nginx: $(cat "$work/nginx.err")"
nginx_pid=$origin_nginx_pid

# The prefix trusts the test CA as a Windows machine would trust a real one.
(cd "$work/ca" && env -u DISPLAY "$run" "$loop/tools/vuro_trust_root.exe" ca.pem) >/dev/null 2>&1 ||
    setup_failed "cannot add the test CA to the prefix's trusted roots"
stand_in_webview2_runtime "$run" || setup_failed "cannot register the stand-in WebView2 runtime"
appdata="$(env -u DISPLAY "$run" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')"
logdir="$(env -u DISPLAY "$run" winepath -u "$appdata\\Vuro" 2>/dev/null | tr -d '\r')"
[ -n "$logdir" ] || setup_failed "cannot find the prefix's LOCALAPPDATA"
rm -rf "$logdir"
log="$logdir/launcher.log"

pin="$(printf 'ab%.0s' $(seq 32))"
printf '[orvel]\r\nmode=account\r\nservice_url=https://127.0.65.2:8443\r\nspki_sha256=%s\r\n' "$pin" >"$work/orvel.ini"

# Release 1 (build 15) installed from packs, then release 2: the same launcher
# with other bytes, so that a rollback replaces Vuro.exe.
rel1="$(make_release 1 "$loop/build15/Vuro.exe")"
rel2="$(make_release 2 "$loop/build15/Vuro.exe" "release 2")"
publish 1 "$rel1" 15 "$origin" || setup_failed "publish release 1"
cp "$rel1/Vuro.exe" "$rel1/orvel.ini" "$kit/"
install || setup_failed "install release 1"
publish 2 "$rel2" 15 "$origin" || setup_failed "publish release 2"
install || setup_failed "update to release 2"
diff -r -q -x .update "$rel2" "$kit" >/dev/null || setup_failed "the kit is not release 2 after orvel install"
files2="$(find "$rel2" -type f | wc -l)"

# --- verification ---------------------------------------------------------------
begin VerifyFilesHealthy
vuro --verify-files
[ "$status" = 0 ] || fail "exit status $status, want 0 (stderr: $err)"
[ "$(printf '%s\n' "$out" | grep -c .)" = 1 ] || fail "want exactly one line on standard output, got: $out"
[[ "$out" =~ ^sequence=2\ digest=[0-9a-f]{64}\ hash_bytes=[1-9][0-9]*\ cache_hits=0\ trusted=0\ verified=$files2$ ]] ||
    fail "counter line: $out"
echo "  $out"
end

begin VerifyFilesDamaged
printf 'X' | dd of="$kit/data/world.dat" bs=1 seek=100 conv=notrunc 2>/dev/null
vuro --verify-files
[ "$status" = 1 ] || fail "exit status $status, want 1"
[[ "$(printf '%s\n' "$out" | head -n 1)" =~ ^sequence=2\ digest= ]] || fail "no counter line first: $out"
grep -q 'inventario activo data/world.dat: actualizacion rechazada' <<<"$out" || fail "no error line on standard output: $out"
grep -q 'inventario activo data/world.dat' <<<"$err" || fail "no error on standard error: $err"
cp "$rel2/data/world.dat" "$kit/data/world.dat"
vuro --verify-files
[ "$status" = 0 ] || fail "after repair: exit status $status ($err)"
end

begin VerifyFilesOpenTransaction
printf '{}' >"$kit/.update/journal.json"
vuro --verify-files
[ "$status" = 1 ] || fail "exit status $status, want 1"
[ "$err" = "no se pudo verificar/aplicar la actualizacion" ] || fail "stderr: $err"
[ -z "$out" ] || fail "something was verified: $out"
rm -f "$kit/.update/journal.json"
end

begin VerifyFilesGameRunning
printf 'hold=1\n' >"$kit/fake_plan.txt"
rm -f "$kit/stop" "$kit/fake_record.txt"
(cd "$kit" && env -u DISPLAY "$run" ./VuroGame.exe >/dev/null 2>&1 &)
for _ in $(seq 1 100); do [ -s "$kit/fake_record.txt" ] && break; sleep 0.1; done
[ -s "$kit/fake_record.txt" ] || fail "the stand-in client did not start"
vuro --verify-files
[ "$status" = 1 ] || fail "exit status $status, want 1"
[ "$err" = "cierra el juego y Pryx de esta instalacion antes de actualizar" ] || fail "stderr: $err"
[ -z "$out" ] || fail "files were hashed while the game ran: $out"
touch "$kit/stop"
settle
rm -f "$kit/stop" "$kit"/fake_*
end

# --- the installation lock --------------------------------------------------------
begin SecondLauncherRefused
(env -u DISPLAY "$run" "$loop/tools/vuro_hold_lock.exe" "$kit" "$work/signals" >/dev/null 2>&1 &)
for _ in $(seq 1 100); do [ -e "$work/signals/held" ] && break; sleep 0.1; done
[ -e "$work/signals/held" ] || fail "the lock holder did not take the lock"
vuro --verify-files
[ "$status" = 1 ] || fail "--verify-files exit status $status, want 1"
[ "$err" = "otro lanzador esta abierto para esta instalacion" ] || fail "--verify-files stderr: $err"
[ -z "$out" ] || fail "--verify-files hashed while locked: $out"
vuro
[ "$status" = 0 ] || fail "second launcher exit status $status"
grep -q 'error=startup detalle="otro lanzador esta abierto para esta instalacion"' "$log" 2>/dev/null ||
    fail "no start-up error for the second launcher in the log"
touch "$work/signals/release"
settle
rm -f "$work/signals/"*
vuro --verify-files
[ "$status" = 0 ] || fail "after the holder ended: exit status $status ($err)"
end

begin LockFileWithSecondLink
ln "$kit/.update/install.lock" "$work/second.lock"
vuro --verify-files
[ "$status" = 1 ] || fail "exit status $status, want 1"
[ "$err" = "archivo de bloqueo de update inseguro" ] || fail "stderr: $err"
rm -f "$work/second.lock"
end

# --- the publication check ----------------------------------------------------------
begin CheckCatalogGames
vuro --check-catalog-games ../origin/.release.json .
[ "$status" = 0 ] || fail "matching catalog: exit status $status ($err)"
# (the shared logger stamps its lines with the time, also on standard error)
grep -q ' cliente SHA256=[0-9A-F]\{64\} OK$' <<<"$err" || fail "no client line: $err"
grep -q ' qxmods.dll SHA256=[0-9A-F]\{64\} OK$' <<<"$err" || fail "no mods line: $err"
mkdir -p "$work/origin14"
publish 1 "$rel2" 14 "$work/origin14" || fail "publish with min_launcher 14"
vuro --check-catalog-games ../origin14/.release.json .
[ "$status" = 1 ] || fail "min_launcher 14: exit status $status, want 1"
[ "$err" = "min_launcher=14, build=15" ] || fail "min_launcher 14: stderr: $err"
end

# --- self-replacement -----------------------------------------------------------------
begin RollbackThroughHelper
vuro --rollback
[ "$status" = 0 ] || fail "--rollback exit status $status"
ls "$kit/.update" | grep -Eq '^helper-[0-9]+-[0-9a-f]{16}\.exe$' || fail "no helper copy in .update: $(ls "$kit/.update")"
settle
[ ! -e "$kit/.update/journal.json" ] || fail "the journal is still open: $(cat "$kit/.update/journal.json")"
same_as "$rel1" "after the rollback the kit is not release 1"
ls "$kit/.update" | grep -q '^health-' && fail "health files left: $(ls "$kit/.update")"
grep -Eq 'updater: salud de bootstrap confirmada$' "$log" 2>/dev/null || fail "no health confirmation in the log"
grep -Eq 'updater: traspaso de bootstrap completado pid=[0-9]+$' "$log" 2>/dev/null || fail "no completed hand-off in the log"
end

# Releases a (with the launcher that cannot confirm) and b (a working one)
# installed in turn, then a rollback from b to a through the helper, which
# must fail the hand-over and leave the transaction open for the next start.
failed_handoff() { # a, launcher of a, b
    rel_a="$(make_release "$1" "$2")"
    rel_b="$(make_release "$3" "$loop/build15/Vuro.exe" "release $3")"
    publish "$1" "$rel_a" 15 "$origin" && install && publish "$3" "$rel_b" 15 "$origin" && install ||
        fail "set-up of releases $1 and $3"
    same_as "$rel_b" "the kit is not release $3"
    : >"$log"
    vuro --rollback
    [ "$status" = 0 ] || fail "--rollback exit status $status"
    settle
    [ "$(journal_phase)" = apply ] || fail "journal not left at apply: $(cat "$kit/.update/journal.json" 2>/dev/null)"
    cmp -s "$kit/Vuro.exe" "$rel_a/Vuro.exe" || fail "the new launcher is not the live one"
    # The helper removes its abort and health files when it ends.
    ls "$kit/.update" | grep -q '^health-' && fail "health files left: $(ls "$kit/.update")"
    grep -q 'error=helper detalle="el nuevo lanzador no arranco"' "$log" 2>/dev/null ||
        fail "the helper did not report the launcher that never started: $(cat "$log")"
}
recovered() { # release folder
    [ ! -e "$kit/.update/journal.json" ] || fail "the journal is still open after recovery"
    same_as "$1" "after recovery the kit is not the release before the rollback"
}

# Build 14 under a catalog that asks for 15. The next start of Vuro.exe finds
# the open launcher replacement, leaves it to a recovery helper, and the old
# launcher is back and starts again.
begin NewLauncherTooOld
failed_handoff 3 "$loop/build14/Vuro.exe" 4
vuro
[ "$status" = 0 ] || fail "next start exit status $status"
settle
recovered "$rel_b"
tail -n 5 "$log" | grep -q 'build=15$' || fail "the old launcher did not start again: $(tail -n 5 "$log")"
end

# A new launcher that ends at once (it cannot start recovery itself); orvel's
# next run recovers the folder.
begin NewLauncherEndsAtOnce
failed_handoff 5 "$loop/quick/vuro_quick_exit.exe" 6
install || fail "orvel install after the failed hand-off"
recovered "$rel_b"
end

# Releases a and b installed in turn, both with a working launcher of their
# own, for a rollback from b to a that replaces Vuro.exe.
two_releases() { # a, b
    rel_a="$(make_release "$1" "$loop/build15/Vuro.exe" "release $1")"
    rel_b="$(make_release "$2" "$loop/build15/Vuro.exe" "release $2")"
    publish "$1" "$rel_a" 15 "$origin" && install && publish "$2" "$rel_b" 15 "$origin" && install ||
        fail "set-up of releases $1 and $2"
    same_as "$rel_b" "the kit is not release $2"
}
# Waits (at most a minute) until no transaction is open.
journal_closes() {
    for _ in $(seq 1 600); do [ -e "$kit/.update/journal.json" ] || return 0; sleep 0.1; done
    return 1
}

# The rollback's helper ends while it starts the new launcher, which is left
# created and never resumed, holding the file of Vuro.exe. The next start
# ends that launcher (its helper recorded itself before the start), recovers
# and the folder verifies; nothing of the prefix is left running.
begin HelperCutWhileStartingNewLauncher
two_releases 7 8
: >"$log"
(cd "$kit" && timeout 120 env -u DISPLAY "$run" "$loop/tools/vuro_cut_handover.exe" . >"$work/cut.out" 2>"$work/cut.err")
orphan="$(tr -d '\r' <"$work/cut.out" | sed -n 's/^orphan=//p')"
[ -n "$orphan" ] || fail "the helper was not cut while it started the new launcher: $(cat "$work/cut.err")"
[ "$(journal_phase)" = apply ] || fail "journal not left at apply: $(cat "$kit/.update/journal.json" 2>/dev/null)"
cmp -s "$kit/Vuro.exe" "$rel_a/Vuro.exe" || fail "the new launcher is not the live one"
ls "$kit/.update" | grep -Eq '^health-[0-9a-f]{32}\.helper$' || fail "no helper record: $(ls "$kit/.update")"
vuro
[ "$status" = 0 ] || fail "next start exit status $status"
timeout 60 wineserver -w 2>/dev/null || fail "the prefix still runs a program a minute after the next start"
recovered "$rel_b"
grep -q "updater: lanzador suspendido terminado pid=$orphan\$" "$log" 2>/dev/null ||
    fail "the suspended launcher $orphan was not ended: $(grep -E 'updater|error=' "$log")"
ls "$kit/.update" | grep -Eq '^(health-|aside-)' && fail "hand-over files left: $(ls "$kit/.update")"
vuro --verify-files
[ "$status" = 0 ] || fail "--verify-files after the recovery: exit status $status ($err)"
end

# A failed hand-over leaves the new launcher live; before the next start,
# another program takes its file: a program made from it that never runs (its
# file is mapped like a running program's), or a scanner's open handle that
# shares deletion. The next start recovers all the same, while it is held.
held_at_recovery() { # mode, a, b
    failed_handoff "$2" "$loop/build14/Vuro.exe" "$3"
    rm -f "$work/signals/"*
    (cd "$kit" && env -u DISPLAY "$run" "$loop/tools/vuro_hold_file.exe" "$1" Vuro.exe "$work/signals" >/dev/null 2>&1 &)
    for _ in $(seq 1 100); do [ -e "$work/signals/held" ] && break; sleep 0.1; done
    [ -e "$work/signals/held" ] || fail "the holder did not take Vuro.exe"
    vuro
    [ "$status" = 0 ] || fail "next start exit status $status"
    journal_closes || fail "no recovery while Vuro.exe is held: $(grep -E 'error=' "$log")"
    recovered "$rel_b"
    touch "$work/signals/release"
    settle
    rm -f "$work/signals/"*
    vuro --verify-files
    [ "$status" = 0 ] || fail "--verify-files after the recovery: exit status $status ($err)"
}
begin LauncherHeldAsProgramAtRecovery
held_at_recovery image 9 10
end
begin LauncherHeldOpenAtRecovery
held_at_recovery open 11 12
end

write_report
