#pragma once
// Find-or-add of the type and constant declarations the rewrites need: an existing
// declaration is reused (below the insertion limit when one is set), otherwise the next free id
// is taken and the declaration is appended to the pending words, which the rewrite inserts
// where its module wants new types.
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "gfx/spirv/spirv_words.h"

namespace zelk::gfx::spirv {

class DeclFinder {
  public:
    // Scans the declarations before the first OpFunction. `limit` is a word offset where the
    // pending words will be inserted: an existing declaration at or past it is moved into the
    // pending words with its own id (a second declaration of the same type would be invalid);
    // the caller drops the instructions at `hoisted()` offsets.
    DeclFinder(const ModuleWalk& walk, uint32_t& next_id, Words& pending, uint64_t limit = UINT64_MAX);
    const std::vector<uint64_t>& hoisted() const { return hoisted_; }

    uint32_t pointer_type(uint32_t storage_class, uint32_t pointee);
    uint32_t output_pointer_type(uint32_t pointee) { return pointer_type(sc::Output, pointee); }
    uint32_t vector_type(uint32_t component, uint32_t count);
    uint32_t vec4_type(uint32_t component) { return vector_type(component, 4); }
    // 0: the module's 32-bit float (0 when it has none), 1 signed int, 2 unsigned int.
    uint32_t scalar_type(uint32_t kind);
    // The module's own 32-bit int of that signedness, or 0; never adds.
    uint32_t known_int_type(bool is_signed);
    uint32_t int_type(bool is_signed);
    uint32_t float_type() const { return float32_; }
    // OpConstant of a 32-bit type with this value (the float type when `type` is 0).
    uint32_t constant(uint32_t type, uint32_t value);
    uint32_t float_constant(uint32_t bits) { return float32_ ? constant(float32_, bits) : 0; }
    uint32_t image_type(const std::vector<uint32_t>& operands);
    uint32_t sampled_image_type(uint32_t image);
    uint32_t constant_pointer(uint32_t pointee) { return pointer_type(sc::UniformConstant, pointee); }

    // What the scan saw, for the rewrites' own use.
    struct PointerInfo {
        uint32_t storage_class = 0, pointee = 0;
    };
    struct VectorInfo {
        uint32_t component = 0, count = 0;
    };
    const PointerInfo* pointer(uint32_t id) const;
    const VectorInfo* vector(uint32_t id) const;
    bool constant_value(uint32_t id, uint32_t& value) const;

  private:
    struct Entry {
        uint32_t id = 0;
        uint64_t offset = 0;
    };
    // True when the entry can be used where the pending words go, hoisting it there if needed.
    bool usable(Entry& e);
    uint32_t take(uint32_t opcode, std::initializer_list<uint32_t> operands_after_id);

    uint32_t& next_id_;
    Words& pending_;
    uint64_t limit_;
    const ModuleWalk& walk_;
    std::vector<uint64_t> hoisted_;
    uint32_t float32_ = 0;
    Entry int32_[2];
    std::map<std::pair<uint32_t, uint32_t>, Entry> pointers_, vectors_, constants_;
    std::map<std::vector<uint32_t>, Entry> images_;
    std::map<uint32_t, Entry> sampled_images_;
    std::unordered_map<uint32_t, PointerInfo> pointer_info_;
    std::unordered_map<uint32_t, VectorInfo> vector_info_;
    std::unordered_map<uint32_t, uint32_t> constant_values_;
};

} // namespace zelk::gfx::spirv
