#!/usr/bin/python3
"""Writes the game-art fixtures: SARC archives holding a BNTX container whose
textures are random BC blocks, tiled into the console's block-linear layout
by this helper's own GOB code, and the same blocks as DDS files decoded by
Pillow as the reference.

usage: make_game_art.py OUT_DIR

OUT_DIR/decode/Test.arc              textures of every format read
OUT_DIR/decode/manifest.json         [{name, kind, width, height, block_height_log2}]
OUT_DIR/decode/<name>.rgba           Pillow's RGBA pixels of the same blocks
OUT_DIR/dump/romfs/Layout/...        the archives the page's four parts read,
                                     without Title.arc
"""
import io
import json
import os
import random
import struct
import sys

from PIL import Image

FORMATS = {"bc1": (0x1A01, 8, b"DXT1"), "bc3": (0x1C01, 16, b"DXT5"), "bc4": (0x1D01, 8, None), "bc5": (0x1E01, 16, b"ATI2")}


def gob(x, y):
    """Byte offset inside a 512-byte GOB: 16-byte by 2-row sectors, across first."""
    return ((x % 64) // 32) * 256 + ((y % 8) // 2) * 64 + ((x % 32) // 16) * 32 + (y % 2) * 16 + (x % 16)


def tile(blocks, across, down, size, log2):
    high = 1 << log2
    row_gobs = -(-across * size // 64)
    groups = -(-down // (8 * high))
    out = bytearray(groups * 512 * high * row_gobs)
    for by in range(down):
        for bx in range(across):
            x = bx * size
            at = (by // (8 * high)) * 512 * high * row_gobs + (x // 64) * 512 * high \
                + ((by % (8 * high)) // 8) * 512 + gob(x % 64, by % 8)
            out[at:at + size] = blocks[by * across + bx]
    return bytes(out)


def dds(fourcc, width, height, data):
    header = struct.pack("<4sIIIIIII44x", b"DDS ", 124, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000, height, width, len(data), 0, 0)
    pixel_format = struct.pack("<II4sIIIII", 32, 0x4, fourcc, 0, 0, 0, 0, 0)
    return header + pixel_format + struct.pack("<IIII4x", 0x1000, 0, 0, 0) + data


def pillow_rgba(kind, width, height, blocks):
    if kind == "bc4":  # checked as the red channel of BC5 blocks
        blocks = [b + b for b in blocks]
        kind = "bc5"
    img = Image.open(io.BytesIO(dds(FORMATS[kind][2], width, height, b"".join(blocks))))
    return img.convert("RGBA").tobytes()


def bntx(textures):
    """textures: [(name, format, width, height, log2, data)] as the page reads them."""
    count = len(textures)
    body = bytearray(64)
    body[0:4] = b"BNTX"
    table = len(body)
    body += bytes(8 * count)
    struct.pack_into("<IQ", body, 36, count, table)
    for i, (name, fmt, width, height, log2, data) in enumerate(textures):
        # Data first (aligned), then the name, the level table and the info.
        body += bytes(-len(body) % 512)
        data_at = len(body)
        body += data
        name_at = len(body)
        body += struct.pack("<H", len(name)) + name.encode() + bytes(1)
        body += bytes(-len(body) % 8)
        mips_at = len(body)
        body += struct.pack("<Q", data_at)
        info_at = len(body)
        info = bytearray(160)
        info[0:4] = b"BRTI"
        struct.pack_into("<I", info, 28, fmt)
        struct.pack_into("<II", info, 36, width, height)
        struct.pack_into("<I", info, 52, log2)
        struct.pack_into("<Q", info, 96, name_at)
        struct.pack_into("<Q", info, 112, mips_at)
        body += info
        struct.pack_into("<Q", body, table + 8 * i, info_at)
    # A foreign entry in the table is skipped by the reader.
    return bytes(body)


def sarc(files):
    names = bytearray()
    offsets = []
    for name, _ in files:
        offsets.append(len(names) // 4)
        names += name.encode() + bytes(1)
        names += bytes(-len(names) % 4)
    header = 0x14
    table = bytearray(b"SFAT" + struct.pack("<HHI", 0xC, len(files), 0x65))
    data = bytearray()
    nodes = bytearray()
    for (name, blob), off in zip(files, offsets):
        data += bytes(-len(data) % 128)
        nodes += struct.pack("<IIII", 0, 0x01000000 | off, len(data), len(data) + len(blob))
        data += blob
    sfnt = b"SFNT" + struct.pack("<HH", 8, 0)
    head_len = header + len(table) + len(nodes) + len(sfnt) + len(names)
    data_at = head_len + (-head_len % 128)
    out = bytearray(b"SARC" + struct.pack("<HHIII", header, 0xFEFF, data_at + len(data), data_at, 0x0100))
    out += table + nodes + sfnt + names
    out += bytes(data_at - len(out))
    return bytes(out + data)


# Pillow widens 5:6:5 endpoints by repeating their top bits, the page by
# rounding; endpoints are drawn where both agree, so only the rounding of the
# interpolated entries may differ (by one).
AGREE5 = [v for v in range(32) if (v << 3 | v >> 2) == (v * 527 + 23) >> 6]
AGREE6 = [v for v in range(64) if (v << 2 | v >> 4) == (v * 259 + 33) >> 6]


def endpoint(rng):
    return rng.choice(AGREE5) << 11 | rng.choice(AGREE6) << 5 | rng.choice(AGREE5)


def random_block(rng, kind):
    block = bytearray(rng.getrandbits(8) for _ in range(FORMATS[kind][1]))
    colour = {"bc1": 0, "bc3": 8}.get(kind)
    if colour is not None:
        struct.pack_into("<HH", block, colour, endpoint(rng), endpoint(rng))
    return bytes(block)


def random_texture(rng, kind, width, height, log2):
    size = FORMATS[kind][1]
    across, down = -(-width // 4), -(-height // 4)
    blocks = [random_block(rng, kind) for _ in range(across * down)]
    return blocks, tile(blocks, across, down, size, log2)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    out = sys.argv[1]
    rng = random.Random(69)
    cases = [  # name, kind, width, height, block height exponent
        ("Bc1Wide^s", "bc1", 80, 36, 0), ("Bc1Tall", "bc1", 64, 128, 2), ("Bc1Ten", "bc1", 10, 12, 1),
        ("Bc3", "bc3", 72, 40, 1), ("Bc3Deep+a", "bc3", 32, 200, 4),
        ("Bc4", "bc4", 52, 20, 0), ("Bc5", "bc5", 44, 68, 3),
    ]
    textures, manifest = [], []
    for name, kind, width, height, log2 in cases:
        blocks, data = random_texture(rng, kind, width, height, log2)
        textures.append((name, FORMATS[kind][0], width, height, log2, data))
        key = name[:-2] if name[-2:-1] in "^+" else name
        manifest.append({"name": key, "kind": kind, "width": width, "height": height, "block_height_log2": log2})
        write(os.path.join(out, "decode", key + ".rgba"), pillow_rgba(kind, width, height, blocks))
    # A format the page does not read.
    textures.append(("Astc", 0x2D01, 4, 4, 0, bytes(16)))
    write(os.path.join(out, "decode", "Test.arc"), sarc([("timg/__Combined.bntx", bntx(textures)), ("blyt/x.bflyt", b"FLYT")]))
    write(os.path.join(out, "decode", "manifest.json"), json.dumps(manifest).encode())

    # The dump: every texture the parts ask for, small and opaque enough to trim.
    def texs(names, size=(16, 16)):
        items = []
        for n in names:
            _, data = random_texture(rng, "bc1", size[0], size[1], 0)
            items.append((n, 0x1A01, size[0], size[1], 0, data))
        return sarc([("timg/__Combined.bntx", bntx(items))])

    nine = lambda prefix, tl=None: [tl if (p == "TL" and tl) else prefix + p for p in ("TL", "TC", "TR", "CL", "C", "CR", "BL", "BC", "BR")]
    layout = os.path.join(out, "dump", "romfs", "Layout")
    write(os.path.join(layout, "CommonMenu.arc"), texs(nine("SubMenuWdw_") + ["SystemMenu_FrmMenuItem_Default^s", "SystemMenu_FrmMenuItem_Select"]))
    write(os.path.join(layout, "Textures", "Common.arc"), texs(
        nine("Common_Wdw_", "Common_Wdw_TL00") + nine("Common_WdwInfo_") + nine("Dialog_Wdw_")
        + ["Common_BgKey_Default_L", "Common_BgKey_Select_L", "Common_FrmMenuItem_Default_TL", "Common_FrmMenuItem_Default_C", "Arrow"]))
    write(os.path.join(layout, "Common.arc"), texs(["Cursor^s"]))


if __name__ == "__main__":
    main()
