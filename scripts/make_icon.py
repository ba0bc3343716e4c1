#!/usr/bin/env python3
"""Generate the Vuro application icon (.ico) procedurally.

Usage: make_icon.py OUTPUT.ico

Standard library only so the build needs nothing beyond a Python 3
interpreter. Shapes are rendered with analytic signed-distance coverage
rather than supersampling, which keeps the 256 px image fast in pure Python.
Output is deterministic: no timestamps, no randomness, no floating-point
formatting, so the build produces identical bytes every run.
"""

import math
import os
import struct
import sys

SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)

NAVY = (5, 7, 28)
RIM = (48, 60, 128)
TEAL = (0, 196, 186)
GOLD = (250, 190, 60)


def _clamp01(v):
    return 0.0 if v < 0.0 else (1.0 if v > 1.0 else v)


def _rounded_box_sdf(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    ox = qx if qx > 0.0 else 0.0
    oy = qy if qy > 0.0 else 0.0
    inside = qx if qx > qy else qy
    if inside > 0.0:
        inside = 0.0
    return math.sqrt(ox * ox + oy * oy) + inside - r


def _polygon_sdf(px, py, pts):
    # Exact signed distance to a simple polygon (negative inside).
    n = len(pts)
    dx = px - pts[0][0]
    dy = py - pts[0][1]
    d = dx * dx + dy * dy
    s = 1.0
    j = n - 1
    for i in range(n):
        vix, viy = pts[i]
        vjx, vjy = pts[j]
        ex = vjx - vix
        ey = vjy - viy
        wx = px - vix
        wy = py - viy
        t = (wx * ex + wy * ey) / (ex * ex + ey * ey)
        t = 0.0 if t < 0.0 else (1.0 if t > 1.0 else t)
        bx = wx - ex * t
        by = wy - ey * t
        dd = bx * bx + by * by
        if dd < d:
            d = dd
        c1 = py >= viy
        c2 = py < vjy
        c3 = ex * wy > ey * wx
        if (c1 and c2 and c3) or (not c1 and not c2 and not c3):
            s = -s
        j = i
    return s * math.sqrt(d)


def render(size):
    """Return a list of rows (top-down) of (r, g, b, a) tuples."""
    # Integer margins keep the square's straight edges on pixel boundaries,
    # which is what makes the 16 px image look sharp instead of blurred.
    margin = round(size / 32)
    box = size - 2 * margin
    c = size / 2.0
    half = box / 2.0
    radius = box * 0.22
    rim_w = max(1.0, box / 36.0)
    rim_gain = min(1.0, 0.4 + box / 80.0)

    # The V, in pixel units. Strokes get relatively thicker as the icon
    # shrinks so they stay at least ~3.4 px wide at 16 px.
    sw = max(0.17 * box, 3.4)
    top = margin + round(box * 0.23)
    bottom = margin + round(box * 0.80)
    xl = margin + box * 0.19
    xr = margin + box * 0.81
    slope = (c - xl) / (bottom - top)  # dx per dy of the outer edges
    notch = top + (c - xl - sw) / slope  # inner edges parallel to outer ones
    vpoly = (
        (xl, top),
        (xl + sw, top),
        (c, notch),
        (xr - sw, top),
        (xr, top),
        (c, bottom),
    )
    vx0 = int(xl) - 1
    vx1 = int(math.ceil(xr)) + 1
    vy0 = top - 1
    vy1 = bottom + 1
    grad_span = float(bottom - top)

    rows = []
    for y in range(size):
        py = y + 0.5
        # Vertical teal -> gold gradient across the letter.
        g = _clamp01((py - top) / grad_span)
        g = g * g * (3.0 - 2.0 * g)
        vr = TEAL[0] + (GOLD[0] - TEAL[0]) * g
        vg = TEAL[1] + (GOLD[1] - TEAL[1]) * g
        vb = TEAL[2] + (GOLD[2] - TEAL[2]) * g
        # Rim is brighter along the top, fading towards the bottom; it is
        # toned down at small sizes where it would otherwise be a full pixel.
        rim_strength = (0.75 - 0.45 * (py / size)) * rim_gain
        in_v_rows = vy0 <= y <= vy1
        row = []
        for x in range(size):
            px = x + 0.5
            d = _rounded_box_sdf(px, py, c, c, half, half, radius)
            a = _clamp01(0.5 - d)
            if a <= 0.0:
                row.append((0, 0, 0, 0))
                continue
            rim = _clamp01(1.0 + (d + 0.5) / rim_w) * rim_strength
            r = NAVY[0] + (RIM[0] - NAVY[0]) * rim
            gg = NAVY[1] + (RIM[1] - NAVY[1]) * rim
            b = NAVY[2] + (RIM[2] - NAVY[2]) * rim
            if in_v_rows and vx0 <= x <= vx1:
                cv = _clamp01(0.5 - _polygon_sdf(px, py, vpoly))
                if cv > 0.0:
                    r += (vr - r) * cv
                    gg += (vg - gg) * cv
                    b += (vb - b) * cv
            row.append((int(r + 0.5), int(gg + 0.5), int(b + 0.5),
                        int(a * 255.0 + 0.5)))
        rows.append(row)
    return rows


def dib_entry(size, rows):
    """Classic ICO image: BITMAPINFOHEADER + BGRA XOR bitmap + 1-bpp AND mask."""
    mask_stride = ((size + 31) // 32) * 4
    xor = bytearray()
    and_mask = bytearray()
    for row in reversed(rows):  # DIBs are stored bottom-up
        bits = bytearray(mask_stride)
        for x, (r, g, b, a) in enumerate(row):
            xor += bytes((b, g, r, a))
            if a == 0:
                bits[x >> 3] |= 0x80 >> (x & 7)
        and_mask += bits
    header = struct.pack(
        "<IiiHHIIiiII",
        40,            # biSize
        size,          # biWidth
        size * 2,      # biHeight covers XOR bitmap + AND mask
        1,             # biPlanes
        32,            # biBitCount
        0,             # BI_RGB
        len(xor) + len(and_mask),
        0, 0, 0, 0,
    )
    return header + bytes(xor) + bytes(and_mask)


def build_ico():
    images = [dib_entry(s, render(s)) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        dim = 0 if size >= 256 else size  # 0 means 256 in ICONDIRENTRY
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_icon.py OUTPUT.ico\n")
        return 2
    path = argv[1]
    parent = os.path.dirname(path)
    if parent:
        os.makedirs(parent, exist_ok=True)
    data = build_ico()
    # Write via a temp file so an interrupted build never leaves a truncated
    # icon that windres would then happily embed.
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
