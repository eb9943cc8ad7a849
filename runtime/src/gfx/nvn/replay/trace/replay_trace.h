#pragma once
// The replay trace: which frame is traced ([nvn] trace_frame, trace_after_fs, trace_sec and the
// run-time request), its lines in "nvn.trace" (draws numbered from 1 in every traced
// submission, their indices and attributes as guest memory holds them), snapshots of the
// targets after chosen draws written at the next present, and the draw log ("nvn.drawlog").
// Render thread only, except request_trace.
// The texture events (trace_tex_event) stand with the textures.
#include "gfx/nvn/textures/texture_events.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {

struct ReplayState;

class Texture;
struct Program;
struct ProgLayout;
struct ShaderInfo;

// At the start of every submission's replay, with the present count.
void trace_select(uint64_t frame);
bool trace_active();
// Forgets the selection and every setting read once (snapshot rules, dump folder, uniform
// bytes, draw-log list, texture events), so they are read again (replay statics).
void reset_trace_selection();
// Asks for a trace of the next frame (any thread; the diagnostics' request file lands here).
void request_trace();

// The draw replay calls this once a traced draw is bound up to its pipeline: the draw's number,
// then its state, buffers, targets and bindings (the layout's), one line each.
void trace_draw(ReplayState& rs, uint32_t mode, bool indexed, const ProgLayout* layout);
// The draw handlers call these once the draw was prepared (before the draw call).
void trace_draw_arrays(ReplayState& rs, uint32_t vertices, uint32_t instances, uint32_t first);
void trace_draw_elements(const ReplayState& rs, uint32_t count, uint32_t type, uint32_t instances,
                         int32_t base_vertex, uint32_t base_instance, uint64_t index_address);
// Lines of the other traced commands (each prints only while the trace is active).
// `value` is the clear's 16 bytes; the rectangle is the one the clear covers.
void trace_clear_color(const ReplayState& rs, uint32_t index, uint32_t mask, uint32_t kind,
                       const uint8_t* value, int32_t x, int32_t y, uint32_t width, uint32_t height);
void trace_clear_depth_stencil(float depth, uint32_t depth_mask, uint32_t stencil, uint32_t stencil_mask);
void trace_xfb_command(const char* name, uint64_t control);
void trace_xfb_wrote_nothing(uint64_t control);
void trace_push_constants(bool compute, uint32_t slot, uint32_t offset, uint32_t size, const uint8_t* data);
// BindProgram with the compute stage selected: remembers (and logs) the compute blocks the
// shader cache did not have, for the dispatch lines that follow.
void trace_bind_program(const Program* program);
// The blocks remembered by the last traced BindProgram ("" when its compute shader was there).
const std::string& trace_missing_compute();
// [nvn] trace_ubo_bytes, clamped to 16..65536.
uint32_t trace_ubo_bytes();
// " %08x" per word of the first `bytes` bytes at a guest address, only where guest_range_mapped
// accepts them all; "" otherwise.
std::string trace_guest_words(uint64_t address, uint64_t bytes);
// " %08x" per whole 32-bit word of the bytes.
std::string hex_words(const void* data, uint64_t bytes);

// After every replayed draw: the snapshots [nvn] trace_snap and trace_snap_fs ask for.
void snap_after_draw(ReplayState& rs);
// Whether the trace's per-draw parts (trace_draw_arrays, trace_draw_elements, snap_after_draw)
// do nothing for draws now: no traced frame, no draw log, no shader sighting awaited.
bool draws_untraced();
// Called by the present path once the frame is presented: writes the pending snapshots and
// dumps the traced draws' targets ("trace_t<id>_<format>.png").
void flush_snapshots();
// Drops what a traced frame left for a present that did not come, with the snapshot buffers
// (tear-down, on the render thread while the device lives).
void drop_trace_snapshots();
// At a traced draw once its textures are prepared (before its pass begins): with
// [nvn] trace_dump_tex, raw copies of the sampled block-compressed images and CPU-side dumps,
// each texture once a run.
void trace_draw_textures(ReplayState& rs, const ProgLayout* layout);
// After every dispatch of a traced frame: snapshots of the textures and images it binds when
// [nvn] trace_snap_cs prefixes its key.
void snap_compute_outputs(ReplayState& rs, const ShaderInfo* program, const ProgLayout* layout);

// The guarded readers of the trace: only bytes that guest_range_mapped accepts are read.
bool trace_read_index(uint64_t index_address, uint32_t type, uint32_t i, uint32_t* out);
// The first three components of a 32-bit float attribute (fewer are zero); false when it is
// not such a format or its bytes are not mapped guest memory.
bool trace_read_attribute(uint32_t attrib_word, uint64_t stream_address, uint32_t stride, uint32_t vertex,
                          float out[3]);

// "a,b,,c" -> {"a", "b", "c"}; items are not trimmed.
std::vector<std::string> split_trace_list(const std::string& text, bool keep_empty);

} // namespace zelk::nvn
