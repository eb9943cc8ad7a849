#pragma once
// A recorded key made drawable again: its code keys looked up in the translated shader cache,
// its state block copied into a fresh GraphicsKey, and the program layout of its shaders.
#include <cstdint>
#include <string>

#include "gfx/nvn/pipelines/prewarm/key_record.h"

namespace zelk::nvn {

struct ProgLayout;

// False when the shader cache is not open or a non-zero code key has no usable shader.
bool resolve_rec(const Rec& rec, GraphicsKey& key, const ProgLayout*& layout);
bool shader_cache_open();
// The size of the shader cache's results.tsv (0 without a cache or when unreadable).
uint64_t shader_results_bytes();

// Tests replace the look-up of a shader by its code key (null restores the shader cache).
using ShaderByCode = const ShaderInfo* (*)(uint64_t code);
void set_shader_by_code(ShaderByCode lookup);

} // namespace zelk::nvn
