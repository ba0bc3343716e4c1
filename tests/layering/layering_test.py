#!/usr/bin/env python3
"""The layering of the libraries, as the compiler sees it.

Usage: layering_test.py BUILD_DIR

For each row below, takes the include flags the build gives the sources of a
folder (from compile_commands.json) and compiles one include with them: a
header of a subsystem the folder's library links must be found, one of a
subsystem above it (or beside it) must not. A row that can be found by any
library (the build gave everyone the whole source tree) fails the test.
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

# (sources of this folder, header, found?)
ROWS = [
    ("orvelplan/slot", "orvelplan/store/installer.h", True),
    ("orvelplan/slot", "base/error.h", True),
    ("orvelplan/store", "launcher/entry/config.h", False),
    ("orvelplan/catalog", "launcher/window/window.h", False),
    ("launcher/entry", "orvelplan/store/install_lock.h", True),
    ("launcher/entry", "launcher/account/account_client.h", False),
    ("launcher/account", "launcher/entry/config.h", True),
    ("launcher/account", "launcher/game/game_run.h", False),
    ("launcher/account", "launcher/window/launcher_ui.h", False),
    ("launcher/game", "launcher/account/account_client.h", True),
    ("launcher/game", "launcher/update/updater.h", False),
    ("launcher/update", "launcher/game/process_table.h", True),
    ("launcher/update", "launcher/window/launcher_window.h", False),
    ("launcher/window", "launcher/update/startup_update.h", True),
    ("launcher/window", "launcher/web/web_command.h", False),
    ("launcher/web", "launcher/window/launcher_ui.h", True),
    ("launcher/web", "launcher/runtime/runtime_install.h", False),
    ("launcher/runtime", "launcher/window/launcher_ui.h", True),
    ("launcher/runtime", "launcher/web/web_page.h", False),
    ("tools/orvel", "orvelplan/slot/slot_plan.h", True),
    ("tools/orvel", "launcher/entry/config.h", False),
]


def include_flags(command):
    args = shlex.split(command)
    flags = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-I", "-isystem", "-iquote"):
            flags += [a, args[i + 1]]
            i += 2
            continue
        if a.startswith(("-I", "-isystem", "-std=", "-D")):
            flags.append(a)
        i += 1
    return args[0] if args[0] != "ccache" else args[1], flags


def main():
    build = sys.argv[1]
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    failed = 0
    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, "probe.cpp")
        for folder, header, expected in ROWS:
            prefix = os.path.join(source, folder) + "/"
            entry = next((c for c in commands if c["file"].startswith(prefix)
                          and os.path.dirname(c["file"]) + "/" == prefix), None)
            if entry is None:
                print(f"FAIL {folder}: no compile command for its sources")
                failed += 1
                continue
            compiler, flags = include_flags(entry["command"])
            with open(probe, "w") as f:
                f.write(f'#include "{header}"\n')
            run = subprocess.run([compiler, "-fsyntax-only", *flags, probe], capture_output=True, text=True,
                                 cwd=entry["directory"])
            found = run.returncode == 0
            missing = "No such file" in run.stderr or "file not found" in run.stderr
            if found == expected and (found or missing):
                print(f"ok   {folder} {'sees' if expected else 'cannot see'} {header}")
            else:
                print(f"FAIL {folder} {'should see' if expected else 'should not see'} {header}:\n{run.stderr[-2000:]}")
                failed += 1
    print(f"{len(ROWS) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
