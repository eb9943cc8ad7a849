#!/usr/bin/python3
"""Checks for the renderer's effects, from their published formulas.
  effects_check.py rt60 FILE RATE: reverberation time (s) of a raw float32 impulse response,
      by Schroeder backward integration and a line fitted from -5 to -35 dB.
  effects_check.py delay IN OUT N IN_GAIN FEEDBACK SPREAD LOWPASS OUT_GAIN DRY DELAY: runs a
      two-channel delay (float32, numpy) over IN (channels interleaved per frame of N) and
      prints the largest error of OUT relative to the largest reference value."""
import sys

import numpy as np


def rt60(path, rate):
    h = np.fromfile(path, dtype='<f4').astype(np.float64)
    edc = np.cumsum((h * h)[::-1])[::-1]
    db = 10 * np.log10(edc / edc[0] + 1e-300)
    i0 = np.argmax(db <= -5.0)
    i1 = np.argmax(db <= -35.0)
    t = np.arange(i0, i1) / rate
    slope = np.polyfit(t, db[i0:i1], 1)[0]
    return -60.0 / slope


def delay(inp, out, n, g_in, fb, spread, lp, g_out, dry, d):
    f = np.float32
    x = np.fromfile(inp, dtype='<f4').reshape(-1, 2, n).transpose(1, 0, 2).reshape(2, -1)
    got = np.fromfile(out, dtype='<f4').reshape(-1, 2, n).transpose(1, 0, 2).reshape(2, -1)
    feedback = f(fb) * f(0.98)
    D = (f(1) - f(spread)) * feedback
    X = feedback * f(spread)
    L = f(lp) * f(0.95)
    G = f(1) - L
    ring = np.zeros((2, d), dtype=f)
    pos = 0
    z = np.zeros(2, dtype=f)
    ref = np.zeros_like(x)
    for i in range(x.shape[1]):
        xs = x[:, i] * f(64)
        y = ring[:, pos].copy()
        F = np.array([y[0] * D + y[1] * X, y[0] * X + y[1] * D], dtype=f)
        w = xs * f(g_in) + F
        z = L * z + G * w
        ring[:, pos] = z
        pos += 1
        if pos >= d - 1:
            pos = 0
        ref[:, i] = (xs * f(dry) + y * f(g_out)) * f(1 / 64)
    return np.abs(got - ref).max() / np.abs(ref).max()


if sys.argv[1] == 'rt60':
    print('%.5f' % rt60(sys.argv[2], float(sys.argv[3])))
else:
    a = sys.argv[2:]
    print('%.3e' % delay(a[0], a[1], int(a[2]), *[float(v) for v in a[3:9]], int(a[9])))
