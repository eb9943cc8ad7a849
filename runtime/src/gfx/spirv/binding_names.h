#pragma once
// Which game binding a descriptor variable stands for, read from the translator's name for it
// (the stage, the constant-buffer slot, the texture handle), and the resources record of a
// shader in the cache index, which says the same per binding.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gfx/spirv/reflection.h"

namespace zelk::gfx::spirv {

// Sets the binding's class fields from its name, descriptor type, set, binding and the stage.
// Never fails: a name it cannot read leaves the fields as they were.
void classify_binding_name(ShaderBinding& binding, uint8_t stage);
// The class of a texture or image whose handle lies at `handle` in constant buffer `slot`
// (negative: the texture constant buffer, slot 2).
void classify_texture_handle(BindingClassFields& fields, bool image, int32_t slot, uint32_t handle);

// One item of a resources record.
struct ResourceEntry {
    uint8_t kind = 0; // 0 constant buffer, 1 storage buffer, 2 texture, 3 image
    uint32_t set = 0, binding = 0;
    int32_t slot = 0;
    int32_t offset = -1;
    uint32_t count = 1;
    std::string type;
    bool operator==(const ResourceEntry&) const = default;
};

// Reads a whole record; false at the first item that does not fit, the items before it kept.
bool parse_resources(std::string_view text, std::vector<ResourceEntry>& out);

} // namespace zelk::gfx::spirv
