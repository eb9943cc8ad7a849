#pragma once
// Image bindings a shader reaches only through size, level or sample queries: such a binding
// reads no texel, so the hazard analysis between dispatches leaves it out. Each shader's SPIR-V
// is scanned once. Render thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::nvn {

struct ShaderInfo;

bool size_query_only(const ShaderInfo* shader, uint32_t set, uint32_t binding);
// The scan itself: the (set << 16 | binding) keys of the query-only bindings of a module.
std::vector<uint32_t> size_query_keys(const uint32_t* words, size_t count);

} // namespace zelk::nvn
