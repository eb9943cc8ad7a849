/*
 * Turns the game's blend and polygon values into Vulkan ones for a GraphicsKey, and hashes the
 * finished key for table lookup. The converters return a usable default for an unknown value and
 * raise the optional invalid flag, which they never clear, so one flag can gather several calls.
 */
#include "gfx/nvn/shaders/graphics_key.h"

#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

uint64_t hash_key_words(const GraphicsKey& key) {
    // Hashes the first 328 bytes of the key as raw memory, so equal keys must match byte for byte
    // there.
    uint64_t words[41];
    std::memcpy(words, &key, sizeof words);
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
    uint64_t h = (words[0] ^ 0x14650fb0739d0383ull) * kMul;
    for (int i = 1; i < 41; ++i)
        h = (h ^ (h >> 29) ^ words[i]) * kMul;
    return h ^ (h >> 29);
}

namespace {
struct FactorRow {
    uint32_t nvn;
    VkBlendFactor vk;
};
// The numbering has gaps, from 11 to 16 and from 19 to 97, so rows are searched by value, not
// indexed.
constexpr FactorRow kFactors[] = {
    {1, VK_BLEND_FACTOR_ZERO},
    {2, VK_BLEND_FACTOR_ONE},
    {3, VK_BLEND_FACTOR_SRC_COLOR},
    {4, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR},
    {5, VK_BLEND_FACTOR_SRC_ALPHA},
    {6, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA},
    {7, VK_BLEND_FACTOR_DST_ALPHA},
    {8, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA},
    {9, VK_BLEND_FACTOR_DST_COLOR},
    {10, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR},
    {11, VK_BLEND_FACTOR_SRC_ALPHA_SATURATE},
    {16, VK_BLEND_FACTOR_SRC1_COLOR},
    {17, VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR},
    {18, VK_BLEND_FACTOR_SRC1_ALPHA},
    {19, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA},
    {97, VK_BLEND_FACTOR_CONSTANT_COLOR},
    {98, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR},
    {99, VK_BLEND_FACTOR_CONSTANT_ALPHA},
    {100, VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA},
};
} // namespace

uint8_t blend_factor(uint32_t nvn, bool source, bool* invalid) {
    // Unset means plain replacement: source times one plus destination times zero.
    if (nvn == 0) return uint8_t(source ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ZERO);
    for (const FactorRow& row : kFactors)
        if (row.nvn == nvn) return uint8_t(row.vk);
    if (invalid) *invalid = true;
    return uint8_t(VK_BLEND_FACTOR_ONE);
}

uint8_t blend_op(uint32_t nvn, bool* invalid) {
    // The order matches Vulkan's, shifted by one: 1 gives 0 (add), 5 gives 4 (max). An unset 0
    // falls through to add without being invalid.
    if (nvn >= 1 && nvn <= 5) return uint8_t(nvn - 1); // ADD, SUBTRACT, REVERSE_SUBTRACT, MIN, MAX
    if (nvn > 5 && invalid) *invalid = true;
    return uint8_t(VK_BLEND_OP_ADD);
}

uint8_t polygon_mode(uint32_t nvn, bool non_solid_fill, bool* invalid) {
    if (nvn > 2) {
        if (invalid) *invalid = true;
        return uint8_t(VK_POLYGON_MODE_FILL);
    }
    if (!non_solid_fill) return uint8_t(VK_POLYGON_MODE_FILL);
    // The two numberings run in opposite directions: 0 gives point (2), 1 gives line (1), 2 gives
    // fill (0).
    return uint8_t(2 - nvn);
}

void note_dual_source(GraphicsKey& key) {
    key.dual_source = 0;
    for (int i = 0; i < 8; ++i) {
        // Factors of a target that does not blend have no effect, so they must not mark the key.
        if (!key.blend_enable[i]) continue;
        if (second_source_factor(key.src_color[i]) || second_source_factor(key.dst_color[i]) ||
            second_source_factor(key.src_alpha[i]) || second_source_factor(key.dst_alpha[i]))
            key.dual_source = 1;
    }
}

} // namespace zelk::nvn
