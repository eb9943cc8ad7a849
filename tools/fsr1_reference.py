#!/usr/bin/env python3
"""Reference images of FidelityFX Super Resolution 1 (EASU, then RCAS), from the algorithm's
published formulas, written apart from the shaders.

usage: fsr1_reference.py OUTDIR

Writes OUTDIR/cases.txt, one line per case: "name in_w in_h out_w out_h sharpness", and for each
case three files of float32 RGB triples, row by row: <name>_in.f32 (the source, every value
exact in float16, which the test uploads), <name>_easu.f32 (the upscale, as float16 holds it) and
<name>_rcas.f32 (the sharpened upscale, as float16 holds it).

The arithmetic is float32 throughout, as in the shaders, with the algorithm's approximate
reciprocals (bit tricks on the float's representation).
"""
import os
import sys

import numpy as np

F = np.float32


def as_bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def as_float(u):
    return np.ascontiguousarray(u, dtype=np.uint32).view(np.float32)


def rcp_lo(a):
    return as_float(np.uint32(0x7EF07EBB) - as_bits(a))


def rsq_lo(a):
    return as_float(np.uint32(0x5F347D74) - (as_bits(a) >> np.uint32(1)))


def rcp_med(a):
    b = as_float(np.uint32(0x7EF19FFF) - as_bits(a))
    return b * (-b * a + F(2.0))


def luma(c):
    return c[..., 2] * F(0.5) + (c[..., 0] * F(0.5) + c[..., 1])


def easu(img, out_w, out_h):
    in_h, in_w, _ = img.shape
    sx, sy = F(in_w) / F(out_w), F(in_h) / F(out_h)
    oy, ox = np.meshgrid(np.arange(out_h, dtype=F), np.arange(out_w, dtype=F), indexing="ij")
    ppx = (ox + F(0.5)) * sx - F(0.5) + F(0.0)
    ppy = (oy + F(0.5)) * sy - F(0.5) + F(0.0)
    fx, fy = np.floor(ppx), np.floor(ppy)
    ffx, ffy = ppx - fx, ppy - fy
    bx, by = fx.astype(np.int64), fy.astype(np.int64)

    def fetch(dx, dy):
        return img[np.clip(by + dy, 0, in_h - 1), np.clip(bx + dx, 0, in_w - 1)]

    t = {(x, y): fetch(x - 1, y - 1) for y in range(4) for x in range(4)}
    L = {k: luma(v) for k, v in t.items()}
    dir_x = np.zeros_like(ppx)
    dir_y = np.zeros_like(ppx)
    length = np.zeros_like(ppx)

    def analyse(w, u, l, c, r, d):
        nonlocal dir_x, dir_y, length
        dx = r - l
        lx = np.clip(np.abs(dx) * rcp_lo(np.maximum(np.abs(r - c), np.abs(c - l))), F(0), F(1))
        dy = d - u
        ly = np.clip(np.abs(dy) * rcp_lo(np.maximum(np.abs(d - c), np.abs(c - u))), F(0), F(1))
        dir_x = dir_x + dx * w
        dir_y = dir_y + dy * w
        length = length + (lx * lx + ly * ly) * w

    one = F(1.0)
    # The four centre texels (1,1), (2,1), (1,2), (2,2) as (x, y) of the 4 x 4 block, each with its
    # cross: up, left, centre, right, down.
    for (cx, cy), w in (((1, 1), (one - ffx) * (one - ffy)), ((2, 1), ffx * (one - ffy)),
                        ((1, 2), (one - ffx) * ffy), ((2, 2), ffx * ffy)):
        analyse(w, L[(cx, cy - 1)], L[(cx - 1, cy)], L[(cx, cy)], L[(cx + 1, cy)], L[(cx, cy + 1)])

    dir_r = dir_x * dir_x + dir_y * dir_y
    flat = dir_r < F(1.0 / 32768.0)
    dir_r = np.where(flat, one, rsq_lo(np.where(flat, one, dir_r)))
    dir_x = np.where(flat, one, dir_x)
    dir_x, dir_y = dir_x * dir_r, dir_y * dir_r
    length = length * F(0.5)
    length = length * length
    stretch = (dir_x * dir_x + dir_y * dir_y) * rcp_lo(np.maximum(np.abs(dir_x), np.abs(dir_y)))
    len2x = one + (stretch - one) * length
    len2y = one - F(0.5) * length
    lobe = F(0.5) + F((1.0 / 4.0 - 0.04) - 0.5) * length
    clip = rcp_lo(lobe)

    acc = np.zeros(ppx.shape + (3,), dtype=F)
    wsum = np.zeros_like(ppx)
    for y in range(4):
        for x in range(4):
            if x in (0, 3) and y in (0, 3):
                continue
            ox_, oy_ = F(x - 1) - ffx, F(y - 1) - ffy
            vx = (ox_ * dir_x + oy_ * dir_y) * len2x
            vy = (ox_ * -dir_y + oy_ * dir_x) * len2y
            d2 = np.minimum(vx * vx + vy * vy, clip)
            base = F(0.4) * d2 - one
            window = lobe * d2 - one
            w = (F(1.5625) * (base * base) - F(0.5625)) * (window * window)
            acc = acc + t[(x, y)] * w[..., None]
            wsum = wsum + w
    mn = np.minimum(np.minimum(t[(1, 1)], t[(2, 1)]), np.minimum(t[(1, 2)], t[(2, 2)]))
    mx = np.maximum(np.maximum(t[(1, 1)], t[(2, 1)]), np.maximum(t[(1, 2)], t[(2, 2)]))
    return np.minimum(mx, np.maximum(mn, acc * (one / wsum)[..., None])).astype(F)


def rcas(img, sharpness):
    h, w, _ = img.shape
    yy, xx = np.meshgrid(np.arange(h), np.arange(w), indexing="ij")

    def fetch(dx, dy):
        return img[np.clip(yy + dy, 0, h - 1), np.clip(xx + dx, 0, w - 1)]

    b, d, e, f, hh = fetch(0, -1), fetch(-1, 0), fetch(0, 0), fetch(1, 0), fetch(0, 1)
    mn4 = np.minimum(np.minimum(b, d), np.minimum(f, hh))
    mx4 = np.maximum(np.maximum(b, d), np.maximum(f, hh))
    lo, hi = np.minimum(mn4, e), np.maximum(mx4, e)
    hit_min = lo * (F(1.0) / np.maximum(F(4.0) * mx4, F(1.0 / 32768.0)))
    hit_max = (F(1.0) - hi) * (F(1.0) / np.minimum(F(4.0) * mn4 - F(4.0), F(-1.0 / 32768.0)))
    lobe3 = np.maximum(-hit_min, hit_max)
    con = F(np.exp2(F(-2.0) * (F(1.0) - F(sharpness))))
    lobe = np.maximum(F(-(0.25 - 1.0 / 16.0)), np.minimum(lobe3.max(axis=2), F(0.0))) * con
    r = rcp_med(F(4.0) * lobe + F(1.0))
    L = lobe[..., None]
    return ((L * b + L * d + L * hh + L * f + e) * r[..., None]).astype(F)


def half(a):
    return a.astype(np.float16).astype(F)


def cases():
    def step(x, y):  # a slanted step edge
        v = np.where(x < 0.45 * y + 9.5, 0.15, 0.85)
        return np.stack([v, v * 0.9 + 0.05, 1.0 - v], axis=-1)

    def zone(x, y):  # a zone plate up to about half the sampling rate at the border
        cx, cy = x - 31.5, y - 31.5
        v = 0.5 + 0.45 * np.cos(np.pi * (cx * cx + cy * cy) / 128.0)
        return np.stack([v, v, v * 0.8 + 0.1], axis=-1)

    def thin(x, y):  # a line one texel wide across a dark field
        v = np.where(np.abs(y - (0.3 * x + 8.0)) < 0.5, 0.9, 0.1)
        return np.stack([v, v, v], axis=-1)

    def dot(x, y):  # one 0.6 texel on a 0.4 field
        v = np.where((x == 8) & (y == 8), 0.6, 0.4)
        return np.stack([v, v, v], axis=-1)

    return [("step", 32, 32, 56, 56, 0.8, step), ("zone_plate", 64, 64, 96, 96, 0.8, zone),
            ("thin_line", 32, 32, 64, 64, 1.0, thin), ("single_pixel", 16, 16, 16, 16, 1.0, dot)]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    lines = []
    for name, iw, ih, ow, oh, sharpness, fn in cases():
        yy, xx = np.meshgrid(np.arange(ih, dtype=np.float64), np.arange(iw, dtype=np.float64), indexing="ij")
        src = half(fn(xx, yy).astype(F))
        up = half(easu(src, ow, oh))
        sharp = half(rcas(up, sharpness))
        for suffix, img in (("in", src), ("easu", up), ("rcas", sharp)):
            img.astype("<f4").tofile(os.path.join(out, f"{name}_{suffix}.f32"))
        lines.append(f"{name} {iw} {ih} {ow} {oh} {sharpness}")
    with open(os.path.join(out, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
