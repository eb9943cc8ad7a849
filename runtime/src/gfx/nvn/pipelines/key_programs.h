#pragma once
// Programs known only by their shaders' keys (a recorded pipeline from an earlier run): their
// shader records from the cache folder and their program layout, without control sections.
#include <cstdint>

namespace zelk::nvn {

class ShaderCache;
struct GraphicsKey;
struct ProgLayout;

// A recorded program: the vertex, fragment and geometry code keys (0: no stage) and the
// fixed-function state that follows the stages in a pipeline key.
struct RecordedProgram {
    uint64_t keys[3] = {};
    uint8_t state[280] = {};
};

// Fills key (stages and state) and gives the program's layout; false when the cache is not
// open, a key has no usable shader, or the layout cannot be made.
bool prog_layout_for_keys(ShaderCache& cache, const RecordedProgram& program, GraphicsKey& key,
                          const ProgLayout*& layout);

} // namespace zelk::nvn
