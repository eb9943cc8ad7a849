#pragma once
// Compare-and-swap loops that add a float to a storage buffer word become native float atomic
// adds (SPV_EXT_shader_atomic_float_add) through a float view of the same buffer; the loop
// keeps its shape and finishes on its first iteration.
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "gfx/spirv/spirv_words.h"

namespace zelk::gfx::spirv {

// The defining instruction of each result id of a module, for following values back.
class Definitions {
  public:
    explicit Definitions(const ModuleWalk& walk) : walk_(walk) {}
    void record(size_t index, uint32_t id) { defs_[id] = index; }
    // The instruction index defining `id` when its opcode is `opcode`.
    std::optional<size_t> def_with_opcode(uint32_t id, uint32_t opcode) const;
    // An OpBitcast to `int_type` of an OpLoad from a Function variable: the variable and the
    // load's index; {0, 0} otherwise.
    std::pair<uint32_t, size_t>
    match_bitcast_of_load(uint32_t id, uint32_t int_type,
                          const std::unordered_map<uint32_t, uint32_t>& variable_class) const;

  private:
    const ModuleWalk& walk_;
    std::unordered_map<uint32_t, size_t> defs_;
};

// Returns the number of loops converted; 0 leaves `out` untouched.
uint32_t float_add_to_atomic(WordSpan module, Words& out);

} // namespace zelk::gfx::spirv
