#!/usr/bin/python3
"""Compares the renderer's resampled output with scipy.signal.resample_poly of the same input:
usage resampler_check.py IN OUT IN_RATE OUT_RATE (raw float32 files). The renderer's filter
delay is fitted (a fractional delay applied to the reference in the frequency domain, with a
least-squares gain); the first and last 10 ms are left out. Prints the SNR in dB."""
import sys
from math import gcd

import numpy as np
from scipy.optimize import minimize_scalar
from scipy.signal import resample_poly

x = np.fromfile(sys.argv[1], dtype='<f4').astype(np.float64)
got = np.fromfile(sys.argv[2], dtype='<f4').astype(np.float64)
rin, rout = int(sys.argv[3]), int(sys.argv[4])
g = gcd(rin, rout)
ref = resample_poly(x, rout // g, rin // g)
n = min(len(ref), len(got))
ref, got = ref[:n], got[:n]
spectrum = np.fft.rfft(ref)
freqs = np.fft.rfftfreq(n)
edge = rout // 100


def snr(delay):
    r = np.fft.irfft(spectrum * np.exp(-2j * np.pi * freqs * delay), n)[edge:n - edge]
    y = got[edge:n - edge]
    gain = np.dot(r, y) / np.dot(r, r)
    return 10 * np.log10(np.dot(gain * r, gain * r) / np.dot(y - gain * r, y - gain * r))


coarse = max(np.arange(-8.0, 8.0, 0.25), key=snr)
best = minimize_scalar(lambda d: -snr(d), bounds=(coarse - 0.25, coarse + 0.25), method='bounded')
print('%.2f %.4f' % (-best.fun, best.x))
