#!/usr/bin/env python3
"""Writes and checks message files (MSBT) with struct alone, independently of the runtime.

  msbt_tool.py write <case> <out>       writes the case's file
  msbt_tool.py check <case> <in> <out>  checks the runtime's output against its input

Cases are named <order>-<encoding>[-atr|-atrstr][-extra], e.g. be-utf16-atrstr-extra."""
import struct
import sys

LABEL = "MID_Tervalis_Quit_Confirm"
TEXT_EN = "Quit the game?\nProgress since your last save will be lost."
ENC = {"utf8": (0, "utf-8", 1), "utf16": (1, "utf-16", 2), "utf32": (2, "utf-32", 4)}
NAMES = ["MID_Sys_No", "MID_Sys_Yes", "MID_Sys_Back", "MID_Sys_Title"]
BUCKETS = 7
RECORD = 12  # ATR1 record: u32 style, u32 offset into the string area (or 0), u32 flags


def label_hash(name):
    h = 0
    for b in name.encode():
        h = (h * 1170 + b) & 0xFFFFFFFF
    return h


def parse_case(case):
    parts = case.split("-")
    return {"order": ">" if parts[0] == "be" else "<", "enc": parts[1], "atr": "atr" in parts, "atrstr": "atrstr" in parts,
            "extra": "extra" in parts}


def codec(enc, order):
    name = ENC[enc][1]
    if enc != "utf8":
        name += "-be" if order == ">" else "-le"
    return name


def build(case):
    c = parse_case(case)
    o, enc = c["order"], c["enc"]
    n = len(NAMES)
    # LBL1
    buckets = [[] for _ in range(BUCKETS)]
    for i, name in enumerate(NAMES):
        buckets[label_hash(name) % BUCKETS].append((name, i))
    lbl = struct.pack(o + "I", BUCKETS)
    off = 4 + 8 * BUCKETS
    body = b""
    for b in buckets:
        lbl += struct.pack(o + "II", len(b), off)
        for name, i in b:
            entry = bytes([len(name)]) + name.encode() + struct.pack(o + "I", i)
            body += entry
            off += len(entry)
    lbl += body
    # TXT2
    width = ENC[enc][2]
    strings = [("text %d" % i).encode(codec(enc, o)) + bytes(width) for i in range(n)]
    txt = struct.pack(o + "I", n)
    pos = 4 + 4 * n
    for s in strings:
        txt += struct.pack(o + "I", pos)
        pos += len(s)
    txt += b"".join(strings)
    sections = [("LBL1", lbl)]
    if c["atr"] or c["atrstr"]:
        area = b""
        area_start = 8 + n * RECORD
        recs = b""
        for i in range(n):
            ptr = 0
            if c["atrstr"] and i % 2 == 1:
                ptr = area_start + len(area)
                area += ("attr%d" % i).encode(codec(enc, o)) + bytes(width)
            recs += struct.pack(o + "III", 100 + i, ptr, 0xFFFFFFFF)
        sections.append(("ATR1", struct.pack(o + "II", n, RECORD) + recs + area))
    sections.append(("TSY1", struct.pack(o + "%dI" % n, *range(200, 200 + n))))
    sections.append(("TXT2", txt))
    if c["extra"]:
        sections.append(("XTR1", struct.pack(o + "I", n) + b"".join(struct.pack(o + "HH", 300 + i, i) for i in range(n))))
    out = b""
    for name, data in sections:
        s = name.encode() + struct.pack(o + "I", len(data)) + bytes(8) + data
        s += b"\xab" * ((-len(s)) % 16)
        out += s
    bom = b"\xfe\xff" if o == ">" else b"\xff\xfe"
    header = b"MsgStdBn" + bom + b"\x00\x00" + bytes([ENC[enc][0], 3]) + struct.pack(o + "H", len(sections)) + b"\x00\x00"
    header += struct.pack(o + "I", 32 + len(out)) + bytes(10)
    return header + out


def read(data, order):
    o = order
    assert data[:8] == b"MsgStdBn", "magic"
    count = struct.unpack_from(o + "H", data, 0x0E)[0]
    size = struct.unpack_from(o + "I", data, 0x12)[0]
    assert size == len(data), "file size %d != %d" % (size, len(data))
    pos, secs = 0x20, {}
    for _ in range(count):
        name = data[pos:pos + 4].decode()
        n = struct.unpack_from(o + "I", data, pos + 4)[0]
        secs[name] = data[pos + 16:pos + 16 + n]
        pos = (pos + 16 + n + 15) & ~15
    return secs


def labels(lbl, o):
    b = struct.unpack_from(o + "I", lbl, 0)[0]
    out = []
    for i in range(b):
        cnt, off = struct.unpack_from(o + "II", lbl, 4 + 8 * i)
        for _ in range(cnt):
            ln = lbl[off]
            name = lbl[off + 1:off + 1 + ln].decode()
            out.append((name, struct.unpack_from(o + "I", lbl, off + 1 + ln)[0], i))
            off += 5 + ln
    return b, out


def check(case, src, dst):
    c = parse_case(case)
    o, enc = c["order"], c["enc"]
    a, b = read(src, o), read(dst, o)
    n = struct.unpack_from(o + "I", a["TXT2"], 0)[0]
    assert struct.unpack_from(o + "I", b["TXT2"], 0)[0] == n + 1, "message count"
    nb, labs = labels(b["LBL1"], o)
    ours = [l for l in labs if l[0] == LABEL]
    assert len(ours) == 1 and ours[0][1] == n, "our label %r" % ours
    for name, _, bucket in labs:
        assert label_hash(name) % nb == bucket, "bucket of " + name
    offs = struct.unpack_from(o + "%dI" % (n + 1), b["TXT2"], 4)
    width = ENC[enc][2]
    raw = b["TXT2"][offs[n]:]
    text = raw[:len(raw) - width].decode(codec(enc, o))
    assert text == TEXT_EN, "text %r" % text
    assert b["TSY1"][-4:] == a["TSY1"][4:8], "style of MID_Sys_Yes"
    if "ATR1" in a:
        ra = a["ATR1"]
        rb = b["ATR1"]
        assert struct.unpack_from(o + "II", rb, 0) == (n + 1, RECORD), "ATR1 head"
        shift = RECORD if c["atrstr"] else 0
        for i in range(n + 1):
            src_i = 1 if i == n else i
            style, ptr, flags = struct.unpack_from(o + "III", ra, 8 + RECORD * src_i)
            got = struct.unpack_from(o + "III", rb, 8 + RECORD * i)
            want = (style, ptr + shift if ptr else 0, flags)
            assert got == want, "ATR1 record %d: %r != %r" % (i, got, want)
        assert rb[8 + RECORD * (n + 1):] == ra[8 + RECORD * n:], "string area"
    if "XTR1" in a:
        assert struct.unpack_from(o + "I", b["XTR1"], 0)[0] == n + 1, "extra count"
        assert b["XTR1"][-4:] == a["XTR1"][8:12], "extra entry of MID_Sys_Yes"


def main():
    if sys.argv[1] == "write":
        open(sys.argv[3], "wb").write(build(sys.argv[2]))
    else:
        check(sys.argv[2], open(sys.argv[3], "rb").read(), open(sys.argv[4], "rb").read())


if __name__ == "__main__":
    main()
