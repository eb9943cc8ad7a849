"""Shared helpers for the dwix tests: the real zstd tool and a reproducible corpus."""
import os
import random
import shutil
import struct
import subprocess
import tempfile

# The tests need the zstd command-line tool (Debian package zstd); without it every call
# below fails with FileNotFoundError naming it.
ZSTD = shutil.which("zstd") or "zstd"

SOURCE_DIR = os.environ.get("DWIX_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# zstd's one-shot error names as the module reports them.
INVALID = "DWIX data is invalid"
NO_SIZE = "DWIX header does not specify decompressed size"
SRC_SIZE = "Src size is incorrect"
CORRUPTION = "Data corruption detected"
DST_SMALL = "Destination buffer is too small"
CHECKSUM = "Restored data doesn't match checksum"


def zstd_decompress(frame):
    """Decodes with the zstd tool; raises CalledProcessError when it refuses the data."""
    return subprocess.run([ZSTD, "-d", "-q", "-c"], input=frame, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True).stdout


def zstd_compress(data, *options):
    """Compresses with the zstd tool from a file, so the frame records its content size
    unless the options say otherwise (a pipe would hide the size from the tool)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "in")
        with open(path, "wb") as f:
            f.write(data)
        return subprocess.run([ZSTD, "-q", "-c", *options, path], stdout=subprocess.PIPE,
                              check=True).stdout


def corpus(size, seed=1):
    """Data shaped like what the build scripts pack: text lines, little binary records
    and some incompressible bytes, always the same for a seed."""
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 10)))
             for _ in range(600)]
    weights = [1.0 / (i + 1) for i in range(len(words))]
    parts, total = [], 0
    while total < size:
        kind = rng.random()
        if kind < 0.6:
            part = (" ".join(rng.choices(words, weights, k=rng.randint(200, 2000))) + "\n").encode()
        elif kind < 0.9:
            base = rng.random()
            part = b"".join(struct.pack("<fffHH", base + i * 0.01, rng.random(), 1.0, i & 0xFFFF, rng.randint(0, 7))
                            for i in range(rng.randint(100, 2000)))
        else:
            part = rng.randbytes(rng.randint(1000, 20000))
        parts.append(part)
        total += len(part)
    return b"".join(parts)[:size]


def skippable(payload, nibble=0):
    """A skippable frame (magic 0x184D2A5?) carrying payload."""
    return struct.pack("<II", 0x184D2A50 | nibble, len(payload)) + payload


def raw_frame(content, declared_size):
    """A single-segment frame with one raw block holding content and an 8-byte content
    size field of our choosing, so headers can lie about the size."""
    header = struct.pack("<IB", 0xFD2FB528, 0xE0) + struct.pack("<Q", declared_size)
    block = struct.pack("<I", (len(content) << 3) | 1)[:3]  # last block, raw
    return header + block + content
