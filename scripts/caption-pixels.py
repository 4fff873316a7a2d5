#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Whether a caption of N Chinese characters in a window's picture (xwd) is readable.

Usage: caption-pixels.py FILE.xwd X Y WIDTH HEIGHT N

A font that lacks the characters draws every one of them as the same box; a font that has them
draws N different shapes. The area's most common colour is its background; the pixels far from
it are the ink. The ink's extent is cut into N cells of equal width (Chinese characters are all
equally wide) and the cells are compared: readable when no two of them are equal. Exit status 0
readable, 1 not (or no ink at all), 2 bad input. Only the standard library: it runs in a
minimal system with python3-minimal.
"""
import struct
import sys
from collections import Counter


def read_xwd(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, _version, _format, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    ncolors = fields[19]
    # Xvfb's 24-bit screens keep a pixel in 32 bits whatever the header's bits per pixel say.
    stride = 4 if bytes_per_line >= width * 4 else 3
    if depth < 24 or bits_per_pixel < 24:
        raise ValueError(f"{path}: depth {depth}, {bits_per_pixel} bits per pixel: not a true-colour picture")
    pixels = header_size + ncolors * 12
    little = byte_order == 0

    def rgb(x, y):
        at = pixels + y * bytes_per_line + x * stride
        value = int.from_bytes(data[at:at + stride], "little" if little else "big")
        return (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF

    return width, height, rgb


def main(argv):
    if len(argv) != 7:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        width, height, rgb = read_xwd(argv[1])
        x0, y0, w, h, n = (int(v) for v in argv[2:7])
    except (OSError, ValueError, struct.error) as e:
        print(e, file=sys.stderr)
        return 2
    if x0 < 0 or y0 < 0 or x0 + w > width or y0 + h > height or n < 2:
        print(f"the area {w}x{h}+{x0}+{y0} is not inside the {width}x{height} picture", file=sys.stderr)
        return 2

    area = [[rgb(x0 + x, y0 + y) for x in range(w)] for y in range(h)]
    background = Counter(p for row in area for p in row).most_common(1)[0][0]
    ink = [[sum(abs(a - b) for a, b in zip(p, background)) > 120 for p in row] for row in area]
    columns = [x for x in range(w) if any(ink[y][x] for y in range(h))]
    rows = [y for y in range(h) if any(ink[y])]
    if not columns:
        print("no ink in the caption's area")
        return 1
    left, right = columns[0], columns[-1] + 1
    top, bottom = rows[0], rows[-1] + 1
    span = right - left
    cells = []
    for i in range(n):
        a = left + span * i // n
        b = left + span * (i + 1) // n
        cells.append(tuple(tuple(ink[y][a:b]) for y in range(top, bottom)))
    distinct = len(set(cells))
    inked = sum(1 for c in cells if any(any(r) for r in c))
    print(f"caption: {span}x{bottom - top} pixels of ink, {inked} of {n} cells inked, "
          f"{distinct} distinct")
    return 0 if distinct == n and inked == n else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
