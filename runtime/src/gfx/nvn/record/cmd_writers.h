#pragma once
// Writers of every record of the stream, as the recording entry points call them: each builds
// its record in place in the list being recorded (the caller holds the buffer's lock and has
// checked that it records), takes a reference to every object it stores, and applies the
// clamps of the record (colour-target count, push-constant size, label length, uniform data).
#include "gfx/nvn/api/cmd_list.h"

#include <cstdint>

namespace zelk::nvn {

struct BufferRange {
    uint64_t address, size;
};
struct Viewport {
    float x, y, width, height;
};
struct Scissor {
    int32_t x, y, width, height;
};
struct DepthRange {
    float near_value, far_value;
};
// A colour or depth target: the texture object and its decoded view (null for none).
struct TargetArg {
    Obj* texture = nullptr;
    const TextureViewDesc* view = nullptr;
};
// One side of a texture copy.
struct TextureSide {
    Obj* texture = nullptr;
    const TextureViewDesc* view = nullptr;
    const CopyRegion* region = nullptr;
};

inline constexpr uint32_t kMaxColorTargets = 8;
inline constexpr uint64_t kMaxUniformUpdate = 65536;
inline constexpr uint32_t kMaxPushConstants = 256;
inline constexpr size_t kMaxDebugLabel = 255;

// A record of any opcode from its raw payloads (each zero-filled to a multiple of 8 bytes),
// charged like every other.
void append(CmdList& list, uint16_t opcode, const void* payload1, uint32_t size1, const void* payload2,
            uint32_t size2);

void write_bind_program(CmdList& l, Obj* program, uint32_t stages);
// kind 0 vertex, 1 uniform, 2 storage, 3 transform feedback.
void write_bind_buffers(CmdList& l, uint32_t kind, uint32_t stage, uint32_t first, uint32_t n,
                        const BufferRange* ranges);
void write_bind_textures(CmdList& l, uint16_t op, uint32_t stage, uint32_t first, uint32_t n,
                         const uint64_t* handles);
void write_bind_vertex_attribs(CmdList& l, uint32_t n, const uint32_t* states);
void write_bind_vertex_streams(CmdList& l, uint32_t n, const uint64_t* states);
// Opcodes 7-12: the state object's bytes, unchanged.
void write_bind_state(CmdList& l, uint16_t op, const void* state, uint32_t size);
void write_set_pool(CmdList& l, uint16_t op, Obj* pool);
void write_set_viewports(CmdList& l, uint32_t first, uint32_t n, const Viewport* v);
void write_set_scissors(CmdList& l, uint32_t first, uint32_t n, const Scissor* s);
void write_set_depth_ranges(CmdList& l, uint32_t first, uint32_t n, const DepthRange* d);
// The enable bytes are recorded as the game gave them (the low byte of the argument).
void write_set_depth_bounds(CmdList& l, uint8_t enable, float min, float max);
// which: 0 reference, 1 value mask, 2 write mask.
void write_set_stencil(CmdList& l, uint32_t which, uint32_t face, uint32_t value);
void write_set_blend_color(CmdList& l, const float rgba[4]);
// The one-word records: opcodes 21, 22, 24 (a float), 25-27, 29, 34, 60 (a u32).
void write_word(CmdList& l, uint16_t op, uint32_t value);
void write_float(CmdList& l, uint16_t op, float value);
void write_set_polygon_offset_clamp(CmdList& l, float factor, float units, float clamp);
void write_set_primitive_restart(CmdList& l, uint8_t enable, uint32_t index);
// which 0 inner (two levels), 1 outer (four).
void write_set_tess_levels(CmdList& l, uint32_t which, const float* levels);
void write_set_render_enable(CmdList& l, uint8_t enable);
void write_set_render_enable_conditional(CmdList& l, uint32_t mode, uint64_t counter_address);
void write_set_render_targets(CmdList& l, int32_t count, const TargetArg* colors, TargetArg depth);
void write_set_coverage_modulation_table(CmdList& l, const float table[16]);

void write_draw_arrays(CmdList& l, uint32_t mode, uint32_t first, uint32_t count, uint32_t base_instance,
                       uint32_t instance_count);
void write_draw_elements(CmdList& l, uint32_t mode, uint32_t index_type, uint32_t count,
                         uint32_t instance_count, int32_t base_vertex, uint32_t base_instance,
                         uint64_t index_buffer);
struct IndirectDraw {
    uint32_t mode = 0;
    uint32_t index_type = 0xFFFFFFFFu;
    uint32_t count_from_buffer = 0;
    uint32_t max_draws = 1;
    uint64_t stride = 0;
    uint64_t index_buffer = 0;
    uint64_t indirect_buffer = 0;
    uint64_t count_buffer = 0;
};
void write_draw_indirect(CmdList& l, const IndirectDraw& d);
void write_draw_texture(CmdList& l, uint64_t texture_handle, const float dst[4], const float* src);

// kind 0 float, 1 signed, 2 unsigned; colour as four 32-bit words.
void write_clear_color(CmdList& l, uint32_t index, uint32_t kind, uint32_t mask, const uint32_t color[4]);
void write_clear_depth_stencil(CmdList& l, float depth, uint32_t depth_mask, uint32_t stencil,
                               uint32_t stencil_mask);
void write_clear_texture(CmdList& l, TextureSide t, uint32_t kind, uint32_t mask, const uint32_t color[4]);
void write_clear_buffer(CmdList& l, uint64_t address, uint64_t size, uint32_t value);
void write_copy_buffer_to_buffer(CmdList& l, uint64_t src, uint64_t dst, uint64_t size, uint32_t flags);
// op 44 (buffer to texture) or 45 (texture to buffer); the strides are the buffer's current ones.
void write_copy_buffer_texture(CmdList& l, uint16_t op, uint64_t buffer, TextureSide t, uint32_t flags,
                               int64_t row_stride, int64_t image_stride);
void write_copy_texture_to_texture(CmdList& l, TextureSide src, TextureSide dst, uint32_t flags);
void write_downsample(CmdList& l, Obj* src, Obj* dst, const TextureViewDesc* src_view,
                      const TextureViewDesc* dst_view);
// Copies the data now (clamped to 65536 bytes, with the warning).
void write_update_uniform_buffer(CmdList& l, uint64_t buffer, uint64_t buffer_size, uint64_t offset,
                                 uint64_t size, const void* data);
void write_dispatch(CmdList& l, uint32_t x, uint32_t y, uint32_t z);
void write_dispatch_indirect(CmdList& l, uint64_t indirect);
// op 51 (counter type), 52 (value) or 53 (counter type, no address).
void write_report(CmdList& l, uint16_t op, uint32_t value, uint64_t address);
void write_barrier(CmdList& l, uint32_t bits);
void write_fence_sync(CmdList& l, Obj* sync, uint32_t condition, uint32_t flags);
void write_wait_sync(CmdList& l, Obj* sync);
void write_signal_event(CmdList& l, Obj* event, uint32_t mode, uint32_t location, uint32_t flags,
                        uint32_t value);
void write_wait_event(CmdList& l, Obj* event, uint32_t mode, uint32_t value);
void write_call_commands(CmdList& l, uint32_t n, const uint64_t* handles);
// The records without a payload: 61, 62.
void write_empty(CmdList& l, uint16_t op);
// ops 63-66.
void write_xfb(CmdList& l, uint16_t op, uint64_t control_buffer);
void write_draw_xfb(CmdList& l, uint32_t mode, uint64_t control_buffer);
void write_push_debug_group(CmdList& l, uint32_t domain, const char* label);
void write_pop_debug_group(CmdList& l, uint32_t domain);
void write_evaluate_dlss(CmdList& l, Obj* evaluation);
// kind 0 graphics, 1 compute; data null with a deferred address for the Deferred forms.
// Sizes below 4 record nothing (false).
bool write_push_constants(CmdList& l, uint32_t kind, uint32_t slot, uint32_t offset, uint32_t size,
                          const void* data, uint64_t deferred_address);

} // namespace zelk::nvn
