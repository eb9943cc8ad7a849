#pragma once
// Programs the game has bound, offered to the pipeline library so that it can start building
// ahead of the first draw. Until that library exists the offer is only counted.
#include <cstdint>

namespace zelk::nvn {

struct ShaderInfo;

// The stage shaders of a program at its first bind after a linking.
void note_program_bound(const ShaderInfo* const stages[6]);
uint64_t programs_noted();

} // namespace zelk::nvn
