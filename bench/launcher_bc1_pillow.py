#!/usr/bin/python3
"""Times Pillow's decode of a 1024 x 1024 BC1 texture (random blocks, as a DDS
file): launcher_bc1_pillow.py COUNT prints the milliseconds of one decode."""
import io
import random
import struct
import sys
import time

from PIL import Image

rng = random.Random(69)
data = bytes(rng.getrandbits(8) for _ in range(256 * 256 * 8))
header = struct.pack("<4sIIIIIII44x", b"DDS ", 124, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000, 1024, 1024, len(data), 0, 0)
dds = header + struct.pack("<II4sIIIII", 32, 0x4, b"DXT1", 0, 0, 0, 0, 0) + struct.pack("<IIII4x", 0x1000, 0, 0, 0) + data
count = int(sys.argv[1]) if len(sys.argv) > 1 else 5
Image.open(io.BytesIO(dds)).load()
start = time.perf_counter()
for _ in range(count):
    Image.open(io.BytesIO(dds)).load()
print("%.3f" % ((time.perf_counter() - start) * 1000 / count))
