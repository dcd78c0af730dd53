#!/usr/bin/env python3
"""Draws the program's pictures with the standard library only.

Writes the header logo (160 x 36 PNG with alpha), the busy animation
(37 x 37 GIF89a, 16 frames of 100 ms, looping), the fallback breach logo
(32 x 32 PNG) and the two marks of the style sheet (drop-down arrow, tick). Run it again after changing a drawing; the files are committed.
"""
import math
import struct
import sys
import zlib
from pathlib import Path


# ---------------------------------------------------------------- PNG output
def write_png(path, width, height, rgba_rows):
    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    Path(path).write_bytes(data)


class Canvas:
    """RGBA canvas drawn by coverage: every shape is sampled 4 x 4 per pixel."""

    def __init__(self, width, height):
        self.width, self.height = width, height
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

    def fill(self, inside, colour, alpha=1.0):
        samples = 4
        for y in range(self.height):
            for x in range(self.width):
                hits = 0
                for sy in range(samples):
                    for sx in range(samples):
                        if inside(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples):
                            hits += 1
                if hits:
                    self.blend(x, y, colour, alpha * hits / samples ** 2)

    def blend(self, x, y, colour, a):
        p = self.px[y * self.width + x]
        out_a = a + p[3] * (1 - a)
        for i in range(3):
            p[i] = (colour[i] * a + p[i] * p[3] * (1 - a)) / out_a if out_a else 0
        p[3] = out_a

    def rows(self):
        for y in range(self.height):
            row = []
            for x in range(self.width):
                r, g, b, a = self.px[y * self.width + x]
                row += [round(r), round(g), round(b), round(a * 255)]
            yield row


def hex_colour(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


# A 5 x 7 pixel font for the few capitals the logo needs.
GLYPHS = {
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
    "I": ["11111", "00100", "00100", "00100", "00100", "00100", "11111"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
}


def point_in_polygon(px, py, poly):
    inside = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def distance_to_segment(px, py, a, b):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def draw_logo(path):
    c = Canvas(160, 36)
    shield = [(4, 3), (17, 0.5), (30, 3), (30, 16), (27, 25), (17, 34), (7, 25), (4, 16)]
    c.fill(lambda x, y: point_in_polygon(x, y, shield), hex_colour("#ffffff"))
    inner = [(7, 5.5), (17, 3.5), (27, 5.5), (27, 16), (24.5, 23.5), (17, 30.5), (9.5, 23.5), (7, 16)]
    c.fill(lambda x, y: point_in_polygon(x, y, inner), hex_colour("#7b2929"))
    tick = [(11.5, 17.5), (15.5, 22), (23, 11)]
    c.fill(lambda x, y: min(distance_to_segment(x, y, tick[0], tick[1]),
                            distance_to_segment(x, y, tick[1], tick[2])) < 1.8, hex_colour("#ffffff"))

    # "BRENVIK" in 3 x 3 pixel cells, a thin rule below it.
    cell, left, top = 3, 38, 5
    for n, letter in enumerate("BRENVIK"):
        for gy, line in enumerate(GLYPHS[letter]):
            for gx, bit in enumerate(line):
                if bit == "1":
                    x0, y0 = left + n * 17 + gx * cell, top + gy * cell
                    c.fill(lambda x, y, x0=x0, y0=y0: x0 <= x < x0 + cell and y0 <= y < y0 + cell,
                           hex_colour("#ffffff"))
    c.fill(lambda x, y: 38 <= x < 155 and 29 <= y < 31, hex_colour("#88bfe8"))
    write_png(path, c.width, c.height, c.rows())


def draw_nologo(path):
    c = Canvas(32, 32)
    c.fill(lambda x, y: math.hypot(x - 16, y - 16) < 15, hex_colour("#abbbcc"))
    c.fill(lambda x, y: math.hypot(x - 16, y - 16) < 12.5, hex_colour("#e8eef4"))
    c.fill(lambda x, y: 14.5 <= x < 17.5 and 8 <= y < 19, hex_colour("#5a6b7c"))
    c.fill(lambda x, y: math.hypot(x - 16, y - 23) < 1.9, hex_colour("#5a6b7c"))
    write_png(path, c.width, c.height, c.rows())


def draw_style_marks(folder):
    arrow = Canvas(9, 5)
    points = [(0.5, 0.5), (4.5, 4.5), (8.5, 0.5)]
    arrow.fill(lambda x, y: min(distance_to_segment(x, y, points[0], points[1]),
                                distance_to_segment(x, y, points[1], points[2])) < 0.75, hex_colour("#606060"))
    write_png(folder / "arrow-down.png", arrow.width, arrow.height, arrow.rows())

    check = Canvas(13, 13)
    points = [(2.5, 6.5), (5.2, 9.2), (10.5, 3.5)]
    check.fill(lambda x, y: min(distance_to_segment(x, y, points[0], points[1]),
                                distance_to_segment(x, y, points[1], points[2])) < 0.9, hex_colour("#000000"))
    write_png(folder / "check.png", check.width, check.height, check.rows())


# ---------------------------------------------------------------- GIF output
def lzw_encode(indices, min_code_size):
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    out, bit_buffer, bit_count = bytearray(), 0, 0

    def emit(code, size):
        nonlocal bit_buffer, bit_count
        bit_buffer |= code << bit_count
        bit_count += size
        while bit_count >= 8:
            out.append(bit_buffer & 0xFF)
            bit_buffer >>= 8
            bit_count -= 8

    table = {(i,): i for i in range(clear)}
    next_code, size = end + 1, min_code_size + 1
    emit(clear, size)
    current = ()
    for index in indices:
        candidate = current + (index,)
        if candidate in table:
            current = candidate
            continue
        emit(table[current], size)
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << size) and size < 12:
                size += 1
        else:
            emit(clear, size)
            table = {(i,): i for i in range(clear)}
            next_code, size = end + 1, min_code_size + 1
        current = (index,)
    if current:
        emit(table[current], size)
    emit(end, size)
    if bit_count:
        out.append(bit_buffer & 0xFF)
    return bytes(out)


def draw_busy(path):
    size, centre = 37, 18.0
    pale, dark, white, black = 0, 1, 2, 3
    palette = [hex_colour("#bdcbd8"), hex_colour("#062b4e"), (255, 255, 255), (0, 0, 0)]
    # Upper left first, then clockwise (screen y grows downwards).
    directions = [(-1, -1), (0, -1), (1, -1), (1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0)]

    def stroke_at(x, y):
        for n, (dx, dy) in enumerate(directions):
            length = math.hypot(dx, dy)
            ux, uy = dx / length, dy / length
            a = (centre + 0.5 + ux * 8, centre + 0.5 + uy * 8)
            b = (centre + 0.5 + ux * 15, centre + 0.5 + uy * 15)
            if distance_to_segment(x + 0.5, y + 0.5, a, b) <= 2.2:
                return n
        return None

    strokes = [[stroke_at(x, y) for x in range(size)] for y in range(size)]

    def frame(number):
        if number <= 8:
            dark_strokes = set(range(number))
        else:
            dark_strokes = set(range(number - 8, 8))
        return [white if s is None else (dark if s in dark_strokes else pale)
                for row in strokes for s in row]

    data = bytearray(b"GIF89a")
    data += struct.pack("<HHBBB", size, size, 0xF1, 0, 0)  # global table of 4 colours
    for colour in palette:
        data += bytes(colour)
    data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for number in range(1, 17):
        data += b"\x21\xF9\x04" + struct.pack("<BHB", 0x05, 10, white) + b"\x00"  # 100 ms, white clear
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, size, size, 0)
        encoded = lzw_encode(frame(number), 2)
        data += b"\x02"
        for i in range(0, len(encoded), 255):
            block = encoded[i:i + 255]
            data += bytes([len(block)]) + block
        data += b"\x00"
    data += b"\x3B"
    Path(path).write_bytes(bytes(data))


if __name__ == "__main__":
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    draw_logo(root / "src/app/pictures/logo.png")
    draw_busy(root / "src/app/pictures/busy.gif")
    draw_style_marks(root / "src/app/styles")
    (root / "src/check/Logos").mkdir(parents=True, exist_ok=True)
    draw_nologo(root / "src/check/Logos/nologo.png")
