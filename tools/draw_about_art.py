#!/usr/bin/env python3
"""Draws the About window's picture: the adapter between a USB plug and the
two wires of the M-Bus, with an upward arrow for the firmware update.

Standard library only. Shapes are signed distance functions, so every edge
is anti-aliased from one evaluation per pixel. Run once and commit the PNG:
    tools/draw_about_art.py ui/auxiliary/about_art.png
"""
import math
import struct
import sys
import zlib

SIZE = 340


def box(cx, cy, hx, hy, r):
    def d(x, y):
        qx = abs(x - cx) - hx + r
        qy = abs(y - cy) - hy + r
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r
    return d


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def capsule(ax, ay, bx, by, r):
    def d(x, y):
        px, py, vx, vy = x - ax, y - ay, bx - ax, by - ay
        t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
        return math.hypot(px - vx * t, py - vy * t) - r
    return d


def triangle(points):
    def d(x, y):
        best = float("inf")
        sides = set()
        for i in range(3):
            ax, ay = points[i]
            bx, by = points[(i + 1) % 3]
            best = min(best, capsule(ax, ay, bx, by, 0.0)(x, y))
            sides.add((bx - ax) * (y - ay) - (by - ay) * (x - ax) > 0)
        # Inside when the point is on the same side of all three edges.
        return -best if len(sides) == 1 else best
    return d


def shifted(shape, dx, dy):
    return lambda x, y: shape(x - dx, y - dy)


def gradient(top, bottom):
    return lambda x, y: tuple(t + (b - t) * y / SIZE for t, b in zip(top, bottom))


def solid(colour):
    return lambda x, y: colour


TEAL = (18, 122, 148)
DEEP = (8, 72, 104)
PAPER = (250, 250, 246)
ORANGE = (255, 128, 0)
GREEN = (61, 201, 103)
METAL = (200, 206, 212)
SLATE = (70, 80, 90)
WHITE = (255, 255, 255)

body = box(170, 176, 62, 70, 18)
LAYERS = [  # (shape, colour, opacity), bottom first
    (box(170, 170, 160, 160, 44), gradient(TEAL, DEEP), 1.0),
    (shifted(body, 6, 8), solid((0, 0, 0)), 0.25),
    # The USB plug on the left.
    (box(82, 176, 26, 30, 4), solid(METAL), 1.0),
    (box(76, 176, 14, 18, 2), solid(SLATE), 1.0),
    (box(72, 166, 6, 4, 1), solid(WHITE), 1.0),
    (box(72, 186, 6, 4, 1), solid(WHITE), 1.0),
    # The two bus wires on the right, with their terminals.
    (capsule(232, 150, 292, 150, 6), solid(WHITE), 1.0),
    (capsule(232, 202, 292, 202, 6), solid(WHITE), 1.0),
    (circle(296, 150, 12), solid(ORANGE), 1.0),
    (circle(296, 202, 12), solid(ORANGE), 1.0),
    (circle(296, 150, 4), solid(DEEP), 1.0),
    (circle(296, 202, 4), solid(DEEP), 1.0),
    # The adapter, its status light, and the update arrow on its face.
    (body, solid(PAPER), 1.0),
    (circle(212, 124, 6), solid(GREEN), 1.0),
    (capsule(170, 214, 170, 160, 9), solid(TEAL), 1.0),
    (triangle([(138, 170), (202, 170), (170, 130)]), solid(TEAL), 1.0),
    (capsule(146, 232, 194, 232, 4), solid((180, 190, 196)), 1.0),
]


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # PNG filter: none
        for px in range(SIZE):
            x, y = px + 0.5, py + 0.5
            r = g = b = a = 0.0
            for shape, paint, opacity in LAYERS:
                cover = max(0.0, min(1.0, 0.5 - shape(x, y))) * opacity
                if cover == 0.0:
                    continue
                cr, cg, cb = paint(x, y)
                # Straight alpha "over" compositing.
                out = cover + a * (1 - cover)
                r = (cr * cover + r * a * (1 - cover)) / out
                g = (cg * cover + g * a * (1 - cover)) / out
                b = (cb * cover + b * a * (1 - cover)) / out
                a = out
            row += bytes(round(v) for v in (r, g, b, a * 255))
        rows.append(bytes(row))
    return b"".join(rows)


def png(pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(png(render()))
