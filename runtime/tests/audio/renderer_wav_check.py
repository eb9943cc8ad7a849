#!/usr/bin/python3
"""Checks one renderer segment of the demo's WAV copy with numpy.

usage: renderer_wav_check.py WAV FIRST_FRAME FRAMES HZ [SOURCE_RATE]
FIRST_FRAME may be negative (counted from the end). With SOURCE_RATE the same tone is also made
at that rate and converted to 48 kHz by `sox rate`, and the images above 16 kHz of both are
measured. Prints one line of key=value figures; the title test asserts on them.
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np


def spectrum_figures(x, hz):
    spectrum = np.abs(np.fft.rfft(x * np.blackman(len(x))))
    freqs = np.fft.rfftfreq(len(x), 1 / 48000)
    peak = spectrum.argmax()
    rest = spectrum[np.abs(freqs - freqs[peak]) > 30].max()
    images = spectrum[freqs > 16000].max()
    return freqs[peak], 20 * np.log10(rest / spectrum[peak]), 20 * np.log10(images / spectrum[peak])


path, first, count, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
w = wave.open(path)
data = np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').reshape(-1, w.getnchannels()).astype(np.float64)
if first < 0:
    first += len(data)
seg = data[first:first + count]
left, right = seg[:, 0], seg[:, 1]
period = 48000 / hz
# Skip the first frame (the resampler's history starts empty), keep whole periods.
whole = int((len(left) - 240) // period * period)
x = left[240:240 + whole]
t = np.arange(len(x)) + 240
rms = np.sqrt(np.mean(x * x))
peak_hz, rest_db, images_db = spectrum_figures(x, hz)
# A least-squares sine; the residual at the 240-sample frame boundaries against elsewhere.
basis = np.stack([np.sin(2 * np.pi * t * hz / 48000), np.cos(2 * np.pi * t * hz / 48000), np.ones_like(x)], axis=1)
coef, *_ = np.linalg.lstsq(basis, x, rcond=None)
residual = np.abs(x - basis @ coef)
boundary = (t % 240 == 0) | (t % 240 == 239)
line = 'peak_hz=%.3f rest_db=%.2f rms_db=%.4f same_channels=%d residual_max=%.2f boundary_residual_max=%.2f' % (
    peak_hz, rest_db, 20 * np.log10(rms / (8192 / np.sqrt(2))), int(np.array_equal(left, right)),
    residual[~boundary].max(), residual[boundary].max())
if len(sys.argv) > 5:
    rate = int(sys.argv[5])
    n = int(len(x) * rate / 48000)
    tone = np.round(8192 * np.sin(2 * np.pi * hz * np.arange(n) / rate)).astype('<i2')
    with tempfile.TemporaryDirectory() as d:
        src, dst = os.path.join(d, 'in.raw'), os.path.join(d, 'out.raw')
        tone.tofile(src)
        subprocess.run(['sox', '-t', 'raw', '-r', str(rate), '-e', 'signed', '-b', '16', '-c', '1', src,
                        '-t', 'raw', '-r', '48000', '-e', 'signed', '-b', '16', '-c', '1', dst, 'rate'], check=True)
        ref = np.fromfile(dst, dtype='<i2').astype(np.float64)[480:480 + len(x)]
    line += ' images_db=%.2f sox_images_db=%.2f' % (images_db, spectrum_figures(ref, hz)[2])
print(line)
