#!/usr/bin/env python3
"""An independent writer of small extension fonts (BFFNT with a BC4 sheet) and a BC4 decoder,
built on struct, for the prompt font tests.

  bffnt_tool.py font CASE OUT     writes the uncompressed font of the case
  bffnt_tool.py bc4 SEED OUT       writes 8 random 4x4 blocks (2x4 blocks) then their texels
"""
import random
import struct
import sys

SLOTS = [0xE0E0, 0xE0E1, 0xE0E2, 0xE0E3, 0xE0E4, 0xE0E5, 0xE0E6, 0xE0E7, 0xE0EF, 0xE0F0,
         0xE0AB, 0xE0AC, 0xE0AD, 0xE0AE, 0xE0CA, 0xE0CB, 0xE0CC, 0xE0CD, 0xE0CE, 0xE0CF]
MOUSE = [0xE11A, 0xE11B, 0xE11C]


def cmap_body(first, last, method, data):
    return struct.pack('<IIHHI', first, last, method, 0, 0) + data


def font(case):
    sheet_w = sheet_h = 64
    layers = 1
    brti_layers = 1
    fmt = 12
    brti_fmt = 0x1D01
    if case == 'overflow':
        brti_layers = 0x80000001  # x 2048 wraps to 2048 in 32 bits
        layers = 1
    if case == 'format':
        fmt = 5
    if case == 'brti':
        brti_fmt = 0x1D02
    rnd = random.Random(7)
    sheet = bytes(rnd.randrange(256) for _ in range(sheet_w * sheet_h // 2 * layers))

    # Code map bodies: a scan of the slots' first half, a table (with one 0xFFFF) for the rest, a
    # direct range for the mouse glyphs.
    scan_codes = SLOTS[:10]
    scan = struct.pack('<I', len(scan_codes)) + b''.join(struct.pack('<IHH', c, i, 0) for i, c in enumerate(scan_codes))
    rest = sorted(SLOTS[10:])
    table_entries = []
    for code in range(rest[0], rest[-1] + 1):
        table_entries.append(10 + rest.index(code) if code in rest else 0xFFFF)
    table = b''.join(struct.pack('<H', e) for e in table_entries)
    direct = struct.pack('<H', 20)
    bodies = [(scan_codes[0], scan_codes[-1], 2, scan), (rest[0], rest[-1], 1, table), (MOUSE[0], MOUSE[-1], 0, direct)]
    if case == 'missing':
        bodies = bodies[:1] + bodies[2:]

    header_size = 0x14
    finf_at = header_size
    finf = bytearray(32)
    tglp_at = finf_at + len(finf)
    tglp = bytearray(32)
    sheet_at = tglp_at + len(tglp)
    brti = bytearray(64)
    brtd = bytearray(16)
    brtd_at = sheet_at + len(brti)
    cmap_at = brtd_at + len(brtd) + len(sheet)
    blobs = []
    at = cmap_at
    body_offsets = []
    for first, last, method, data in bodies:
        body = cmap_body(first, last, method, data)
        body += b'\0' * (-len(body) % 4)
        section = b'CMAP' + struct.pack('<I', 8 + len(body)) + body
        body_offsets.append(at + 8)
        blobs.append(bytearray(section))
        at += len(section)
    for i in range(len(blobs) - 1):
        struct.pack_into('<I', blobs[i], 8 + 12, body_offsets[i + 1])
    if case == 'cycle':
        # The last body points back to the first: the chain must stop there.
        struct.pack_into('<I', blobs[-1], 8 + 12, body_offsets[0])
        blobs = blobs[:1] + blobs[2:] if False else blobs
        # and the table body is cut out of the chain so a slot stays unmapped
        struct.pack_into('<I', blobs[0], 8 + 12, body_offsets[2])

    head = bytearray(header_size)
    head[0:4] = b'FFNT'
    struct.pack_into('<HH', head, 4, 0xFEFF, header_size)
    finf[0:4] = b'FINF'
    struct.pack_into('<I', finf, 20, tglp_at + 8)
    struct.pack_into('<I', finf, 28, body_offsets[0])
    tglp[0:4] = b'TGLP'
    struct.pack_into('<BB', tglp, 8, 6, 6)
    struct.pack_into('<HHHHHI', tglp, 18, fmt, 9, 9, sheet_w, sheet_h, sheet_at)
    brti[0:4] = b'BRTI'
    struct.pack_into('<I', brti, 28, brti_fmt)
    struct.pack_into('<II', brti, 36, sheet_w, sheet_h)
    struct.pack_into('<I', brti, 48, brti_layers)
    brtd[0:4] = b'BRTD'
    out = bytes(head) + bytes(finf) + bytes(tglp) + bytes(brti) + bytes(brtd) + sheet + b''.join(bytes(b) for b in blobs)
    if case == 'short':
        out = out[:brtd_at + 16 + 100]
    return out


def bc4(seed):
    rnd = random.Random(seed)
    blocks = bytearray()
    for n in range(8):
        a0, a1 = rnd.randrange(256), rnd.randrange(256)
        if n == 0:
            a0, a1 = 200, 200
        if n == 1:
            a0, a1 = 10, 240  # the six-value palette with 0 and 255
        blocks += bytes([a0, a1]) + bytes(rnd.randrange(256) for _ in range(6))
    w, h = 8, 16
    texels = bytearray(w * h)
    for b in range(8):
        blk = blocks[8 * b:8 * b + 8]
        a0, a1 = blk[0], blk[1]
        if a0 > a1:
            pal = [a0, a1] + [((7 - i) * a0 + i * a1) // 7 for i in range(1, 7)]
        else:
            pal = [a0, a1] + [((5 - i) * a0 + i * a1) // 5 for i in range(1, 5)] + [0, 255]
        bits = int.from_bytes(blk[2:8], 'little')
        bx, by = b % 2, b // 2
        for t in range(16):
            texels[(by * 4 + t // 4) * w + bx * 4 + t % 4] = pal[(bits >> (3 * t)) & 7]
    return bytes(blocks) + bytes(texels)


if __name__ == '__main__':
    kind, arg, path = sys.argv[1:4]
    data = font(arg) if kind == 'font' else bc4(int(arg))
    with open(path, 'wb') as f:
        f.write(data)
