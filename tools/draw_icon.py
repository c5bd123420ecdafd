#!/usr/bin/env python3
"""Draws the program's icon as PNG files of the desktop's usual sizes, from
the same rectangles as packaging/linux/sw40913.svg (64 units a side), with
the standard library alone. Run it when the SVG changes:
tools/draw_icon.py packaging/linux"""
import struct
import sys
import zlib

BLUE = (0x1F, 0x5F, 0xA8, 255)
WHITE = (255, 255, 255, 255)
# (x, y, width, height, colour), in drawing order, as in the SVG.
SHAPES = [
    (10, 24, 20, 16, WHITE), (30, 28, 8, 8, WHITE), (38, 20, 4, 24, WHITE),
    (42, 20, 12, 4, WHITE), (42, 40, 12, 4, WHITE),
    (14, 29, 4, 6, BLUE), (22, 29, 4, 6, BLUE),
]


def colour_at(u, v):
    """The colour at (u, v) in SVG units; transparent outside the tile."""
    # The tile: 2..62 with corners of radius 10.
    if not (2 <= u < 62 and 2 <= v < 62):
        return (0, 0, 0, 0)
    cx = min(max(u, 12), 52)
    cy = min(max(v, 12), 52)
    if (u - cx) ** 2 + (v - cy) ** 2 > 100:
        return (0, 0, 0, 0)
    colour = BLUE
    for x, y, w, h, c in SHAPES:
        if x <= u < x + w and y <= v < y + h:
            colour = c
    return colour


def png(size):
    rows = []
    samples = 4  # 4 x 4 samples a pixel, for smooth corners
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    u = (px + (sx + 0.5) / samples) * 64 / size
                    v = (py + (sy + 0.5) / samples) * 64 / size
                    c = colour_at(u, v)
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            alpha = acc[3] / samples ** 2
            rgb = [round(acc[i] / acc[3]) if acc[3] else 0 for i in range(3)]
            row += bytes(rgb + [round(alpha)])
        rows.append(bytes(row))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for size in (48, 128, 256):
        with open(f"{folder}/sw40913-{size}.png", "wb") as out:
            out.write(png(size))
