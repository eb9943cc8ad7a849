#pragma once
// The small shared answers of texture binding: log-once keys for binding problems, the
// "view not possible" warning, the render scale of the process and the one a render target
// is made at, and the newest completed submission.
#include <cstdint>

namespace zelk::nvn::be {
class Texture;

// True the first time the key (kind, a, b, c) is offered; false for everything once 4096 keys
// are held. Render thread only.
bool first_sighting(uint32_t kind, uint64_t a, uint64_t b, uint64_t c);
// One warning per distinct texture and reason: the binding then gets the dummy view.
void log_view_not_possible(const Texture& texture, const char* reason);

// The render scale of the process: [gfx] render_scale, else the play settings' scale, rounded
// to a whole number of 1080 rows, clamped to 0.25..4 and snapped to 1.0 within 0.01. Decided
// once (the play settings' "automatic" is not decided and answers 1.0 until it is).
float render_scale();
// The scale the texture is rendered at: the render scale for a non-square or non-power-of-two
// uncompressed 2D render target of at least 32x32, else 1.0.
float rt_scale_for(Texture* texture);
// The scale a texture of this shape would be rendered at (the test of rt_scale_for).
bool rendered_at_scale(const Texture& texture);
// Tests: forget the decided render scale.
void reset_render_scale_for_tests();

// The newest submission serial known to have completed, without asking the device; 0 without
// a GPU context.
uint64_t last_completed_serial();

} // namespace zelk::nvn::be
