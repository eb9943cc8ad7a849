#!/usr/bin/env python3
"""Reads a dumped 0x40000-byte hid shared memory with struct, from the block's published layout
(regions, ring header, entry records, npad entry header), and checks the scripted passes of
HidBlock.ScriptedPassesMatchThePublishedLayout. Every byte the layout does not describe, and
every field the passes leave alone, must be zero. Exit 0 when every check holds."""
import struct
import sys

SIZE = 0x40000
block = open(sys.argv[1], "rb").read()
assert len(block) == SIZE, len(block)
touched = bytearray(SIZE)  # bytes a check has looked at
failures = []


def field(fmt, off):
    n = struct.calcsize(fmt)
    for i in range(off, off + n):
        touched[i] = 1
    return struct.unpack_from(fmt, block, off)


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


PASSES = 3


def ring(name, off, entry_size, decode, wants):
    """A ring: reserved 0, size 17, newest index, count; 17 entries of (sequence, state).
    `wants[s]` is the decoded state of sample s (1-based) or None for an empty state."""
    reserved, size, newest, count = field("<4Q", off)
    expect(f"{name} reserved", reserved, 0)
    expect(f"{name} size", size, 17)
    expect(f"{name} newest", newest, PASSES % 17)
    expect(f"{name} count", count, min(PASSES, 16))
    for i in range(17):
        at = off + 0x20 + i * entry_size
        (seq,) = field("<Q", at)
        if 1 <= i <= PASSES:
            expect(f"{name}[{i}] sequence", seq, 2 * i)
            got = decode(at)
            expect(f"{name}[{i}]", got, wants(i))
        else:
            expect(f"{name}[{i}] sequence", seq, 0)
            field(f"<{entry_size - 8}s", at + 8)  # checked by the zero sweep


def npad_state(at):
    seq, sample, buttons, lx, ly, rx, ry, attrs, zero = field("<QQQiiiiII", at)
    return (sample, buttons, (lx, ly, rx, ry), attrs, zero)


def six_axis(at):
    vals = field("<QQQ3f3f3f9fII", at)
    return (vals[2], vals[1], vals[3:6], vals[6:9], vals[9:12], vals[12:21], vals[21], vals[22])


def empty_npad(s):
    return (s, 0, (0, 0, 0, 0), 0, 0)


def empty_six(s):
    return (s, 0, (0.0,) * 3, (0.0,) * 3, (0.0,) * 3, (0.0,) * 9, 0, 0)


IDENTITY = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)

# Debug pad: sample number and zeros.
ring("debug", 0x0, 0x28, lambda at: field("<QQ3Q", at)[1:], lambda s: (s, 0, 0, 0))


# Touch screen: count, then 16 records of (time, attribute, finger, x, y, dx, dy, angle, 0).
def touch(at):
    sample, count, zero = field("<QII", at + 8)
    recs = tuple(field("<QIIIIIIII", at + 0x18 + i * 0x28) for i in range(16))
    return (sample, count, zero, recs)


def touch_want(s):
    zero = (0,) * 9
    recs = [(0, 0, 7, 100, 200, 15, 15, 0, 0), (0, 0, 8, 640, 360, 20, 25, 90, 0)] + [zero] * 14
    return (s, 2, 0, tuple(recs))


ring("touch", 0x400, 0x298, touch, touch_want)
ring("mouse", 0x3400, 0x30, lambda at: field("<Q6iII", at + 8), lambda s: (s, 100, 50, 3, -4, 0, 1, 1, 2))
keys = bytes([0x10] + [0] * 30 + [0x80])
ring("keyboard", 0x3800, 0x38, lambda at: field("<QQ32s", at + 8), lambda s: (s, 3, keys))

# Npad entries by position: 0-7 players, 8 handheld, 9 other.
DEFAULT_MAIN, DEFAULT_SUB = 0xFF323232, 0xFFFFFFFF
for p in range(10):
    base = 0x9A00 + p * 0x5000
    style, mode, z8, fk_main, fk_sub, z14, l_main, l_sub, r_main, r_sub = field("<10I", base)
    dev_type, = field("<I", base + 0x4188)
    props, = field("<Q", base + 0x4190)
    battery = field("<3I", base + 0x419C)
    name = f"npad {p}"
    expect(f"{name} words 8/14", (z8, z14), (0, 0))
    if p == 0:  # Pro Controller, left x 20000 -> stick bit 18
        expect(f"{name} header", (style, mode, dev_type, props, battery), (1, 0, 0x01, 0x6838, (4, 4, 4)))
        expect(f"{name} colours", (fk_main, fk_sub, l_main, l_sub, r_main, r_sub), (DEFAULT_MAIN, DEFAULT_SUB) * 3)
        live = lambda s: (s, 1 << 18, (20000, 0, 0, 0), 0x03, 0)
        state_rings = {0: live, 6: live}
        six = {0: lambda s: (s, 5000000, (0.0, 0.0, -1.0), (0.0,) * 3, (0.0,) * 3, IDENTITY, 1, 0)}
    elif p == 1:  # left Joy-Con for two passes, then hidden by the supported identifiers
        expect(f"{name} header", (style, mode, dev_type, props, battery), (0, 1, 0, 0, (4, 4, 4)))
        expect(f"{name} colours kept", (fk_main, fk_sub, l_main, l_sub, r_main, r_sub),
               (0xFF0000FF, 0xFF00FF00) * 3)
        live = lambda s: (s, 1, (0, 0, 0, 0), 0x05, 0) if s <= 2 else empty_npad(s)
        state_rings = {3: live, 6: live}
        six = {4: lambda s: (s, 5000000, (0.0, 0.0, -1.0), (0.0, 0.0, 0.5), (0.0,) * 3, IDENTITY, 1, 0)
               if s <= 2 else empty_six(s)}
    else:  # 8: handheld while docked; 9: "other", not supported; the rest: no pad
        expect(f"{name} header", (style, mode, dev_type, props, battery), (0, 0, 0, 0, (0, 0, 0)))
        expect(f"{name} colours", (fk_main, fk_sub, l_main, l_sub, r_main, r_sub), (0,) * 6)
        state_rings, six = {}, {}
    for k in range(7):
        ring(f"{name} state {k}", base + 0x28 + k * 0x350, 0x30, npad_state, state_rings.get(k, empty_npad))
    for k in range(6):
        ring(f"{name} six-axis {k}", base + 0x1758 + k * 0x708, 0x68, six_axis, six.get(k, empty_six))

expect("trailer", field("<4I", 0x3E200), (0, 1, 1, 1))

stray = [i for i in range(SIZE) if not touched[i] and block[i] != 0]
if stray:
    failures.append(f"{len(stray)} bytes outside the layout are not zero, first at 0x{stray[0]:x}")
for f in failures[:20]:
    print("hid block:", f)
if failures:
    sys.exit(1)
print("hid block: every region matches")
