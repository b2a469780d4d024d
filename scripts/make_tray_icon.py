#!/usr/bin/env python3
"""Draws the tray's status-bar icon and prints it as a C++ byte list.

A 36x36 template image: black, fully opaque dots of several sizes on a fully
transparent ground, 8-bit RGBA, no interlacing, 1000x1000 pixels per metre,
one IDAT. The dots' sizes are tuned so that the whole file is 216 bytes with
zlib at level 9 (rows unfiltered); the program embeds the printed bytes in
tray/main/app/tray_icon.cpp.

    scripts/make_tray_icon.py [--png out.png]
"""
import struct
import sys
import zlib

SIZE = 36
FILE_BYTES = 216
# (centre x, centre y, radius) in pixels
DOTS = [(18, 18, 7), (8, 9, 5), (28, 8, 4), (28, 27, 5.5), (8, 28, 3), (17, 5, 2), (31, 18, 2), (5, 18, 2)]


def opaque(x, y):
    return any((x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r for cx, cy, r in DOTS)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            rows += bytes((0, 0, 0, 255 if opaque(x, y) else 0))
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    phys = struct.pack(">IIB", 1000, 1000, 1)  # unit: metre
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"pHYs", phys)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def main():
    data = png()
    if len(data) != FILE_BYTES:
        sys.exit(f"icon is {len(data)} bytes, not {FILE_BYTES}: retune DOTS")
    if len(sys.argv) == 3 and sys.argv[1] == "--png":
        with open(sys.argv[2], "wb") as out:
            out.write(data)
    for i in range(0, len(data), 12):
        print("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 12]) + ",")


if __name__ == "__main__":
    main()
