#!/usr/bin/env python3
"""Writes prompt icon packs for the tests, independently of the runtime's reader: icons drawn by
ImageMagick's convert (raw RGBA8), packed with struct by the pack layout. Usage: OUT_DIR CONVERT"""
import os
import struct
import subprocess
import sys

out, convert = sys.argv[1], sys.argv[2]


def icon(name, size, colour):
    path = os.path.join(out, name + ".rgba")
    # A gradient so that rows differ (a flip shows), with a coloured disc on top.
    subprocess.run([convert, "-size", f"{size}x{size}", "gradient:black-" + colour, "-fill", "white",
                    "-draw", f"circle {size // 3},{size // 3} {size // 3},{size // 6}", "-depth", "8",
                    "rgba:" + path], check=True)
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) == size * size * 4
    return data


def pack(path, entries, width, height, version=1, count=None, magic=b"QPIP", raw_entries=None):
    count = len(entries) if count is None else count
    directory = b""
    blobs = b""
    base = 24 + 48 * len(entries)
    for name, data in entries:
        nb = name.encode()
        assert len(nb) <= 40
        directory += nb.ljust(40, b"\0") + struct.pack("<II", base + len(blobs), len(data))
        blobs += data
    if raw_entries is not None:
        directory = raw_entries
    body = magic + struct.pack("<IIIII", version, count, width, height, 0) + directory + blobs
    with open(os.path.join(out, path), "wb") as f:
        f.write(body)


pad = icon("xbox_a", 48, "red")
anykey = icon("kbm_any", 48, "blue")
long_name = "x" * 40
pack("good.pak", [("xbox/a", pad), ("kbm/any", anykey), (long_name, pad)], 48, 48)
pack("version2.pak", [("xbox/a", pad)], 48, 48, version=2)
pack("magic.pak", [("xbox/a", pad)], 48, 48, magic=b"QPIQ")
pack("size0.pak", [], 0, 48)
pack("size257.pak", [], 257, 48)
# Room for two directory entries, the header says three.
two = b"".join(n.ljust(40, b"\0") + struct.pack("<II", 24, 48 * 48 * 4) for n in (b"a", b"b"))
pack("cutoff.pak", [], 48, 48, count=3, raw_entries=two)
# 24 + 48 * count wraps to 56 in 32 bits.
pack("overflow_count.pak", [("a", pad)], 48, 48, count=0x05555556)
pack("wrong_size.pak", [("xbox/a", pad[:-4])], 48, 48)
# offset + size wraps in 32 bits.
entry = b"big".ljust(40, b"\0") + struct.pack("<II", 0xFFFFFF00, 48 * 48 * 4)
pack("overflow_offset.pak", [("big", pad)], 48, 48, raw_entries=entry)
with open(os.path.join(out, "tiny.pak"), "wb") as f:
    f.write(b"QPIP" + b"\0" * 19)
