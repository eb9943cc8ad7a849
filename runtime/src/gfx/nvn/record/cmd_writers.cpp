// Each writer reserves its record in place and fills the payload fields at their offsets.
#include "gfx/nvn/record/cmd_writers.h"

#include "core/log.h"

#include <cstring>

namespace zelk::nvn {
namespace {

// A record being filled: payload 1 at p, payload 2 at q.
class Rec {
  public:
    Rec(CmdList& l, uint16_t op, uint32_t size1, uint32_t size2 = 0)
        : l_(l), p_(emplace_record(l, op, size1, size2)), q_(p_ + align8(size1)) {}
    template <class T> Rec& put(uint32_t offset, T v) {
        std::memcpy(p_ + offset, &v, sizeof v);
        return *this;
    }
    Rec& u32(uint32_t o, uint32_t v) { return put(o, v); }
    Rec& u64(uint32_t o, uint64_t v) { return put(o, v); }
    Rec& f32(uint32_t o, float v) { return put(o, v); }
    Rec& obj(uint32_t o, Obj* v) {
        add_ref(l_, v);
        return put(o, reinterpret_cast<uint64_t>(v));
    }
    Rec& bytes(uint32_t o, const void* src, size_t n) {
        if (n) std::memcpy(p_ + o, src, n);
        return *this;
    }
    Rec& view(uint32_t o, const TextureViewDesc* v) {
        const TextureViewDesc d = v ? *v : default_view();
        return bytes(o, &d, sizeof d);
    }
    Rec& region(uint32_t o, const CopyRegion* r) { return r ? bytes(o, r, sizeof *r) : *this; }
    uint8_t* tail() const { return q_; }

  private:
    CmdList& l_;
    uint8_t* p_;
    uint8_t* q_;
};

void array_record(CmdList& l, uint16_t op, uint32_t first, uint32_t n, const void* items, size_t item) {
    Rec r(l, op, 8, static_cast<uint32_t>(n * item));
    r.u32(0, first).u32(4, n);
    if (n) std::memcpy(r.tail(), items, n * item);
}

// One 104-byte half of a texture copy, or the 128-byte ClearTexture's first part.
void texture_side(Rec& r, uint32_t o, TextureSide t) {
    r.obj(o, t.texture).view(o + 8, t.view).u32(o + 60, t.view ? 1 : 0);
}

} // namespace

void write_bind_program(CmdList& l, Obj* program, uint32_t stages) {
    Rec(l, kOpBindProgram, 16).obj(0, program).u32(8, stages);
}

void write_bind_buffers(CmdList& l, uint32_t kind, uint32_t stage, uint32_t first, uint32_t n,
                        const BufferRange* ranges) {
    Rec r(l, kOpBindBuffers, 16, n * 16);
    r.u32(0, kind).u32(4, kind == 0 || kind == 3 ? 0 : stage).u32(8, first).u32(12, n);
    if (n) std::memcpy(r.tail(), ranges, n * 16ull);
}

void write_bind_textures(CmdList& l, uint16_t op, uint32_t stage, uint32_t first, uint32_t n,
                         const uint64_t* handles) {
    Rec r(l, op, 16, n * 8);
    r.u32(0, stage).u32(4, first).u32(8, n);
    if (n) std::memcpy(r.tail(), handles, n * 8ull);
}

void write_bind_vertex_attribs(CmdList& l, uint32_t n, const uint32_t* states) {
    Rec r(l, kOpBindVertexAttribs, 8, n * 4);
    r.u32(0, n);
    if (n) std::memcpy(r.tail(), states, n * 4ull);
}

void write_bind_vertex_streams(CmdList& l, uint32_t n, const uint64_t* states) {
    Rec r(l, kOpBindVertexStreams, 8, n * 8);
    r.u32(0, n);
    if (n) std::memcpy(r.tail(), states, n * 8ull);
}

void write_bind_state(CmdList& l, uint16_t op, const void* state, uint32_t size) {
    const uint32_t n = size < 24 ? size : 24;
    Rec(l, op, 32).bytes(0, state, n).u64(24, size);
}

void write_set_pool(CmdList& l, uint16_t op, Obj* pool) {
    Rec(l, op, 8).obj(0, pool);
}

void write_set_viewports(CmdList& l, uint32_t first, uint32_t n, const Viewport* v) {
    array_record(l, kOpSetViewports, first, n, v, sizeof *v);
}
void write_set_scissors(CmdList& l, uint32_t first, uint32_t n, const Scissor* s) {
    array_record(l, kOpSetScissors, first, n, s, sizeof *s);
}
void write_set_depth_ranges(CmdList& l, uint32_t first, uint32_t n, const DepthRange* d) {
    array_record(l, kOpSetDepthRanges, first, n, d, sizeof *d);
}

void write_set_depth_bounds(CmdList& l, uint8_t enable, float min, float max) {
    Rec(l, kOpSetDepthBounds, 16).u32(0, enable).f32(4, min).f32(8, max);
}
void write_set_stencil(CmdList& l, uint32_t which, uint32_t face, uint32_t value) {
    Rec(l, kOpSetStencil, 16).u32(0, which).u32(4, face).u32(8, value);
}
void write_set_blend_color(CmdList& l, const float rgba[4]) {
    Rec(l, kOpSetBlendColor, 16).bytes(0, rgba, 16);
}
void write_word(CmdList& l, uint16_t op, uint32_t value) {
    Rec(l, op, 8).u32(0, value);
}
void write_float(CmdList& l, uint16_t op, float value) {
    Rec(l, op, 8).f32(0, value);
}
void write_set_polygon_offset_clamp(CmdList& l, float factor, float units, float clamp) {
    Rec(l, kOpSetPolygonOffsetClamp, 16).f32(0, factor).f32(4, units).f32(8, clamp);
}
void write_set_primitive_restart(CmdList& l, uint8_t enable, uint32_t index) {
    Rec(l, kOpSetPrimitiveRestart, 8).u32(0, enable).u32(4, index);
}
void write_set_tess_levels(CmdList& l, uint32_t which, const float* levels) {
    Rec(l, kOpSetTessLevels, 24).u32(0, which).bytes(4, levels, which == 0 ? 8 : 16);
}
void write_set_render_enable(CmdList& l, uint8_t enable) {
    Rec(l, kOpSetRenderEnable, 8).u32(0, enable);
}
void write_set_render_enable_conditional(CmdList& l, uint32_t mode, uint64_t counter_address) {
    Rec(l, kOpSetRenderEnable, 16).u32(0, mode).u64(8, counter_address);
}

void write_set_render_targets(CmdList& l, int32_t count, const TargetArg* colors, TargetArg depth) {
    const uint32_t n = count < 0 ? 0 : count > 8 ? kMaxColorTargets : static_cast<uint32_t>(count);
    Rec r(l, kOpSetRenderTargets, 656);
    r.u32(0, n);
    auto target = [&](uint32_t o, const TargetArg& t) {
        r.obj(o, t.texture).view(o + 8, t.view).u32(o + 60, t.view ? 1 : 0);
    };
    for (uint32_t i = 0; i < kMaxColorTargets; ++i)
        target(8 + 72 * i, i < n && colors ? colors[i] : TargetArg{});
    target(584, depth);
}

void write_set_coverage_modulation_table(CmdList& l, const float table[16]) {
    Rec(l, kOpSetCoverageModulationTable, 8, 64).bytes(8, table, 64);
}

void write_draw_arrays(CmdList& l, uint32_t mode, uint32_t first, uint32_t count, uint32_t base_instance,
                       uint32_t instance_count) {
    Rec(l, kOpDrawArrays, 24)
        .u32(0, mode)
        .u32(4, first)
        .u32(8, count)
        .u32(12, base_instance)
        .u32(16, instance_count);
    ++l.draw_count;
}
void write_draw_elements(CmdList& l, uint32_t mode, uint32_t index_type, uint32_t count,
                         uint32_t instance_count, int32_t base_vertex, uint32_t base_instance,
                         uint64_t index_buffer) {
    Rec(l, kOpDrawElements, 32)
        .u32(0, mode)
        .u32(4, index_type)
        .u32(8, count)
        .u32(12, instance_count)
        .put(16, base_vertex)
        .u32(20, base_instance)
        .u64(24, index_buffer);
    ++l.draw_count;
}
void write_draw_indirect(CmdList& l, const IndirectDraw& d) {
    Rec(l, kOpDrawIndirect, 48)
        .u32(0, d.mode)
        .u32(4, d.index_type)
        .u32(8, d.count_from_buffer)
        .u32(12, d.max_draws)
        .u64(16, d.stride)
        .u64(24, d.index_buffer)
        .u64(32, d.indirect_buffer)
        .u64(40, d.count_buffer);
    ++l.draw_count;
}
void write_draw_texture(CmdList& l, uint64_t texture_handle, const float dst[4], const float* src) {
    Rec r(l, kOpDrawTexture, 40);
    r.u64(0, texture_handle).bytes(8, dst, 16);
    if (src) r.bytes(24, src, 16);
    ++l.draw_count;
}

void write_clear_color(CmdList& l, uint32_t index, uint32_t kind, uint32_t mask, const uint32_t color[4]) {
    Rec(l, kOpClearColor, 32).u32(0, index).u32(4, kind).u32(8, mask).bytes(16, color, 16);
}
void write_clear_depth_stencil(CmdList& l, float depth, uint32_t depth_mask, uint32_t stencil,
                               uint32_t stencil_mask) {
    Rec(l, kOpClearDepthStencil, 16).f32(0, depth).u32(4, depth_mask).u32(8, stencil).u32(12, stencil_mask);
}
void write_clear_texture(CmdList& l, TextureSide t, uint32_t kind, uint32_t mask, const uint32_t color[4]) {
    Rec r(l, kOpClearTexture, 120);
    texture_side(r, 0, t);
    r.u32(64, kind).region(68, t.region).u32(92, t.region ? 1 : 0).u32(96, mask).bytes(100, color, 16);
}
void write_clear_buffer(CmdList& l, uint64_t address, uint64_t size, uint32_t value) {
    Rec(l, kOpClearBuffer, 24).u64(0, address).u64(8, size).u32(16, value);
}
void write_copy_buffer_to_buffer(CmdList& l, uint64_t src, uint64_t dst, uint64_t size, uint32_t flags) {
    Rec(l, kOpCopyBufferToBuffer, 32).u64(0, src).u64(8, dst).u64(16, size).u32(24, flags);
}
void write_copy_buffer_texture(CmdList& l, uint16_t op, uint64_t buffer, TextureSide t, uint32_t flags,
                               int64_t row_stride, int64_t image_stride) {
    Rec r(l, op, 128);
    r.u64(0, buffer).obj(8, t.texture).view(16, t.view).u32(68, t.view ? 1 : 0).u32(72, flags);
    r.region(76, t.region).u32(100, t.region ? 1 : 0).put(112, row_stride).put(120, image_stride);
}
void write_copy_texture_to_texture(CmdList& l, TextureSide src, TextureSide dst, uint32_t flags) {
    Rec r(l, kOpCopyTextureToTexture, 208);
    texture_side(r, 0, src);
    r.u32(64, flags).region(68, src.region).u32(92, src.region ? 1 : 0);
    texture_side(r, 104, dst);
    r.region(172, dst.region).u32(196, dst.region ? 1 : 0);
}
void write_downsample(CmdList& l, Obj* src, Obj* dst, const TextureViewDesc* src_view,
                      const TextureViewDesc* dst_view) {
    Rec r(l, kOpDownsample, 128);
    r.obj(0, src).obj(8, dst);
    if (src_view || dst_view) r.view(16, src_view).view(68, dst_view).u32(120, 1);
}

void write_update_uniform_buffer(CmdList& l, uint64_t buffer, uint64_t buffer_size, uint64_t offset,
                                 uint64_t size, const void* data) {
    uint64_t n = size;
    if (n > kMaxUniformUpdate) {
        log_message(LOG_WARN, "nvn", "UpdateUniformBuffer of %llu bytes clamped to %u",
                    static_cast<unsigned long long>(size), static_cast<unsigned>(kMaxUniformUpdate));
        n = kMaxUniformUpdate;
    }
    Rec r(l, kOpUpdateUniformBuffer, 32, static_cast<uint32_t>(n));
    r.u64(0, buffer).u64(8, buffer_size).u64(16, offset).u64(24, n);
    if (n) std::memcpy(r.tail(), data, n);
}

void write_dispatch(CmdList& l, uint32_t x, uint32_t y, uint32_t z) {
    Rec(l, kOpDispatch, 16).u32(0, x).u32(4, y).u32(8, z);
}
void write_dispatch_indirect(CmdList& l, uint64_t indirect) {
    Rec(l, kOpDispatchIndirect, 8).u64(0, indirect);
}
void write_report(CmdList& l, uint16_t op, uint32_t value, uint64_t address) {
    Rec(l, op, 16).u32(0, value).u64(8, op == kOpResetCounter ? 0 : address);
}
void write_barrier(CmdList& l, uint32_t bits) {
    Rec(l, kOpBarrier, 8).u64(0, bits);
}
void write_fence_sync(CmdList& l, Obj* sync, uint32_t condition, uint32_t flags) {
    Rec(l, kOpFenceSync, 16).obj(0, sync).u32(8, condition).u32(12, flags);
}
void write_wait_sync(CmdList& l, Obj* sync) {
    Rec(l, kOpWaitSync, 16).obj(0, sync);
}
void write_signal_event(CmdList& l, Obj* event, uint32_t mode, uint32_t location, uint32_t flags,
                        uint32_t value) {
    Rec(l, kOpSignalEvent, 32).obj(0, event).u32(8, mode).u32(12, location).u32(16, flags).u32(20, value);
}
void write_wait_event(CmdList& l, Obj* event, uint32_t mode, uint32_t value) {
    Rec(l, kOpWaitEvent, 32).obj(0, event).u32(8, mode).u32(12, value);
}
void write_call_commands(CmdList& l, uint32_t n, const uint64_t* handles) {
    Rec r(l, kOpCallCommands, 8, n * 8);
    r.u32(0, n);
    if (n) std::memcpy(r.tail(), handles, n * 8ull);
}
void write_empty(CmdList& l, uint16_t op) {
    emplace_record(l, op, 0, 0);
}
void write_xfb(CmdList& l, uint16_t op, uint64_t control_buffer) {
    Rec(l, op, 16).u64(8, control_buffer);
}
void write_draw_xfb(CmdList& l, uint32_t mode, uint64_t control_buffer) {
    Rec(l, kOpDrawXfb, 16).u32(0, mode).u64(8, control_buffer);
    ++l.draw_count;
}
void write_push_debug_group(CmdList& l, uint32_t domain, const char* label) {
    const size_t n = label ? strnlen(label, kMaxDebugLabel) : 0;
    Rec r(l, kOpPushDebugGroup, 8, static_cast<uint32_t>(n + 1));
    r.u32(0, domain);
    if (n) std::memcpy(r.tail(), label, n); // the zero after it is the record's fill
}
void write_pop_debug_group(CmdList& l, uint32_t domain) {
    Rec(l, kOpPopDebugGroup, 8).u32(0, domain);
}
void write_evaluate_dlss(CmdList& l, Obj* evaluation) {
    Rec(l, kOpEvaluateDlss, 8).obj(0, evaluation);
}

bool write_push_constants(CmdList& l, uint32_t kind, uint32_t slot, uint32_t offset, uint32_t size,
                          const void* data, uint64_t deferred_address) {
    if (size < 4 || (!data && !deferred_address)) return false;
    const uint32_t n = size >= kMaxPushConstants ? kMaxPushConstants : size & ~3u;
    Rec r(l, kOpPushConstants, 24, data ? n : 0);
    r.u32(0, kind).u32(4, slot & 7).u32(8, offset & 255).u32(12, n).u64(16, data ? 0 : deferred_address);
    if (data) std::memcpy(r.tail(), data, n);
    return true;
}

} // namespace zelk::nvn
