#version 450
// ASTC LDR decoding (every 2D block size from 4x4 to 12x12, linear and sRGB) into RGBA8.
// One invocation per texel; the first invocation of each block decodes the block's mode,
// endpoints and weight grid into shared memory, then every invocation infills its texels.
// Blocks that do not decode (reserved modes, HDR endpoints, too many values) give the error
// colour, magenta, as the reference decoder does in LDR.
layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = 0) readonly buffer Blocks { uvec4 blk[]; };
layout(std430, binding = 1) writeonly buffer Texels { uint px[]; };

layout(push_constant) uniform Params {
    uint in_base, out_base, width, height, bw, bh, bx, bslice, srgb;
} p;

const int kMaxSlots = 4;
shared int s_ok[kMaxSlots];
shared int s_partitions[kMaxSlots];
shared int s_part_seed[kMaxSlots];
shared int s_gw[kMaxSlots];
shared int s_gh[kMaxSlots];
shared int s_dual[kMaxSlots];
shared int s_ccs[kMaxSlots];
shared ivec4 s_e0[kMaxSlots * 4];
shared ivec4 s_e1[kMaxSlots * 4];
shared uvec4 s_const[kMaxSlots];
shared int s_weights[kMaxSlots * 64];

// Levels of the 21 integer-sequence ranges: bits, trits and quints.
const int kBits[21] = int[21](1, 0, 2, 0, 1, 3, 1, 2, 4, 2, 3, 5, 3, 4, 6, 4, 5, 7, 5, 6, 8);
const int kTrits[21] = int[21](0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0);
const int kQuints[21] = int[21](0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0);

uint bits_of(uvec4 q, int at, int n, int end) {
    if (n <= 0 || at >= end) return 0u;
    n = min(n, end - at);
    int w = at >> 5, o = at & 31;
    uint v = q[w] >> o;
    if (o + n > 32 && w < 3) v |= q[w + 1] << (32 - o);
    return n >= 32 ? v : (v & ((1u << n) - 1u));
}

int ise_size(int count, int range) {
    int b = kBits[range];
    if (kTrits[range] != 0) return count * b + (count * 8 + 4) / 5;
    if (kQuints[range] != 0) return count * b + (count * 7 + 2) / 3;
    return count * b;
}

int trit_of(uint T, int j) {
    int t[5];
    uint C;
    if (((T >> 2) & 7u) == 7u) {
        C = ((T >> 5) << 2) | (T & 3u);
        t[4] = 2; t[3] = 2;
    } else {
        C = T & 31u;
        if (((T >> 5) & 3u) == 3u) { t[4] = 2; t[3] = int((T >> 7) & 1u); }
        else { t[4] = int((T >> 7) & 1u); t[3] = int((T >> 5) & 3u); }
    }
    if ((C & 3u) == 3u) {
        t[2] = 2; t[1] = int((C >> 4) & 1u);
        t[0] = int(((C >> 3) & 1u) << 1 | (((C >> 2) & 1u) & ~((C >> 3) & 1u)));
    } else if (((C >> 2) & 3u) == 3u) {
        t[2] = 2; t[1] = 2; t[0] = int(C & 3u);
    } else {
        t[2] = int((C >> 4) & 1u); t[1] = int((C >> 2) & 3u);
        t[0] = int(((C >> 1) & 1u) << 1 | ((C & 1u) & ~((C >> 1) & 1u)));
    }
    return t[j];
}

int quint_of(uint Q, int j) {
    int q[3];
    if (((Q >> 1) & 3u) == 3u && ((Q >> 5) & 3u) == 0u) {
        uint q0 = Q & 1u;
        q[2] = int((q0 << 2) | ((((Q >> 4) & 1u) & ~q0) << 1) | (((Q >> 3) & 1u) & ~q0));
        q[1] = 4; q[0] = 4;
    } else {
        uint C;
        if (((Q >> 1) & 3u) == 3u) {
            q[2] = 4;
            C = (((Q >> 3) & 3u) << 3) | ((~(Q >> 5) & 3u) << 1) | (Q & 1u);
        } else {
            q[2] = int((Q >> 5) & 3u);
            C = Q & 31u;
        }
        if ((C & 7u) == 5u) { q[1] = 4; q[0] = int((C >> 3) & 3u); }
        else { q[1] = int((C >> 3) & 3u); q[0] = int(C & 7u); }
    }
    return q[j];
}

// Value i of an integer sequence: (low bits, trit or quint digit, or -1 when bits only).
ivec2 ise_value(uvec4 q, int start, int end, int range, int i) {
    int b = kBits[range];
    if (kTrits[range] != 0) {
        int at = start + (i / 5) * (5 * b + 8), j = i % 5;
        uint T = bits_of(q, at + b, 2, end) | (bits_of(q, at + 2 * b + 2, 2, end) << 2) |
                 (bits_of(q, at + 3 * b + 4, 1, end) << 4) | (bits_of(q, at + 4 * b + 5, 2, end) << 5) |
                 (bits_of(q, at + 5 * b + 7, 1, end) << 7);
        const int moff[5] = int[5](0, 2, 4, 5, 7);
        uint m = bits_of(q, at + j * b + moff[j], b, end);
        return ivec2(int(m), trit_of(T, j));
    }
    if (kQuints[range] != 0) {
        int at = start + (i / 3) * (3 * b + 7), j = i % 3;
        uint Q = bits_of(q, at + b, 3, end) | (bits_of(q, at + 2 * b + 3, 2, end) << 3) |
                 (bits_of(q, at + 3 * b + 5, 2, end) << 5);
        const int moff[3] = int[3](0, 3, 5);
        uint m = bits_of(q, at + j * b + moff[j], b, end);
        return ivec2(int(m), quint_of(Q, j));
    }
    return ivec2(int(bits_of(q, start + i * b, b, end)), -1);
}

int replicate(int v, int from, int to) {
    if (from == 0) return 0;
    int r = 0;
    for (int sh = to - from; sh > -from; sh -= from) r |= sh >= 0 ? (v << sh) : (v >> -sh);
    return r & ((1 << to) - 1);
}

int unquant_colour(ivec2 v, int range) {
    int b = kBits[range];
    if (v.y < 0) return replicate(v.x, b, 8);
    int A = (v.x & 1) != 0 ? 0x1FF : 0, x = v.x >> 1, B = 0, C = 0;
    if (kTrits[range] != 0) {
        if (b == 1) { C = 204; }
        else if (b == 2) { B = x * 0x116; C = 93; }
        else if (b == 3) { B = (x << 7) | (x << 2) | x; C = 44; }
        else if (b == 4) { B = (x << 6) | x; C = 22; }
        else if (b == 5) { B = (x << 5) | (x >> 2); C = 11; }
        else { B = (x << 4) | (x >> 4); C = 5; }
    } else {
        if (b == 1) { C = 113; }
        else if (b == 2) { B = x * 0x10C; C = 54; }
        else if (b == 3) { B = (x << 7) | (x << 1) | (x >> 1); C = 26; }
        else if (b == 4) { B = (x << 6) | (x >> 1); C = 13; }
        else { B = (x << 5) | (x >> 3); C = 6; }
    }
    int T = (v.y * C + B) ^ A;
    return (A & 0x80) | (T >> 2);
}

int unquant_weight(ivec2 v, int range) {
    int b = kBits[range], w;
    if (v.y < 0) {
        w = replicate(v.x, b, 6);
    } else if (b == 0) {
        const int t3[3] = int[3](0, 32, 63);
        const int q5[5] = int[5](0, 16, 32, 47, 63);
        w = kTrits[range] != 0 ? t3[v.y] : q5[v.y];
    } else {
        int A = (v.x & 1) != 0 ? 0x7F : 0, x = v.x >> 1, B = 0, C = 0;
        if (kTrits[range] != 0) {
            if (b == 1) { C = 50; }
            else if (b == 2) { B = x * 0x45; C = 23; }
            else { B = (x << 5) | x; C = 11; }
        } else {
            if (b == 1) { C = 28; }
            else { B = x * 0x42; C = 13; }
        }
        int T = (v.y * C + B) ^ A;
        w = (A & 0x20) | (T >> 2);
    }
    return w > 32 ? w + 1 : w;
}

ivec4 blue_contract(ivec4 c) { return ivec4((c.r + c.b) >> 1, (c.g + c.b) >> 1, c.b, c.a); }

void transfer(inout int a, inout int b) { // a: offset, b: base
    b = (b >> 1) | (a & 0x80);
    a = (a >> 1) & 0x3F;
    if ((a & 0x20) != 0) a -= 0x40;
}

// Endpoints of one endpoint mode from its values; false for the modes LDR does not decode.
bool endpoints(int mode, int v[8], out ivec4 e0, out ivec4 e1) {
    e0 = ivec4(0); e1 = ivec4(0);
    if (mode == 0) {
        e0 = ivec4(v[0], v[0], v[0], 255); e1 = ivec4(v[1], v[1], v[1], 255);
    } else if (mode == 1) {
        int l0 = (v[0] >> 2) | (v[1] & 0xC0), l1 = min(l0 + (v[1] & 0x3F), 255);
        e0 = ivec4(l0, l0, l0, 255); e1 = ivec4(l1, l1, l1, 255);
    } else if (mode == 4) {
        e0 = ivec4(v[0], v[0], v[0], v[2]); e1 = ivec4(v[1], v[1], v[1], v[3]);
    } else if (mode == 5) {
        transfer(v[1], v[0]); transfer(v[3], v[2]);
        int l1 = clamp(v[0] + v[1], 0, 255), a1 = clamp(v[2] + v[3], 0, 255);
        e0 = ivec4(v[0], v[0], v[0], v[2]); e1 = ivec4(l1, l1, l1, a1);
    } else if (mode == 6 || mode == 10) {
        int a0 = mode == 10 ? v[4] : 255, a1 = mode == 10 ? v[5] : 255;
        e0 = ivec4((v[0] * v[3]) >> 8, (v[1] * v[3]) >> 8, (v[2] * v[3]) >> 8, a0);
        e1 = ivec4(v[0], v[1], v[2], a1);
    } else if (mode == 8 || mode == 12) {
        ivec4 c0 = ivec4(v[0], v[2], v[4], mode == 12 ? v[6] : 255);
        ivec4 c1 = ivec4(v[1], v[3], v[5], mode == 12 ? v[7] : 255);
        if (c1.r + c1.g + c1.b < c0.r + c0.g + c0.b) { e0 = blue_contract(c1); e1 = blue_contract(c0); }
        else { e0 = c0; e1 = c1; }
    } else if (mode == 9 || mode == 13) {
        transfer(v[1], v[0]); transfer(v[3], v[2]); transfer(v[5], v[4]);
        if (mode == 13) transfer(v[7], v[6]);
        ivec4 base = ivec4(v[0], v[2], v[4], mode == 13 ? v[6] : 255);
        ivec4 off = ivec4(v[1], v[3], v[5], mode == 13 ? v[7] : 0);
        ivec4 sum = base + off;
        if (off.r + off.g + off.b < 0) { e0 = blue_contract(sum); e1 = blue_contract(base); }
        else { e0 = base; e1 = sum; }
        e0 = clamp(e0, 0, 255); e1 = clamp(e1, 0, 255);
    } else {
        return false;
    }
    return true;
}

// The weight grid of a block mode (width, height, range, dual plane), or zero size if reserved.
ivec4 block_mode(uint m, out int dual) {
    int r = int((m >> 4) & 1u), H = int((m >> 9) & 1u), D = int((m >> 10) & 1u);
    int A = int((m >> 5) & 3u), gw = 0, gh = 0;
    if ((m & 3u) != 0u) {
        r |= int(m & 3u) << 1;
        int B = int((m >> 7) & 3u);
        uint sel = (m >> 2) & 3u;
        if (sel == 0u) { gw = B + 4; gh = A + 2; }
        else if (sel == 1u) { gw = B + 8; gh = A + 2; }
        else if (sel == 2u) { gw = A + 2; gh = B + 8; }
        else {
            B &= 1;
            if ((m & 0x100u) != 0u) { gw = B + 2; gh = A + 2; }
            else { gw = A + 2; gh = B + 6; }
        }
    } else {
        r |= int((m >> 2) & 3u) << 1;
        if (((m >> 2) & 3u) == 0u) { dual = 0; return ivec4(0); }
        int B = int((m >> 9) & 3u);
        uint sel = (m >> 7) & 3u;
        if (sel == 0u) { gw = 12; gh = A + 2; }
        else if (sel == 1u) { gw = A + 2; gh = 12; }
        else if (sel == 2u) { gw = A + 6; gh = B + 6; D = 0; H = 0; }
        else {
            uint s2 = (m >> 5) & 3u;
            if (s2 == 0u) { gw = 6; gh = 10; }
            else if (s2 == 1u) { gw = 10; gh = 6; }
            else { dual = 0; return ivec4(0); }
        }
    }
    dual = D;
    // Weight ranges 2..8 levels (H = 0) and 10..32 levels (H = 1) are sequence ranges 0..11.
    return ivec4(gw, gh, (r - 2) + 6 * H, 1);
}

void decode_header(int slot, uvec4 q) {
    s_ok[slot] = 0;
    s_const[slot] = uvec4(0);
    int bw = int(p.bw), bh = int(p.bh);
    uint mode = q.x & 0x7FFu;
    if ((mode & 0x1FFu) == 0x1FCu) { // void extent
        bool hdr = (mode & 0x200u) != 0u;
        bool reserved = ((q.x >> 10) & 3u) != 3u;
        uint s0 = bits_of(q, 12, 13, 128), s1 = bits_of(q, 25, 13, 128);
        uint t0 = bits_of(q, 38, 13, 128), t1 = bits_of(q, 51, 13, 128);
        bool all_ones = s0 == 0x1FFFu && s1 == 0x1FFFu && t0 == 0x1FFFu && t1 == 0x1FFFu;
        if (hdr || reserved || (!all_ones && (s0 >= s1 || t0 >= t1))) return;
        s_const[slot] = uvec4(q.z & 0xFFFFu, q.z >> 16, q.w & 0xFFFFu, q.w >> 16);
        s_ok[slot] = 2;
        return;
    }
    int dual;
    ivec4 g = block_mode(mode, dual);
    if (g.w == 0 || g.x > bw || g.y > bh) return;
    int partitions = int((q.x >> 11) & 3u) + 1;
    if (dual != 0 && partitions == 4) return;
    int wcount = g.x * g.y * (dual + 1);
    int wbits = ise_size(wcount, g.z);
    if (wcount > 64 || wbits < 24 || wbits > 96) return;
    int cem[4];
    int config_start, extra_bits = 0;
    if (partitions == 1) {
        cem[0] = int((q.x >> 13) & 15u);
        config_start = 17;
    } else {
        uint field = (q.x >> 23) & 63u;
        uint sel = field & 3u;
        config_start = 29;
        if (sel == 0u) {
            for (int i = 0; i < partitions; ++i) cem[i] = int(field >> 2);
        } else {
            extra_bits = 3 * partitions - 4;
            uint extra = bits_of(q, 128 - wbits - extra_bits, extra_bits, 128);
            uint v = (field >> 2) | (extra << 4);
            for (int i = 0; i < partitions; ++i) {
                uint c = (v >> i) & 1u, mm = (v >> (partitions + 2 * i)) & 3u;
                cem[i] = int(((sel - 1u + c) << 2) | mm);
            }
        }
    }
    int values = 0;
    for (int i = 0; i < partitions; ++i) values += 2 * ((cem[i] >> 2) + 1);
    if (values > 18) return;
    int colour_end = 128 - wbits - extra_bits - (dual != 0 ? 2 : 0);
    int avail = colour_end - config_start;
    int range = -1;
    for (int r = 20; r >= 4; --r)
        if (ise_size(values, r) <= avail) { range = r; break; }
    if (range < 0) return;
    int colour_limit = config_start + ise_size(values, range);
    int k = 0;
    for (int i = 0; i < partitions; ++i) {
        int v[8];
        int n = 2 * ((cem[i] >> 2) + 1);
        for (int j = 0; j < 8; ++j)
            v[j] = j < n ? unquant_colour(ise_value(q, config_start, colour_limit, range, k + j), range) : 0;
        k += n;
        ivec4 e0, e1;
        // HDR endpoints do not decode in LDR: that partition takes the error colour at 16 bits
        // (0xFF00 in each of red, blue and alpha), the rest of the block decodes as usual.
        if (!endpoints(cem[i], v, e0, e1)) { e0 = ivec4(-1); e1 = ivec4(-1); }
        s_e0[slot * 4 + i] = e0;
        s_e1[slot * 4 + i] = e1;
    }
    uvec4 rq = uvec4(bitfieldReverse(q.w), bitfieldReverse(q.z), bitfieldReverse(q.y), bitfieldReverse(q.x));
    for (int i = 0; i < wcount; ++i) s_weights[slot * 64 + i] = unquant_weight(ise_value(rq, 0, wbits, g.z, i), g.z);
    s_partitions[slot] = partitions;
    s_part_seed[slot] = int((q.x >> 13) & 1023u);
    s_gw[slot] = g.x;
    s_gh[slot] = g.y;
    s_dual[slot] = dual;
    s_ccs[slot] = dual != 0 ? int(bits_of(q, colour_end, 2, 128)) : -1;
    s_ok[slot] = 1;
}

uint hash52(uint v) {
    v ^= v >> 15;
    v *= 0xEEDE0891u;
    v ^= v >> 5;
    v += v << 16;
    v ^= v >> 7;
    v ^= v >> 3;
    v ^= v << 6;
    v ^= v >> 17;
    return v;
}

int partition_of(int seed, int x, int y, int count, bool small_block) {
    if (small_block) { x <<= 1; y <<= 1; }
    seed += (count - 1) * 1024;
    uint r = hash52(uint(seed));
    int s[8];
    for (int i = 0; i < 8; ++i) { int t = int((r >> (4 * i)) & 15u); s[i] = t * t; }
    int sh1, sh2;
    if ((seed & 1) != 0) { sh1 = (seed & 2) != 0 ? 4 : 5; sh2 = count == 3 ? 6 : 5; }
    else { sh1 = count == 3 ? 6 : 5; sh2 = (seed & 2) != 0 ? 4 : 5; }
    int a = ((s[0] >> sh1) * x + (s[1] >> sh2) * y + int(r >> 14)) & 63;
    int b = ((s[2] >> sh1) * x + (s[3] >> sh2) * y + int(r >> 10)) & 63;
    int c = ((s[4] >> sh1) * x + (s[5] >> sh2) * y + int(r >> 6)) & 63;
    int d = ((s[6] >> sh1) * x + (s[7] >> sh2) * y + int(r >> 2)) & 63;
    if (count < 4) d = 0;
    if (count < 3) c = 0;
    if (a >= b && a >= c && a >= d) return 0;
    if (b >= c && b >= d) return 1;
    if (c >= d) return 2;
    return 3;
}

int weight_at(int slot, int plane, int s, int t) {
    int bw = int(p.bw), bh = int(p.bh), gw = s_gw[slot], gh = s_gh[slot], planes = s_dual[slot] + 1;
    int ds = (1024 + bw / 2) / (bw - 1), dt = (1024 + bh / 2) / (bh - 1);
    int gs = (ds * s * (gw - 1) + 32) >> 6, gt = (dt * t * (gh - 1) + 32) >> 6;
    int js = gs >> 4, fs = gs & 15, jt = gt >> 4, ft = gt & 15;
    int w11 = (fs * ft + 8) >> 4, w10 = ft - w11, w01 = fs - w11, w00 = 16 - fs - ft + w11;
    int js1 = min(js + 1, gw - 1), jt1 = min(jt + 1, gh - 1);
    int base = slot * 64 + plane;
    int p00 = s_weights[base + (jt * gw + js) * planes], p01 = s_weights[base + (jt * gw + js1) * planes];
    int p10 = s_weights[base + (jt1 * gw + js) * planes], p11 = s_weights[base + (jt1 * gw + js1) * planes];
    return (p00 * w00 + p01 * w01 + p10 * w10 + p11 * w11 + 8) >> 4;
}

uint pack(uvec4 c) { return c.r | (c.g << 8) | (c.b << 16) | (c.a << 24); }

// A 16-bit unorm channel to 8 bits the way the reference decoder stores it: through a half
// float (11 significant bits kept, the rest cut off), then scaled and rounded to even.
uint to8(int v) {
    if (v >= 0xFFFF) return 255u;
    if (v < 4) return 0u;
    int cut = max(findMSB(v) - 10, 0);
    float f = float((v >> cut) << cut) / 65536.0;
    return uint(roundEven(f * 255.0));
}
uint pack16(ivec4 c) { return pack(uvec4(to8(c.r), to8(c.g), to8(c.b), to8(c.a))); }

uint texel(int slot, int s, int t) {
    int ok = s_ok[slot];
    if (ok == 0) return 0xFFFF00FFu;
    bool srgb = p.srgb != 0u;
    if (ok == 2) {
        ivec4 c = ivec4(s_const[slot]);
        return pack16(srgb ? (c >> 8) * 257 : c); // sRGB keeps the top byte
    }
    int part = 0, count = s_partitions[slot];
    if (count > 1) part = partition_of(s_part_seed[slot], s, t, count, int(p.bw * p.bh) < 31);
    ivec4 e0 = s_e0[slot * 4 + part], e1 = s_e1[slot * 4 + part];
    if (e0.r < 0) return srgb ? 0xFFFF00FFu : 0xFEFE00FEu;
    int w0 = weight_at(slot, 0, s, t);
    ivec4 w = ivec4(w0);
    if (s_dual[slot] != 0) w[s_ccs[slot]] = weight_at(slot, 1, s, t);
    // sRGB interpolates the bytes, linear their 16-bit expansions.
    if (srgb) return pack16(((e0 * (64 - w) + e1 * w + 32) >> 6) * 257);
    return pack16(((e0 * 257) * (64 - w) + (e1 * 257) * w + 32) >> 6);
}

void main() {
    int bw = int(p.bw), bh = int(p.bh), tpb = bw * bh;
    int per_group = tpb <= 64 ? 64 / tpb : 1;
    int li = int(gl_LocalInvocationID.x);
    int slot = tpb <= 64 ? li / tpb : 0;
    int first = tpb <= 64 ? li % tpb : li;
    uint bxi = gl_WorkGroupID.x * uint(per_group) + uint(slot);
    bool live = slot < per_group && bxi < p.bx;
    if (live && first == 0) {
        uint index = p.in_base + gl_WorkGroupID.z * p.bslice + gl_WorkGroupID.y * p.bx + bxi;
        decode_header(slot, blk[index]);
    }
    barrier();
    if (!live) return;
    for (int i = first; i < tpb; i += 64) {
        int s = i % bw, t = i / bw;
        uint x = bxi * uint(bw) + uint(s), y = gl_WorkGroupID.y * uint(bh) + uint(t);
        if (x >= p.width || y >= p.height) continue;
        px[p.out_base + gl_WorkGroupID.z * p.width * p.height + y * p.width + x] = texel(slot, s, t);
    }
}
