#pragma once
// Moves a shader's texture-pool and sampler-pool arrays into the pool set (set 4: samplers at
// binding 0, 2D textures at 1, cube textures at 2), in the words and in the reflection, and
// with texture residency on makes every pool texture access mark its id in the pool mark
// buffer (set 4, binding 3).
#include <string>

#include "gfx/spirv/reflection.h"

namespace zelk::gfx::spirv {

constexpr uint32_t kPoolSet = 4;
constexpr uint32_t kPoolMarkBinding = 3;
constexpr uint32_t kPoolSamplers = 4096, kPoolTextures = 65536;

// What texture residency asks of the rewrite: whether pool textures mark what they sample, and
// whom to tell when a module cannot be marked (demotion then has to stop).
struct PoolMarking {
    bool residency = false;
    void (*marking_failed)() = nullptr;
};

// True when there was nothing to move or everything moved; false with the message otherwise
// (the words and the reflection are then as they were).
bool rewrite_pool_arrays(Words& words, ShaderReflection& reflection, const PoolMarking& marking,
                         std::string* error = nullptr);
// True when the module was marked or needed no marking; the words are replaced on success.
bool mark_pool_samples(Words& words);

} // namespace zelk::gfx::spirv
