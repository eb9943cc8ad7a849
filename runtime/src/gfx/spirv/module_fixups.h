#pragma once
// Three fix-ups shader-module creation applies under settings: dropping NoContraction
// decorations, marking loops DontUnroll, and lowering scalar doubles to 32-bit floats. Each
// writes a complete new module into `out` or leaves it untouched.
#include "gfx/spirv/spirv_words.h"

namespace zelk::gfx::spirv {

// Removes the 3-word OpDecorate NoContraction; returns how many went.
uint32_t drop_no_contraction(WordSpan module, Words& out);
// Sets DontUnroll (clearing Unroll, PeelCount and PartialCount with their literals) on every
// loop merge that lacks it; returns how many changed.
uint32_t mark_dont_unroll(WordSpan module, Words& out);
// Turns a module whose doubles are scalars in Function variables into a 32-bit float module.
bool lower_float64_module(WordSpan module, Words& out);

} // namespace zelk::gfx::spirv
