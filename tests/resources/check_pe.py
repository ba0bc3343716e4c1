#!/usr/bin/env python3
"""Checks that Vuro.exe is what we ship: a 64-bit GUI program with no DLL of
its own beside it, icon group 1 with the nine 32-bit images, and the
application manifest. Usage: check_pe.py Vuro.exe"""
import struct
import sys

SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll",
    "comctl32.dll", "dwmapi.dll", "crypt32.dll", "bcrypt.dll", "ws2_32.dll", "wldap32.dll", "normaliz.dll",
    "msvcrt.dll", "shlwapi.dll", "version.dll", "wintrust.dll", "secur32.dll", "iphlpapi.dll", "userenv.dll",
    "rpcrt4.dll", "ntdll.dll", "uxtheme.dll", "winmm.dll", "comdlg32.dll",
}
ICON_SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
MANIFEST_NEEDS = [
    'name="Vuro.Launcher"', 'version="1.0.0.0"', 'processorArchitecture="amd64"', "Vuro Orvel",
    "Microsoft.Windows.Common-Controls", 'version="6.0.0.0"', 'level="asInvoker"',
    "PerMonitorV2,PerMonitor", "true/pm", "longPathAware",
]

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def main(path):
    data = open(path, "rb").read()
    check(data[:2] == b"MZ", "MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0", "PE signature")
    machine, nsect = struct.unpack_from("<HH", data, pe + 4)
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    check(machine == 0x8664, "machine is x86-64")
    check(magic == 0x20B, "PE32+ optional header")
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    check(subsystem == 2, "GUI subsystem (got %d)" % subsystem)
    ndirs = struct.unpack_from("<I", data, opt + 108)[0]
    dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(ndirs)]
    sections = []
    for i in range(nsect):
        off = opt + opt_size + 40 * i
        vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, off + 8)
        sections.append((va, max(vsize, rawsize), rawptr))

    def at(rva):
        for va, size, raw in sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("rva %x outside sections" % rva)

    def cstr(off):
        end = data.index(b"\0", off)
        return data[off:end].decode("ascii")

    # imports
    imp_rva = dirs[1][0]
    dlls = []
    off = at(imp_rva)
    while True:
        name_rva = struct.unpack_from("<I", data, off + 12)[0]
        if name_rva == 0:
            break
        dlls.append(cstr(at(name_rva)).lower())
        off += 20
    check(dlls, "has imports")
    for d in dlls:
        check(d in SYSTEM_DLLS or d.startswith("api-ms-win-"), "imports only system DLLs (found %s)" % d)

    # resources
    rsrc = at(dirs[2][0])

    def entries(dir_off):
        named, ids = struct.unpack_from("<HH", data, rsrc + dir_off + 12)
        out = []
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, rsrc + dir_off + 16 + 8 * i)
            out.append((name, target))
        return out

    def leaf(target):
        # walk to the first language leaf
        while target & 0x80000000:
            target = entries(target & 0x7FFFFFFF)[0][1]
        rva, size = struct.unpack_from("<II", data, rsrc + target)
        return data[at(rva):at(rva) + size]

    types = dict(entries(0))
    check(14 in types and 3 in types and 24 in types, "icon, icon group and manifest resources present")
    if failures:
        return
    groups = dict(entries(types[14] & 0x7FFFFFFF))
    check(1 in groups, "icon group 1")
    icons = dict(entries(types[3] & 0x7FFFFFFF))
    group = leaf(groups[1])
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    check(kind == 1 and count == 9, "icon group holds nine icons (got %d)" % count)
    sizes = []
    for i in range(count):
        w, h, colors, _, planes, bits, nbytes, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        sizes.append(w or 256)
        check(bits == 32, "icon %d is 32-bit" % i)
        check(icon_id in icons, "icon %d image present" % i)
        if icon_id in icons:
            check(len(leaf(icons[icon_id])) == nbytes, "icon %d size matches" % i)
    check(sorted(sizes) == ICON_SIZES, "icon sizes %s" % sizes)
    manifests = dict(entries(types[24] & 0x7FFFFFFF))
    check(1 in manifests, "manifest is resource 1")
    text = leaf(manifests[1]).decode("utf-8", "replace")
    for needle in MANIFEST_NEEDS:
        check(needle in text, "manifest has %s" % needle)


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except Exception as e:  # a malformed file is a failure, not a crash
        failures.append("could not read %s: %s" % (sys.argv[1], e))
    for f in failures:
        print("FAIL:", f)
    print("Vuro.exe checks:", "failed" if failures else "ok")
    sys.exit(1 if failures else 0)
