#pragma once
// The transform-feedback capture's end: a capture runs only inside a pass, so the pass end ends
// it, and the next begin (the replay's capturing draw) continues after what was written, from
// the byte counters of the 4096-byte "nvn xfb counter" buffer (16 bytes a control slot). Render
// thread only.
#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct ReplayState;

// Ends the GPU's capture when it runs; the next begin continues after what was written.
void end_xfb(ReplayState& rs);
// The counter buffer, made on first need (null when it cannot be made, or before then).
VkBuffer xfb_counter_buffer(bool make);
// Frees the counter buffer (the replay's draw state resets).
void release_xfb_counter();

} // namespace zelk::nvn
