#pragma once
// Images declared with a float sampled type that the shader only fetches and reinterprets as
// integer bits become integer images; every sample or fetch result is bitcast back to the
// float vector the rest of the shader expects, so the bits reach it unchanged.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "gfx/spirv/spirv_words.h"

namespace zelk::gfx::spirv {

struct RetypeRequest {
    uint32_t set = 0, binding = 0;
    uint8_t is_signed = 0;
    bool operator==(const RetypeRequest&) const = default;
};

// [nvn] int_fetch_retype: retypes the 3D images the module only reads as integer bits, as
// unsigned images, replacing the bytes on success; logs the first few results.
void retype_int_fetches(const std::string& shader_name, std::vector<uint8_t>& spirv_bytes);
// The 3D float images that are only fetched, each component only bitcast to an integer.
std::vector<RetypeRequest> find_int_fetch_images(WordSpan module);
// True when every request applied; `out` then holds the new module.
bool retype_sampled_images(WordSpan module, const std::vector<RetypeRequest>& requests, Words& out);
// Whether a word of the instruction from `first` on names an id of the set (literals skipped).
bool refers_to_any(const uint32_t* inst, uint32_t count, const std::unordered_set<uint32_t>& ids,
                   uint32_t first);

} // namespace zelk::gfx::spirv
