#!/usr/bin/env python3
"""Draws the program's icon as PNG files of the desktop's usual sizes, and
as the Windows icon file of the window and its Start-menu entry, from the
same rectangles as packaging/linux/sw40913.svg (64 units a side), with the
standard library alone. Run it when the SVG changes:
tools/draw_icon.py packaging/linux packaging/windows"""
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


def pixels(size):
    """The icon's rows, top first, of 8-bit RGBA pixels."""
    rows = []
    samples = 4  # 4 x 4 samples a pixel, for smooth corners
    for py in range(size):
        row = bytearray()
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
    return rows


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(b"\0" + row for row in pixels(size)), 9))
            + chunk(b"IEND", b""))


def bmp(size):
    """An icon file's bitmap: BGRA rows from the bottom up, then the 1-bit
    mask that the alpha channel makes redundant (all clear)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = [bytes(b for i in range(0, len(row), 4)
                  for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
            for row in reversed(pixels(size))]
    mask = bytes(((size + 31) // 32) * 4 * size)
    return header + b"".join(rows) + mask


def ico():
    """Windows' icon file: bitmaps for the small sizes, which every part of
    Windows reads, and a PNG for the large one, as Windows' own icons hold."""
    images = [(size, bmp(size)) for size in (16, 24, 32, 48)] + [(256, png(256))]
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    for size, data in images:
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + b"".join(data for _, data in images)


if __name__ == "__main__":
    linux = sys.argv[1] if len(sys.argv) > 1 else "."
    windows = sys.argv[2] if len(sys.argv) > 2 else "."
    for size in (48, 128, 256):
        with open(f"{linux}/sw40913-{size}.png", "wb") as out:
            out.write(png(size))
    with open(f"{windows}/sw40913.ico", "wb") as out:
        out.write(ico())
