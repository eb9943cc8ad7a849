#pragma once
// A dispatch's lines in a traced frame ("nvn.trace"). Render thread only.
#include <cstdint>
#include <string>

#include "gfx/nvn/textures/texture_snapshots.h"

namespace zelk::nvn {

struct ReplayState;

class Texture;
struct ProgLayout;
struct ShaderInfo;

void trace_dispatch(const ShaderInfo* program, uint32_t x, uint32_t y, uint32_t z, uint64_t indirect_address);
// One line per binding: buffers with their bound range and first words, textures and images
// with what they resolved to.
void trace_dispatch_bindings(ReplayState& rs, const ProgLayout* layout);

} // namespace zelk::nvn
