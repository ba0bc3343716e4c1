#!/usr/bin/env bash
# Vuro.exe as shipped: its image (GUI, static, icon, manifest), and a few
# real starts under Wine: a command's error on standard error and exit 1,
# and the window path writing the launcher log before it reports a missing
# orvel.ini.
set -u
exe="$1"
here="$(cd "$(dirname "$0")" && pwd)"
run="$here/../../scripts/wine-run.sh"
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

python3 "$here/../resources/check_pe.py" "$exe" || fail "image checks"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$exe" "$work/Vuro.exe"

# a command: its error text on standard error, status 1
out="$(cd "$work" && env -u DISPLAY "$run" ./Vuro.exe --check-catalog-games a.json juego 2>&1 >/dev/null)"
status=$?
[ "$status" = 1 ] || fail "--check-catalog-games exit status $status, want 1"
grep -q "no disponible en esta compilacion" <<<"$out" || fail "--check-catalog-games stderr: $out"

# an unknown argument in a build that does not update: the legacy run, logged
# beside the executable with microsecond stamps, exit 1 while it cannot run
(cd "$work" && env -u DISPLAY "$run" ./Vuro.exe --cualquiera >/dev/null 2>&1)
status=$?
[ "$status" = 1 ] || fail "legacy run exit status $status, want 1"
if [ -f "$work/launcher.log" ]; then
    first="$(head -n 1 "$work/launcher.log")"
    [[ "$first" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\ INICIO\ UTC\ launcher\ minimo\ v1$ ]] ||
        fail "legacy first log line: $first"
    grep -q " ERROR " "$work/launcher.log" || fail "legacy log has no ERROR line"
else
    fail "no launcher.log beside the executable"
fi

# the window path: log folder under LOCALAPPDATA, first line build=15, then the start-up error
appdata="$(env -u DISPLAY "$run" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')"
logdir="$(env -u DISPLAY "$run" winepath -u "$appdata\\Vuro" 2>/dev/null | tr -d '\r')"
if [ -z "$logdir" ]; then
    fail "cannot find Wine's LOCALAPPDATA"
else
    rm -rf "$logdir"
    (cd "$work" && env -u DISPLAY "$run" ./Vuro.exe >/dev/null 2>&1)
    status=$?
    [ "$status" = 0 ] || fail "window path exit status $status, want 0"
    log="$logdir/launcher.log"
    if [ ! -f "$log" ]; then
        fail "no launcher.log in $logdir"
    else
        first="$(head -n 1 "$log")"
        [[ "$first" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ build=15$ ]] || fail "first log line: $first"
        grep -q " error=startup$" "$log" || fail "no error=startup line in the log"
    fi
fi

[ "$fails" = 0 ] && echo "vuro_exe: ok" || echo "vuro_exe: $fails failed"
exit $((fails > 0))
