// The recorded work: draws, clears, copies, counters, syncs and events, compute, transform
// feedback, discards, uniform updates, push constants and debug groups. Guest memory the GPU
// reads at replay is recorded as an address; everything else is copied now.
#include "gfx/nvn/api/guest_spans.h"
#include "gfx/nvn/api/nvn_proc_table.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/record/draw_probe.h"
#include "gfx/nvn/record/recorder.h"
#include "gfx/vulkan/vk_device.h"

#include <algorithm>
#include <atomic>

namespace zelk::nvn {
namespace {

// --- Draws -------------------------------------------------------------------------------
void draw_arrays_instanced(GuestContext* c) {
    // Checked ahead of record because probe_draw runs outside it: a call with a bad command buffer
    // should not reach the probe.
    if (!command_buffer_arg(c)) return;
    // The probe gets the vertex count and the instance count, arguments 3 and 5.
    probe_draw(c, arg_i(c, 3), arg_i(c, 5));
    record(c, [&](CmdList& l, CommandBuffer&) {
        // In order: mode, first vertex, vertex count, base instance, instance count. The instance
        // count comes last, after the base.
        write_draw_arrays(l, arg_i(c, 1), arg_i(c, 2), arg_i(c, 3), arg_i(c, 4), arg_i(c, 5));
    });
}
void draw_elements(GuestContext* c) {
    record(c, [&](CmdList& l, CommandBuffer&) {
        // A plain indexed draw is one instance with base vertex 0 and base instance 0. The index
        // data stays where it is: argument 4 is its address, and the writer takes it last.
        write_draw_elements(l, arg_i(c, 1), arg_i(c, 2), arg_i(c, 3), 1, 0, 0, arg_x(c, 4));
    });
}
void draw_elements_base_vertex(GuestContext* c) {
    record(c, [&](CmdList& l, CommandBuffer&) {
        // The base vertex is signed and may move indices backwards: 0xFFFFFFFC becomes -4.
        write_draw_elements(l, arg_i(c, 1), arg_i(c, 2), arg_i(c, 3), 1, static_cast<int32_t>(arg_i(c, 5)), 0,
                            arg_x(c, 4));
    });
}
void draw_elements_instanced(GuestContext* c) {
    if (!command_buffer_arg(c)) return;
    // Here the instance count is argument 7, while the index count is argument 3 as in the other
    // indexed draws.
    probe_draw(c, arg_i(c, 3), arg_i(c, 7));
    record(c, [&](CmdList& l, CommandBuffer&) {
        // The order changes between call and writer: the instance count from x7 moves ahead of the
        // base vertex in x5 and the base instance in x6, and the index address from x4 goes last.
        // Swapping two of these would still compile.
        write_draw_elements(l, arg_i(c, 1), arg_i(c, 2), arg_i(c, 3), arg_i(c, 7),
                            static_cast<int32_t>(arg_i(c, 5)), arg_i(c, 6), arg_x(c, 4));
    });
}
// The shared end of the four indirect draws. Each caller fills in only the fields its call has,
// and this records them as one kind of command.
void indirect(GuestContext* c, const IndirectDraw& d) {
    record(c, [&](CmdList& l, CommandBuffer&) { write_draw_indirect(l, d); });
}
void draw_arrays_indirect(GuestContext* c) {
    IndirectDraw d;
    d.mode = arg_i(c, 1);
    // Only the address is kept. The draw parameters behind it are read at replay, so the game or
    // the GPU may still fill them in after this call.
    d.indirect_buffer = arg_x(c, 2);
    indirect(c, d);
}
void draw_elements_indirect(GuestContext* c) {
    IndirectDraw d;
    d.mode = arg_i(c, 1);
    d.index_type = arg_i(c, 2);
    d.index_buffer = arg_x(c, 3);
    // With an index buffer in x3 the parameter address moves to x4, one register later than in the
    // array form.
    d.indirect_buffer = arg_x(c, 4);
    indirect(c, d);
}
void multi_draw_arrays_indirect_count(GuestContext* c) {
    IndirectDraw d;
    d.mode = arg_i(c, 1);
    d.indirect_buffer = arg_x(c, 2);
    d.count_buffer = arg_x(c, 3);
    // Tells the replay that the number of draws comes from count_buffer, with max_draws recorded
    // beside it. The plain indirect draws above leave this field alone.
    d.count_from_buffer = 1;
    d.max_draws = arg_i(c, 4);
    d.stride = arg_x(c, 5);
    indirect(c, d);
}
void multi_draw_elements_indirect_count(GuestContext* c) {
    IndirectDraw d;
    d.mode = arg_i(c, 1);
    d.index_type = arg_i(c, 2);
    d.index_buffer = arg_x(c, 3);
    d.indirect_buffer = arg_x(c, 4);
    d.count_buffer = arg_x(c, 5);
    d.count_from_buffer = 1;
    d.max_draws = arg_i(c, 6);
    // The last of the eight argument registers: with the command buffer in x0, this call uses x0
    // to x7 completely.
    d.stride = arg_x(c, 7);
    indirect(c, d);
}
void draw_xfb(GuestContext* c) {
    // The second value is the address of the transform feedback data, read at replay to find how
    // much to draw.
    record(c, [&](CmdList& l, CommandBuffer&) { write_draw_xfb(l, arg_i(c, 1), arg_x(c, 2)); });
}
void draw_texture(GuestContext* c) {
    static constexpr float kNone[4] = {};
    const float* dst = guest_ptr<float>(c->x[2]);
    const float* src = guest_ptr<float>(c->x[3]);
    // The two rectangles are treated differently when null: the destination is replaced by four
    // zeros, while a null source is passed on for the writer to handle. The texture is a 64-bit
    // handle value, not a pointer to a struct.
    record(c,
           [&](CmdList& l, CommandBuffer&) { write_draw_texture(l, arg_x(c, 1), dst ? dst : kNone, src); });
}

// --- Clears ------------------------------------------------------------------------------
template <uint32_t Kind> void clear_color(GuestContext* c) {
    // The four components are taken as raw 32-bit words whatever their type, so a float 1.0
    // travels as 0x3F800000 with no conversion. Kind says how to read them: 0 float, 1 signed, 2
    // unsigned.
    const uint32_t* color = guest_ptr<uint32_t>(c->x[2]);
    if (!color) return;
    record(c,
           [&](CmdList& l, CommandBuffer&) { write_clear_color(l, arg_i(c, 1), Kind, arg_i(c, 3), color); });
}
void clear_depth_stencil(GuestContext* c) {
    // The depth is a float and takes index 0 of its own numbering, so the integers after it still
    // start at 1: depth mask, stencil value, stencil mask.
    const float depth = arg_f(c, 0);
    record(c, [&](CmdList& l, CommandBuffer&) {
        // The depth mask is a boolean, so only its low byte is kept. The stencil mask is a full
        // integer and stays whole.
        write_clear_depth_stencil(l, depth, arg_i(c, 1) & 0xFF, arg_i(c, 2), arg_i(c, 3));
    });
}
template <uint32_t Kind> void clear_texture(GuestContext* c) {
    Obj* texture = texture_arg(c->x[1]);
    const uint32_t* color = guest_ptr<uint32_t>(c->x[4]);
    // Texture and colour are both required. The view and the region are optional and may go on as
    // null.
    if (!texture || !color) return;
    // side.view points into this object, so it must be declared before side and outlive the record
    // call.
    const ViewArg view(c->x[2]);
    const TextureSide side{texture, view.get(), guest_ptr<CopyRegion>(c->x[3])};
    record(c, [&](CmdList& l, CommandBuffer&) { write_clear_texture(l, side, Kind, arg_i(c, 5), color); });
}
void clear_buffer(GuestContext* c) {
    // Address, size and a 32-bit fill value. The memory itself is not touched during the call; it
    // is cleared at replay.
    record(c,
           [&](CmdList& l, CommandBuffer&) { write_clear_buffer(l, arg_x(c, 1), arg_x(c, 2), arg_i(c, 3)); });
}

// --- Copies ------------------------------------------------------------------------------
void copy_buffer_to_buffer(GuestContext* c) {
    record(c, [&](CmdList& l, CommandBuffer&) {
        // Both sides are addresses, and the bytes are read at replay, so later writes to the
        // source can still reach the copy.
        write_copy_buffer_to_buffer(l, arg_x(c, 1), arg_x(c, 2), arg_x(c, 3), arg_i(c, 4));
    });
}
// at: the argument index of the texture (its view and region follow); buffer: the buffer's.
template <uint16_t Op, int At, int Buffer> void copy_buffer_texture(GuestContext* c) {
    // The two directions order their arguments differently. To a texture: buffer x1, texture x2,
    // view x3, region x4. From a texture: texture x1, view x2, region x3, buffer x4. The flags are
    // in x5 both times, which is why that index is fixed.
    Obj* texture = texture_arg(c->x[At]);
    if (!texture) return;
    const ViewArg view(c->x[At + 1]);
    const TextureSide side{texture, view.get(), guest_ptr<CopyRegion>(c->x[At + 2])};
    record(c, [&](CmdList& l, CommandBuffer& cb) {
        // The strides come from the command buffer as it stands at this moment, so a
        // SetCopyRowStride must come before the copies it is meant for.
        write_copy_buffer_texture(l, Op, arg_x(c, Buffer), side, arg_i(c, 5), cb.copy_row_stride,
                                  cb.copy_image_stride);
    });
}
void copy_texture_to_texture(GuestContext* c) {
    Obj* src = texture_arg(c->x[1]);
    Obj* dst = texture_arg(c->x[4]);
    // Both textures are needed; if either gives no object, the whole copy is dropped.
    if (!src || !dst) return;
    const ViewArg src_view(c->x[2]), dst_view(c->x[5]);
    // Each side is a texture, view and region in a row, x1 to x3 for the source and x4 to x6 for
    // the destination. The views are held by the two locals above until the record is written.
    const TextureSide s{src, src_view.get(), guest_ptr<CopyRegion>(c->x[3])};
    const TextureSide d{dst, dst_view.get(), guest_ptr<CopyRegion>(c->x[6])};
    record(c, [&](CmdList& l, CommandBuffer&) { write_copy_texture_to_texture(l, s, d, arg_i(c, 7)); });
}
void downsample(GuestContext* c) {
    Obj* src = texture_arg(c->x[1]);
    Obj* dst = texture_arg(c->x[2]);
    if (!src || !dst) return;
    // Null views mark the plain form. The tiled variant has the same arguments and uses this
    // function too.
    record(c, [&](CmdList& l, CommandBuffer&) { write_downsample(l, src, dst, nullptr, nullptr); });
}
void downsample_views(GuestContext* c) {
    Obj* src = texture_arg(c->x[1]);
    Obj* dst = texture_arg(c->x[3]);
    if (!src || !dst) return;
    // The view forms always carry both views: the identity one for a null argument.
    const TextureViewDesc identity = default_view();
    const ViewArg sv(c->x[2]), dv(c->x[4]);
    record(c, [&](CmdList& l, CommandBuffer&) {
        // A ViewArg that is not present is swapped for the identity view, so the writer can tell
        // this form from the plain one, which passes null for both.
        write_downsample(l, src, dst, sv.present ? sv.get() : &identity, dv.present ? dv.get() : &identity);
    });
}

// --- Counters, syncs, events -------------------------------------------------------------
template <uint16_t Op> void report(GuestContext* c) {
    record(c, [&](CmdList& l, CommandBuffer&) {
        // ResetCounter has no third argument, so x2 holds whatever was left in the register.
        // Recording 0 keeps that value out of the list.
        write_report(l, Op, arg_i(c, 1), Op == kOpResetCounter ? 0 : arg_x(c, 2));
    });
}
void fence_sync(GuestContext* c) {
    // The handle must be of the sync type. Another kind of object counts as null here and the call
    // records nothing.
    Obj* sync = handle_obj_of_type(c->x[1], kTypeSync);
    if (!sync) return;
    record(c, [&](CmdList& l, CommandBuffer&) { write_fence_sync(l, sync, arg_i(c, 2), arg_i(c, 3)); });
}
void wait_sync(GuestContext* c) {
    Obj* sync = handle_obj_of_type(c->x[1], kTypeSync);
    if (!sync) return;
    // The record holds the sync object itself, not its handle, so it must still exist at replay.
    record(c, [&](CmdList& l, CommandBuffer&) { write_wait_sync(l, sync); });
}
void signal_event(GuestContext* c) {
    // Type-checked like the syncs, so a sync passed as an event records nothing.
    Obj* event = handle_obj_of_type(c->x[1], kTypeEvent);
    if (!event) return;
    record(c, [&](CmdList& l, CommandBuffer&) {
        write_signal_event(l, event, arg_i(c, 2), arg_i(c, 3), arg_i(c, 4), arg_i(c, 5));
    });
}
void wait_event(GuestContext* c) {
    Obj* event = handle_obj_of_type(c->x[1], kTypeEvent);
    if (!event) return;
    // Waiting takes two words after the event, where signalling takes four.
    record(c, [&](CmdList& l, CommandBuffer&) { write_wait_event(l, event, arg_i(c, 2), arg_i(c, 3)); });
}

// --- Compute, transform feedback, discards -----------------------------------------------
void dispatch(GuestContext* c) {
    // The three group counts are recorded as given; a zero is not filtered out here.
    record(c, [&](CmdList& l, CommandBuffer&) { write_dispatch(l, arg_i(c, 1), arg_i(c, 2), arg_i(c, 3)); });
}
void dispatch_indirect(GuestContext* c) {
    // The group counts are behind this address and are read at replay, unlike the direct form,
    // which records their values.
    record(c, [&](CmdList& l, CommandBuffer&) { write_dispatch_indirect(l, arg_x(c, 1)); });
}
template <uint16_t Op> void xfb(GuestContext* c) {
    // Begin, end, pause and resume differ only in the opcode; all four carry one 64-bit address.
    record(c, [&](CmdList& l, CommandBuffer&) { write_xfb(l, Op, arg_x(c, 1)); });
}
void discard_color(GuestContext* c) {
    // One word is all it needs, the colour target index, so it uses the same generic record as the
    // simple state calls.
    record(c, [&](CmdList& l, CommandBuffer&) { write_word(l, kOpDiscardColor, arg_i(c, 1)); });
}
template <uint16_t Op> void empty(GuestContext* c) {
    // For commands with no argument but the buffer: the opcode is the whole record.
    record(c, [&](CmdList& l, CommandBuffer&) { write_empty(l, Op); });
}

// --- Uniform updates, push constants -----------------------------------------------------
void update_uniform_buffer(GuestContext* c) {
    // Shared by all calls to this entry point and handed to the range check below, which uses it
    // for its warning.
    static std::atomic<bool> warned{false};
    const void* data = guest_ptr<void>(c->x[5]);
    if (!data) return;
    // The bytes copied (at most kMaxUniformUpdate, the writer's clamp) must be guest memory.
    if (!guest_array_arg(warned, "nvnCommandBufferUpdateUniformBuffer", "data bytes", "nothing recorded",
                         c->x[5], int64_t(std::min<uint64_t>(arg_x(c, 4), kMaxUniformUpdate)), 1))
        return;
    record(c, [&](CmdList& l, CommandBuffer&) {
        // The size in argument 4 goes on unclamped, and the writer limits it to the same
        // kMaxUniformUpdate as the check above, so the two must stay equal. The data is copied
        // now, hence the check of its bytes; the destination is only an address.
        write_update_uniform_buffer(l, arg_x(c, 1), arg_x(c, 2), arg_x(c, 3), arg_x(c, 4), data);
    });
}
// i slot, i offset, i size, p data; the deferred forms record the data's address.
template <uint32_t Kind, bool Deferred> void push_constants(GuestContext* c) {
    const uint32_t size = arg_i(c, 3);
    const uint64_t data = arg_x(c, 4);
    // The size is tested as signed: 4 passes, 3 records nothing, and 0x80000000 counts as negative
    // and is dropped too.
    if (static_cast<int32_t>(size) < 4 || !data) return;
    record(c, [&](CmdList& l, CommandBuffer&) {
        // One of the last two arguments carries the data and the other is empty. The immediate
        // form passes a pointer to copy from now and address 0; the deferred form passes null and
        // the address to read at replay.
        write_push_constants(l, Kind, arg_i(c, 1), arg_i(c, 2), size,
                             Deferred ? nullptr : guest_ptr<void>(data), Deferred ? data : 0);
    });
}

// --- Debug groups ------------------------------------------------------------------------
// Recorded only when the Vulkan instance has debug utils: the replay has nowhere else to put them.
bool debug_groups_recorded() {
    const gfx::Device* d = pipe_device();
    // With no device yet the answer is no, so calls made that early leave no group behind.
    return d && d->debug_utils;
}
void push_debug_group(GuestContext* c) {
    const char* text = guest_ptr<char>(c->x[2]);
    // Push and pop ask the same question, so both are recorded or both are left out. Dropping only
    // one kind would leave the groups unbalanced at replay.
    if (!text || !debug_groups_recorded()) return;
    record(c, [&](CmdList& l, CommandBuffer&) { write_push_debug_group(l, arg_i(c, 1), text); });
}
template <bool WithId> void pop_debug_group(GuestContext* c) {
    if (!debug_groups_recorded()) return;
    // The form without an id has no second argument, so x1 is not read and 0 is recorded.
    record(c, [&](CmdList& l, CommandBuffer&) { write_pop_debug_group(l, WithId ? arg_i(c, 1) : 0); });
}

// Letters after the first p are arguments 1 onwards, except that f counts on its own, as in
// ClearDepthStencil. Several names share one function: the tiled downsamples, and the static and
// dynamic debug groups. In the copy rows the two numbers are the registers of the texture and of
// the buffer, and they must match the letters beside them.
constexpr NvnProcImpl kWorkProcs[] = {
    {"nvnCommandBufferDrawArraysInstanced", entry<draw_arrays_instanced>, 'v', "piiiii"},
    {"nvnCommandBufferDrawElements", entry<draw_elements>, 'v', "piiil"},
    {"nvnCommandBufferDrawElementsBaseVertex", entry<draw_elements_base_vertex>, 'v', "piiili"},
    {"nvnCommandBufferDrawElementsInstanced", entry<draw_elements_instanced>, 'v', "piiiliii"},
    {"nvnCommandBufferDrawArraysIndirect", entry<draw_arrays_indirect>, 'v', "pil"},
    {"nvnCommandBufferDrawElementsIndirect", entry<draw_elements_indirect>, 'v', "piill"},
    {"nvnCommandBufferMultiDrawArraysIndirectCount", entry<multi_draw_arrays_indirect_count>, 'v', "pillil"},
    {"nvnCommandBufferMultiDrawElementsIndirectCount", entry<multi_draw_elements_indirect_count>, 'v',
     "piilllil"},
    {"nvnCommandBufferDrawTransformFeedback", entry<draw_xfb>, 'v', "pil"},
    {"nvnCommandBufferDrawTexture", entry<draw_texture>, 'v', "plpp"},
    {"nvnCommandBufferClearColor", entry<clear_color<0>>, 'v', "pipi"},
    {"nvnCommandBufferClearColori", entry<clear_color<1>>, 'v', "pipi"},
    {"nvnCommandBufferClearColorui", entry<clear_color<2>>, 'v', "pipi"},
    {"nvnCommandBufferClearDepthStencil", entry<clear_depth_stencil>, 'v', "pfiii"},
    {"nvnCommandBufferClearTexture", entry<clear_texture<0>>, 'v', "pppppi"},
    {"nvnCommandBufferClearTexturei", entry<clear_texture<1>>, 'v', "pppppi"},
    {"nvnCommandBufferClearTextureui", entry<clear_texture<2>>, 'v', "pppppi"},
    {"nvnCommandBufferClearBuffer", entry<clear_buffer>, 'v', "plli"},
    {"nvnCommandBufferCopyBufferToBuffer", entry<copy_buffer_to_buffer>, 'v', "pllli"},
    {"nvnCommandBufferCopyBufferToTexture", entry<copy_buffer_texture<kOpCopyBufferToTexture, 2, 1>>, 'v',
     "plpppi"},
    {"nvnCommandBufferCopyTextureToBuffer", entry<copy_buffer_texture<kOpCopyTextureToBuffer, 1, 4>>, 'v',
     "ppppli"},
    {"nvnCommandBufferCopyTextureToTexture", entry<copy_texture_to_texture>, 'v', "pppppppi"},
    {"nvnCommandBufferDownsample", entry<downsample>, 'v', "ppp"},
    {"nvnCommandBufferTiledDownsample", entry<downsample>, 'v', "ppp"},
    {"nvnCommandBufferDownsampleTextureView", entry<downsample_views>, 'v', "ppppp"},
    {"nvnCommandBufferTiledDownsampleTextureView", entry<downsample_views>, 'v', "ppppp"},
    {"nvnCommandBufferReportCounter", entry<report<kOpReportCounter>>, 'v', "pil"},
    {"nvnCommandBufferResetCounter", entry<report<kOpResetCounter>>, 'v', "pi"},
    {"nvnCommandBufferReportValue", entry<report<kOpReportValue>>, 'v', "pil"},
    {"nvnCommandBufferFenceSync", entry<fence_sync>, 'v', "ppii"},
    {"nvnCommandBufferWaitSync", entry<wait_sync>, 'v', "pp"},
    {"nvnCommandBufferSignalEvent", entry<signal_event>, 'v', "ppiiii"},
    {"nvnCommandBufferWaitEvent", entry<wait_event>, 'v', "ppii"},
    {"nvnCommandBufferDispatchCompute", entry<dispatch>, 'v', "piii"},
    {"nvnCommandBufferDispatchComputeIndirect", entry<dispatch_indirect>, 'v', "pl"},
    {"nvnCommandBufferBeginTransformFeedback", entry<xfb<kOpBeginXfb>>, 'v', "pl"},
    {"nvnCommandBufferEndTransformFeedback", entry<xfb<kOpEndXfb>>, 'v', "pl"},
    {"nvnCommandBufferPauseTransformFeedback", entry<xfb<kOpPauseXfb>>, 'v', "pl"},
    {"nvnCommandBufferResumeTransformFeedback", entry<xfb<kOpResumeXfb>>, 'v', "pl"},
    {"nvnCommandBufferDiscardColor", entry<discard_color>, 'v', "pi"},
    {"nvnCommandBufferDiscardDepthStencil", entry<empty<kOpDiscardDepthStencil>>, 'v', "p"},
    {"nvnCommandBufferResolveDepthBuffer", entry<empty<kOpResolveDepth>>, 'v', "p"},
    {"nvnCommandBufferUpdateUniformBuffer", entry<update_uniform_buffer>, 'v', "pllllp"},
    {"nvnCommandBufferPushDebugGroup", entry<push_debug_group>, 'v', "pip"},
    {"nvnCommandBufferPushDebugGroupStatic", entry<push_debug_group>, 'v', "pip"},
    {"nvnCommandBufferPushDebugGroupDynamic", entry<push_debug_group>, 'v', "pip"},
    {"nvnCommandBufferPopDebugGroup", entry<pop_debug_group<false>>, 'v', "p"},
    {"nvnCommandBufferPopDebugGroupId", entry<pop_debug_group<true>>, 'v', "pi"},
};

// Entry points outside the table.
constexpr NvnExtraImpl kWorkExtras[] = {
    {"nvnCommandBufferPushGraphicsConstants", entry<push_constants<0, false>>},
    {"nvnCommandBufferPushComputeConstants", entry<push_constants<1, false>>},
    {"nvnCommandBufferPushGraphicsConstantsDeferred", entry<push_constants<0, true>>},
    {"nvnCommandBufferPushComputeConstantsDeferred", entry<push_constants<1, true>>},
    {"nvnCommandBufferPushDebugGroupGraphics", entry<push_debug_group>},
    {"nvnCommandBufferPushDebugGroupCompute", entry<push_debug_group>},
    {"nvnCommandBufferPopDebugGroupGraphics", entry<pop_debug_group<true>>},
    {"nvnCommandBufferPopDebugGroupCompute", entry<pop_debug_group<true>>},
};

// Accepted, and nothing but the end-of-call check: the replay has nothing to do for them.
constexpr const char* kIgnored[] = {
    "SaveZCullData",
    "RestoreZCullData",
    "InsertDebugMarker",
    "InsertDebugMarkerStatic",
    "InsertDebugMarkerDynamic",
    "InsertCheckpointStatic",
    "InsertCheckpointDynamic",
    "OverrideSubtileSize",
    "SetColorReductionEnable",
    "SetColorReductionThresholds",
    "SetStencilCullCriteria",
    "SetViewportSwizzles",
    "SetConservativeRasterDilate",
    "SetSubpixelPrecisionBias",
    "SetProgramSubroutines",
    "SetTiledCacheAction",
    "SetTiledCacheTileSize",
    "BindSeparateTexture",
    "BindSeparateSampler",
    "BindSeparateTextures",
    "BindSeparateSamplers",
    "SetComputeOverlapMode",
    "SetZCullZF32CompressionEnable",
    "SetShaderScratchMemory",
    "SetCommandMemoryCallbackEnabled",
};

} // namespace

void register_recording_work_procs() {
    register_nvn_batch(kWorkProcs);
    // The extras have no signature row, so they go in by name and function alone.
    register_nvn_extras(kWorkExtras);
    for (const char* short_name : kIgnored) {
        // The list holds names without their common prefix, so the full name is built before the
        // lookup.
        const std::string name = std::string("nvnCommandBuffer") + short_name;
        // An index of 0 or more means the name has a slot in the proc table, and the no-op is
        // bound there. A name without a slot is added as an extra, so both kinds end up with a
        // callable function.
        if (nvn_proc_index(name.c_str()) >= 0)
            bind_nvn_proc(name.c_str(), nvn_noop_proc);
        else
            register_nvn_extra(name.c_str(), nvn_noop_proc);
    }
}

} // namespace zelk::nvn
