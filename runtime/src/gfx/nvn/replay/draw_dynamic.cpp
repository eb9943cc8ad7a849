// Dynamic state and vertex buffers of a draw (see the header). Every group is gated by its
// bit of bound_state_flags; topology and primitive restart by the last recorded value.
#include "gfx/nvn/replay/draw_dynamic.h"

#include "core/metrics.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/memory/gpu_write_notes.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_mirror.h"
#include "gfx/nvn/passes/xfb_capture.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/draw_tables.h"
#include "gfx/nvn/replay/shading_rate.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_memory.h"

#include <algorithm>

namespace zelk::nvn {
namespace {

// Turns the replayed state of a draw into Vulkan dynamic state, vertex buffer bindings and the
// start of transform feedback. record_dynamic_state reads the flagged groups but leaves the flags
// set, since replay_draw clears them once the draw is fully prepared. bind_vertex_buffers takes
// its streams from ds.key, so the graphics key must have been built first. DrawState remembers the
// topology, restart flag and vertex binding already recorded, which holds for one command buffer
// until invalidate_draw_caches drops it.
constexpr uint64_t kDummyBytes = 65536;

// Values 1 to 8 are Vulkan's order shifted by one, so 2 becomes 1, VK_COMPARE_OP_LESS. Zero takes
// the caller's default, LESS for depth and ALWAYS for stencil.
uint32_t compare_op(uint32_t nvn, uint32_t zero) {
    if (nvn == 0) return zero;
    if (nvn >= 9) {
        note_bad_value();
        return VK_COMPARE_OP_ALWAYS;
    }
    return nvn - 1;
}

// Unlike compare_op, zero has no default here: it counts as a bad value and keeps the stencil.
uint32_t stencil_op(uint32_t nvn) {
    if (nvn == 0 || nvn >= 9) {
        note_bad_value();
        return VK_STENCIL_OP_KEEP;
    }
    return nvn - 1;
}

// Bit 0 is the depth test, 1 the depth write, 2 the stencil test. Bits 4-7 hold the depth compare,
// 8-11 and 12-15 the front and back stencil compares, 16-27 and 28-39 the front and back stencil
// operations.
uint64_t ds_word(const ReplayState& rs) {
    uint64_t w;
    std::memcpy(&w, rs.depth_stencil, 8);
    return w;
}

void viewports(ReplayState& rs, VkCommandBuffer cmd) {
    const OpenPass& p = rs.pass;
    // Vulkan wants at least one viewport and as many scissors as viewports, so both arrays share
    // this count and missing entries fall back to the whole pass.
    const uint32_t n = std::clamp(rs.viewport_count, 1u, 16u);
    const float s = p.scale;
    const bool upper_left = device_window_origin_mode() == 1;
    VkViewport vp[16];
    VkRect2D sc[16];
    for (uint32_t i = 0; i < n; ++i) {
        float x = 0, y = 0, w = float(p.width), h = float(p.height);
        if (i < rs.viewport_count) {
            x = rs.viewports[i][0], y = rs.viewports[i][1], w = rs.viewports[i][2], h = rs.viewports[i][3];
            if (s != 1.0f) x *= s, y *= s, w *= s, h *= s;
        }
        float near_v = rs.depth_ranges[i][0], far_v = rs.depth_ranges[i][1];
        // A range of 0 to 0 counts as unset; passed on, it would flatten all depth to 0.
        if (near_v == 0 && far_v == 0) far_v = 1;
        // A negative height flips the picture over the same pixels: y 0, h 720 becomes y 720, h
        // -720. The edge must move before the sign changes.
        if (upper_left) y += h, h = -h;
        vp[i] = {x, y, w, h, near_v, far_v};
        if (i >= rs.scissor_count) {
            sc[i] = {{0, 0}, {p.width, p.height}};
        } else {
            const Rect r = scaled_scissor(rs.scissors[i], s, p.width, p.height);
            sc[i] = {{r.x, r.y}, {r.width, r.height}};
        }
    }
    gfx::vk_entry_points.vkCmdSetViewportWithCount(cmd, n, vp);
    gfx::vk_entry_points.vkCmdSetScissorWithCount(cmd, n, sc);
}

void raster(ReplayState& rs, VkCommandBuffer cmd, const gfx::Device* d) {
    auto& vk = gfx::vk_entry_points;
    uint32_t cull = rs.polygon[0];
    if (cull >= 4) {
        note_bad_value();
        cull = VK_CULL_MODE_NONE;
    }
    vk.vkCmdSetCullMode(cmd, cull);
    VkFrontFace front = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    if (rs.polygon[1] == 0)
        front = VK_FRONT_FACE_CLOCKWISE;
    else if (rs.polygon[1] != 1)
        note_bad_value();
    // Origin mode 0 reverses the winding, so polygon[1] == 1 ends up clockwise there and
    // counter-clockwise in mode 1.
    if (device_window_origin_mode() == 0)
        front = front == VK_FRONT_FACE_CLOCKWISE ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    vk.vkCmdSetFrontFace(cmd, front);
    vk.vkCmdSetRasterizerDiscardEnable(cmd, rs.rasterizer_discard);
    // Without the wide-lines feature Vulkan accepts no width but 1.0.
    vk.vkCmdSetLineWidth(cmd, d && d->wide_lines ? std::max(1.0f, rs.line_width) : 1.0f);
}

void depth(ReplayState& rs, VkCommandBuffer cmd, const gfx::Device* d) {
    auto& vk = gfx::vk_entry_points;
    const uint64_t w = ds_word(rs);
    // Slot 8 of the pass formats is the depth attachment, after the eight colour slots.
    const bool has_depth = rs.pass.formats[8] != 0;
    const bool test = has_depth && (w & 1);
    vk.vkCmdSetDepthTestEnable(cmd, test);
    vk.vkCmdSetDepthWriteEnable(cmd, test && (w & 2) && !rs.pass.depth_read_only);
    vk.vkCmdSetDepthCompareOp(cmd, VkCompareOp(compare_op((w >> 4) & 0xF, VK_COMPARE_OP_LESS)));
    const bool bounds = rs.depth_bounds_on && d && d->depth_bounds;
    vk.vkCmdSetDepthBoundsTestEnable(cmd, has_depth && bounds);
    if (bounds) vk.vkCmdSetDepthBounds(cmd, rs.depth_bounds[0], rs.depth_bounds[1]);
}

void stencil(ReplayState& rs, VkCommandBuffer cmd) {
    auto& vk = gfx::vk_entry_points;
    const uint64_t w = ds_word(rs);
    vk.vkCmdSetStencilTestEnable(cmd, rs.pass.depth_has_stencil && (w & 4));
    for (uint32_t f = 0; f < 2; ++f) {
        const VkStencilFaceFlags face = f == 0 ? VK_STENCIL_FACE_FRONT_BIT : VK_STENCIL_FACE_BACK_BIT;
        // The nibbles run fail, depth-fail, pass, while Vulkan takes fail, pass, depth-fail.
        // Operations 0x321 give KEEP, REPLACE and ZERO in Vulkan's argument order.
        const uint64_t ops = w >> (f == 0 ? 16 : 28);
        vk.vkCmdSetStencilOp(cmd, face, VkStencilOp(stencil_op(ops & 0xF)),
                             VkStencilOp(stencil_op((ops >> 8) & 0xF)),
                             VkStencilOp(stencil_op((ops >> 4) & 0xF)),
                             VkCompareOp(compare_op((w >> (f == 0 ? 8 : 12)) & 0xF, VK_COMPARE_OP_ALWAYS)));
        vk.vkCmdSetStencilReference(cmd, face, rs.stencil[0][f]);
        vk.vkCmdSetStencilCompareMask(cmd, face, rs.stencil[1][f]);
        vk.vkCmdSetStencilWriteMask(cmd, face, rs.pass.depth_read_only ? 0 : rs.stencil[2][f]);
    }
}

void depth_bias(ReplayState& rs, VkCommandBuffer cmd, const gfx::Device* d) {
    const uint8_t mode = rs.polygon[2] > 2 ? 2 : rs.polygon[2];
    const uint8_t bits = rs.polygon[3];
    // Each polygon mode has its own enable bit, 1 << mode: mode 1 with bits 4 leaves the bias off.
    const bool on = (mode == 2 && (bits & 4)) || (mode == 1 && (bits & 2)) || (mode == 0 && (bits & 1));
    gfx::vk_entry_points.vkCmdSetDepthBiasEnable(cmd, on);
    // Stored as slope, constant, clamp; Vulkan wants constant, clamp, slope.
    gfx::vk_entry_points.vkCmdSetDepthBias(cmd, rs.polygon_offset[1],
                                           d && d->depth_bias_clamp ? rs.polygon_offset[2] : 0.0f,
                                           rs.polygon_offset[0]);
}

struct StreamBind {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize offset = 0, size = 0, stride = 0;
};

bool stream_bind(const ReplayState& rs, const DrawState& ds, uint32_t s, StreamBind& out) {
    const VkBuffer dummy = nvn::dummy_buffer();
    if (int32_t(s) == ds.key.dummy_stream) {
        // With stride 0 every vertex reads the same last 32 bytes: offset 0 serves float inputs
        // and offset 16 integer ones, as vertex_input in draw_key.cpp lays them out.
        out = {dummy, kDummyBytes - 32, 32, 0};
        return dummy != VK_NULL_HANDLE;
    }
    const BufBinding& b = rs.vertex[s];
    out.stride = uint32_t(rs.streams[s]);
    if (!b.address) {
        out.buffer = dummy;
        out.offset = 0;
        // A stream without an address reads the dummy from its start: size 256 stays 256, while 0
        // or 100000 becomes 65536.
        out.size = b.size && b.size < kDummyBytes ? b.size : kDummyBytes;
        return dummy != VK_NULL_HANDLE;
    }
    nvn::BufRef r = mirror_buffer_at(b.address, b.size, kBindVertex);
    if (!r.buffer) r = nvn::buffer_at(b.address, b.size);
    if (!r.buffer) return false;
    out.buffer = r.buffer;
    out.offset = r.offset;
    out.size = b.size ? std::min<uint64_t>(b.size, r.reachable) : r.reachable;
    if (out.size == 0) out.size = VK_WHOLE_SIZE;
    return true;
}

} // namespace

void record_dynamic_state(ReplayState& rs, DrawState& ds, uint32_t topology, bool indexed,
                          uint32_t index_type) {
    VkCommandBuffer cmd = rs.frame->cmd;
    const gfx::Device* d = pipe_device();
    auto& vk = gfx::vk_entry_points;
    const uint32_t bits = rs.bound_state_flags;
    if (bits & kBoundViewports) viewports(rs, cmd);
    if (bits & kBoundRaster) raster(rs, cmd, d);
    if (topology != ds.last_topology) {
        vk.vkCmdSetPrimitiveTopology(cmd, VkPrimitiveTopology(topology));
        ds.last_topology = topology;
    }
    // Restart depends on the draw's own index type as well as on recorded state, so it is worked
    // out for each call and recorded only on a change.
    const bool restart = restart_enabled(rs.primitive_restart, rs.restart_index, indexed, index_type);
    if (!ds.restart_valid || (bits & kBoundRaster) || restart != ds.last_restart) {
        vk.vkCmdSetPrimitiveRestartEnable(cmd, restart);
        ds.restart_valid = true;
        ds.last_restart = restart;
    }
    if (bits & kBoundDepth) depth(rs, cmd, d);
    if (bits & kBoundStencil) stencil(rs, cmd);
    if (bits & kBoundDepthBias) depth_bias(rs, cmd, d);
    if (bits & kBoundBlendConstants) vk.vkCmdSetBlendConstants(cmd, rs.blend_color);
    apply_shading_rate(rs);
}

bool bind_vertex_buffers(ReplayState& rs, DrawState& ds) {
    VkCommandBuffer cmd = rs.frame->cmd;
    uint32_t mask = ds.key.streams;
    if (ds.key.dummy_stream >= 0) mask |= 1u << ds.key.dummy_stream;
    StreamBind binds[16];
    // Every stream is resolved before anything is recorded, so a failure leaves the earlier
    // bindings untouched.
    for (uint32_t s = 0; s < 16; ++s)
        if (((mask >> s) & 1) && !stream_bind(rs, ds, s, binds[s])) return false;
    for (uint32_t s = 0; s < 16;) {
        if (!((mask >> s) & 1)) {
            ++s;
            continue;
        }
        // A run ends at the first unused stream: mask 0b1011 gives one call for streams 0-1 and
        // one for stream 3.
        uint32_t e = s;
        VkBuffer buffers[16];
        VkDeviceSize offsets[16], sizes[16], strides[16];
        while (e < 16 && ((mask >> e) & 1)) {
            buffers[e - s] = binds[e].buffer;
            offsets[e - s] = binds[e].offset;
            sizes[e - s] = binds[e].size;
            strides[e - s] = binds[e].stride;
            ++e;
        }
        gfx::vk_entry_points.vkCmdBindVertexBuffers2(cmd, s, e - s, buffers, offsets, sizes, strides);
        ds.vertex_buffers_bound = true;
        s = e;
    }
    // A draw that reads no stream still gets the dummy at binding 0, once until the caches are
    // dropped.
    if (!ds.vertex_buffers_bound) {
        const VkBuffer dummy = nvn::dummy_buffer();
        if (!dummy) return false;
        const VkDeviceSize zero = 0, size = kDummyBytes;
        gfx::vk_entry_points.vkCmdBindVertexBuffers2(cmd, 0, 1, &dummy, &zero, &size, &zero);
        ds.vertex_buffers_bound = true;
    }
    return true;
}

// Vulkan forbids binding a graphics pipeline while transform feedback is active, so this runs just
// before vkCmdBindPipeline.
void pause_xfb_for_pipeline(ReplayState& rs) {
    end_xfb(rs);
}

void begin_xfb_for_draw(ReplayState& rs, bool capture) {
    const gfx::Device* d = pipe_device();
    if (!rs.xfb_active || !capture || rs.xfb_begun || !rs.xfb[0].address || !d || !d->transform_feedback)
        return;
    const BufBinding& b = rs.xfb[0];
    const nvn::BufRef r = nvn::buffer_at(b.address, b.size);
    if (!r.covers) {
        note_unimplemented("transform feedback into an address outside every pool");
        return;
    }
    // The size is cut to what the buffer can reach, then to whole 4-byte words: 1001 becomes 1000.
    VkDeviceSize size = b.size == 0 || b.size > r.reachable ? r.reachable : b.size;
    size &= ~VkDeviceSize(3);
    note_gpu_write(b.address, size, 1);
    const VkBuffer counter = xfb_counter_buffer(true);
    auto& vk = gfx::vk_entry_points;
    VkCommandBuffer cmd = rs.frame->cmd;
    vk.vkCmdBindTransformFeedbackBuffersEXT(cmd, 0, 1, &r.buffer, &r.offset, &size);
    // Each slot owns 16 bytes of the counter buffer, so slot 3 sits at 48. Capture continues from
    // a saved counter only on resume; otherwise it starts at the beginning of the bound range.
    const VkDeviceSize at = 16 * rs.xfb_slot;
    if (counter && rs.xfb_resume && rs.xfb_saved[rs.xfb_slot])
        vk.vkCmdBeginTransformFeedbackEXT(cmd, 0, 1, &counter, &at);
    else
        vk.vkCmdBeginTransformFeedbackEXT(cmd, 0, 0, nullptr, nullptr);
    rs.xfb_begun = true;
}

void count_pipeline_bind() {
    static GaugeCounter binds("nvn.cnt.pipeline_binds");
    binds.add(1);
}

} // namespace zelk::nvn
