#pragma once
// A generated tessellation-control shader that passes every vertex through: the per-vertex
// varyings the evaluation stage reads (from the vertex stage's outputs at the same location
// and component, bit-cast where the scalar types differ, zero where nothing feeds them),
// gl_Position and the clip and cull distances, and the tessellation levels from two
// push-constant vectors (outer at 0, inner at 16). Pure: words in, words out.
#include <cstdint>
#include <vector>

#include "gfx/spirv/reflection.h"
#include "gfx/spirv/spirv_words.h"

namespace zelk::gfx::spirv {

struct Varying {
    uint32_t location = 0, component = 0;
    uint8_t type = 1;        // 1 float, 2 signed, 3 unsigned
    uint32_t components = 1; // 1..4
};

struct PassthroughPlan {
    std::vector<Varying> vertex_outputs; // plain outputs of the vertex stage
    std::vector<Varying> per_vertex;     // evaluation inputs, per vertex
    std::vector<Varying> per_patch;      // evaluation inputs, per patch
    // The vertex stage's gl_PerVertex layout (array sizes, 0: not declared): the blocks of
    // neighbouring stages must have the same members. Only the flagged ones are copied.
    uint32_t clip_distances = 0, cull_distances = 0;
    bool pass_clip = false, pass_cull = false;
    uint32_t patch_vertices = 1;
};

// The number of elements of a built-in array (ClipDistance 3, CullDistance 4) the module
// declares in its interface of the storage class, 0 when it declares none.
uint32_t builtin_array_size(WordSpan module, uint32_t builtin, uint32_t storage_class);

// The control shader's words (SPIR-V 1.0, Shader and Tessellation).
Words make_passthrough_tcs(const PassthroughPlan& plan);
// How many per-vertex inputs found a vertex output.
size_t matched_inputs(const PassthroughPlan& plan);

} // namespace zelk::gfx::spirv
