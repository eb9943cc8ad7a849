#!/usr/bin/python3
"""Filters a raw float32 input with scipy.signal.lfilter in float64 and compares it with the
renderer's output: usage biquad_check.py IN OUT b0 b1 b2 a1 a2 [b0 b1 b2 a1 a2]. Each stage
has a = [1, -a1, -a2] (the renderer adds its feedback terms). Prints the largest error
relative to the largest output value."""
import sys

import numpy as np
from scipy.signal import lfilter

x = np.fromfile(sys.argv[1], dtype='<f4').astype(np.float64)
got = np.fromfile(sys.argv[2], dtype='<f4').astype(np.float64)
c = [float(v) for v in sys.argv[3:]]
y = x
for k in range(0, len(c), 5):
    b0, b1, b2, a1, a2 = c[k:k + 5]
    y = lfilter([b0, b1, b2], [1.0, -a1, -a2], y)
print('%.3e' % (np.abs(got - y).max() / np.abs(y).max()))
