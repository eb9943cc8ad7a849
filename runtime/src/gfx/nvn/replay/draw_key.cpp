// Filling a draw's GraphicsKey (see the header).
#include "gfx/nvn/replay/draw_key.h"

#include "core/log.h"
#include "gfx/nvn/replay/draw_tables.h"
#include "gfx/nvn/replay/replay_utils.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture_formats.h"

#include <algorithm>

namespace zelk::nvn {
namespace {

// Collects the pipeline-relevant part of the replay state into a GraphicsKey, and into a KeyResult
// what the later vertex binding and capture steps need. Stage slots 0 to 4 are vertex, fragment,
// geometry, tessellation control and evaluation. In build_graphics_key the order counts:
// colour_attachments fills the blend state that the logic operation then overrides, and the alpha
// function comes last because it depends on the dual-source, capture and colour results.
const ShaderInfo* stage(const ReplayState& rs, int s) {
    return static_cast<const ShaderInfo*>(rs.stages[s]);
}

// A shader input location that no attribute feeds; kind is 1 for float, 2 for signed and 3 for
// unsigned.
struct Missing {
    uint8_t location, kind;
};

// Goes by the vertex shader's inputs and not by the recorded attributes, so attributes the shader
// ignores never reach the key. Inputs left without a usable attribute are gathered and fed from
// one spare stream at the end.
void vertex_input(GraphicsKey& key, const ReplayState& rs, KeyResult& out) {
    const ShaderInfo* vs = stage(rs, 0);
    if (!vs) return;
    Missing missing[32];
    uint32_t n_missing = 0;
    for (const gfx::spirv::InterfaceVar& v : vs->reflection.inputs) {
        const uint32_t span = std::max(1u, v.array_count);
        const uint8_t kind = v.scalar == gfx::spirv::SCALAR_SINT   ? 2
                             : v.scalar == gfx::spirv::SCALAR_UINT ? 3
                                                                   : 1;
        for (uint32_t k = 0; k < span; ++k) {
            // An array input takes one location per element: location 3 with three elements needs
            // 3, 4 and 5.
            const uint32_t loc = v.location + k;
            if (loc >= 32) continue;
            uint32_t vk = 0;
            bool integer = false;
            // The attribute word holds the format in bits 0-7, the stream in 8-11 and the offset
            // from 14 up: 0x40205 is format 5, stream 2, offset 16.
            const uint32_t word = loc < 16 && loc < rs.attrib_count ? rs.attribs[loc] : 0;
            if (loc < 16 && loc < rs.attrib_count && vertex_format(word & 0xFF, &vk, &integer)) {
                if (key.attr_count >= 16) continue;
                const uint32_t stream = (word >> 8) & 15;
                if (kind == 1 && integer && rs.xfb_active) vk = scaled_twin_format_plain(vk);
                if (kind != 1 && !integer)
                    log_once(LOG_WARN, "a vertex attribute with a float format feeds an integer shader input "
                                       "(needs a SPIR-V variant)");
                VertexAttribute& a = key.attrs[key.attr_count++];
                a.location = uint8_t(loc);
                a.binding = uint8_t(stream);
                a.offset = uint16_t(word >> 14);
                a.format = vk;
                out.streams |= uint16_t(1u << stream);
                // The high half of the stream word is the instance divisor; stream_bind takes the
                // stride from the low half.
                const uint32_t divisor = uint32_t(rs.streams[stream] >> 32);
                if (divisor >= 1) key.binding_instanced[stream] = 1;
            } else if (n_missing < 32) {
                missing[n_missing++] = {uint8_t(loc), kind};
            }
        }
    }
    if (!n_missing) return;
    int32_t dummy = -1;
    // The lowest stream no attribute reads: streams 0b0101 give 1. With all sixteen in use there
    // is no dummy.
    for (int32_t s = 0; s < 16 && dummy < 0; ++s)
        if (!((out.streams >> s) & 1)) dummy = s;
    if (dummy < 0) return;
    out.dummy_stream = dummy;
    // Stored plus one, so the zero of a cleared key means no dummy binding.
    key.zero_binding = uint8_t(dummy + 1);
    key.binding_instanced[dummy] = 0;
    for (uint32_t i = 0; i < n_missing && key.attr_count < 16; ++i) {
        VertexAttribute& a = key.attrs[key.attr_count++];
        a.location = missing[i].location;
        a.binding = uint8_t(dummy);
        // These offsets must match the 32 bytes that stream_bind binds for the dummy stream.
        a.offset = missing[i].kind == 1 ? 0 : 16;
        a.format = missing[i].kind == 3   ? VK_FORMAT_R32G32B32A32_UINT
                   : missing[i].kind == 2 ? VK_FORMAT_R32G32B32A32_SINT
                                          : VK_FORMAT_R32G32B32A32_SFLOAT;
    }
}

// One past the highest location written, so outputs at 0 and 2 give 3, gap included.
uint32_t colour_outputs(const ShaderInfo* fs) {
    uint32_t end = 0;
    if (!fs) return 0;
    for (const gfx::spirv::InterfaceVar& v : fs->reflection.outputs)
        end = std::max(end, v.location + std::max(1u, v.array_count));
    return end;
}

void colour_attachments(GraphicsKey& key, const ReplayState& rs, const KeyInputs& in) {
    const ShaderInfo* fs = stage(rs, 1);
    const uint32_t outputs = colour_outputs(fs);
    uint32_t count = std::min(rs.pass.color_count, 8u);
    if (count == 0 && outputs > 0) key.no_color_out = 1;
    // With one colour target, three shader outputs and the unused-attachments feature, the count
    // becomes 3; slots 1 and 2 get format 0 and write mask 0.
    if (!key.no_color_out && in.unused_attachments && fs) count = std::max(count, std::min(outputs, 8u));
    key.color_count = count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* b = rs.blend[i];
        bool bad = false;
        key.color_formats[i] = i < rs.pass.color_count ? rs.pass.formats[i] : 0;
        key.blend_enable[i] = uint8_t((rs.color[0] >> i) & 1);
        key.src_color[i] = blend_factor(b[1], true, &bad);
        key.dst_color[i] = blend_factor(b[2], false, &bad);
        key.src_alpha[i] = blend_factor(b[3], true, &bad);
        key.dst_alpha[i] = blend_factor(b[4], false, &bad);
        key.color_op[i] = blend_op(b[5], &bad);
        key.alpha_op[i] = blend_op(b[6], &bad);
        if (bad) note_bad_value();
        key.write_mask[i] = key.color_formats[i] ? uint8_t(rs.channel_mask[i] & 0xF) : 0;
    }
    note_dual_source(key);
}

} // namespace

// Accepts 1-48, 61-63 and 81-120, provided the table has a Vulkan format for the row. The outputs
// are written only on success.
bool vertex_format(uint32_t nvn_format, uint32_t* vk_format, bool* integer) {
    if (nvn_format < 1 || nvn_format > 156) return false;
    if (!(nvn_format < 49 || (nvn_format >= 81 && nvn_format <= 120) ||
          (nvn_format >= 61 && nvn_format <= 63)))
        return false;
    const NvnFormatInfo* row = nvn_format_info(int32_t(nvn_format));
    if (!row || row->nvn_format != nvn_format || !row->vk_format) return false;
    *vk_format = row->vk_format;
    *integer = row->sint != 0 || row->uint != 0;
    return true;
}

void build_graphics_key(GraphicsKey& key, const ReplayState& rs, const KeyInputs& in, KeyResult& out) {
    // Clearing everything keeps unused array slots at zero, so leftovers cannot make two equal
    // draws differ.
    std::memset(static_cast<void*>(&key), 0, sizeof key);
    out = KeyResult{};
    key.vs = stage(rs, 0);
    key.fs = stage(rs, 1);
    key.gs = stage(rs, 2);
    if (in.patches) {
        key.tcs = in.control;
        key.tes = stage(rs, 4);
    }
    key.depth_format = rs.pass.formats[8];
    key.stencil_format = rs.pass.depth_has_stencil ? rs.pass.formats[8] : 0;
    key.samples = std::max(1u, rs.pass.samples);
    vertex_input(key, rs, out);
    colour_attachments(key, rs, in);

    const uint8_t logic = rs.color[1];
    // 3 is VK_LOGIC_OP_COPY, which writes the source unchanged, so like 0 it needs no logic
    // operation.
    if (logic != 0 && logic != 3 && in.logic_op) {
        key.logic_op_enable = 1;
        if (logic >= 16) note_bad_value();
        key.logic_op = logic >= 16 ? uint8_t(VK_LOGIC_OP_COPY) : logic;
        // Vulkan does not blend while a logic operation is on; clearing the enables changes the
        // dual-source answer, so that is worked out again.
        std::memset(key.blend_enable, 0, sizeof key.blend_enable);
        note_dual_source(key);
    }
    bool bad = false;
    key.polygon_mode = polygon_mode(rs.polygon[2], in.non_solid_fill, &bad);
    if (bad) note_bad_value();
    key.topology = uint8_t(in.topology);
    key.depth_clamp = rs.depth_clamp && in.depth_clamp ? 1 : 0;
    key.alpha_to_coverage = (rs.multisample[0] & 1) && (rs.multisample[1] & 1) ? 1 : 0;
    key.depth_minus_one = in.depth_mode == 0 ? 1 : 0;
    // Size 0 becomes 1 and 40 becomes 32.
    if (in.patches) key.patch_points = uint8_t(std::clamp(rs.patch_size == 0 ? 1u : rs.patch_size, 1u, 32u));
    out.capture = rs.xfb_active && key.vs && in.transform_feedback && in.vs_captures;
    key.xfb = out.capture ? 1 : 0;
    if (in.alpha_variant && key.fs && !key.no_color_out && !key.dual_source && !key.xfb &&
        key.color_formats[0])
        key.alpha_func = rs.color[2];
    out.attr_count = key.attr_count;
    out.first_stream = key.attr_count ? key.attrs[0].binding : -1;
}

} // namespace zelk::nvn
