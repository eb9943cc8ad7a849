#!/usr/bin/env python3
"""Reads the pipeline key file and its companion lists with struct, independently of the
runtime, and prints what they hold; recomputes each record's digest."""
import json
import struct
import sys

START, PRIME, MASK = 0x14650fb0739d0383, 0x100000001b3, (1 << 64) - 1


def fnv(h, data):
    for b in data:
        h = ((h ^ b) * PRIME) & MASK
    return h


def key_file(path):
    data = open(path, "rb").read()
    magic, layout, _reserved = struct.unpack_from("<8sII", data, 0)
    assert magic == b"NXPKEYS1" and layout == 280, (magic, layout)
    records = []
    for at in range(16, len(data) - 303, 304):
        vs, fs, gs = struct.unpack_from("<QQQ", data, at)
        state = data[at + 24:at + 304]
        records.append({"vs": vs, "fs": fs, "gs": gs, "state0": state[0], "digest": fnv(START, data[at:at + 304])})
    return {"records": records, "tail": (len(data) - 16) % 304}


def seen(path):
    data = open(path, "rb").read()
    magic, version, session = struct.unpack_from("<8sII", data, 0)
    assert magic == b"NXPKSEEN" and version == 1
    entries = {}
    for at in range(16, len(data) - 15, 16):
        digest, used, reserved = struct.unpack_from("<QII", data, at)
        assert reserved == 0
        entries[str(digest)] = used
    return {"session": session, "entries": entries}


def rewarm(path):
    data = open(path, "rb").read()
    magic, version = struct.unpack_from("<8sI", data, 0)
    assert magic == b"NXPKRWRM" and version == 1
    identity = data[12:76].split(b"\0")[0].decode()
    digests = [struct.unpack_from("<Q", data, at)[0] for at in range(76, len(data) - 7, 8)]
    return {"identity": identity, "digests": sorted(digests)}


def built(path):
    data = open(path, "rb").read()
    magic, version = struct.unpack_from("<8sI", data, 0)
    assert magic == b"NXPKBLT1" and version == 1
    identity = data[12:268].split(b"\0")[0].decode()
    (cache_size,) = struct.unpack_from("<Q", data, 268)
    digests = [struct.unpack_from("<Q", data, at)[0] for at in range(276, len(data) - 7, 8)]
    return {"identity": identity, "cache_size": cache_size, "digests": sorted(digests)}


def runtime_hash(build, exe_size, exe_stamp, settings):
    """settings: 15 (name, value-or-None) pairs in the runtime's order."""
    parts = ["1", build]
    if exe_size is not None:
        parts.append("%d/%d" % (exe_size, exe_stamp))
    for name, value in settings:
        parts.append("%s=%s" % (name, "-" if value is None else value))
    h = START
    for p in parts:
        h = fnv(h, p.encode() + b"\xff")
    return h


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "hash":
        import os
        args = json.loads(path)
        st = os.stat(args["exe"])
        # The C++ file clock of this toolchain counts nanoseconds from 2174-01-01.
        stamp = st.st_mtime_ns - 6437664000 * 10**9
        print(runtime_hash(args["build"], st.st_size, stamp, args["settings"]))
    else:
        print(json.dumps({"keys": key_file, "seen": seen, "rewarm": rewarm, "built": built}[kind](path)))
