#pragma once
// The replay trace: which frame is traced ([nvn] trace_frame, trace_after_fs, trace_sec and the
// run-time request), its lines in "nvn.trace" (draws numbered from 1 in every traced
// submission, their indices and attributes as guest memory holds them), snapshots of the
// targets after chosen draws written at the next present, and the draw log ("nvn.drawlog").
// Render thread only, except request_trace.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn::be {

class Texture;
struct ProgLayout;
struct ShaderInfo;

// At the start of every submission's replay, with the present count.
void trace_select(uint64_t frame);
bool trace_active();
// Forgets the selection, so the settings are read again at the next submission (replay statics).
void reset_trace_selection();
// Asks for a trace of the next frame (any thread; the diagnostics' request file lands here).
void request_trace();

// The draw handlers call these once the draw was prepared (before the draw call).
void trace_draw_arrays(uint32_t mode, uint32_t vertices, uint32_t instances, uint32_t first);
void trace_draw_elements(uint32_t mode, uint32_t count, uint32_t type, uint32_t instances, int32_t base_vertex,
                         uint32_t base_instance, uint64_t index_address);
// After every replayed draw: the snapshots [nvn] trace_snap and trace_snap_fs ask for.
void snap_after_draw();
// Called by the present path once the frame is presented: writes the pending snapshots and
// dumps the traced draws' targets ("trace_t<id>_<format>.png").
void flush_snapshots();
// Drops what a traced frame left for a present that did not come, with the snapshot buffers
// (tear-down, on the render thread while the device lives).
void drop_trace_snapshots();
// At a traced draw once its textures are prepared (before its pass begins): with
// [nvn] trace_dump_tex, raw copies of the sampled block-compressed images and CPU-side dumps,
// each texture once a run.
void trace_draw_textures(const ProgLayout* layout);
// After every dispatch of a traced frame: snapshots of the textures and images it binds when
// [nvn] trace_snap_cs prefixes its key.
void snap_compute_outputs(const ShaderInfo* program, const ProgLayout* layout);
// A lifetime event of a texture of the traced shape (width 128, 8 levels, 6 layers) in "nvn.tev"
// when [nvn] trace_tex_events is on.
void trace_tex_event(const Texture* texture, const char* event, uint64_t a, uint64_t b);

// The guarded readers of the trace: only bytes that guest_range_mapped accepts are read.
bool trace_read_index(uint64_t index_address, uint32_t type, uint32_t i, uint32_t* out);
// The first three components of a 32-bit float attribute (fewer are zero); false when it is
// not such a format or its bytes are not mapped guest memory.
bool trace_read_attribute(uint32_t attrib_word, uint64_t stream_address, uint32_t stride, uint32_t vertex, float out[3]);

// "a,b,,c" -> {"a", "b", "c"}; items are not trimmed.
std::vector<std::string> split_trace_list(const std::string& text, bool keep_empty);

} // namespace zelk::nvn::be
