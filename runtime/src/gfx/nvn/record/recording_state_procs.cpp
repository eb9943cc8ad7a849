// The recorded state and binding entry points: each copies its arguments and the guest structs
// they point at into one record; objects are recorded as back-end pointers the list holds.
#include "gfx/nvn/api/guest_spans.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/pipelines/bound_programs.h"
#include "gfx/nvn/record/recorder.h"
#include "gfx/nvn/record/texture_prefetch.h"

#include <atomic>

namespace zelk::nvn {
namespace {

// --- Fixed-function state --------------------------------------------------------------
template <uint16_t Op> void float_state(GuestContext* c) {
    // Floating-point arguments are numbered apart from the integer ones: in the signature "pf" the
    // float is the second argument but has index 0. The lambda captures by reference, here and
    // below, so it has to run before the entry point returns.
    const float v = arg_f(c, 0);
    record(c, [&](CmdList& l, CommandBuffer&) { write_float(l, Op, v); });
}
// Mask: 0xFF for the low byte of a boolean argument, ~0 for a whole 32-bit word.
template <uint16_t Op, uint32_t Mask> void word_state(GuestContext* c) {
    // A boolean argument defines only the low byte of its register, and the rest may hold
    // leftovers: 0xABCD01 masked with 0xFF is 1, and 0xABCD00 is 0 rather than true. Sample mask
    // and patch size need all 32 bits and use the full mask.
    const uint32_t v = arg_i(c, 1) & Mask;
    record(c, [&](CmdList& l, CommandBuffer&) { write_word(l, Op, v); });
}
void polygon_offset_clamp(GuestContext* c) {
    // All three are floats, so they take float indices 0 to 2, in the order of the call.
    const float f = arg_f(c, 0), u = arg_f(c, 1), k = arg_f(c, 2);
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_polygon_offset_clamp(l, f, u, k); });
}
void depth_bounds(GuestContext* c) {
    // In "piff" the flag is integer argument 1 while the two bounds are floats 0 and 1: the two
    // kinds of register are counted separately, so the indices don't follow the order of the
    // letters. The cast keeps the low byte of the boolean.
    const uint8_t enable = static_cast<uint8_t>(arg_i(c, 1));
    const float lo = arg_f(c, 0), hi = arg_f(c, 1);
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_depth_bounds(l, enable, lo, hi); });
}
void render_enable(GuestContext* c) {
    // Only the low byte counts, as with the 0xFF form of word_state.
    const uint8_t enable = static_cast<uint8_t>(arg_i(c, 1));
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_render_enable(l, enable); });
}
void render_enable_conditional(GuestContext* c) {
    record(c, [&](CmdList& l, CommandBuffer&) {
        // The second value is a 64-bit address and is recorded as such; nothing is read from it
        // here.
        write_set_render_enable_conditional(l, arg_i(c, 1), arg_x(c, 2));
    });
}
void primitive_restart(GuestContext* c) {
    record(c, [&](CmdList& l, CommandBuffer&) {
        // The flag is cut to its low byte, but the restart index keeps all 32 bits, since values
        // such as 0xFFFFFFFF are ordinary restart indices.
        write_set_primitive_restart(l, static_cast<uint8_t>(arg_i(c, 1)), arg_i(c, 2));
    });
}
// Which is 0 for the inner levels and 1 for the outer ones, as the table sets it. One function
// serves both, and a null array records nothing, so the levels set earlier stay in force.
template <uint32_t Which> void tess_levels(GuestContext* c) {
    const float* levels = guest_ptr<float>(c->x[1]);
    if (!levels) return;
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_tess_levels(l, Which, levels); });
}
void blend_color(GuestContext* c) {
    const float* rgba = guest_ptr<float>(c->x[1]);
    // A null colour leaves no record at all, so the earlier blend colour stays in force at replay.
    if (!rgba) return;
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_blend_color(l, rgba); });
}
// Which tells the three stencil calls apart: 0 is the reference, 1 the value mask and 2 the write
// mask. Argument 1 carries the faces and argument 2 the value.
template <uint32_t Which> void stencil(GuestContext* c) {
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_stencil(l, Which, arg_i(c, 1), arg_i(c, 2)); });
}
void coverage_table(GuestContext* c) {
    const float* table = guest_ptr<float>(c->x[1]);
    // A null table is dropped here, before the writer gets a pointer to copy from.
    if (!table) return;
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_coverage_modulation_table(l, table); });
}

// --- Viewports, scissors, depth ranges ---------------------------------------------------
void viewport(GuestContext* c) {
    // Each value goes through int32_t before it becomes a float. An x of -16 arrives as
    // 0xFFFFFFF0, and converting that directly from unsigned would give about 4294967280 instead
    // of -16.
    const Viewport v{static_cast<float>(static_cast<int32_t>(arg_i(c, 1))),
                     static_cast<float>(static_cast<int32_t>(arg_i(c, 2))),
                     static_cast<float>(static_cast<int32_t>(arg_i(c, 3))),
                     static_cast<float>(static_cast<int32_t>(arg_i(c, 4)))};
    // The single form is the array form with first index 0 and count 1, so both produce the same
    // kind of record.
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_viewports(l, 0, 1, &v); });
}
void scissor(GuestContext* c) {
    // Scissors stay integers, unlike the viewport above; only the sign has to be restored from the
    // 32-bit registers.
    const Scissor s{static_cast<int32_t>(arg_i(c, 1)), static_cast<int32_t>(arg_i(c, 2)),
                    static_cast<int32_t>(arg_i(c, 3)), static_cast<int32_t>(arg_i(c, 4))};
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_scissors(l, 0, 1, &s); });
}
void depth_range(GuestContext* c) {
    // Both values are floats and there is no integer argument after the buffer, so they are float
    // indices 0 and 1.
    const DepthRange d{arg_f(c, 0), arg_f(c, 1)};
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_depth_ranges(l, 0, 1, &d); });
}
// The array forms: i first, i count, p array.
template <class T, void (*Write)(CmdList&, uint32_t, uint32_t, const T*)> void state_array(GuestContext* c) {
    const int32_t n = arg_count(c, 2);
    const T* items = guest_ptr<T>(c->x[3]);
    // An empty or negative count and a null array both record nothing. The test also makes the
    // cast of n to unsigned in the next step lossless.
    if (n <= 0 || !items) return;
    record(c, [&](CmdList& l, CommandBuffer&) { Write(l, arg_i(c, 1), static_cast<uint32_t>(n), items); });
}

// --- State objects -----------------------------------------------------------------------
// The leading bytes of the game's state struct (its size).
template <uint16_t Op, uint32_t Size> void state_object(GuestContext* c) {
    // The pointer names the game's own packed struct, not an object of this runtime, so it is
    // taken as plain guest memory with no handle check. Op tells the writer which state it is, and
    // Size comes from the table: 8 bytes for blend, 24 for multisample.
    const void* state = guest_ptr<void>(c->x[1]);
    if (!state) return;
    record(c, [&](CmdList& l, CommandBuffer&) { write_bind_state(l, Op, state, Size); });
}
template <class T, void (*Write)(CmdList&, uint32_t, const T*)> void state_objects(GuestContext* c) {
    // These calls have no first index: the count is argument 1 and the array argument 2, one
    // register earlier than in state_array. The element type sets the step, 4 bytes for vertex
    // attributes and 8 for vertex streams.
    const int32_t n = arg_count(c, 1);
    const T* states = guest_ptr<T>(c->x[2]);
    if (n <= 0 || !states) return;
    record(c, [&](CmdList& l, CommandBuffer&) { Write(l, static_cast<uint32_t>(n), states); });
}

// --- Program and pools -------------------------------------------------------------------
// The first bind after each linking offers the program's stages to the pipeline library; two
// threads racing here may both offer it, which the library ignores.
void note_first_bind(Program* p) {
    // An unlinked program returns with its flag still 0, so a bind after it has been linked can
    // still offer it. Once the flag is set, later binds cost one atomic load.
    if (!p || !p->linked || p->pipeline_flag.load(std::memory_order_acquire) != 0) return;
    p->pipeline_flag.store(1, std::memory_order_release);
    note_program_bound(p->stage_shaders);
}
void bind_program(GuestContext* c) {
    // Checked before the program is touched: otherwise a call with a bad command buffer would set
    // the program's flag and offer its stages although nothing gets recorded.
    if (!command_buffer_arg(c)) return;
    Program* p = handle_obj<Program>(c->x[1]);
    note_first_bind(p);
    // A null program is recorded too, together with the stage bits in argument 2; only
    // note_first_bind skips it.
    record(c, [&](CmdList& l, CommandBuffer&) { write_bind_program(l, p, arg_i(c, 2)); });
}
void texture_pool(GuestContext* c) {
    // The handle must be of the texture pool type. Anything else comes back null, and that null is
    // both recorded and remembered below.
    Obj* pool = handle_obj_of_type(c->x[1], kTypeTexturePool);
    record(c, [&](CmdList& l, CommandBuffer& cb) {
        write_set_pool(l, kOpSetTexturePool, pool);
        // Remembered on the buffer as well as in the list, because textures_bound needs the
        // current pool while later binds are being recorded. It is set inside the lambda so that
        // it changes together with the recorded command.
        cb.texture_pool = pool;
    });
}
void sampler_pool(GuestContext* c) {
    // Only recorded, not kept on the buffer: the prefetch of bound textures uses the texture pool
    // alone.
    Obj* pool = handle_obj_of_type(c->x[1], kTypeSamplerPool);
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_pool(l, kOpSetSamplerPool, pool); });
}

// --- Buffers, textures, images -----------------------------------------------------------
// Kind 0 and 3 have no stage: (i index, l address, l size); 1 and 2: (i stage, i index, ...).
template <uint32_t Kind> void bind_buffer(GuestContext* c) {
    // The register of the slot index; the remaining arguments follow it. For kind 0 that is index
    // x1, address x2, size x3; for kind 1 it is stage x1, index x2, address x3, size x4.
    constexpr int at = Kind == 0 || Kind == 3 ? 1 : 2;
    const BufferRange r{arg_x(c, at + 1), arg_x(c, at + 2)};
    // Kinds without a stage record 0 here, because their x1 is the slot index and must not be
    // taken for a stage.
    const uint32_t stage = at == 2 ? arg_i(c, 1) : 0;
    record(c, [&](CmdList& l, CommandBuffer&) { write_bind_buffers(l, Kind, stage, arg_i(c, at), 1, &r); });
}
template <uint32_t Kind> void bind_buffers(GuestContext* c) {
    constexpr int at = Kind == 0 || Kind == 3 ? 1 : 2;
    // The count follows the first index and the array follows the count: x2 and x3 for kinds 0 and
    // 3, x3 and x4 for kinds 1 and 2.
    const int32_t n = arg_count(c, at + 1);
    const BufferRange* ranges = guest_ptr<BufferRange>(c->x[at + 2]);
    // Nothing is recorded for an empty list or a null array. Unbinding therefore takes a list of
    // ranges, not a null pointer.
    if (n <= 0 || !ranges) return;
    const uint32_t stage = at == 2 ? arg_i(c, 1) : 0;
    record(c, [&](CmdList& l, CommandBuffer&) {
        write_bind_buffers(l, Kind, stage, arg_i(c, at), static_cast<uint32_t>(n), ranges);
    });
}
void textures_bound(CommandBuffer& cb, uint16_t op, uint32_t n, const uint64_t* handles) {
    // Images share the bind functions but are left out here by their opcode. Without a texture
    // pool set earlier on this buffer the handles have nothing to be looked up in, so the prefetch
    // is skipped.
    if (op == kOpBindTextures && cb.texture_pool) prefetch_bound_textures(*cb.texture_pool, n, handles);
}
template <uint16_t Op> void bind_texture(GuestContext* c) {
    const uint64_t handle = arg_x(c, 3);
    record(c, [&](CmdList& l, CommandBuffer& cb) {
        // The single bind is a list of one, pointing at the local handle. That pointer is good
        // only until this function returns.
        write_bind_textures(l, Op, arg_i(c, 1), arg_i(c, 2), 1, &handle);
        textures_bound(cb, Op, 1, &handle);
    });
}
template <uint16_t Op> void bind_textures(GuestContext* c) {
    // Arguments are stage, first index, count and array, so the count sits in x3, where the single
    // form has its handle.
    const int32_t n = arg_count(c, 3);
    const uint64_t* handles = guest_ptr<uint64_t>(c->x[4]);
    if (n <= 0 || !handles) return;
    record(c, [&](CmdList& l, CommandBuffer& cb) {
        write_bind_textures(l, Op, arg_i(c, 1), arg_i(c, 2), static_cast<uint32_t>(n), handles);
        textures_bound(cb, Op, static_cast<uint32_t>(n), handles);
    });
}

// --- Render targets ----------------------------------------------------------------------
TargetArg target_at(const uint64_t* textures, const uint64_t* views, int32_t k, ViewArg* keep) {
    TargetArg t;
    // A missing texture array gives a null texture in each slot, yet the slot still counts towards
    // the number of targets.
    t.texture = textures ? texture_arg(textures[k]) : nullptr;
    if (views && views[k]) {
        *keep = ViewArg(views[k]);
        // The view pointer leads into *keep, not into the returned value, so the caller's ViewArg
        // must live as long as the target is in use. A null view entry leaves the target without
        // one.
        t.view = keep->get();
    }
    return t;
}
// The arrays of SetRenderTargets and the texture and view structs they name are read only when
// they are guest memory: the call records nothing otherwise.
bool render_targets_in_guest_memory(const GuestContext* c, int32_t n) {
    // Two flags, so that a bad pointer list and a bad struct are each reported, whichever comes
    // first.
    static std::atomic<bool> lists_warned{false}, structs_warned{false};
    constexpr const char* kEntry = "nvnCommandBufferSetRenderTargets";
    // Arguments 2 and 3 are the colour texture and view lists, n pointers of 8 bytes each. Either
    // may be null, and a null one is skipped rather than refused.
    for (int arg = 2; arg <= 3; ++arg)
        if (c->x[arg] &&
            !guest_array_arg(lists_warned, kEntry, "target pointers", "nothing recorded", c->x[arg], n, 8))
            return false;
    // Collects the struct addresses to check, starting with the depth texture and its view. With n
    // = 3 and both lists given, count ends at 2 + 6 = 8. The array holds two per colour target
    // plus these two, so n must already be limited to kMaxColorTargets.
    uint64_t structs[2 * kMaxColorTargets + 2] = {c->x[4], c->x[5]};
    uint32_t count = 2;
    for (int32_t k = 0; k < n; ++k) {
        // Reading the lists is allowed only now, after the loop above has found all n entries in
        // guest memory.
        if (c->x[2]) structs[count++] = guest_ptr<uint64_t>(c->x[2])[k];
        if (c->x[3]) structs[count++] = guest_ptr<uint64_t>(c->x[3])[k];
    }
    // The loop below checks textures and views with one size, which works only while the two
    // structs are equally large.
    static_assert(sizeof(NvnHandle) == ViewOffsets::size, "a texture handle and a view are 16 bytes each");
    for (uint32_t i = 0; i < count; ++i)
        if (structs[i] && !guest_array_arg(structs_warned, kEntry, "bytes of a texture or view struct",
                                           "nothing recorded", structs[i], int64_t(ViewOffsets::size), 1))
            return false;
    return true;
}
void render_targets(GuestContext* c) {
    // Tested first, so a call with a bad command buffer reads no guest arrays and does not use up
    // a warning.
    if (!command_buffer_arg(c)) return;
    const int32_t count = arg_count(c, 1);
    // A negative count becomes 0 and one above the limit is cut to it, which keeps the fixed
    // arrays here and in the check within bounds. With 0 the call is still recorded, carrying only
    // the depth target.
    const int32_t n = count < 0                                        ? 0
                      : count > static_cast<int32_t>(kMaxColorTargets) ? kMaxColorTargets
                                                                       : count;
    if (!render_targets_in_guest_memory(c, n)) return;
    const uint64_t* colors = guest_ptr<uint64_t>(c->x[2]);
    const uint64_t* views = guest_ptr<uint64_t>(c->x[3]);
    TargetArg targets[kMaxColorTargets];
    // Storage for the views that the targets point into, with one extra slot for depth. It has to
    // stay in place until record has run, which is why it is declared here and not inside the
    // loop.
    ViewArg kept[kMaxColorTargets + 1];
    for (int32_t k = 0; k < n; ++k)
        targets[k] = target_at(colors, views, k, &kept[k]);
    TargetArg depth;
    depth.texture = texture_arg(c->x[4]);
    if (c->x[5]) {
        // The depth view takes the last slot, index kMaxColorTargets, which the colour loop cannot
        // reach because k stays below n.
        kept[kMaxColorTargets] = ViewArg(c->x[5]);
        depth.view = kept[kMaxColorTargets].get();
    }
    record(c, [&](CmdList& l, CommandBuffer&) { write_set_render_targets(l, n, targets, depth); });
}

using VA = uint32_t;
using VS = uint64_t;
// Letters name the arguments in order, but f arguments have their own numbering from 0, as in
// "piff". The Deferred binds share the functions of the plain ones, so their arrays too are read
// during the call. Where a row passes a size or a kind, it must fit the opcode beside it.
constexpr NvnProcImpl kStateProcs[] = {
    {"nvnCommandBufferSetLineWidth", entry<float_state<kOpSetLineWidth>>, 'v', "pf"},
    {"nvnCommandBufferSetPointSize", entry<float_state<kOpSetPointSize>>, 'v', "pf"},
    {"nvnCommandBufferSetAlphaRef", entry<float_state<kOpSetAlphaRef>>, 'v', "pf"},
    {"nvnCommandBufferSetPolygonOffsetClamp", entry<polygon_offset_clamp>, 'v', "pfff"},
    {"nvnCommandBufferSetDepthBounds", entry<depth_bounds>, 'v', "piff"},
    {"nvnCommandBufferSetRasterizerDiscard", entry<word_state<kOpSetRasterizerDiscard, 0xFF>>, 'v', "pi"},
    {"nvnCommandBufferSetConservativeRasterEnable", entry<word_state<kOpSetConservativeRaster, 0xFF>>, 'v',
     "pi"},
    // One entry point for the depth clamp: the low byte of the argument.
    {"nvnCommandBufferSetDepthClamp", entry<word_state<kOpSetDepthClamp, 0xFF>>, 'v', "pi"},
    {"nvnCommandBufferSetSampleMask", entry<word_state<kOpSetSampleMask, 0xFFFFFFFFu>>, 'v', "pi"},
    {"nvnCommandBufferSetPatchSize", entry<word_state<kOpSetPatchSize, 0xFFFFFFFFu>>, 'v', "pi"},
    {"nvnCommandBufferSetRenderEnable", entry<render_enable>, 'v', "pi"},
    {"nvnCommandBufferSetRenderEnableConditional", entry<render_enable_conditional>, 'v', "pil"},
    {"nvnCommandBufferSetPrimitiveRestart", entry<primitive_restart>, 'v', "pii"},
    {"nvnCommandBufferSetInnerTessellationLevels", entry<tess_levels<0>>, 'v', "pp"},
    {"nvnCommandBufferSetOuterTessellationLevels", entry<tess_levels<1>>, 'v', "pp"},
    {"nvnCommandBufferSetBlendColor", entry<blend_color>, 'v', "pp"},
    {"nvnCommandBufferSetStencilRef", entry<stencil<0>>, 'v', "pii"},
    {"nvnCommandBufferSetStencilValueMask", entry<stencil<1>>, 'v', "pii"},
    {"nvnCommandBufferSetStencilMask", entry<stencil<2>>, 'v', "pii"},
    {"nvnCommandBufferBindCoverageModulationTable", entry<coverage_table>, 'v', "pp"},
    {"nvnCommandBufferSetViewport", entry<viewport>, 'v', "piiii"},
    {"nvnCommandBufferSetViewports", entry<state_array<Viewport, write_set_viewports>>, 'v', "piip"},
    {"nvnCommandBufferSetScissor", entry<scissor>, 'v', "piiii"},
    {"nvnCommandBufferSetScissors", entry<state_array<Scissor, write_set_scissors>>, 'v', "piip"},
    {"nvnCommandBufferSetDepthRange", entry<depth_range>, 'v', "pff"},
    {"nvnCommandBufferSetDepthRanges", entry<state_array<DepthRange, write_set_depth_ranges>>, 'v', "piip"},
    {"nvnCommandBufferBindBlendState", entry<state_object<kOpBindBlend, 8>>, 'v', "pp"},
    {"nvnCommandBufferBindColorState", entry<state_object<kOpBindColor, 4>>, 'v', "pp"},
    {"nvnCommandBufferBindChannelMaskState", entry<state_object<kOpBindChannelMask, 4>>, 'v', "pp"},
    {"nvnCommandBufferBindDepthStencilState", entry<state_object<kOpBindDepthStencil, 8>>, 'v', "pp"},
    {"nvnCommandBufferBindPolygonState", entry<state_object<kOpBindPolygon, 4>>, 'v', "pp"},
    {"nvnCommandBufferBindMultisampleState", entry<state_object<kOpBindMultisample, 24>>, 'v', "pp"},
    {"nvnCommandBufferBindVertexAttribState", entry<state_objects<VA, write_bind_vertex_attribs>>, 'v',
     "pip"},
    {"nvnCommandBufferBindVertexStreamState", entry<state_objects<VS, write_bind_vertex_streams>>, 'v',
     "pip"},
    {"nvnCommandBufferBindProgram", entry<bind_program>, 'v', "ppi"},
    {"nvnCommandBufferSetTexturePool", entry<texture_pool>, 'v', "pp"},
    {"nvnCommandBufferSetSamplerPool", entry<sampler_pool>, 'v', "pp"},
    {"nvnCommandBufferBindVertexBuffer", entry<bind_buffer<0>>, 'v', "pill"},
    {"nvnCommandBufferBindVertexBuffers", entry<bind_buffers<0>>, 'v', "piip"},
    {"nvnCommandBufferBindUniformBuffer", entry<bind_buffer<1>>, 'v', "piill"},
    {"nvnCommandBufferBindUniformBuffers", entry<bind_buffers<1>>, 'v', "piiip"},
    {"nvnCommandBufferBindUniformBuffersDeferred", entry<bind_buffers<1>>, 'v', "piiip"},
    {"nvnCommandBufferBindStorageBuffer", entry<bind_buffer<2>>, 'v', "piill"},
    {"nvnCommandBufferBindStorageBuffers", entry<bind_buffers<2>>, 'v', "piiip"},
    {"nvnCommandBufferBindStorageBuffersDeferred", entry<bind_buffers<2>>, 'v', "piiip"},
    {"nvnCommandBufferBindTransformFeedbackBuffer", entry<bind_buffer<3>>, 'v', "pill"},
    {"nvnCommandBufferBindTransformFeedbackBuffers", entry<bind_buffers<3>>, 'v', "piip"},
    {"nvnCommandBufferBindTexture", entry<bind_texture<kOpBindTextures>>, 'v', "piil"},
    {"nvnCommandBufferBindTextures", entry<bind_textures<kOpBindTextures>>, 'v', "piiip"},
    {"nvnCommandBufferBindTexturesDeferred", entry<bind_textures<kOpBindTextures>>, 'v', "piiip"},
    {"nvnCommandBufferBindImage", entry<bind_texture<kOpBindImages>>, 'v', "piil"},
    {"nvnCommandBufferBindImages", entry<bind_textures<kOpBindImages>>, 'v', "piiip"},
    {"nvnCommandBufferBindImagesDeferred", entry<bind_textures<kOpBindImages>>, 'v', "piiip"},
    {"nvnCommandBufferSetRenderTargets", entry<render_targets>, 'v', "pipppp"},
};

} // namespace

void register_recording_state_procs() {
    // This family has no extras, so the one table is all there is to register.
    register_nvn_batch(kStateProcs);
}

} // namespace zelk::nvn
