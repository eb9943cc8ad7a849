// The NVN state objects: blend, colour, channel mask, depth-stencil, multisample, polygon,
// vertex attribute and vertex stream state, packed at the start of the game's structs. These
// bytes are also the payloads the bind commands copy, so the layouts here are fixed.
#include "gfx/nvn/api/guest_fields.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/api/resource_procs.h"

#include <cstring>

namespace zelk::nvn {
namespace {

// How a setter reads its argument for a bit field.
enum Src { kValue, kLowBit, kNonZero };
// Turns the raw argument register into a field value. kLowBit looks at bit 0 alone, so 2 becomes
// 0; kNonZero looks at the whole low byte, so 2 becomes 1 but 0x100 becomes 0. kValue passes
// everything through and relies on the mask in set_bits to trim it.
template <Src S> uint64_t source(uint64_t v) {
    if constexpr (S == kLowBit)
        return v & 1;
    else if constexpr (S == kNonZero)
        return (v & 0xFF) != 0;
    else
        return v;
}

// A field of Width bits at Shift in the word of type W at offset Off.
template <class W, uint64_t Off, unsigned Shift, unsigned Width, Src S = kValue>
void set_bits(GuestContext* c) {
    if (!c->x[0]) return;
    // Width 2 at Shift 3 gives (4 - 1) << 3 = 0x18. Width has to stay below 64, because shifting a
    // 64-bit one by 64 is undefined.
    constexpr W mask = W(((uint64_t(1) << Width) - 1) << Shift);
    const W word = field<W>(c->x[0], Off);
    // The shifted value is masked as well as the old word, so excess bits are dropped instead of
    // spilling into the neighbouring field. Writing 5 to the 2-bit field at bit 3 gives 0x28 &
    // 0x18 = 0x08, which reads back as 1.
    put_field<W>(c->x[0], Off, W((word & ~mask) | (W(source<S>(arg_x(c, 1)) << Shift) & mask)));
}
// The inverse of set_bits: it moves the field down to bit 0 and masks off what lies above. The
// template arguments must match those of the setter, or the two disagree about the layout. A null
// object reads as 0.
template <class W, uint64_t Off, unsigned Shift, unsigned Width> void get_bits(GuestContext* c) {
    if (!c->x[0]) return ret_x(c, 0);
    ret_x(c, (uint64_t(field<W>(c->x[0], Off)) >> Shift) & ((uint64_t(1) << Width) - 1));
}
// N comes from the length of the braced list, so the number of initialisers is exactly the number
// of bytes written to the game's struct. One value too many would overwrite whatever follows it. A
// null struct is skipped.
template <size_t N> void write_defaults(uint64_t s, const uint8_t (&bytes)[N]) {
    if (s) std::memcpy(reinterpret_cast<void*>(s), bytes, N);
}

// --- Blend (8 bytes) --------------------------------------------------------------------
void blend_defaults(GuestContext* c) {
    // By the offsets in kStateProcs, byte 0 packs the target and the advanced flags, bytes 1 to 4
    // are the blend function, 5 and 6 the equations, and 7 the advanced mode. 0x20 sets bit 5
    // alone, so the premultiplied source flag starts on, with target 0 and overlap 0.
    write_defaults(c->x[0], {0x20, 2, 1, 2, 1, 1, 1, 0});
}
void blend_set_target(GuestContext* c) {
    // An index of 8 or more is ignored here, because the 3-bit mask alone would turn 9 into target
    // 1.
    if (arg_i(c, 1) < 8) set_bits<uint8_t, 0, 0, 3>(c);
}

// --- Colour (4 bytes) -------------------------------------------------------------------
void color_defaults(GuestContext* c) {
    // Byte 0 holds one blend enable bit per target, all off; byte 1 is the logic op (3) and byte 2
    // the alpha test (8).
    write_defaults(c->x[0], {0, 3, 8, 0});
}
void color_set_blend_enable(GuestContext* c) {
    const uint32_t i = arg_i(c, 1);
    // The enables share one byte, so only indices 0 to 7 have a bit; others leave the state
    // unchanged.
    if (!c->x[0] || i > 7) return;
    const uint8_t b = field<uint8_t>(c->x[0], 0);
    const bool on = (arg_x(c, 2) & 0xFF) != 0;
    // Only bit i changes: for i = 2, enabling ORs in 0x04 and disabling ANDs with ~0x04, so the
    // other seven targets keep their setting.
    put_field<uint8_t>(c->x[0], 0, uint8_t(on ? b | (1u << i) : b & ~(1u << i)));
}
void color_get_blend_enable(GuestContext* c) {
    const uint32_t i = arg_i(c, 1);
    ret_x(c, c->x[0] && i <= 7 ? (field<uint8_t>(c->x[0], 0) >> i) & 1 : 0);
}

// --- Channel mask (one 32-bit word) -----------------------------------------------------
void mask_defaults(GuestContext* c) {
    // Four bits for each of eight targets, all ones: every channel of every target starts
    // writable.
    write_defaults(c->x[0], {0xFF, 0xFF, 0xFF, 0xFF});
}
void mask_set(GuestContext* c) {
    const uint32_t i = arg_i(c, 1);
    if (!c->x[0] || i > 7) return;
    uint32_t v = 0;
    // Arguments 2 to 5 become bits 0 to 3 of one nibble, each judged by its low byte. If only the
    // first and last are non-zero, v is 1 | 8 = 9.
    for (int k = 0; k < 4; ++k)
        v |= ((arg_x(c, 2 + k) & 0xFF) != 0 ? 1u : 0u) << k;
    const uint32_t word = field<uint32_t>(c->x[0], 0);
    // Target i owns bits 4i to 4i + 3. For i = 2 this clears 0xF00 and puts v there, leaving the
    // other targets' masks alone.
    put_field<uint32_t>(c->x[0], 0, (word & ~(0xFu << (4 * i))) | (v << (4 * i)));
}
void mask_get(GuestContext* c) {
    const uint32_t i = arg_i(c, 1);
    // A null state or an index above 7 yields 0 instead of an early return, so the four outputs
    // are still written, as zeros.
    const uint32_t v = c->x[0] && i <= 7 ? (field<uint32_t>(c->x[0], 0) >> (4 * i)) & 0xF : 0;
    for (int k = 0; k < 4; ++k)
        put_out<uint8_t>(c->x[2 + k], uint8_t((v >> k) & 1));
}

// --- Depth-stencil (one 64-bit word) ----------------------------------------------------
// fail, depth-fail and depth-pass are 1 on both faces; functions depth 2 (less), stencil 8.
constexpr uint64_t kDepthStencilDefault =
    0x2ull | (2ull << 4) | (8ull << 8) | (8ull << 12) | (0x111ull << 16) | (0x111ull << 28);
void ds_defaults(GuestContext* c) {
    // The constant works out to 0x1111118822. Its low nibble 2 means depth writes on, with the
    // depth and stencil tests off. The back face ops reach bit 39, which is why the state is
    // handled as one 64-bit word.
    if (c->x[0]) put_field<uint64_t>(c->x[0], 0, kDepthStencilDefault);
}
// Face bit 0 is the front, bit 1 the back; a getter reads the back only for face 2 alone.
bool reads_back(uint32_t face) {
    // Face 3 names both faces and reads the front; face 0 also falls to the front.
    return (face & 2) && !(face & 1);
}
// Replaces one field of the word and keeps the rest; v is cut to width bits. With shift 12 and
// width 4 the mask is 0xF000. There is no null check here, so callers test the state's address
// first.
void ds_put(uint64_t s, unsigned shift, unsigned width, uint64_t v) {
    const uint64_t mask = ((1ull << width) - 1) << shift;
    put_field<uint64_t>(s, 0, (field<uint64_t>(s, 0) & ~mask) | ((v << shift) & mask));
}
void ds_set_stencil_func(GuestContext* c) {
    if (!c->x[0]) return;
    const uint32_t face = arg_i(c, 1);
    const uint64_t f = arg_i(c, 2) & 0xF;
    // Two independent tests, not an either-or: face 3 stores the function for both faces, and face
    // 0 changes nothing.
    if (face & 1) ds_put(c->x[0], 8, 4, f);
    if (face & 2) ds_put(c->x[0], 12, 4, f);
}
void ds_get_stencil_func(GuestContext* c) {
    if (!c->x[0]) return ret_x(c, 0);
    ret_x(c, (field<uint64_t>(c->x[0], 0) >> (reads_back(arg_i(c, 1)) ? 12 : 8)) & 0xF);
}
void ds_set_stencil_op(GuestContext* c) {
    if (!c->x[0]) return;
    const uint32_t face = arg_i(c, 1);
    // Packs the three ops a nibble each, in argument order from the lowest. Ops 1, 2 and 3 give 1
    // + 32 + 768 = 0x321, the same shape as the 0x111 in the default word.
    const uint64_t v = (arg_i(c, 2) & 0xF) + (arg_i(c, 3) & 0xF) * 16ull + (arg_i(c, 4) & 0xF) * 256ull;
    // The front ops fill bits 16 to 27 and the back ops bits 28 to 39; ds_get_stencil_op shifts by
    // the same two numbers.
    if (face & 1) ds_put(c->x[0], 16, 12, v);
    if (face & 2) ds_put(c->x[0], 28, 12, v);
}
void ds_get_stencil_op(GuestContext* c) {
    // After the shift v still carries any higher fields, and the 0xF mask in the loop removes
    // them. A null state gives three zeros.
    const uint64_t v = c->x[0] ? field<uint64_t>(c->x[0], 0) >> (reads_back(arg_i(c, 1)) ? 28 : 16) : 0;
    for (int k = 0; k < 3; ++k)
        put_out<uint32_t>(c->x[2 + k], uint32_t((v >> (4 * k)) & 0xF));
}

// --- Polygon (4 bytes) ------------------------------------------------------------------
void polygon_defaults(GuestContext* c) {
    // In order: cull face, front face, polygon mode, and polygon offset enables, one whole byte
    // each.
    write_defaults(c->x[0], {0, 1, 2, 0});
}

// --- Multisample (24 bytes) -------------------------------------------------------------
void ms_defaults(GuestContext* c) {
    // Multisampling (byte 0) and the alpha-to-coverage dither (byte 2) start on, alpha-to-coverage
    // itself (byte 1) off. Byte 3 packs the coverage and sample location flags, all clear.
    uint8_t d[24] = {1, 0, 1, 0, 0, 0, 0, 0};
    // Bytes 8 to 23 are sixteen sample locations. 0x88 is x = 8 and y = 8 in sixteenths, the pixel
    // centre.
    std::memset(d + 8, 0x88, 16);
    write_defaults(c->x[0], d);
}
void ms_set_locations(GuestContext* c) {
    const uint64_t s = c->x[0];
    const int32_t first = int32_t(arg_i(c, 1)), count = int32_t(arg_i(c, 2));
    const uint64_t locations = c->x[3];
    // A first slot outside 0 to 15 rejects the whole call, while a count that runs past the end is
    // only cut short by the loop below.
    if (!s || first < 0 || first > 15 || count <= 0 || !locations) return;
    auto coordinate = [](float v) -> uint8_t {
        const float p = v * 16.0f;
        // Written as a negated comparison so that NaN also ends up as 0; converting NaN to an
        // integer would be undefined.
        if (!(p > 0.0f)) return 0;
        // Clamps before the conversion so the result fits in a nibble: 0.5 becomes 8, while 0.99
        // gives 15.84 and is held at 15.
        return p >= 15.0f ? 15 : uint8_t(p);
    };
    // With first = 14 and count = 4 only slots 14 and 15 are written, and only the first two pairs
    // are read from the game.
    for (int32_t i = 0; i < count && first + i <= 15; ++i) {
        const float x = field<float>(locations, 8ull * i), y = field<float>(locations, 8ull * i + 4);
        // x goes in the low nibble and y in the high one: (0.25, 0.75) becomes 4 + 16 * 12 = 0xC4.
        put_field<uint8_t>(s, 8 + uint64_t(first + i), uint8_t(coordinate(x) + 16 * coordinate(y)));
    }
}
// The answer is a constant 1 by 1 grid. It depends on no state, not even the grid enable flag.
void ms_get_grid(GuestContext* c) {
    put_out<uint32_t>(c->x[1], 1);
    put_out<uint32_t>(c->x[2], 1);
}

// --- Vertex attribute (one 32-bit word) and vertex stream (8 bytes) ---------------------
void attrib_defaults(GuestContext* c) {
    write_defaults(c->x[0], {0, 0, 0, 0});
}
void attrib_set_format(GuestContext* c) {
    if (!c->x[0]) return;
    const uint32_t word = field<uint32_t>(c->x[0], 0);
    // The format takes bits 0 to 7 and the offset everything from bit 14, which leaves it 18 bits.
    // The 0x1F00 mask keeps the stream index, so format and index can be set in either order.
    // Stream 3, format 5 and offset 16 make 0x40305.
    put_field<uint32_t>(c->x[0], 0, (word & 0x1F00) | (arg_i(c, 1) & 0xFF) | uint32_t(arg_x(c, 2) << 14));
}
// The offset goes out as 64 bits although the word holds 18, so the game's variable is fully
// overwritten. A null state reports format 0 and offset 0.
void attrib_get_format(GuestContext* c) {
    const uint32_t word = c->x[0] ? field<uint32_t>(c->x[0], 0) : 0;
    put_out<uint32_t>(c->x[1], word & 0xFF);
    put_out<uint64_t>(c->x[2], word >> 14);
}
void stream_defaults(GuestContext* c) {
    // Stride at byte 0 and divisor at byte 4, both 32-bit and zero.
    write_defaults(c->x[0], {0, 0, 0, 0, 0, 0, 0, 0});
}

using U8 = uint8_t;
using U64 = uint64_t;
// Each row gives a name, its body, the result kind and one letter per argument, the object first:
// "pii" for the stencil function is state, face, function. A getter and its setter must name the
// same offset and bits. The first three multisample setters use width 8 with kLowBit, so they
// rewrite the whole byte as 0 or 1, and their getters read bit 0.
constexpr NvnProcImpl kStateProcs[] = {
    {"nvnBlendStateSetDefaults", entry<blend_defaults>, 'v', "p"},
    {"nvnBlendStateSetBlendTarget", entry<blend_set_target>, 'v', "pi"},
    {"nvnBlendStateGetBlendTarget", entry<get_bits<U8, 0, 0, 3>>, 'i', "p"},
    {"nvnBlendStateSetBlendFunc", entry<set_bytes<1, 4>>, 'v', "piiii"},
    {"nvnBlendStateGetBlendFunc", entry<get_bytes<1, 4>>, 'v', "ppppp"},
    {"nvnBlendStateSetBlendEquation", entry<set_bytes<5, 2>>, 'v', "pii"},
    {"nvnBlendStateGetBlendEquation", entry<get_bytes<5, 2>>, 'v', "ppp"},
    {"nvnBlendStateSetAdvancedMode", entry<set_field<U8, 7>>, 'v', "pi"},
    {"nvnBlendStateGetAdvancedMode", entry<get_field<U8, 7>>, 'i', "p"},
    {"nvnBlendStateSetAdvancedOverlap", entry<set_bits<U8, 0, 3, 2>>, 'v', "pi"},
    {"nvnBlendStateGetAdvancedOverlap", entry<get_bits<U8, 0, 3, 2>>, 'i', "p"},
    {"nvnBlendStateSetAdvancedPremultipliedSrc", entry<set_bits<U8, 0, 5, 1, kNonZero>>, 'v', "pi"},
    {"nvnBlendStateGetAdvancedPremultipliedSrc", entry<get_bits<U8, 0, 5, 1>>, 'i', "p"},
    {"nvnBlendStateSetAdvancedNormalizedDst", entry<set_bits<U8, 0, 6, 1, kNonZero>>, 'v', "pi"},
    {"nvnBlendStateGetAdvancedNormalizedDst", entry<get_bits<U8, 0, 6, 1>>, 'i', "p"},

    {"nvnColorStateSetDefaults", entry<color_defaults>, 'v', "p"},
    {"nvnColorStateSetBlendEnable", entry<color_set_blend_enable>, 'v', "pii"},
    {"nvnColorStateGetBlendEnable", entry<color_get_blend_enable>, 'i', "pi"},
    {"nvnColorStateSetLogicOp", entry<set_field<U8, 1>>, 'v', "pi"},
    {"nvnColorStateGetLogicOp", entry<get_field<U8, 1>>, 'i', "p"},
    {"nvnColorStateSetAlphaTest", entry<set_field<U8, 2>>, 'v', "pi"},
    {"nvnColorStateGetAlphaTest", entry<get_field<U8, 2>>, 'i', "p"},

    {"nvnChannelMaskStateSetDefaults", entry<mask_defaults>, 'v', "p"},
    {"nvnChannelMaskStateSetChannelMask", entry<mask_set>, 'v', "piiiii"},
    {"nvnChannelMaskStateGetChannelMask", entry<mask_get>, 'v', "pipppp"},

    {"nvnDepthStencilStateSetDefaults", entry<ds_defaults>, 'v', "p"},
    {"nvnDepthStencilStateSetDepthTestEnable", entry<set_bits<U64, 0, 0, 1, kLowBit>>, 'v', "pi"},
    {"nvnDepthStencilStateGetDepthTestEnable", entry<get_bits<U64, 0, 0, 1>>, 'i', "p"},
    {"nvnDepthStencilStateSetDepthWriteEnable", entry<set_bits<U64, 0, 1, 1, kLowBit>>, 'v', "pi"},
    {"nvnDepthStencilStateGetDepthWriteEnable", entry<get_bits<U64, 0, 1, 1>>, 'i', "p"},
    {"nvnDepthStencilStateSetStencilTestEnable", entry<set_bits<U64, 0, 2, 1, kLowBit>>, 'v', "pi"},
    {"nvnDepthStencilStateGetStencilTestEnable", entry<get_bits<U64, 0, 2, 1>>, 'i', "p"},
    {"nvnDepthStencilStateSetDepthFunc", entry<set_bits<U64, 0, 4, 4>>, 'v', "pi"},
    {"nvnDepthStencilStateGetDepthFunc", entry<get_bits<U64, 0, 4, 4>>, 'i', "p"},
    {"nvnDepthStencilStateSetStencilFunc", entry<ds_set_stencil_func>, 'v', "pii"},
    {"nvnDepthStencilStateGetStencilFunc", entry<ds_get_stencil_func>, 'i', "pi"},
    {"nvnDepthStencilStateSetStencilOp", entry<ds_set_stencil_op>, 'v', "piiii"},
    {"nvnDepthStencilStateGetStencilOp", entry<ds_get_stencil_op>, 'v', "pippp"},

    {"nvnPolygonStateSetDefaults", entry<polygon_defaults>, 'v', "p"},
    {"nvnPolygonStateSetCullFace", entry<set_field<U8, 0>>, 'v', "pi"},
    {"nvnPolygonStateGetCullFace", entry<get_field<U8, 0>>, 'i', "p"},
    {"nvnPolygonStateSetFrontFace", entry<set_field<U8, 1>>, 'v', "pi"},
    {"nvnPolygonStateGetFrontFace", entry<get_field<U8, 1>>, 'i', "p"},
    {"nvnPolygonStateSetPolygonMode", entry<set_field<U8, 2>>, 'v', "pi"},
    {"nvnPolygonStateGetPolygonMode", entry<get_field<U8, 2>>, 'i', "p"},
    {"nvnPolygonStateSetPolygonOffsetEnables", entry<set_field<U8, 3>>, 'v', "pi"},
    {"nvnPolygonStateGetPolygonOffsetEnables", entry<get_field<U8, 3>>, 'i', "p"},

    {"nvnMultisampleStateSetDefaults", entry<ms_defaults>, 'v', "p"},
    {"nvnMultisampleStateSetMultisampleEnable", entry<set_bits<U8, 0, 0, 8, kLowBit>>, 'v', "pi"},
    {"nvnMultisampleStateGetMultisampleEnable", entry<get_bits<U8, 0, 0, 1>>, 'i', "p"},
    {"nvnMultisampleStateSetAlphaToCoverageEnable", entry<set_bits<U8, 1, 0, 8, kLowBit>>, 'v', "pi"},
    {"nvnMultisampleStateGetAlphaToCoverageEnable", entry<get_bits<U8, 1, 0, 1>>, 'i', "p"},
    {"nvnMultisampleStateSetAlphaToCoverageDither", entry<set_bits<U8, 2, 0, 8, kLowBit>>, 'v', "pi"},
    {"nvnMultisampleStateGetAlphaToCoverageDither", entry<get_bits<U8, 2, 0, 1>>, 'i', "p"},
    {"nvnMultisampleStateSetSamples", entry<set_field<U8, 4>>, 'v', "pi"},
    {"nvnMultisampleStateGetSamples", entry<get_field<U8, 4>>, 'i', "p"},
    {"nvnMultisampleStateSetRasterSamples", entry<set_field<U8, 5>>, 'v', "pi"},
    {"nvnMultisampleStateGetRasterSamples", entry<get_field<U8, 5>>, 'i', "p"},
    {"nvnMultisampleStateSetCoverageModulationMode", entry<set_bits<U8, 3, 3, 2>>, 'v', "pi"},
    {"nvnMultisampleStateGetCoverageModulationMode", entry<get_bits<U8, 3, 3, 2>>, 'i', "p"},
    {"nvnMultisampleStateSetCoverageToColorEnable", entry<set_bits<U8, 3, 0, 1, kLowBit>>, 'v', "pi"},
    {"nvnMultisampleStateGetCoverageToColorEnable", entry<get_bits<U8, 3, 0, 1>>, 'i', "p"},
    {"nvnMultisampleStateSetCoverageToColorOutput", entry<set_bits<U8, 3, 5, 3>>, 'v', "pi"},
    {"nvnMultisampleStateGetCoverageToColorOutput", entry<get_bits<U8, 3, 5, 3>>, 'i', "p"},
    {"nvnMultisampleStateSetSampleLocationsEnable", entry<set_bits<U8, 3, 1, 1, kLowBit>>, 'v', "pi"},
    {"nvnMultisampleStateGetSampleLocationsEnable", entry<get_bits<U8, 3, 1, 1>>, 'i', "p"},
    {"nvnMultisampleStateSetSampleLocationsGridEnable", entry<set_bits<U8, 3, 2, 1, kLowBit>>, 'v', "pi"},
    {"nvnMultisampleStateGetSampleLocationsGridEnable", entry<get_bits<U8, 3, 2, 1>>, 'i', "p"},
    {"nvnMultisampleStateSetSampleLocations", entry<ms_set_locations>, 'v', "piip"},
    {"nvnMultisampleStateGetSampleLocationsGrid", entry<ms_get_grid>, 'v', "ppp"},

    {"nvnVertexAttribStateSetDefaults", entry<attrib_defaults>, 'v', "p"},
    {"nvnVertexAttribStateSetFormat", entry<attrib_set_format>, 'v', "pil"},
    {"nvnVertexAttribStateGetFormat", entry<attrib_get_format>, 'v', "ppp"},
    {"nvnVertexAttribStateSetStreamIndex", entry<set_bits<uint32_t, 0, 8, 5>>, 'v', "pi"},
    {"nvnVertexAttribStateGetStreamIndex", entry<get_bits<uint32_t, 0, 8, 5>>, 'i', "p"},
    {"nvnVertexStreamStateSetDefaults", entry<stream_defaults>, 'v', "p"},
    {"nvnVertexStreamStateSetStride", entry<set_field<uint32_t, 0>>, 'v', "pl"},
    {"nvnVertexStreamStateGetStride", entry<get_field<uint32_t, 0>>, 'l', "p"},
    {"nvnVertexStreamStateSetDivisor", entry<set_field<uint32_t, 4>>, 'v', "pi"},
    {"nvnVertexStreamStateGetDivisor", entry<get_field<uint32_t, 4>>, 'i', "p"},
};

} // namespace

// The way into this table from outside, since the bodies and kStateProcs are local to this
// translation unit.
void register_state_procs() {
    register_nvn_batch(kStateProcs);
}

} // namespace zelk::nvn
