#!/usr/bin/env python3
"""Draws the program's icon: five rounded bars of a voice level on a rounded
teal square, anti-aliased by supersampling. Writes a 128x128 RGBA PNG.

Usage: make_icon.py OUTPUT.png   (the committed trel.png comes from this)
"""
import struct
import sys
import zlib

SIZE = 128
SUB = 4  # samples per pixel edge
BACKGROUND = (18, 110, 130)
BAR = (255, 255, 255)
CORNER = 26
# (centre x, half height) of each bar, in pixels of the 128 grid.
BARS = [(30, 14), (47, 30), (64, 44), (81, 26), (98, 12)]
BAR_HALF_WIDTH = 6


def in_rounded_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def sample(x, y):
    """Colour and coverage of one sample point."""
    if not in_rounded_rect(x, y, 4, 4, SIZE - 4, SIZE - 4, CORNER):
        return None
    for cx, half in BARS:
        if in_rounded_rect(x, y, cx - BAR_HALF_WIDTH, 64 - half, cx + BAR_HALF_WIDTH,
                           64 + half, BAR_HALF_WIDTH):
            return BAR
    return BACKGROUND


def pixel(px, py):
    r = g = b = a = 0
    for sy in range(SUB):
        for sx in range(SUB):
            c = sample(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
            if c is None:
                continue
            r += c[0]
            g += c[1]
            b += c[2]
            a += 1
    if a == 0:
        return (0, 0, 0, 0)
    return (r // a, g // a, b // a, a * 255 // (SUB * SUB))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # no filter
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main()
