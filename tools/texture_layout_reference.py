#!/usr/bin/env python3
"""A second, independent statement of the console's texture storage layout.

Written from the layout rules alone (block shape choice, level sizes, and the byte address of
every texel byte inside a GOB), byte by byte and without the runtime's loops, so that the
runtime's layout code and its untile routines can be checked against it. It first checks
itself against the worked 256x256 example and a hand-computed byte map of a 128x16 texture,
then writes a C++ table of goldens for a list of shapes:

    texture_layout_reference.py <output.inc>
    texture_layout_reference.py --fixtures <folder>

The second form writes the texel data of the texture sequence test: for each texture its
storage as the console keeps it ("<name>.stored") and its linear copy ("<name>.linear"),
before and after a rectangle of level 0 is rewritten ("<name>.stored2", "<name>.linear2").

For each shape the table holds the sizes, the alignment, every level's record, and two FNV-1a
64 hashes: of the linear copy untiled from storage filled with a fixed byte pattern, and of
the storage written from a linear copy filled with the same pattern.
"""
import sys

GOB = 512

# NVN format number -> (bytes per block, block width, block height). The numbers are the
# table's; an unknown number has no layout.
FORMATS = {
    1: (1, 1, 1),     # R8
    13: (2, 1, 1),    # RG8
    25: (3, 1, 1),    # RGB8
    29: (6, 1, 1),    # RGB16F
    34: (12, 1, 1),   # RGB32F
    37: (4, 1, 1),    # RGBA8
    22: (8, 1, 1),    # RG32F
    46: (16, 1, 1),   # RGBA32F
    66: (8, 4, 4),    # RGBA_DXT1
    77: (16, 4, 4),   # BPTC_UNORM
    128: (16, 8, 8),  # RGBA_ASTC_8x8
}

LINEAR, SPARSE, VIDEO = 0x10, 0x20, 0x02


def cdiv(a, b):
    return -(-a // b)


def pattern(i):
    return ((i * 2654435761) & 0xFFFFFFFF) >> 24


def fnv(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def sector_offset(s, r, newer):
    if newer:
        return 256 * (s // 2) + 128 * (r // 4) + 64 * (s % 2) + 16 * (r % 4)
    return 256 * (s // 2) + 64 * (r // 2) + 32 * (s % 2) + 16 * (r % 2)


def byte_address(x, y, z, row_bytes, rows, bh, bd, newer):
    """Offset inside one level of one layer of byte x of block row y in slice z."""
    g = cdiv(row_bytes, 64)
    e = cdiv(rows, 8 * bh)
    gob = (g * (e * (z // bd) + y // (8 * bh)) + x // 64) * bh * bd + (z % bd) * bh + (y // 8) % bh
    return gob * GOB + sector_offset((x % 64) // 16, y % 8, newer) + x % 16


def default_block_height(rows):
    r = rows + rows // 2
    for limit, h in ((128, 16), (64, 8), (32, 4), (16, 2)):
        if r >= limit:
            return h
    return 1


def sparse_tile_3d(bpb, bw, bh):
    shapes = {1: (64, 32, 32), 2: (32, 32, 32), 4: (32, 32, 16), 8: (32, 16, 16), 16: (16, 16, 16)}
    if bpb not in shapes:
        return None
    w, h, d = shapes[bpb]
    return w * bw, h * bh, d


def layout(shape):
    """The layout of one shape as a dict, or None when it has none."""
    target, fmt, w, h, d, levels, samples, flags = (shape[k] for k in
        ("target", "format", "w", "h", "d", "levels", "samples", "flags"))
    newer = shape.get("newer", 0)
    packaged = shape.get("packaged")  # (byte0, byte1) or None
    stride = shape.get("stride", 0)
    if fmt not in FORMATS:
        return None
    bpb, bw, bhh = FORMATS[fmt]
    samples = max(samples, 1)
    if target == 10:
        if w <= 0:
            return None
        return dict(linear=True, storage=bpb * w, alignment=32, pitch=bpb * w, levels=1, layers=1)
    if target not in range(10) or w <= 0 or h <= 0:
        return None
    if target in (2, 3, 4, 6, 9) and d <= 0:
        return None
    if target == 9 and d % 6:
        return None
    height = 1 if target in (0, 3) else h
    layers = {3: d, 4: d, 6: d, 9: d, 8: 6}.get(target, 1)
    slices = d if target == 2 else 1
    chain = max(w, height, slices).bit_length()
    count = 1 if target in (5, 6) else min(max(levels, 1), chain)
    if flags & LINEAR:
        row_bytes = cdiv(w, bw) * bpb
        if stride < 0 or (stride and stride < row_bytes):
            return None
        pitch = stride if stride else cdiv(row_bytes, 32) * 32
        return dict(linear=True, storage=slices * layers * samples * cdiv(height, bhh) * pitch,
                    alignment=4096, pitch=pitch, levels=1, layers=layers)
    # GOB block shape.
    if target != 2:
        fallback = default_block_height(cdiv(height, bhh))
        if newer and packaged:
            hexp = packaged[0] & 15
            gh = 2 ** hexp if hexp < 6 else fallback
        elif not newer and packaged and packaged[0] <= 4:
            gh = 2 ** packaged[0]
        elif flags & VIDEO:
            gh = min(fallback, 2)
        else:
            gh = fallback
        gd = 1
    else:
        tile = sparse_tile_3d(bpb, bw, bhh) if flags & SPARSE else None
        if tile and tile[2] < 17 and tile[1] // bhh >= 8:
            gh, gd = tile[1] // bhh // 8, tile[2]
        else:
            gh, gd = 1, 16
            if newer and packaged and (packaged[0] & 15) <= 5 and (packaged[0] >> 4) <= 5:
                gh, gd = 2 ** (packaged[0] & 15), 2 ** (packaged[0] >> 4)
    if bpb not in (1, 2, 4, 8, 16):
        return None
    is3d = slices > 1 or gd >= 2
    if is3d and layers != 1:
        return None
    out = []
    H, D = gh, gd
    lin_sum = bl_sum = trimmed_sum = 0
    for i in range(count):
        lw, lh, ld = max(w >> i, 1), max(height >> i, 1), max(slices >> i, 1)
        cols, rows = cdiv(lw, bw), cdiv(lh, bhh)
        while H > 1 and (H // 2) * 8 >= rows:
            H //= 2
        if i == 0:
            H0, D0 = H, D
            while D0 > 1 and ld <= D0 // 2:
                D0 //= 2
        elif D > 1 and ld <= D // 2:
            D //= 2
        pitch = cols * bpb
        lsize = rows * ld * pitch
        bsize = D * H * GOB * cdiv(cols * bpb, 64) * cdiv(rows, H * 8) * cdiv(ld, D)
        cut = H * GOB * (D - ld % D) if is3d and i == count - 1 and ld % D else 0
        out.append(dict(w=lw, h=lh, d=ld, cols=cols, rows=rows, H=H, D=D, lin_off=lin_sum * layers,
                        pitch=pitch, lin_size=lsize, bl_off=trimmed_sum, bl_size=bsize - cut))
        lin_sum += lsize
        bl_sum += bsize
        trimmed_sum += bsize - cut
    if layers == 1:
        layer_size, total = bl_sum, trimmed_sum
    else:
        unit = H0 * D0 * GOB
        layer_size = cdiv(trimmed_sum, unit) * unit
        total = layers * layer_size
    storage = samples * layers * layer_size
    alignment = max(GOB, out[0]["H"] * GOB)
    if flags & SPARSE:
        k64 = 65536
        if target == 2:
            storage = cdiv(storage, k64) * k64
        elif layers >= 2 and samples < 2:
            storage = (layers - 1) * cdiv(layer_size, k64) * k64 + layer_size
            total = storage
        alignment = max(k64, out[0]["H"] * GOB)
    return dict(linear=False, storage=storage, alignment=alignment, pitch=0, levels=count, layers=layers,
                level_list=out, layer_size=layer_size, total=total, linear_size=lin_sum * layers,
                bpb=bpb, newer=newer)


def level_bytes(lv, bpb, newer):
    """(block-linear offset, linear offset) of every byte of one level of one layer."""
    row_bytes = lv["cols"] * bpb
    slice_size = lv["lin_size"] // lv["d"]
    for z in range(lv["d"]):
        for y in range(lv["rows"]):
            for x in range(row_bytes):
                yield (byte_address(x, y, z, row_bytes, lv["rows"], lv["H"], lv["D"], newer),
                       z * slice_size + y * lv["pitch"] + x)


def untile_hashes(lay):
    layers, layer_size = lay["layers"], lay["layer_size"]
    storage = bytes(pattern(i) for i in range(layers * layer_size))
    linear = bytearray(lay["linear_size"])
    tiled = bytearray(layers * layer_size)
    for lv in lay["level_list"]:
        pairs = list(level_bytes(lv, lay["bpb"], lay["newer"]))
        for i in range(layers):
            src = i * layer_size + lv["bl_off"]
            dst = lv["lin_off"] + i * lv["lin_size"]
            for bl, lin in pairs:
                linear[dst + lin] = storage[src + bl]
                tiled[src + bl] = pattern(dst + lin)
    return fnv(linear), fnv(tiled)


def self_check():
    ex = layout(dict(target=1, format=37, w=256, h=256, d=1, levels=3, samples=0, flags=0))
    assert ex["storage"] == 344064 and ex["alignment"] == 8192, ex
    assert [(l["bl_off"], l["bl_size"], l["H"]) for l in ex["level_list"]] == [
        (0, 262144, 16), (262144, 65536, 16), (327680, 16384, 8)]
    # 128x16 RGBA8: 512-byte rows, 8 GOBs across, a 2-GOB block height, one block row.
    small = layout(dict(target=1, format=37, w=128, h=16, d=1, levels=1, samples=0, flags=0))
    lv = small["level_list"][0]
    assert small["storage"] == 8192 and lv["H"] == 2
    hand = [  # x, y, standard order, newer order
        (0, 0, 0, 0), (16, 0, 32, 64), (0, 1, 16, 16), (0, 2, 64, 32), (16, 1, 48, 80),
        (64, 0, 1024, 1024), (0, 8, 512, 512), (20, 3, 116, 116), (100, 13, 1940, 1940),
        (511, 15, 8191, 8191), (48, 5, 256 + 128 + 32 + 16, 256 + 128 + 64 + 16),
    ]
    for x, y, std, new in hand:
        assert byte_address(x, y, 0, 512, 16, 2, 1, 0) == std, (x, y)
        assert byte_address(x, y, 0, 512, 16, 2, 1, 1) == new, (x, y)
    # 3D R8 256x100x7 in 4x4-GOB blocks: the last block's eighth slice is cut off the level itself.
    cut = layout(dict(target=2, format=1, w=256, h=100, d=7, levels=1, samples=0, flags=0, newer=1,
                      packaged=(0x22, 0)))
    assert cut["level_list"][0]["bl_size"] == 260096 and cut["layer_size"] == 262144, cut
    # Every byte of the storage is reached exactly once.
    seen = sorted(bl for bl, _ in level_bytes(lv, 4, 0))
    assert seen == list(range(8192))


# The shapes: (name, fields). target, format, w, h, d, levels, samples, flags, optional newer,
# packaged (byte 0, byte 1) and stride.
def shape(name, target, fmt, w, h, d=1, levels=1, samples=0, flags=0, **extra):
    return (name, dict(target=target, format=fmt, w=w, h=h, d=d, levels=levels, samples=samples,
                       flags=flags, **extra))


SHAPES = [
    shape("worked example", 1, 37, 256, 256, levels=3),
    shape("worked example, newer order", 1, 37, 256, 256, levels=3, newer=1),
    shape("128x16 byte map", 1, 37, 128, 16),
    shape("R8 odd size", 1, 1, 100, 37, levels=4),
    shape("RG8 rows not a multiple of 64 bytes", 1, 13, 21, 50, levels=6),
    shape("RG32F", 1, 22, 20, 9, levels=2, newer=1),
    shape("RGBA32F 8 bytes short of a GOB", 1, 46, 3, 70, levels=3),
    shape("BC1 blocks", 1, 66, 60, 44, levels=4),
    shape("BC7 blocks, newer order", 1, 77, 100, 132, levels=8, newer=1),
    shape("ASTC 8x8", 1, 128, 72, 40, levels=3),
    shape("16 tall: two GOBs", 1, 37, 64, 16),
    shape("8 tall: one GOB", 1, 37, 64, 8),
    shape("10 levels asked of 64x16", 1, 37, 64, 16, levels=10),
    shape("block height 32 from a packaged layout", 1, 37, 32, 300, levels=2, packaged=(5, 0)),
    shape("packaged byte 0 above 4 falls back", 1, 37, 32, 300, packaged=(0x15, 0)),
    shape("packaged, newer: block height 2^3", 1, 37, 40, 200, levels=3, newer=1, packaged=(3, 0)),
    shape("packaged, newer: exponent 6 falls back", 1, 37, 40, 200, newer=1, packaged=(6, 0)),
    shape("video decode: at most 2 GOBs", 1, 1, 256, 256, flags=VIDEO),
    shape("1D", 0, 37, 300, 5, levels=3),
    shape("1D array", 3, 37, 64, 1, d=3, levels=2),
    shape("2D array", 4, 37, 40, 24, d=3, levels=3),
    shape("2D array, newer order", 4, 13, 33, 17, d=2, levels=2, newer=1),
    shape("cube map", 8, 37, 16, 16, levels=5),
    shape("cube map array of 12", 9, 37, 8, 8, d=12, levels=2),
    shape("multisample", 5, 37, 32, 32, levels=4, samples=4),
    shape("multisample array", 6, 37, 16, 16, d=2, samples=2),
    shape("3D", 2, 37, 16, 16, d=8, levels=5),
    shape("3D depth 20, block depth trimmed", 2, 1, 40, 12, d=20, levels=3),
    shape("3D 256x100x7 in 4x4-GOB blocks, last level trimmed", 2, 1, 256, 100, d=7, newer=1,
          packaged=(0x22, 0)),
    shape("3D, newer packaged 2x4", 2, 37, 24, 24, d=6, levels=2, newer=1, packaged=(0x21, 0)),
    shape("3D sparse", 2, 37, 64, 64, d=16, levels=2, flags=SPARSE),
    shape("2D sparse array", 4, 37, 64, 64, d=3, levels=2, flags=SPARSE),
    shape("rectangle", 7, 37, 50, 30),
    # Linear and buffer textures: sizes only.
    shape("linear stride 0", 1, 37, 10, 7, flags=LINEAR),
    shape("linear RGB8", 1, 25, 11, 5, flags=LINEAR),
    shape("linear stride given", 4, 37, 10, 4, d=2, flags=LINEAR, stride=256),
    shape("linear stride too small", 1, 37, 10, 4, flags=LINEAR, stride=36),
    shape("linear negative stride", 1, 37, 10, 4, flags=LINEAR, stride=-64),
    shape("buffer of 100", 10, 37, 100, 1),
    shape("buffer of 0", 10, 37, 0, 1),
    # No layout.
    shape("RGB8 block-linear", 1, 25, 16, 16),
    shape("RGB16F block-linear", 1, 29, 16, 16),
    shape("RGB32F block-linear", 1, 34, 16, 16),
    shape("cube map array of 8", 9, 37, 8, 8, d=8),
    shape("3D without depth", 2, 37, 8, 8, d=0),
    shape("2D without height", 1, 37, 8, 0),
    shape("target 11", 11, 37, 8, 8),
    shape("format 0", 1, 0, 8, 8),
    shape("format 157", 1, 157, 8, 8),
]


def emit(out):
    lines = ["// Written by tools/texture_layout_reference.py: do not edit.", ""]
    for name, s in SHAPES:
        lay = layout(s)
        p = s.get("packaged")
        head = ('{"%s", %d, %d, %d, %d, %d, %d, %d, 0x%xu, %d, %d, {%d, %d}, %d, '
                % (name, s["target"], s["format"], s["w"], s["h"], s["d"], s["levels"], s["samples"],
                   s["flags"], s.get("newer", 0), 1 if p else 0, p[0] if p else 0, p[1] if p else 0,
                   s.get("stride", 0)))
        if lay is None:
            lines.append(head + "false, 0, 0u, 0u, 0u, 0u, 0u, 0u, 0, {}, 0ull, 0ull},")
            continue
        levels = ""
        hashes = (0, 0)
        if not lay["linear"]:
            levels = ", ".join("{%d, %d, %d, %d, %d, %d, %d, %du, %du, %du, %du, %du}" % (
                l["w"], l["h"], l["d"], l["cols"], l["rows"], l["H"], l["D"], l["lin_off"], l["pitch"],
                l["lin_size"], l["bl_off"], l["bl_size"]) for l in lay["level_list"])
            hashes = untile_hashes(lay)
        lines.append(head + "true, %d, %du, %du, %du, %du, %du, %du, %d, {%s}, 0x%016xull, 0x%016xull}," % (
            0 if lay["linear"] else 1, lay["storage"], lay["alignment"], lay["pitch"],
            lay.get("layer_size", 0), lay.get("total", 0), lay.get("linear_size", 0), lay["layers"],
            levels, hashes[0], hashes[1]))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


# The textures of the sequence test: (name, shape).
FIXTURES = [
    shape("rgba8_256_3", 1, 37, 256, 256, levels=3),
    shape("rgba8_1024", 1, 37, 1024, 1024),
    shape("bc1_128", 1, 66, 128, 64, levels=2),
    shape("linear_100", 1, 37, 100, 40, flags=LINEAR),
]
RECT = (16, 8, 32, 16)  # x, y, width, height in texels of level 0


def fixture_bytes(s, rewrite):
    """(stored, linear) bytes of one fixture texture; rewrite replaces the rectangle."""
    lay = layout(s)
    bpb, bw, bh = FORMATS[s["format"]]
    if lay["linear"]:
        row_bytes = cdiv(s["w"], bw) * bpb
        rows = cdiv(s["h"], bh)
        linear = bytearray(pattern(i) for i in range(row_bytes * rows))
        if rewrite:
            x, y, w, h = RECT
            for r in range(y // bh, (y + h) // bh):
                linear[r * row_bytes + x // bw * bpb:r * row_bytes + (x + w) // bw * bpb] = b"\xee" * (w // bw * bpb)
        stored = bytearray(lay["storage"])
        for r in range(rows):
            stored[r * lay["pitch"]:r * lay["pitch"] + row_bytes] = linear[r * row_bytes:(r + 1) * row_bytes]
        return bytes(stored), bytes(linear)
    linear = bytearray(pattern(i) for i in range(lay["linear_size"]))
    if rewrite:
        lv = lay["level_list"][0]
        x, y, w, h = RECT
        for r in range(y // bh, (y + h) // bh):
            start = r * lv["pitch"] + x // bw * bpb
            linear[start:start + w // bw * bpb] = b"\xee" * (w // bw * bpb)
    stored = bytearray(lay["layer_size"])
    for lv in lay["level_list"]:
        row_bytes = lv["cols"] * bpb
        # Whole 16-byte sector pieces are contiguous in both copies.
        for y in range(lv["rows"]):
            for x in range(0, row_bytes, 16):
                n = min(16, row_bytes - x)
                at = lv["bl_off"] + byte_address(x, y, 0, row_bytes, lv["rows"], lv["H"], lv["D"], 0)
                src = lv["lin_off"] + y * lv["pitch"] + x
                stored[at:at + n] = linear[src:src + n]
    return bytes(stored), bytes(linear)


def write_fixtures(folder):
    import os
    os.makedirs(folder, exist_ok=True)
    for name, s in FIXTURES:
        for rewrite, suffix in ((False, ""), (True, "2")):
            stored, linear = fixture_bytes(s, rewrite)
            with open(os.path.join(folder, name + ".stored" + suffix), "wb") as f:
                f.write(stored)
            with open(os.path.join(folder, name + ".linear" + suffix), "wb") as f:
                f.write(linear)


if __name__ == "__main__":
    self_check()
    if sys.argv[1] == "--fixtures":
        write_fixtures(sys.argv[2])
    else:
        emit(sys.argv[1])
