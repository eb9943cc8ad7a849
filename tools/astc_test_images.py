#!/usr/bin/env python3
"""Draws the RGBA test images of the ASTC transcoder tests as uncompressed 32-bit TGA files.

Usage: astc_test_images.py OUT_FOLDER [WIDTHxHEIGHT ...]
Each size gives two images: "opaque_WxH.tga" (gradients, soft rings and a hard-edged disc, alpha 255) and
"alpha_WxH.tga" (the same colours under an alpha ramp with a hole).
"""
import math
import struct
import sys
from pathlib import Path


def pixel(x, y, w, h, alpha):
    # Smooth gradients and soft rings, with a few hard-edged discs: what game textures hold.
    fx, fy = x / max(w - 1, 1), y / max(h - 1, 1)
    ring = 0.5 + 0.5 * math.sin(math.hypot(x - w * 0.4, y - h * 0.6) * 0.25)
    r = int(40 + 200 * fx)
    g = int(30 + 190 * ring)
    b = int(60 + 150 * fy)
    if math.hypot(x - w * 0.7, y - h * 0.3) < min(w, h) * 0.2:
        r, g, b = 230, 200 - int(60 * fy), 40
    a = 255
    if alpha:
        a = int(255 * fy * fy)
        if math.hypot(x - w * 0.3, y - h * 0.7) < min(w, h) * 0.15:
            a = 0
    return r, g, b, a


def write_tga(path, w, h, alpha):
    # Type 2 (uncompressed true colour), 32 bits, origin top left (descriptor bit 5), 8 alpha bits.
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, w, h, 32, 0x28)
    rows = bytearray()
    for y in range(h):
        for x in range(w):
            r, g, b, a = pixel(x, y, w, h, alpha)
            rows += bytes((b, g, r, a))
    Path(path).write_bytes(header + bytes(rows))


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    sizes = sys.argv[2:] or ["37x29"]
    for s in sizes:
        w, h = (int(v) for v in s.split("x"))
        write_tga(out / f"opaque_{w}x{h}.tga", w, h, False)
        write_tga(out / f"alpha_{w}x{h}.tga", w, h, True)


if __name__ == "__main__":
    main()
