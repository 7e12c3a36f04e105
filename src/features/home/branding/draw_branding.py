#!/usr/bin/env python3
"""Draws the product's icon and logo as PNG files (no image library needed).

Run from this folder: python3 draw_branding.py. The PNGs are committed; the build only packs them.
"""
import math
import struct
import zlib

BLUE_TOP = (0x14, 0x6B, 0xFF)
BLUE_BOTTOM = (0x0B, 0x3D, 0xA8)
GREEN = (0x3F, 0xE0, 0x70)
WHITE = (0xFF, 0xFF, 0xFF)


def write_png(path, width, height, pixels):
    rows = b"".join(b"\x00" + bytes(pixels[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.px = bytearray(width * height * 4)

    def blend(self, x, y, color, alpha):
        if not (0 <= x < self.width and 0 <= y < self.height) or alpha <= 0:
            return
        i = (y * self.width + x) * 4
        a0 = self.px[i + 3] / 255.0
        a = min(1.0, alpha)
        out_a = a + a0 * (1 - a)
        for c in range(3):
            base = self.px[i + c] * a0 * (1 - a)
            self.px[i + c] = int(round((color[c] * a + base) / out_a)) if out_a > 0 else 0
        self.px[i + 3] = int(round(out_a * 255))

    def shape(self, inside, color_at, x0, y0, x1, y1, samples=4):
        """Fills where inside(x, y) holds, antialiased by supersampling."""
        for y in range(max(0, int(y0)), min(self.height, int(math.ceil(y1)))):
            for x in range(max(0, int(x0)), min(self.width, int(math.ceil(x1)))):
                hits = sum(inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples)
                           for i in range(samples) for j in range(samples))
                if hits:
                    self.blend(x, y, color_at(x, y), hits / (samples * samples))


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def draw_icon(canvas, ox, oy, size):
    s = size / 128.0
    def gradient(x, y):
        t = (y - oy) / size
        return tuple(int(BLUE_TOP[c] * (1 - t) + BLUE_BOTTOM[c] * t) for c in range(3))
    canvas.shape(rounded_rect(ox, oy, ox + size, oy + size, 28 * s), gradient, ox, oy, ox + size, oy + size)
    white = lambda x, y: WHITE
    # A monitor: frame, screen cut-out, stand and foot.
    canvas.shape(rounded_rect(ox + 24 * s, oy + 30 * s, ox + 104 * s, oy + 86 * s, 8 * s), white, ox, oy, ox + size, oy + size)
    canvas.shape(rounded_rect(ox + 32 * s, oy + 38 * s, ox + 96 * s, oy + 78 * s, 3 * s), gradient, ox, oy, ox + size, oy + size)
    canvas.shape(rounded_rect(ox + 58 * s, oy + 86 * s, ox + 70 * s, oy + 98 * s, 1 * s), white, ox, oy, ox + size, oy + size)
    canvas.shape(rounded_rect(ox + 44 * s, oy + 96 * s, ox + 84 * s, oy + 104 * s, 4 * s), white, ox, oy, ox + size, oy + size)
    # The link between two machines: a green arrow across the screen.
    def arrow(x, y):
        u, v = (x - ox) / s, (y - oy) / s
        shaft = 44 <= u <= 74 and 54 <= v <= 62
        head = 72 <= u <= 86 and abs(v - 58) <= (86 - u) * 0.75
        return shaft or head
    canvas.shape(arrow, lambda x, y: GREEN, ox, oy, ox + size, oy + size)


# A 5 x 7 bitmap of the letters the wordmark needs.
FONT = {
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "D": ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
}


def draw_text(canvas, text, ox, oy, cell, colors):
    x = ox
    for index, letter in enumerate(text):
        color = colors[index]
        for row, bits in enumerate(FONT[letter]):
            for col, bit in enumerate(bits):
                if bit == "1":
                    x0, y0 = x + col * cell, oy + row * cell
                    canvas.shape(rounded_rect(x0, y0, x0 + cell, y0 + cell, cell * 0.1),
                                 lambda a, b, c=color: c, x0 - 1, y0 - 1, x0 + cell + 1, y0 + cell + 1, 3)
        x += 6 * cell


def main():
    icon = Canvas(128, 128)
    draw_icon(icon, 0, 0, 128)
    write_png("ostreldesk_icon.png", icon.width, icon.height, icon.px)

    # Twice the size the rail shows (178 x 48), for sharp drawing on dense screens.
    logo = Canvas(356, 96)
    draw_icon(logo, 4, 4, 88)
    word = "OSTRELDESK"
    colors = [WHITE] * 6 + [(0x7C, 0xB4, 0xFF)] * 4
    draw_text(logo, word, 104, 34, 4.0, colors)
    write_png("ostrel_software.png", logo.width, logo.height, logo.px)


if __name__ == "__main__":
    main()
