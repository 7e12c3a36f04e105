#!/usr/bin/env python3
"""Joins the committed PNG icons into one Windows icon file, each size stored as PNG (which
Windows reads in icon files since Vista). Usage: make_ico.py OUTPUT.ico PNG..."""
import struct
import sys


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG file")
    return struct.unpack(">II", data[16:24])


def main():
    output, inputs = sys.argv[1], sys.argv[2:]
    images = []
    for path in inputs:
        with open(path, "rb") as source:
            data = source.read()
        width, height = png_size(data)
        if width > 256 or height > 256:
            continue  # an icon file's directory holds sizes up to 256
        images.append((width, height, data))
    images.sort(key=lambda image: image[0])
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    directory = b""
    for width, height, data in images:
        # 0 stands for 256 in the one-byte width and height fields.
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(output, "wb") as target:
        target.write(header + directory + b"".join(data for _, _, data in images))


if __name__ == "__main__":
    main()
