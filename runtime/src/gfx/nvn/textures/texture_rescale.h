#pragma once
// Render scale of texture images: the scale a render target is wanted at, and remaking an image
// at another scale. The wanted scale keeps each image's current one until the scaling policy of
// the render-scale setting lands here; a remade image starts without content.
#include <cstdint>

namespace zelk::nvn::be {
class Texture;
struct Frame;

float rt_scale_for(Texture* texture); // view_support.h
// Remakes the texture's image at the scale (its old image goes after the recorded work).
bool tex_rescale(Texture* texture, Frame& frame, float scale, const char* reason);

} // namespace zelk::nvn::be
