#!/usr/bin/env python3
"""Draws icon 128 of the configuration-file chooser: a page with a folded corner, lines of text
and one highlighted line (the chosen file), in the two sizes the dialog uses.

    scripts/make-chooser-icon.py     # writes resources/128_chooser_32.png and _16.png

The PNG files are committed; run this again only to change the drawing. Standard library only.
"""
import os
import struct
import zlib

SAMPLES = 4  # per pixel and axis, for smooth edges

OUTLINE = (31, 74, 135)
PAGE = (255, 255, 255)
FOLD = (200, 214, 232)
LINE = (150, 160, 175)
CHOSEN = (230, 126, 34)


def inside_polygon(x, y, points):
    result = False
    for (x1, y1), (x2, y2) in zip(points, points[1:] + points[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            result = not result
    return result


def shrink(points, amount):
    """The polygon moved inwards by `amount` on every side (enough for this convex page)."""
    cx = sum(p[0] for p in points) / len(points)
    cy = sum(p[1] for p in points) / len(points)
    return [(x + (amount if x < cx else -amount), y + (amount if y < cy else -amount)) for x, y in points]


def colour_at(x, y):
    """The colour of a point of the unit square, or None where the icon is transparent."""
    page = [(0.16, 0.06), (0.64, 0.06), (0.86, 0.28), (0.86, 0.94), (0.16, 0.94)]
    fold = [(0.64, 0.06), (0.86, 0.28), (0.64, 0.28)]
    if not inside_polygon(x, y, page):
        return None
    if inside_polygon(x, y, fold):
        return FOLD if inside_polygon(x, y, shrink(fold, 0.03)) else OUTLINE
    if not inside_polygon(x, y, shrink(page, 0.06)):
        return OUTLINE
    for top, colour, right in ((0.36, LINE, 0.74), (0.50, CHOSEN, 0.78), (0.64, LINE, 0.70), (0.78, LINE, 0.62)):
        if top <= y <= top + (0.09 if colour is CHOSEN else 0.05) and 0.28 <= x <= right:
            return colour
    return PAGE


def render(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            totals = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    colour = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if colour is not None:
                        for k in range(3):
                            totals[k] += colour[k]
                        totals[3] += 1
            covered = totals[3]
            if covered:
                row += bytes(round(totals[k] / covered) for k in range(3))
            else:
                row += bytes(3)
            row.append(round(255 * covered / (SAMPLES * SAMPLES)))
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    resources = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    for size in (32, 16):
        with open(os.path.join(resources, "128_chooser_%d.png" % size), "wb") as f:
            f.write(render(size))


if __name__ == "__main__":
    main()
