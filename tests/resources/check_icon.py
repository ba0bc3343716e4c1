#!/usr/bin/env python3
"""Checks the icon written by scripts/make_icon.py.

Usage: check_icon.py [path/to/make_icon.py]
Exits 0 when every check passes, 1 with the failures listed otherwise.
"""

import os
import struct
import subprocess
import sys
import tempfile

SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SCRIPT = os.path.join(HERE, "..", "..", "scripts", "make_icon.py")

failures = []


def check(cond, msg):
    if not cond:
        failures.append(msg)
    return cond


def generate(script, path):
    subprocess.run([sys.executable, script, path], check=True)
    with open(path, "rb") as f:
        return f.read()


def check_image(size, img):
    if not check(len(img) >= 40, "%d px: image shorter than its DIB header" % size):
        return
    (bi_size, width, height, planes, bpp, compression) = struct.unpack_from("<IiiHHI", img)
    check(bi_size == 40, "%d px: biSize %d, want 40" % (size, bi_size))
    check(width == size, "%d px: biWidth %d" % (size, width))
    check(height == 2 * size, "%d px: biHeight %d, want %d" % (size, height, 2 * size))
    check(planes == 1, "%d px: biPlanes %d" % (size, planes))
    check(bpp == 32, "%d px: biBitCount %d, want 32" % (size, bpp))
    check(compression == 0, "%d px: biCompression %d, want BI_RGB" % (size, compression))

    mask_stride = ((size + 31) // 32) * 4
    want = 40 + size * size * 4 + size * mask_stride
    if not check(len(img) == want, "%d px: %d bytes, want %d (DIB + AND mask)"
                 % (size, len(img), want)):
        return

    def alpha(x, y):  # y counted from the top; rows are stored bottom-up
        return img[40 + ((size - 1 - y) * size + x) * 4 + 3]

    def mask_bit(x, y):
        byte = img[40 + size * size * 4 + (size - 1 - y) * mask_stride + (x >> 3)]
        return (byte >> (7 - (x & 7))) & 1

    last = size - 1
    for x, y in ((0, 0), (last, 0), (0, last), (last, last)):
        check(alpha(x, y) == 0, "%d px: corner (%d,%d) not transparent" % (size, x, y))
        check(mask_bit(x, y) == 1, "%d px: AND mask not set at corner (%d,%d)" % (size, x, y))
    c = size // 2
    check(alpha(c, c) == 255, "%d px: centre not opaque" % size)
    check(mask_bit(c, c) == 0, "%d px: AND mask set at centre" % size)


def check_icon(data):
    if not check(len(data) >= 6, "file shorter than ICONDIR"):
        return
    reserved, kind, count = struct.unpack_from("<HHH", data)
    check(reserved == 0, "ICONDIR reserved %d, want 0" % reserved)
    check(kind == 1, "ICONDIR type %d, want 1 (icon)" % kind)
    if not check(count == len(SIZES), "image count %d, want %d" % (count, len(SIZES))):
        return
    table_end = 6 + 16 * count
    if not check(len(data) >= table_end, "file shorter than its directory"):
        return

    spans = []
    for i, size in enumerate(SIZES):
        w, h, colors, res, planes, bpp, nbytes, offset = struct.unpack_from(
            "<BBBBHHII", data, 6 + 16 * i)
        dim = 0 if size == 256 else size
        check(w == dim and h == dim, "entry %d: %dx%d, want %dx%d" % (i, w, h, dim, dim))
        check(colors == 0 and res == 0, "entry %d: colour count/reserved not 0" % i)
        check(planes == 1, "entry %d: planes %d, want 1" % (i, planes))
        check(bpp == 32, "entry %d: bit count %d, want 32" % (i, bpp))
        if check(offset >= table_end and offset + nbytes <= len(data) and nbytes > 0,
                 "entry %d: data [%d, +%d) outside file of %d bytes"
                 % (i, offset, nbytes, len(data))):
            spans.append((offset, nbytes, size))
            check_image(size, data[offset:offset + nbytes])

    spans.sort()
    for (o1, n1, s1), (o2, _, s2) in zip(spans, spans[1:]):
        check(o1 + n1 <= o2, "%d px and %d px image data overlap" % (s1, s2))


def main(argv):
    script = argv[1] if len(argv) > 1 else DEFAULT_SCRIPT
    with tempfile.TemporaryDirectory() as tmp:
        first = generate(script, os.path.join(tmp, "a.ico"))
        second = generate(script, os.path.join(tmp, "b.ico"))
    check_icon(first)
    check(first == second, "two runs produced different bytes")
    for msg in failures:
        print("FAIL: " + msg, file=sys.stderr)
    if failures:
        return 1
    print("icon OK")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
