#!/usr/bin/env python3
"""Reference of the built-in temporal upscaler and of the input conversion, written from their
description apart from the compute programs, in numpy (float32 where the programs use floats).

usage: taau_reference.py PARAMS.json
PARAMS names the float32 input files (colour RGBA, depth R, motion RG, mask R, history RGBA)
with their sizes, the push values, and the output file; the output is float32 RGBA (taau) or
colour RGBA + depth R + motion RG written to three files (convert).
"""
import json
import sys

import numpy as np

F = np.float32


def load(path, w, h, c):
    return np.fromfile(path, dtype="<f4").reshape(h, w, c)


def clean(c):
    c = np.where(np.isnan(c), F(0), c)
    return np.clip(c, F(0), F(65000))


def fetch(img, x, y):
    """Exact texel fetch; coordinates are inside the image in every use."""
    return img[int(y), int(x)]


def bilinear(img, u, v):
    """Linear filtering with clamp-to-edge at normalised (u, v)."""
    h, w = img.shape[:2]
    x, y = u * w - 0.5, v * h - 0.5
    x0, y0 = int(np.floor(x)), int(np.floor(y))
    fx, fy = F(x - x0), F(y - y0)

    def t(i, j):
        return img[min(max(j, 0), h - 1), min(max(i, 0), w - 1)]

    top = t(x0, y0) * (1 - fx) + t(x0 + 1, y0) * fx
    bottom = t(x0, y0 + 1) * (1 - fx) + t(x0 + 1, y0 + 1) * fx
    return top * (1 - fy) + bottom * fy


def catmull_rom(hist, uv, size):
    pos = uv * size
    tc1 = np.floor(pos - 0.5) + 0.5
    f = pos - tc1
    w0 = f * (-0.5 + f * (1.0 - 0.5 * f))
    w1 = 1.0 + f * f * (-2.5 + 1.5 * f)
    w2 = f * (0.5 + f * (2.0 - 1.5 * f))
    w3 = f * f * (-0.5 + 0.5 * f)
    w12 = w1 + w2
    tc0, tc3, tc12 = (tc1 - 1) / size, (tc1 + 2) / size, (tc1 + w2 / w12) / size
    taps = [((tc12[0], tc0[1]), w12[0] * w0[1]), ((tc0[0], tc12[1]), w0[0] * w12[1]), ((tc12[0], tc12[1]), w12[0] * w12[1]),
            ((tc3[0], tc12[1]), w3[0] * w12[1]), ((tc12[0], tc3[1]), w12[0] * w3[1])]
    total = sum(w for _, w in taps)
    s = sum(bilinear(hist, u, v)[:3] * w for (u, v), w in taps)
    return clean(s / total)


LUMA = np.array([0.25, 0.5, 0.25], dtype=F)


def ycocg(t):
    return np.array([t @ LUMA, t @ np.array([0.5, 0, -0.5], dtype=F), t @ np.array([-0.25, 0.5, -0.25], dtype=F)], dtype=F)


def rgb(y):
    return np.array([y[0] + y[1] - y[2], y[0] + y[2], y[0] - y[1] - y[2]], dtype=F)


def taau(p, colour, depth, motion, mask, hist):
    ow, oh = p["out_size"]
    iw, ih = p["in_size"]
    ib = np.array(p["in_base"], dtype=F)
    flags = p["flags"]
    out = np.zeros((oh, ow, 4), dtype=F)

    def col(t):
        t = np.clip(t, 0, [iw - 1, ih - 1])
        return clean(fetch(colour, ib[0] + t[0], ib[1] + t[1])[:3])

    def at(base, ratio, t):
        return np.floor(np.array(base, dtype=F) + np.floor((t + 0.5) * np.array(ratio, dtype=F)))

    for py in range(oh):
        for px in range(ow):
            uv = (np.array([px, py], dtype=F) + 0.5) / np.array([ow, oh], dtype=F)
            q = uv * np.array([iw, ih], dtype=F) + np.array(p["jitter"], dtype=F)
            if flags & 16:
                b = q - 0.5
                i0 = np.floor(b).astype(int)
                f = b - np.floor(b)
                top = col(i0) * (1 - f[0]) + col(i0 + [1, 0]) * f[0]
                bot = col(i0 + [0, 1]) * (1 - f[0]) + col(i0 + [1, 1]) * f[0]
                out[py, px, :3] = top * (1 - f[1]) + bot * f[1]
                continue
            i = np.floor(q).astype(int)
            offs = [np.array([k % 3 - 1, k // 3 - 1]) for k in range(9)]
            cs = [col(i + o) for o in offs]
            E = max(F(sum(c @ LUMA for c in cs) / 9), F(1e-8))
            tm = [c / (E + c.max()) for c in cs]
            ws = []
            for o in offs:
                d = ((i + o).astype(F) + 0.5 - q) * np.array([ow / iw, oh / ih], dtype=F)
                ws.append(F(np.exp(-2 * (d @ d))))
            current = sum(t * w for t, w in zip(tm, ws)) / max(sum(ws), F(1e-6))
            wmax = max(ws)
            ys = np.array([ycocg(t) for t in tm])
            mean, sd = ys.mean(0), np.sqrt(np.maximum((ys * ys).mean(0) - ys.mean(0) ** 2, 0))
            lo, hi = np.maximum(ys.min(0), mean - 1.25 * sd), np.minimum(ys.max(0), mean + 1.25 * sd)
            clampi = lambda t: np.clip(t, 0, [iw - 1, ih - 1])
            nearest = clampi(i)
            best = fetch(depth, *at(p["depth_base"], p["depth_ratio"], nearest))[0]
            for o in offs:
                tc = clampi(i + o)
                z = fetch(depth, *at(p["depth_base"], p["depth_ratio"], tc))[0]
                if (z > best) if flags & 2 else (z < best):
                    best, nearest = z, tc
            mv_at = np.array([px, py]) if flags & 4 else nearest
            m = fetch(motion, *at(p["mv_base"], p["mv_ratio"], mv_at))[:2]
            prev = uv + m * np.array(p["mv_scale"], dtype=F) + np.array(p["mv_offset"], dtype=F)
            history, a = current, F(0)
            if not flags & 1 and (prev >= 0).all() and (prev <= 1).all():
                h = catmull_rom(hist, prev, np.array([ow, oh], dtype=F))
                y = ycocg(h / (E + h.max()))
                centre, e = (lo + hi) / 2, (hi - lo) / 2 + F(1e-5)
                v = y - centre
                r = np.abs(v / e).max()
                clipped = centre + v / r if r > 1 else y
                history = rgb(clipped)
                a = bilinear(hist, prev[0], prev[1])[3] * np.clip(1 - 4 * np.linalg.norm(clipped - y), 0, 1)
            if flags & 8:
                k = fetch(mask, *at(p["mask_base"], p["mask_ratio"], clampi(i)))[0]
                a *= 1 - np.clip(k, 0, 1)
            W = min(a + wmax, F(p["max_weight"]))
            f = np.clip(wmax / W, 0, 1) if W > 1e-6 else F(1)
            result = history + (current - history) * f
            out[py, px, :3] = result * E / max(1 - result.max(), F(1e-6))
            out[py, px, 3] = W
    return out


def convert(p, colour, depth, motion):
    iw, ih = p["in_size"]
    c = np.zeros((ih, iw, 4), dtype=F)
    d = np.zeros((ih, iw), dtype=F)
    m = np.zeros((ih, iw, 2), dtype=F)
    for y in range(ih):
        for x in range(iw):
            c[y, x, :3] = clean(colour[y + p["in_base"][1], x + p["in_base"][0], :3])
            c[y, x, 3] = 1
            at = np.array([x, y], dtype=F) + 0.5
            dx, dy = np.array(p["depth_base"]) + np.floor(at * np.array(p["depth_ratio"], dtype=F))
            d[y, x] = depth[int(dy), int(dx), 0]
            mx, my = np.array(p["mv_base"]) + np.floor(at * np.array(p["mv_ratio"], dtype=F))
            m[y, x] = motion[int(my), int(mx), :2] * np.array(p["mv_scale"], dtype=F) + np.array(p["mv_offset"], dtype=F)
    return c, d, m


def main():
    p = json.load(open(sys.argv[1]))
    img = {k: load(*v) for k, v in p["images"].items()}
    if p["mode"] == "convert":
        c, d, m = convert(p, img["colour"], img["depth"], img["motion"])
        for arr, path in zip((c, d, m), p["outputs"]):
            arr.astype("<f4").tofile(path)
    else:
        out = taau(p, img["colour"], img["depth"], img["motion"], img.get("mask"), img["history"])
        out.astype("<f4").tofile(p["outputs"][0])


if __name__ == "__main__":
    main()
