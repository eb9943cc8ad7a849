#!/usr/bin/env python3
"""Builds the dump folders the dump-check tests look at.

usage: make_dump_tree.py OUT_DIR

Module files are stand-ins: "main" begins with the NSO0 magic and carries the
20-byte build id at offset 0x40, the way a decrypted module does.
"""
import os
import sys

SUPPORTED_ID = "0123456789ABCDEF0123456789ABCDEF01234567"
OLD_ID = "FEDCBA9876543210FEDCBA9876543210FEDCBA98"
MODULES = ["main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"]


def nso(build_id):
    head = b"NSO0" + bytes(0x3C) + bytes.fromhex(build_id)
    return head + bytes(0x100 - len(head))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def game(folder, main=None, modules=MODULES, romfs=True):
    """A candidate folder: exefs with the given modules, and romfs."""
    for m in modules:
        data = (main if main is not None else nso(SUPPORTED_ID)) if m == "main" else b"module"
        write(os.path.join(folder, "exefs", m), data)
    os.makedirs(os.path.join(folder, "exefs"), exist_ok=True)
    if romfs:
        write(os.path.join(folder, "romfs", "data.arc"), b"romfs")


def main():
    out = sys.argv[1]

    # A root whose own exefs is still encrypted, three updates and a base of an
    # older version; the newest update is the one to use.
    root = os.path.join(out, "mixed")
    game(root, main=b"XXXX" + bytes(200))
    game(os.path.join(root, "updates", "100"), main=nso(OLD_ID))
    game(os.path.join(root, "updates", "200"))
    game(os.path.join(root, "updates", "beta"), modules=["main", "sdk"])
    game(os.path.join(root, "base"), main=nso(OLD_ID))
    write(os.path.join(root, "updates", "notes.txt"), b"not a folder")
    dlc = os.path.join(root, "dlc")
    os.makedirs(os.path.join(dlc, "0100abcdef000002", "romfs"))
    os.makedirs(os.path.join(dlc, "0100ABCDEF000001", "65536", "romfs"))
    os.makedirs(os.path.join(dlc, "0100ABCDEF00000Z", "romfs"))
    os.makedirs(os.path.join(dlc, "0100ABCDEF00003", "romfs"))
    os.makedirs(os.path.join(dlc, "0100ABCDEF000004", "v1", "romfs"))
    write(os.path.join(dlc, "0100ABCDEF000005"), b"a file")

    # Only an older version.
    game(os.path.join(out, "wrong_version", "base"), main=nso(OLD_ID))

    # A main module too short to hold its header, and no romfs.
    game(os.path.join(out, "short_main"), main=b"NSO0" + bytes(40), romfs=False)

    # Nothing that looks like a dump, and a dlc folder that only holds files.
    write(os.path.join(out, "no_layout", "romfs", "data.arc"), b"romfs")
    write(os.path.join(out, "no_layout", "dlc", "0100ABCDEF000001"), b"file")


if __name__ == "__main__":
    main()
