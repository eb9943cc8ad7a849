#pragma once
// The [gfx] residency decision: whether pool shaders mark what they sample and idle textures
// are demoted near the video-memory budget. Decided once for the process.
// (The residency passes themselves come with the texture residency work; this is the decision
// the shader rewrites and descriptor layouts already need.)
#include "gfx/spirv/pool_array_rewrite.h"

namespace zelk::nvn {

// The decision itself, logged: "auto" or empty is on unless the GPU quirk intel_compat is on.
bool residency_enabled();
// The same, computed on the first call and kept.
bool residency_enabled_cached();
// What the pool-array rewrite is given: the decision, and the note when a module cannot be marked.
gfx::spirv::PoolMarking pool_marking();

} // namespace zelk::nvn
