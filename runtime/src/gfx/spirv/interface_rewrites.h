#pragma once
// Rewrites that make a stage's interface fit its pipeline: float vec4 vertex inputs fed by
// integer attributes become integer inputs copied bit for bit into the shader's own variables;
// outputs the next stage reads but this stage never declares are added; and every user output
// of a pre-raster stage starts at (0, 0, 0, 1) so nothing reads undefined values.
#include <cstdint>
#include <vector>

#include "gfx/spirv/spirv_words.h"

namespace zelk::gfx::spirv {

struct IntAttribute {
    uint32_t location = 0;
    uint8_t is_signed = 0;
};

struct MissingVarying {
    uint32_t location = 0;
    uint8_t kind = 0; // 0 float, 1 signed int, 2 unsigned int
};

bool retype_int_inputs(WordSpan module, const std::vector<IntAttribute>& attributes, Words& out);
bool add_missing_outputs(WordSpan module, const std::vector<MissingVarying>& missing, Words& out);
bool init_outputs_pass(WordSpan module, Words& out);

} // namespace zelk::gfx::spirv
