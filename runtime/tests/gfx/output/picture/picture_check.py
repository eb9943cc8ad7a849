#!/usr/bin/env python3
"""Outside checks of the picture files.

png PATH RAW    -- pngcheck -v must pass; Pillow's RGBA decode must equal RAW (width, height u32 LE + RGBA)
pfm PATH W H    -- ImageMagick reads the PFM; prints its pixels top row first as text for the caller
"""
import struct
import subprocess
import sys


def check_png(path, raw):
    out = subprocess.run(["pngcheck", "-v", path], capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stdout, out.stderr)
        return 1
    from PIL import Image
    img = Image.open(path)
    want = open(raw, "rb").read()
    w, h = struct.unpack("<II", want[:8])
    if img.size != (w, h):
        print("size", img.size, (w, h))
        return 1
    if img.convert("RGBA").tobytes() != want[8:]:
        print("pixels differ")
        return 1
    return 0


def check_pfm(path, w, h):
    # ImageMagick turns the float image into 16-bit text values, top row first.
    out = subprocess.run(["convert", path, "-depth", "16", "txt:-"], capture_output=True, text=True)
    if out.returncode != 0:
        print(out.stderr)
        return 1
    sys.stdout.write(out.stdout)
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "png":
        sys.exit(check_png(sys.argv[2], sys.argv[3]))
    sys.exit(check_pfm(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
