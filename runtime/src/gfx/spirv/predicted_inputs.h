#pragma once
// Vertex inputs declared as float vec4 whose components the shader only reinterprets as
// integers: pipelines built before the draw give those locations integer attributes.
#include <cstdint>
#include <vector>

#include "gfx/spirv/spirv_words.h"

namespace zelk::gfx::spirv {

struct PredictedInput {
    uint32_t location = 0;
    uint32_t is_signed = 0; // the signedness of the first integer use
    bool operator==(const PredictedInput&) const = default;
};

// The predicted locations in ascending order; empty for modules of 16 bytes or less.
std::vector<PredictedInput> predict_int_inputs(WordSpan module);

} // namespace zelk::gfx::spirv
