#!/usr/bin/env python3
"""Draws the dashboard's icon (src/farmer/static/a.png): a 32x32 rounded square with a "k"."""
import struct
import sys
import zlib

SIZE = 32
BG = (30, 102, 245, 255)  # the light link colour
FG = (239, 241, 245, 255)  # the light background
CLEAR = (0, 0, 0, 0)


def inside_rounded(x, y, r=6):
    cx = min(max(x, r), SIZE - 1 - r)
    cy = min(max(y, r), SIZE - 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def on_k(x, y):
    # The stem, then the two arms meeting it a little above the middle.
    if 8 <= x <= 11 and 6 <= y <= 25:
        return True
    for (x0, y0, x1, y1) in ((11, 17, 22, 7), (13, 15, 23, 25)):
        if min(y0, y1) <= y <= max(y0, y1):
            t = (y - y0) / (y1 - y0)
            px = x0 + t * (x1 - x0)
            if abs(x - px) <= 1.8:
                return True
    return False


def pixel(x, y):
    if not inside_rounded(x, y):
        return CLEAR
    return FG if on_k(x, y) else BG


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(path):
    raw = b"".join(
        b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(SIZE)) for y in range(SIZE))
    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "src/farmer/static/a.png")
