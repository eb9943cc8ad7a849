#!/usr/bin/env python3
"""Decodes a recorded NVN command stream with struct, from the record table of the stream's
format: one line per record, in the same text form as the runtime's decoder.

usage: cmdlist_decode.py <stream.bin> <refs.txt>   (refs.txt: one object address a line, hex)
Exits 1 with a message on a malformed record (size, reserved field, fixed record size)."""
import struct
import sys

# op: (name, fixed record size or None, payload-1 size, payload-1 fields, payload-2 form)
# fields: (name, offset, type); payload 2: None, ("arr", count, item size, fields),
# ("hex", count) or ("str",).
F = lambda spec: [(n, int(o), t) for n, o, t in (x.replace("@", ":").split(":") for x in spec.split())]
STATE = F("state@0:state size@24:u64")
TEX_COPY = F("buffer@0:x64 texture@8:obj view@16:view has_view@68:u32 flags@72:u32 region@76:region "
             "has_region@100:u32 row_stride@112:i64 image_stride@120:i64")
TARGETS = F("n@0:u32 " + " ".join("c%d@%d:target" % (i, 8 + 72 * i) for i in range(8)) + " depth@584:target")
TABLE = {
    0: ("Nop", 8, 0, [], None),
    1: ("BindProgram", 24, 16, F("program@0:obj stages@8:u32"), None),
    2: ("BindBuffers", None, 16, F("kind@0:u32 stage@4:u32 first@8:u32 n@12:u32"),
        ("arr", "n", 16, F("address@0:x64 size@8:x64"))),
    3: ("BindTextures", None, 16, F("stage@0:u32 first@4:u32 n@8:u32"), ("arr", "n", 8, F("handle@0:x64"))),
    4: ("BindImages", None, 16, F("stage@0:u32 first@4:u32 n@8:u32"), ("arr", "n", 8, F("handle@0:x64"))),
    5: ("BindVertexAttribs", None, 8, F("n@0:u32"), ("arr", "n", 4, F("state@0:x32"))),
    6: ("BindVertexStreams", None, 8, F("n@0:u32"), ("arr", "n", 8, F("state@0:x64"))),
    7: ("BindBlend", 40, 32, STATE, None),
    8: ("BindColor", 40, 32, STATE, None),
    9: ("BindChannelMask", 40, 32, STATE, None),
    10: ("BindDepthStencil", 40, 32, STATE, None),
    11: ("BindPolygon", 40, 32, STATE, None),
    12: ("BindMultisample", 40, 32, STATE, None),
    13: ("SetTexturePool", 16, 8, F("pool@0:obj"), None),
    14: ("SetSamplerPool", 16, 8, F("pool@0:obj"), None),
    15: ("SetViewports", None, 8, F("first@0:u32 n@4:u32"), ("arr", "n", 16, F("x@0:f32 y@4:f32 w@8:f32 h@12:f32"))),
    16: ("SetScissors", None, 8, F("first@0:u32 n@4:u32"), ("arr", "n", 16, F("x@0:i32 y@4:i32 w@8:i32 h@12:i32"))),
    17: ("SetDepthRanges", None, 8, F("first@0:u32 n@4:u32"), ("arr", "n", 8, F("near@0:f32 far@4:f32"))),
    18: ("SetDepthBounds", 24, 16, F("enable@0:u32 min@4:f32 max@8:f32"), None),
    19: ("SetStencil", 24, 16, F("which@0:u32 face@4:u32 value@8:u32"), None),
    20: ("SetBlendColor", 24, 16, F("r@0:f32 g@4:f32 b@8:f32 a@12:f32"), None),
    21: ("SetPointSize", 16, 8, F("size@0:f32"), None),
    22: ("SetLineWidth", 16, 8, F("width@0:f32"), None),
    23: ("SetPolygonOffsetClamp", 24, 16, F("factor@0:f32 units@4:f32 clamp@8:f32"), None),
    24: ("SetAlphaRef", 16, 8, F("ref@0:f32"), None),
    25: ("SetSampleMask", 16, 8, F("mask@0:u32"), None),
    26: ("SetRasterizerDiscard", 16, 8, F("enable@0:u32"), None),
    27: ("SetDepthClamp", 16, 8, F("enable@0:u32"), None),
    28: ("SetPrimitiveRestart", 16, 8, F("enable@0:u32 index@4:u32"), None),
    29: ("SetPatchSize", 16, 8, F("size@0:u32"), None),
    30: ("SetTessLevels", 32, 24, F("which@0:u32 l0@4:f32 l1@8:f32 l2@12:f32 l3@16:f32"), None),
    32: ("SetRenderTargets", 664, 656, TARGETS, None),
    33: ("SetCoverageModulationTable", 80, 72, F(" ".join("t%d@%d:f32" % (i, 8 + 4 * i) for i in range(16))), None),
    34: ("SetConservativeRaster", 16, 8, F("enable@0:u32"), None),
    35: ("DrawArrays", 32, 24, F("mode@0:u32 first@4:u32 count@8:u32 base_instance@12:u32 instances@16:u32"), None),
    36: ("DrawElements", 40, 32, F("mode@0:u32 type@4:u32 count@8:u32 instances@12:u32 base_vertex@16:i32 "
                                   "base_instance@20:u32 index@24:x64"), None),
    37: ("DrawIndirect", 56, 48, F("mode@0:u32 type@4:x32 from_buffer@8:u32 max_draws@12:u32 stride@16:u64 "
                                   "index@24:x64 indirect@32:x64 count_buffer@40:x64"), None),
    38: ("DrawTexture", 48, 40, F("handle@0:x64 dx@8:f32 dy@12:f32 dw@16:f32 dh@20:f32 sx@24:f32 sy@28:f32 "
                                  "sw@32:f32 sh@36:f32"), None),
    39: ("ClearColor", 40, 32, F("index@0:u32 kind@4:u32 mask@8:u32 c0@16:x32 c1@20:x32 c2@24:x32 c3@28:x32"), None),
    40: ("ClearDepthStencil", 24, 16, F("depth@0:f32 depth_mask@4:u32 stencil@8:u32 stencil_mask@12:u32"), None),
    41: ("ClearTexture", 128, 120, F("texture@0:obj view@8:view has_view@60:u32 kind@64:u32 region@68:region "
                                     "has_region@92:u32 mask@96:u32 c0@100:x32 c1@104:x32 c2@108:x32 c3@112:x32"), None),
    42: ("ClearBuffer", 32, 24, F("address@0:x64 size@8:x64 value@16:x32"), None),
    43: ("CopyBufferToBuffer", 40, 32, F("src@0:x64 dst@8:x64 size@16:x64 flags@24:u32"), None),
    44: ("CopyBufferToTexture", 136, 128, TEX_COPY, None),
    45: ("CopyTextureToBuffer", 136, 128, TEX_COPY, None),
    46: ("CopyTextureToTexture", 216, 208, F("src@0:obj src_view@8:view src_has_view@60:u32 flags@64:u32 "
                                             "src_region@68:region src_has_region@92:u32 dst@104:obj dst_view@112:view "
                                             "dst_has_view@164:u32 dst_region@172:region dst_has_region@196:u32"), None),
    47: ("Downsample", 136, 128, F("src@0:obj dst@8:obj src_view@16:view dst_view@68:view views@120:u32"), None),
    48: ("UpdateUniformBuffer", None, 32, F("buffer@0:x64 buffer_size@8:x64 offset@16:x64 n@24:u64"), ("hex", "n")),
    49: ("Dispatch", 24, 16, F("x@0:u32 y@4:u32 z@8:u32"), None),
    50: ("DispatchIndirect", 16, 8, F("indirect@0:x64"), None),
    51: ("ReportCounter", 24, 16, F("counter@0:u32 address@8:x64"), None),
    52: ("ReportValue", 24, 16, F("value@0:u32 address@8:x64"), None),
    53: ("ResetCounter", 24, 16, F("counter@0:u32"), None),
    54: ("Barrier", 16, 8, F("bits@0:x64"), None),
    55: ("FenceSync", 24, 16, F("sync@0:obj condition@8:u32 flags@12:u32"), None),
    56: ("WaitSync", 24, 16, F("sync@0:obj"), None),
    57: ("SignalEvent", 40, 32, F("event@0:obj mode@8:u32 location@12:u32 flags@16:u32 value@20:u32"), None),
    58: ("WaitEvent", 40, 32, F("event@0:obj mode@8:u32 value@12:u32"), None),
    59: ("CallCommands", None, 8, F("n@0:u32"), ("arr", "n", 8, F("handle@0:x64"))),
    60: ("DiscardColor", 16, 8, F("index@0:u32"), None),
    61: ("DiscardDepthStencil", 8, 0, [], None),
    62: ("ResolveDepth", 8, 0, [], None),
    63: ("BeginXfb", 24, 16, F("control@8:x64"), None),
    64: ("EndXfb", 24, 16, F("control@8:x64"), None),
    65: ("PauseXfb", 24, 16, F("control@8:x64"), None),
    66: ("ResumeXfb", 24, 16, F("control@8:x64"), None),
    67: ("DrawXfb", 24, 16, F("mode@0:u32 control@8:x64"), None),
    68: ("PushDebugGroup", None, 8, F("domain@0:u32"), ("str",)),
    69: ("PopDebugGroup", 16, 8, F("domain@0:u32"), None),
    70: ("EvaluateDlss", 16, 8, F("eval@0:obj"), None),
    71: ("PushConstants", None, 24, F("kind@0:u32 slot@4:u32 offset@8:u32 n@12:u32 deferred@16:x64"), ("hex", "n")),
}
RENDER_ENABLE = {16: F("enable@0:u32"), 24: F("mode@0:u32 counter@8:x64")}

def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)

def u(fmt, b, o):
    return struct.unpack_from("<" + fmt, b, o)[0]

def g(v):
    return "%g" % v

def obj(v, refs):
    if v == 0:
        return "null"
    return "ref%d" % refs.index(v) if v in refs else "0x%x" % v

def view(b, o):
    f = b[o:o + 6]
    i = struct.unpack_from("<4i", b, o + 8)
    w = struct.unpack_from("<7I", b, o + 24)
    return ("{flags=%s levels=%d,%d layers=%d,%d format=%u swizzle=%u,%u,%u,%u ds=%u target=%u}"
            % ((",".join(str(x) for x in f),) + i + w))

def value(t, b, o, refs):
    if t == "u32": return str(u("I", b, o))
    if t == "i32": return str(u("i", b, o))
    if t == "x32": return "0x%x" % u("I", b, o)
    if t == "f32": return g(u("f", b, o))
    if t == "u64": return str(u("Q", b, o))
    if t == "i64": return str(u("q", b, o))
    if t == "x64": return "0x%x" % u("Q", b, o)
    if t == "obj": return obj(u("Q", b, o), refs)
    if t == "view": return view(b, o)
    if t == "region": return "{%s}" % ",".join(str(x) for x in struct.unpack_from("<6i", b, o))
    if t == "target":
        return "{%s has_view=%u view=%s}" % (obj(u("Q", b, o), refs), u("I", b, o + 60), view(b, o + 8))
    if t == "state":
        return b[o:o + min(u("Q", b, o + 24), 24)].hex()
    fail("unknown type " + t)

def decode(data, refs):
    out, at = [], 0
    while at + 8 <= len(data):
        op, reserved, size = struct.unpack_from("<HHI", data, at)
        if reserved != 0 or size < 8 or size % 8 or at + size > len(data):
            fail("%04x: bad header op %d reserved %d size %d" % (at, op, reserved, size))
        if op == 31:
            if size not in RENDER_ENABLE:
                fail("%04x: SetRenderEnable of %d bytes" % (at, size))
            name, s1, fields, p2 = "SetRenderEnable", size - 8, RENDER_ENABLE[size], None
        else:
            if op not in TABLE:
                fail("%04x: opcode %d" % (at, op))
            name, fixed, s1, fields, p2 = TABLE[op]
            if fixed is not None and size != fixed:
                fail("%04x: %s is %d bytes, not %d" % (at, name, size, fixed))
        p1 = data[at + 8:at + size]
        line = "%04x %s %d" % (at, name, size)
        vals = {}
        for n, o, t in fields:
            line += " %s=%s" % (n, value(t, p1, o, refs))
            vals[n] = u("Q" if t == "u64" else "I", p1, o) if t in ("u32", "u64") else None
        a1 = (s1 + 7) & ~7
        p2b = p1[a1:]
        if p2 and p2[0] == "str":
            line += ' label="%s"' % p2b.split(b"\0", 1)[0].decode("latin-1")
        elif p2 and p2[0] == "hex":
            line += " data=" + p2b[:vals[p2[1]]].hex()
        elif p2 and p2[0] == "arr":
            _, cnt, item, ifields = p2
            for i in range(vals[cnt]):
                if (i + 1) * item > len(p2b):
                    break
                line += " [" + " ".join("%s=%s" % (n, value(t, p2b, i * item + o, refs)) for n, o, t in ifields) + "]"
            if (len(p2b) != ((vals[cnt] * item + 7) & ~7)):
                fail("%04x: %s payload 2 of %d bytes for %d items" % (at, name, len(p2b), vals[cnt]))
        out.append(line)
        at += size
    if at != len(data):
        fail("trailing bytes at %04x" % at)
    return "\n".join(out) + "\n"

if __name__ == "__main__":
    data = open(sys.argv[1], "rb").read()
    refs = [int(x, 16) for x in open(sys.argv[2]).read().split()]
    sys.stdout.write(decode(data, refs))
