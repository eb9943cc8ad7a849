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
// begun lazily by a capturing draw (its end and counter buffer: passes/xfb_capture.h).
void pause_xfb_for_pipeline(ReplayState& rs);
void begin_xfb_for_draw(ReplayState& rs, bool capture);
void count_pipeline_bind();

} // namespace zelk::nvn
