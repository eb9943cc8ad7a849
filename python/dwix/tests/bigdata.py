"""Large inputs built quickly: a random block repeated with a shifting start and a counter,
so the frames are small but every offset of the output is checked."""
import hashlib
import os
import random
import subprocess
import tempfile

import support


def build(mib, seed=11):
    block = random.Random(seed).randbytes(1 << 20)
    return b"".join(i.to_bytes(8, "little") + block[i % 4096 + 8:] + block[:i % 4096] for i in range(mib))


def tool_digest(frame):
    """SHA-256 of what `zstd -d` makes of frame, streamed so the output never sits in memory."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "f.zst")
        with open(path, "wb") as f:
            f.write(frame)
        with subprocess.Popen([support.ZSTD, "-d", "-q", "-c", path], stdout=subprocess.PIPE) as p:
            h = hashlib.sha256()
            for chunk in iter(lambda: p.stdout.read(1 << 22), b""):
                h.update(chunk)
        if p.returncode:
            raise AssertionError("zstd -d failed with %d" % p.returncode)
    return h.hexdigest()


def tool_frame(data):
    """Frame written by the zstd tool from a file, with content size and checksum."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "in")
        with open(path, "wb") as f:
            f.write(data)
        return subprocess.run([support.ZSTD, "-q", "-c", "-1", "--check", path], stdout=subprocess.PIPE,
                              check=True).stdout
