#!/usr/bin/env python3
"""Checks a shader pack against its cache folder, independently of the runtime's reader.

Usage: pack_check.py <pack> <folder>. Prints "ok <count>" or the first problem.
The header, the entry table and the file size are parsed with struct; every line hash is
recomputed (FNV-1a 64 over the results.tsv line without its line end); every blob is cut out
with dd, must carry a content checksum (checked by the zstd tool as it decodes) and must equal
the key's .spv file.
"""
import os
import struct
import subprocess
import sys


def fnv1a64(data: bytes) -> int:
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def main() -> int:
    pack, folder = sys.argv[1], sys.argv[2]
    raw = open(pack, "rb").read()
    magic, version, count, table = struct.unpack_from("<8sIIQ", raw, 0)
    if magic != b"NXSPACK1" or version != 2:
        print("bad header")
        return 1
    if len(raw) != table + 40 * count:
        print(f"size {len(raw)} != {table} + 40 x {count}")
        return 1
    lines = {}
    with open(os.path.join(folder, "results.tsv"), "rb") as f:
        for n, line in enumerate(f.read().split(b"\n")):
            if line.endswith(b"\r"):
                line = line[:-1]
            if n == 0 or not line:
                continue
            lines.setdefault(line.split(b"\t")[0].decode(), line)
    for i in range(count):
        key, h, off, stored, size = struct.unpack_from("<16sQQII", raw, table + 40 * i)
        key = key.decode()
        if fnv1a64(lines[key]) != h:
            print(f"{key}: line hash")
            return 1
        blob = subprocess.run(["dd", f"if={pack}", "bs=1", f"skip={off}", f"count={stored}", "status=none"],
                              check=True, capture_output=True).stdout
        if len(blob) < 5 or not blob[4] & 0x04:  # frame header descriptor: content checksum flag
            print(f"{key}: blob has no checksum")
            return 1
        spv = subprocess.run(["zstd", "-d", "-c", "-q"], input=blob, check=True, capture_output=True).stdout
        if spv != open(os.path.join(folder, key + ".spv"), "rb").read() or len(spv) != size:
            print(f"{key}: blob does not decode to its .spv")
            return 1
    print(f"ok {count}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
