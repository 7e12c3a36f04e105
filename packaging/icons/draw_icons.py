#!/usr/bin/env python3
"""Draws the application icon at the sizes desktops look for (hicolor theme), from the same
drawing as the window icon. Run from this folder: python3 draw_icons.py. The PNGs are committed;
packaging only installs them."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "src", "features", "home", "branding"))

from draw_branding import Canvas, draw_icon, write_png  # noqa: E402

SIZES = [16, 24, 32, 48, 64, 128, 256, 512]


def main():
    for size in SIZES:
        canvas = Canvas(size, size)
        draw_icon(canvas, 0, 0, size)
        folder = os.path.join(HERE, f"{size}x{size}")
        os.makedirs(folder, exist_ok=True)
        write_png(os.path.join(folder, "ostreldesk.png"), size, size, canvas.px)


if __name__ == "__main__":
    main()
