#!/usr/bin/env python3
"""Reference of the output pass's per-pixel formulas, written apart from the shader.

usage: output_reference.py IN OUT MODE SCALE PEAK [CONTRAST SATURATION BLACK GAMMA]
IN holds float32 RGB triples (the sampled source colours); OUT gets the encoded float32 RGB.
"""
import struct
import sys

M1, M2, C1, C2, C3 = 0.1593017578125, 78.84375, 0.8359375, 18.8515625, 18.6875
TO2020 = ((0.6274, 0.3293, 0.0433), (0.0691, 0.9195, 0.0114), (0.0164, 0.0880, 0.8956))


def picture(c, k, s, b, g):
    c = [(x + b) / (1 + b) if b < 0 else b + x * (1 - b) for x in c]
    c = [(x - 0.5) * k + 0.5 for x in c]
    lum = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]
    c = [lum + (x - lum) * s for x in c]
    return [max(x, 0.0) ** (1.0 / g) for x in c]


def srgb(x):
    x = min(max(x, 0.0), 1.0)
    return 12.92 * x if x <= 0.0031308 else 1.055 * x ** (1 / 2.4) - 0.055


def pq(nits):
    y = (nits / 10000.0) ** M1
    return ((C1 + C2 * y) / (1 + C3 * y)) ** M2


def clamp01(c):
    return [min(max(x, 0.0), 1.0) for x in c]


def encode(rgb, mode, scale, peak, adj):
    if adj and mode >= 2:
        rgb = [x ** 2.2 for x in picture([max(x, 0.0) ** (1 / 2.2) for x in rgb], *adj)]
    if mode == 1:
        out = [srgb(x) for x in rgb]
        return clamp01(picture(out, *adj)) if adj else out
    if mode == 2:
        conv = [sum(r[i] * rgb[i] for i in range(3)) for r in TO2020]
        return [pq(min(max(min(x * scale, peak), 0.0), 10000.0)) for x in conv]
    if mode == 3:
        return [min(x * scale, peak) / 80.0 for x in rgb]
    return clamp01(picture(rgb, *adj)) if adj else rgb


def main():
    src, dst, mode, scale, peak = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
    adj = [float(v) for v in sys.argv[6:10]] if len(sys.argv) >= 10 else None
    data = open(src, "rb").read()
    vals = struct.unpack("<%df" % (len(data) // 4), data)
    out = []
    for i in range(0, len(vals), 3):
        out.extend(encode(list(vals[i:i + 3]), mode, scale, peak, adj))
    open(dst, "wb").write(struct.pack("<%df" % len(out), *out))


if __name__ == "__main__":
    main()
