#!/usr/bin/python3
"""Checks the renderer's 1 kHz segment of the demo's WAV copy with numpy.

usage: renderer_wav_check.py WAV FIRST_FRAME FRAMES
Prints one line of key=value figures; the title test asserts on them.
"""
import sys
import wave

import numpy as np

path, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
w = wave.open(path)
data = np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').reshape(-1, w.getnchannels()).astype(np.float64)
seg = data[first:first + count]
left, right = seg[:, 0], seg[:, 1]
# Skip the resampler's first frame (its history starts empty), keep whole periods.
x = left[240:240 + (len(left) - 240) // 48 * 48]
t = np.arange(len(x)) + 240
rms = np.sqrt(np.mean(x * x))
spectrum = np.abs(np.fft.rfft(x * np.blackman(len(x))))
freqs = np.fft.rfftfreq(len(x), 1 / 48000)
peak = spectrum.argmax()
rest = spectrum[np.abs(freqs - freqs[peak]) > 30].max()
# A least-squares 1 kHz sine; the residual at the 240-sample frame boundaries against elsewhere.
basis = np.stack([np.sin(2 * np.pi * t / 48), np.cos(2 * np.pi * t / 48), np.ones_like(x)], axis=1)
coef, *_ = np.linalg.lstsq(basis, x, rcond=None)
residual = np.abs(x - basis @ coef)
boundary = (t % 240 == 0) | (t % 240 == 239)
print('peak_hz=%.3f rest_db=%.2f rms_db=%.4f same_channels=%d residual_max=%.2f boundary_residual_max=%.2f' % (
    freqs[peak], 20 * np.log10(rest / spectrum[peak]), 20 * np.log10(rms / (8192 / np.sqrt(2))),
    int(np.array_equal(left, right)), residual[~boundary].max(), residual[boundary].max()))
