// Each writer reserves its record in place and fills its command's payload struct by name.
#include "gfx/nvn/record/cmd_writers.h"

#include "core/log.h"
#include "gfx/nvn/record/command_memory.h"

#include <cstring>

namespace zelk::nvn {
namespace {

// Charges the record through the list's recording command buffer (when it has one), then makes
// room for it and returns its zero-filled payload 1 (payload 2 follows at align8(size1)).
uint8_t* emplace_record(CmdList& list, uint16_t opcode, uint32_t size1, uint32_t size2) {
    if (list.owner) charge_command_memory(*list.owner, opcode, size2);
    // The 8 is the record header. Both payloads are padded to a multiple of 8, which keeps the
    // next header aligned and is what the decoder expects of a record's size.
    const uint64_t size = 8 + align8(size1) + align8(size2);
    uint8_t* r = list.bytes.grow(size);
    const RecordHeader h{opcode, 0, static_cast<uint32_t>(size)};
    std::memcpy(r, &h, sizeof h);
    ++list.command_count;
    return r + 8;
}

// The zero-filled record of command C (or of an opcode that shares C's layout), size2 bytes of
// payload 2 after it.
template <class C> C& record(CmdList& l, uint32_t size2 = 0, uint16_t op = C::kOp) {
    // The result points into the list's byte storage, which the next record may move, so a writer
    // must finish filling one record before it starts another. Calling keep in between is fine,
    // because it grows the reference array and not the bytes.
    return *reinterpret_cast<C*>(emplace_record(l, op, payload_size<C>(), size2));
}
// Works only on a payload that lies inside a record made with a size2 large enough for what is
// written here.
template <class C> uint8_t* tail(C& p) {
    return reinterpret_cast<uint8_t*>(&p) + tail_offset<C>();
}
// The object's field value; the list keeps a reference.
uint64_t keep(CmdList& l, Obj* o) {
    // The record holds just the address, so this reference is what keeps the object alive as long
    // as the list. Null gives 0 and adds no reference. An object used by two commands is
    // referenced twice.
    add_ref(l, o);
    return reinterpret_cast<uint64_t>(o);
}
// Callers also store a has_view flag, since a filled-in default would otherwise look the same as a
// view the caller passed with those values.
TextureViewDesc view_or_default(const TextureViewDesc* v) {
    return v ? *v : default_view();
}
// The record must have been made with the same n and item size, or the copy runs past its end.
// With n at 0 nothing is copied, so items may then be null.
template <class C> void put_items(C& p, const void* items, uint32_t n) {
    if (n) std::memcpy(tail(p), items, n * sizeof(typename C::Item));
}
// T is copied byte for byte over C::Item. The assertion compares sizes only; the order of the
// members must match too.
template <class C, class T> void array_record(CmdList& l, uint32_t first, uint32_t n, const T* items) {
    static_assert(sizeof(T) == sizeof(typename C::Item));
    C& p = record<C>(l, n * uint32_t(sizeof(T)));
    p.first = first;
    p.n = n;
    put_items(p, items, n);
}
// Fills the whole target: with no view given it still gets the default one, and has_view stays 0.
void target(CmdList& l, TargetDesc& d, const TargetArg& t) {
    d.texture = keep(l, t.texture);
    d.view = view_or_default(t.view);
    d.has_view = t.view ? 1 : 0;
}

} // namespace

void append(CmdList& list, uint16_t opcode, const void* payload1, uint32_t size1, const void* payload2,
            uint32_t size2) {
    uint8_t* p = emplace_record(list, opcode, size1, size2);
    if (payload1 && size1) std::memcpy(p, payload1, size1);
    // Payload 2 starts at the rounded offset: with 12 bytes of payload 1 it goes to byte 16, and
    // the four bytes between stay zero. A null payload with a nonzero size keeps its space, filled
    // with zeros.
    if (payload2 && size2) std::memcpy(p + align8(size1), payload2, size2);
}

void write_bind_program(CmdList& l, Obj* program, uint32_t stages) {
    auto& p = record<cmd::BindProgram>(l);
    p.program = keep(l, program);
    p.stages = stages;
}

void write_bind_buffers(CmdList& l, uint32_t kind, uint32_t stage, uint32_t first, uint32_t n,
                        const BufferRange* ranges) {
    // The ranges are copied as one block, so BufferRange must keep the layout of the record's
    // item, and 16 below must remain the size of that item.
    static_assert(sizeof(BufferRange) == sizeof(cmd::BufferItem));
    auto& p = record<cmd::BindBuffers>(l, n * 16);
    p.kind = kind;
    // Kinds 0 and 3 are recorded with stage 0 whatever the caller passes, so a stray stage does
    // not show up in the record.
    p.stage = kind == 0 || kind == 3 ? 0 : stage;
    p.first = first;
    p.n = n;
    put_items(p, ranges, n);
}

void write_bind_textures(CmdList& l, uint16_t op, uint32_t stage, uint32_t first, uint32_t n,
                         const uint64_t* handles) {
    // One struct fills the records of both opcodes, so the two must have the same fields in the
    // same places; the assertion catches only a difference in size.
    static_assert(sizeof(cmd::BindTextures) == sizeof(cmd::BindImages));
    // An opcode other than kOpBindImages is recorded as a texture bind.
    auto& p = record<cmd::BindTextures>(l, n * 8, op == kOpBindImages ? kOpBindImages : kOpBindTextures);
    p.stage = stage;
    p.first = first;
    p.n = n;
    put_items(p, handles, n);
}

void write_bind_vertex_attribs(CmdList& l, uint32_t n, const uint32_t* states) {
    auto& p = record<cmd::BindVertexAttribs>(l, n * 4);
    p.n = n;
    put_items(p, states, n);
}

void write_bind_vertex_streams(CmdList& l, uint32_t n, const uint64_t* states) {
    auto& p = record<cmd::BindVertexStreams>(l, n * 8);
    p.n = n;
    put_items(p, states, n);
}

void write_bind_state(CmdList& l, uint16_t op, const void* state, uint32_t size) {
    // Opcodes 7-12 share one layout.
    auto& p = record<cmd::BindBlend>(l, 0, op);
    // The storage holds 24 bytes. A state of 8 leaves the other 16 at zero; one of 40 is cut to 24
    // while size still says 40, so readers of the record need their own cap.
    std::memcpy(p.state, state, size < 24 ? size : 24);
    p.size = size;
}

// An opcode other than kOpSetSamplerPool is recorded as a texture pool. The record and the
// reference go into different arrays, so the order in which the two calls run does not matter.
void write_set_pool(CmdList& l, uint16_t op, Obj* pool) {
    if (op == kOpSetSamplerPool)
        record<cmd::SetSamplerPool>(l).pool = keep(l, pool);
    else
        record<cmd::SetTexturePool>(l).pool = keep(l, pool);
}

void write_set_viewports(CmdList& l, uint32_t first, uint32_t n, const Viewport* v) {
    array_record<cmd::SetViewports>(l, first, n, v);
}
void write_set_scissors(CmdList& l, uint32_t first, uint32_t n, const Scissor* s) {
    array_record<cmd::SetScissors>(l, first, n, s);
}
void write_set_depth_ranges(CmdList& l, uint32_t first, uint32_t n, const DepthRange* d) {
    array_record<cmd::SetDepthRanges>(l, first, n, d);
}

void write_set_depth_bounds(CmdList& l, uint8_t enable, float min, float max) {
    auto& p = record<cmd::SetDepthBounds>(l);
    p.enable = enable;
    p.min = min;
    p.max = max;
}
void write_set_stencil(CmdList& l, uint32_t which, uint32_t face, uint32_t value) {
    auto& p = record<cmd::SetStencil>(l);
    p.which = which;
    p.face = face;
    p.value = value;
}
void write_set_blend_color(CmdList& l, const float rgba[4]) {
    auto& p = record<cmd::SetBlendColor>(l);
    p.r = rgba[0];
    p.g = rgba[1];
    p.b = rgba[2];
    p.a = rgba[3];
}
// The opcode picks the struct, whose one field gets the value. Records are made inside the cases,
// so an unsupported opcode leaves the bytes, the command count and the memory charge as they were.
void write_word(CmdList& l, uint16_t op, uint32_t value) {
    switch (op) {
    case kOpSetSampleMask:
        record<cmd::SetSampleMask>(l).mask = value;
        break;
    case kOpSetRasterizerDiscard:
        record<cmd::SetRasterizerDiscard>(l).enable = value;
        break;
    case kOpSetDepthClamp:
        record<cmd::SetDepthClamp>(l).enable = value;
        break;
    case kOpSetPatchSize:
        record<cmd::SetPatchSize>(l).size = value;
        break;
    case kOpSetConservativeRaster:
        record<cmd::SetConservativeRaster>(l).enable = value;
        break;
    case kOpDiscardColor:
        record<cmd::DiscardColor>(l).index = value;
        break;
    default:
        log_message(LOG_ERROR, "nvn",
                    "write_word: an opcode without a one-word record: nothing recorded (opcode %u)",
                    unsigned(op));
    }
}
// Separate from write_word because a float passed through its integer parameter would be
// converted, 1.5 becoming 1, and not kept bit for bit.
void write_float(CmdList& l, uint16_t op, float value) {
    switch (op) {
    case kOpSetPointSize:
        record<cmd::SetPointSize>(l).size = value;
        break;
    case kOpSetLineWidth:
        record<cmd::SetLineWidth>(l).width = value;
        break;
    case kOpSetAlphaRef:
        record<cmd::SetAlphaRef>(l).ref = value;
        break;
    default:
        log_message(LOG_ERROR, "nvn",
                    "write_float: an opcode without a one-float record: nothing recorded (opcode %u)",
                    unsigned(op));
    }
}
void write_set_polygon_offset_clamp(CmdList& l, float factor, float units, float clamp) {
    auto& p = record<cmd::SetPolygonOffsetClamp>(l);
    p.factor = factor;
    p.units = units;
    p.clamp = clamp;
}
void write_set_primitive_restart(CmdList& l, uint8_t enable, uint32_t index) {
    auto& p = record<cmd::SetPrimitiveRestart>(l);
    p.enable = enable;
    p.index = index;
}
void write_set_tess_levels(CmdList& l, uint32_t which, const float* levels) {
    auto& p = record<cmd::SetTessLevels>(l);
    p.which = which;
    // With which at 0 two floats are read from levels, otherwise four, so the caller's array must
    // be that long. In the two-float case the remaining levels stay zero.
    std::memcpy(p.l, levels, which == 0 ? 8 : 16);
}
void write_set_render_enable(CmdList& l, uint8_t enable) {
    // The short form of the command. Readers tell it from the conditional form below by the
    // record's size, so the two structs must not get the same payload size.
    record<cmd::SetRenderEnableOn>(l).enable = enable;
}
void write_set_render_enable_conditional(CmdList& l, uint32_t mode, uint64_t counter_address) {
    auto& p = record<cmd::SetRenderEnable>(l);
    p.mode = mode;
    p.counter = counter_address;
}

void write_set_render_targets(CmdList& l, int32_t count, const TargetArg* colors, TargetArg depth) {
    // A negative count becomes 0 and one above 8 becomes kMaxColorTargets, which bounds the reads
    // from colors.
    const uint32_t n = count < 0 ? 0 : count > 8 ? kMaxColorTargets : static_cast<uint32_t>(count);
    auto& p = record<cmd::SetRenderTargets>(l);
    p.n = n;
    // Goes through the full set of slots, not just n. Unused ones get an empty target, which still
    // carries the default view, so their content does not depend on the caller. A null colors
    // array empties the slots but leaves n as requested.
    for (uint32_t i = 0; i < kMaxColorTargets; ++i)
        target(l, p.c[i], i < n && colors ? colors[i] : TargetArg{});
    target(l, p.depth, depth);
}

void write_set_coverage_modulation_table(CmdList& l, const float table[16]) {
    // The table has a fixed size and therefore no count in the record. The copy takes its length
    // from the struct, which must not grow past the caller's 16 floats.
    auto& p = record<cmd::SetCoverageModulationTable>(l, sizeof(cmd::ModulationTable));
    std::memcpy(tail(p), table, sizeof(cmd::ModulationTable));
}

void write_draw_arrays(CmdList& l, uint32_t mode, uint32_t first, uint32_t count, uint32_t base_instance,
                       uint32_t instance_count) {
    auto& p = record<cmd::DrawArrays>(l);
    p.mode = mode;
    p.first = first;
    p.count = count;
    p.base_instance = base_instance;
    p.instances = instance_count;
    ++l.draw_count;
}
void write_draw_elements(CmdList& l, uint32_t mode, uint32_t index_type, uint32_t count,
                         uint32_t instance_count, int32_t base_vertex, uint32_t base_instance,
                         uint64_t index_buffer) {
    auto& p = record<cmd::DrawElements>(l);
    p.mode = mode;
    p.type = index_type;
    p.count = count;
    p.instances = instance_count;
    p.base_vertex = base_vertex;
    p.base_instance = base_instance;
    // The index buffer is a plain 64-bit value here. The list takes no reference for it, so its
    // memory has to be kept alive elsewhere.
    p.index = index_buffer;
    ++l.draw_count;
}
void write_draw_indirect(CmdList& l, const IndirectDraw& d) {
    auto& p = record<cmd::DrawIndirect>(l);
    p.mode = d.mode;
    p.type = d.index_type;
    p.from_buffer = d.count_from_buffer;
    p.max_draws = d.max_draws;
    p.stride = d.stride;
    p.index = d.index_buffer;
    p.indirect = d.indirect_buffer;
    p.count_buffer = d.count_buffer;
    // Adds one for the record, however many draws max_draws or the count buffer lead to.
    ++l.draw_count;
}
void write_draw_texture(CmdList& l, uint64_t texture_handle, const float dst[4], const float* src) {
    auto& p = record<cmd::DrawTexture>(l);
    p.handle = texture_handle;
    p.dx = dst[0], p.dy = dst[1], p.dw = dst[2], p.dh = dst[3];
    // Without a source rectangle the four fields stay zero. No flag is set for it, so null and a
    // rectangle of zeros give the same record.
    if (src) p.sx = src[0], p.sy = src[1], p.sw = src[2], p.sh = src[3];
    ++l.draw_count;
}

void write_clear_color(CmdList& l, uint32_t index, uint32_t kind, uint32_t mask, const uint32_t color[4]) {
    auto& p = record<cmd::ClearColor>(l);
    p.index = index;
    p.kind = kind;
    p.mask = mask;
    // The four words are copied as raw bits whatever the kind, so a float colour must arrive as
    // its bit pattern and not as converted integers.
    std::memcpy(p.c, color, sizeof p.c);
}
void write_clear_depth_stencil(CmdList& l, float depth, uint32_t depth_mask, uint32_t stencil,
                               uint32_t stencil_mask) {
    auto& p = record<cmd::ClearDepthStencil>(l);
    p.depth = depth;
    p.depth_mask = depth_mask;
    p.stencil = stencil;
    p.stencil_mask = stencil_mask;
}
void write_clear_texture(CmdList& l, TextureSide t, uint32_t kind, uint32_t mask, const uint32_t color[4]) {
    auto& p = record<cmd::ClearTexture>(l);
    p.texture = keep(l, t.texture);
    p.view = view_or_default(t.view);
    p.has_view = t.view ? 1 : 0;
    p.kind = kind;
    // A missing region stays all zero, and has_region separates that from a region of zeros the
    // caller really passed.
    if (t.region) p.region = *t.region;
    p.has_region = t.region ? 1 : 0;
    p.mask = mask;
    std::memcpy(p.c, color, sizeof p.c);
}
void write_clear_buffer(CmdList& l, uint64_t address, uint64_t size, uint32_t value) {
    auto& p = record<cmd::ClearBuffer>(l);
    p.address = address;
    p.size = size;
    p.value = value;
}
// Source and destination are bare addresses. Unlike the texture copies, this adds no reference to
// the list.
void write_copy_buffer_to_buffer(CmdList& l, uint64_t src, uint64_t dst, uint64_t size, uint32_t flags) {
    auto& p = record<cmd::CopyBufferToBuffer>(l);
    p.src = src;
    p.dst = dst;
    p.size = size;
    p.flags = flags;
}
void write_copy_buffer_texture(CmdList& l, uint16_t op, uint64_t buffer, TextureSide t, uint32_t flags,
                               int64_t row_stride, int64_t image_stride) {
    // Both directions are written through the buffer-to-texture struct, so the two structs must
    // match field by field, not only in size. The opcode alone tells which way the data goes.
    static_assert(sizeof(cmd::CopyBufferToTexture) == sizeof(cmd::CopyTextureToBuffer));
    auto& p = record<cmd::CopyBufferToTexture>(
        l, 0, op == kOpCopyTextureToBuffer ? kOpCopyTextureToBuffer : kOpCopyBufferToTexture);
    p.buffer = buffer;
    p.texture = keep(l, t.texture);
    p.view = view_or_default(t.view);
    p.has_view = t.view ? 1 : 0;
    p.flags = flags;
    if (t.region) p.region = *t.region;
    p.has_region = t.region ? 1 : 0;
    p.row_stride = row_stride;
    p.image_stride = image_stride;
}
// The two sides are independent: each has its own view and region with its own flag, so one may be
// given in full while the other uses defaults.
void write_copy_texture_to_texture(CmdList& l, TextureSide src, TextureSide dst, uint32_t flags) {
    auto& p = record<cmd::CopyTextureToTexture>(l);
    p.src = keep(l, src.texture);
    p.src_view = view_or_default(src.view);
    p.src_has_view = src.view ? 1 : 0;
    p.flags = flags;
    if (src.region) p.src_region = *src.region;
    p.src_has_region = src.region ? 1 : 0;
    p.dst = keep(l, dst.texture);
    p.dst_view = view_or_default(dst.view);
    p.dst_has_view = dst.view ? 1 : 0;
    if (dst.region) p.dst_region = *dst.region;
    p.dst_has_region = dst.region ? 1 : 0;
}
void write_downsample(CmdList& l, Obj* src, Obj* dst, const TextureViewDesc* src_view,
                      const TextureViewDesc* dst_view) {
    auto& p = record<cmd::Downsample>(l);
    p.src = keep(l, src);
    p.dst = keep(l, dst);
    // One flag covers both views, so when either is given the other must be filled too: with only
    // src_view, dst_view gets the default. With neither, the view fields stay zero and are not set
    // to the default.
    if (src_view || dst_view) {
        p.src_view = view_or_default(src_view);
        p.dst_view = view_or_default(dst_view);
        p.views = 1;
    }
}

void write_update_uniform_buffer(CmdList& l, uint64_t buffer, uint64_t buffer_size, uint64_t offset,
                                 uint64_t size, const void* data) {
    uint64_t n = size;
    // Clamped before the record is made, because the size is then narrowed to 32 bits: 4 GiB plus
    // 16 bytes would otherwise turn into 16.
    if (n > kMaxUniformUpdate) {
        log_message(LOG_WARN, "nvn", "UpdateUniformBuffer of %llu bytes clamped to %u",
                    static_cast<unsigned long long>(size), static_cast<unsigned>(kMaxUniformUpdate));
        n = kMaxUniformUpdate;
    }
    auto& p = record<cmd::UpdateUniformBuffer>(l, static_cast<uint32_t>(n));
    p.buffer = buffer;
    p.buffer_size = buffer_size;
    p.offset = offset;
    // Stores the clamped count, so it agrees with the bytes that follow. The data is copied now,
    // and the caller may reuse its buffer once this returns.
    p.n = n;
    if (n) std::memcpy(tail(p), data, n);
}

void write_dispatch(CmdList& l, uint32_t x, uint32_t y, uint32_t z) {
    auto& p = record<cmd::Dispatch>(l);
    p.x = x;
    p.y = y;
    p.z = z;
}
void write_dispatch_indirect(CmdList& l, uint64_t indirect) {
    record<cmd::DispatchIndirect>(l).indirect = indirect;
}
// What value means depends on the opcode: a counter for two of them, the number to write for
// kOpReportValue. A counter reset has no address field and ignores the argument.
void write_report(CmdList& l, uint16_t op, uint32_t value, uint64_t address) {
    switch (op) {
    case kOpReportCounter: {
        auto& p = record<cmd::ReportCounter>(l);
        p.counter = value;
        p.address = address;
        break;
    }
    case kOpReportValue: {
        auto& p = record<cmd::ReportValue>(l);
        p.value = value;
        p.address = address;
        break;
    }
    case kOpResetCounter:
        record<cmd::ResetCounter>(l).counter = value;
        break;
    default:
        log_message(LOG_ERROR, "nvn", "write_report: not a report opcode: nothing recorded (opcode %u)",
                    unsigned(op));
    }
}
void write_barrier(CmdList& l, uint32_t bits) {
    record<cmd::Barrier>(l).bits = bits;
}
void write_fence_sync(CmdList& l, Obj* sync, uint32_t condition, uint32_t flags) {
    auto& p = record<cmd::FenceSync>(l);
    // The reference keeps the sync object alive until the list is gone, even if the caller drops
    // its own one before the list is replayed.
    p.sync = keep(l, sync);
    p.condition = condition;
    p.flags = flags;
}
void write_wait_sync(CmdList& l, Obj* sync) {
    record<cmd::WaitSync>(l).sync = keep(l, sync);
}
void write_signal_event(CmdList& l, Obj* event, uint32_t mode, uint32_t location, uint32_t flags,
                        uint32_t value) {
    auto& p = record<cmd::SignalEvent>(l);
    p.event = keep(l, event);
    p.mode = mode;
    p.location = location;
    p.flags = flags;
    p.value = value;
}
void write_wait_event(CmdList& l, Obj* event, uint32_t mode, uint32_t value) {
    auto& p = record<cmd::WaitEvent>(l);
    p.event = keep(l, event);
    p.mode = mode;
    p.value = value;
}
// Handles are copied as numbers without references, so the caller must keep whatever they stand
// for alive as long as this list can be replayed.
void write_call_commands(CmdList& l, uint32_t n, const uint64_t* handles) {
    auto& p = record<cmd::CallCommands>(l, n * 8);
    p.n = n;
    put_items(p, handles, n);
}
void write_empty(CmdList& l, uint16_t op) {
    // An opcode other than kOpResolveDepth is recorded as a depth-stencil discard.
    if (op == kOpResolveDepth)
        record<cmd::ResolveDepth>(l);
    else
        record<cmd::DiscardDepthStencil>(l);
}
// The opcode is passed through unchecked, so it has to be one of those that share this layout;
// another would get a payload of the wrong shape.
void write_xfb(CmdList& l, uint16_t op, uint64_t control_buffer) {
    // Opcodes 63-66 share one layout.
    record<cmd::BeginXfb>(l, 0, op).control = control_buffer;
}
void write_draw_xfb(CmdList& l, uint32_t mode, uint64_t control_buffer) {
    auto& p = record<cmd::DrawXfb>(l);
    p.mode = mode;
    p.control = control_buffer;
    ++l.draw_count;
}
void write_push_debug_group(CmdList& l, uint32_t domain, const char* label) {
    // strnlen keeps a label without a closing zero from being read past kMaxDebugLabel, and longer
    // labels are cut there. Null is recorded as an empty label.
    const size_t n = label ? strnlen(label, kMaxDebugLabel) : 0;
    // One byte more than the text makes room for the closing zero: "abc" needs 4 bytes, which the
    // record rounds to 8. An empty label still takes its one zero byte.
    auto& p = record<cmd::PushDebugGroup>(l, static_cast<uint32_t>(n + 1));
    p.domain = domain;
    if (n) std::memcpy(tail(p), label, n); // the zero after it is the record's fill
}
void write_pop_debug_group(CmdList& l, uint32_t domain) {
    record<cmd::PopDebugGroup>(l).domain = domain;
}
void write_evaluate_dlss(CmdList& l, Obj* evaluation) {
    record<cmd::EvaluateDlss>(l).eval = keep(l, evaluation);
}

bool write_push_constants(CmdList& l, uint32_t kind, uint32_t slot, uint32_t offset, uint32_t size,
                          const void* data, uint64_t deferred_address) {
    // Refuses before a record is made, so false means the list is unchanged. Sizes below 4 would
    // round down to no constants at all, and without data or an address there is no source for the
    // values.
    if (size < 4 || (!data && !deferred_address)) return false;
    // Rounds down to whole 4-byte words, so 10 becomes 8, and caps large sizes at
    // kMaxPushConstants.
    const uint32_t n = size >= kMaxPushConstants ? kMaxPushConstants : size & ~3u;
    // Deferred constants have no bytes in the record, though n still tells how many are to be
    // fetched. A reader must look at deferred before it expects a tail.
    auto& p = record<cmd::PushConstants>(l, data ? n : 0);
    p.kind = kind;
    // Slot and offset wrap instead of failing: slot 9 is recorded as 1, and offset 260 as 4.
    p.slot = slot & 7;
    p.offset = offset & 255;
    p.n = n;
    // Data given by the caller wins over an address, so a nonzero deferred means that the record
    // has no inline values.
    p.deferred = data ? 0 : deferred_address;
    if (data) std::memcpy(tail(p), data, n);
    return true;
}

} // namespace zelk::nvn
