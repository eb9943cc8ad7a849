#pragma once
// The renderer's two calls into the picture output: the HDR decision before its first targets,
// and the note of the kind, colour space and format each set of targets was really made with.
#include <cstdint>

namespace zelk::gfx {

class Renderer;

uint8_t choose_output_kind(const Renderer& renderer);
// Records the kind, colour space and format the targets were really made with; a change is
// counted and published to the output state.
void set_output_kind(Renderer& renderer, uint8_t kind, int32_t colour_space, int32_t format);

} // namespace zelk::gfx
