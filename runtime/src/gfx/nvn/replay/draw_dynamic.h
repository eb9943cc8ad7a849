#pragma once
// The dynamic state and vertex buffers of a draw, and the transform-feedback hooks of the
// pipeline bind. Render thread only.
#include "gfx/vulkan/vk_api.h"

#include <cstdint>

namespace zelk::nvn {

struct ReplayState;
struct DrawState;

// The state groups bound_state_flags asks for, the topology and primitive restart.
void record_dynamic_state(ReplayState& rs, DrawState& ds, uint32_t vk_topology, bool indexed,
                          uint32_t index_type);
// The streams the pipeline's attributes read, in runs of consecutive streams; false when a
// stream has no buffer at all (the draw is skipped).
bool bind_vertex_buffers(ReplayState& rs, DrawState& ds);

// Transform feedback around pipeline binds: capture is paused before another pipeline and
// begun lazily by a capturing draw.
void pause_xfb_for_pipeline(ReplayState& rs);
void begin_xfb_for_draw(ReplayState& rs, bool capture);
// Ends the GPU's capture when it runs; the next begin continues after what was written.
void end_xfb(ReplayState& rs);
void count_pipeline_bind();
// Whether draws read buffers since the last call (the pass end orders later writes after them).
void note_draw_reads();
bool take_draw_reads();
// The 4096-byte "nvn xfb counter" buffer (16 bytes a control slot), made on first need.
VkBuffer xfb_counter_buffer(bool make);

} // namespace zelk::nvn
