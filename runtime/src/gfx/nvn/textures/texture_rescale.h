#pragma once
// Render scale of texture images: the process-wide render scale (from [gfx] render_scale or the
// play settings), the scale one render target is wanted at, and remaking an image at another
// scale with its content blitted across. The game keeps seeing the texture's NVN size.
#include <cstdint>

namespace zelk::nvn {
class Texture;
struct Frame;

// The render scale, settled once it is known: a multiple of 1/1080 in 0.25..4, exactly 1 near 1.
float render_scale();
// The value a setting text or a play-settings scale gives (0 or less: 1).
float settle_render_scale(double value);
// The play settings' render scale in percent (0 or less: automatic, which leaves it unknown).
void set_play_render_scale(int32_t percent);
// Forgets the settled scale, so the next question reads the sources again (tests, dynamic scale).
void reset_render_scale();

// The render scale for a texture rendered at scale (a plain colour or depth target of at least
// 32x32 that is not a square power of two), else 1.
float rt_scale_for(Texture* texture);
// Remakes the texture's image at the scale (its old image goes after the recorded work); false
// when nothing was made. Scale 1 pins the image to native scale for good.
bool tex_rescale(Texture* texture, Frame& frame, float scale, const char* reason);

} // namespace zelk::nvn
