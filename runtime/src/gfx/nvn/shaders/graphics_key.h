#pragma once
// The key of a graphics pipeline: the bound stages and the fixed-function state of a draw, 41
// little-endian 64-bit words compared and hashed as raw bytes. The replay clears the whole key
// before filling it, so equal state gives equal keys. Vulkan enumerations are stored already
// translated from the game's values (the tables below).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelk::nvn {

struct ShaderInfo;

struct VertexAttribute {
    uint8_t location = 0;
    uint8_t binding = 0; // 0..15
    uint16_t offset = 0;
    uint32_t format = 0; // VkFormat
};

struct GraphicsKey {
    const ShaderInfo* vs = nullptr;
    const ShaderInfo* fs = nullptr;
    const ShaderInfo* gs = nullptr;
    uint32_t color_formats[8] = {};
    uint32_t color_count = 0;
    uint32_t depth_format = 0;
    uint32_t stencil_format = 0;
    uint32_t samples = 0; // 0 is read as 1
    uint32_t attr_count = 0;
    VertexAttribute attrs[16];
    uint8_t binding_instanced[16] = {};
    uint8_t blend_enable[8] = {};
    uint8_t src_color[8] = {};
    uint8_t dst_color[8] = {};
    uint8_t src_alpha[8] = {};
    uint8_t dst_alpha[8] = {};
    uint8_t color_op[8] = {};
    uint8_t alpha_op[8] = {};
    uint8_t write_mask[8] = {};
    uint8_t logic_op_enable = 0;
    uint8_t logic_op = 0;
    uint8_t topology = 0;
    uint8_t polygon_mode = 0;
    uint8_t depth_clamp = 0;
    uint8_t alpha_to_coverage = 0;
    uint8_t depth_minus_one = 0;
    uint8_t patch_points = 0;
    uint8_t zero_binding = 0; // 1 + the binding that feeds unfed inputs with zeros
    uint8_t xfb = 0;
    uint8_t dual_source = 0;
    uint8_t no_color_out = 0;
    uint8_t pad0[8] = {};
    const ShaderInfo* tcs = nullptr;
    const ShaderInfo* tes = nullptr;
    uint8_t alpha_func = 0;
    uint8_t pad1[7] = {};

    bool operator==(const GraphicsKey& other) const { return std::memcmp(this, &other, sizeof *this) == 0; }
};

static_assert(sizeof(GraphicsKey) == 328);
static_assert(offsetof(GraphicsKey, color_formats) == 24 && offsetof(GraphicsKey, color_count) == 56);
static_assert(offsetof(GraphicsKey, attrs) == 76 && offsetof(GraphicsKey, binding_instanced) == 204);
static_assert(offsetof(GraphicsKey, write_mask) == 276 && offsetof(GraphicsKey, logic_op_enable) == 284);
static_assert(offsetof(GraphicsKey, no_color_out) == 295 && offsetof(GraphicsKey, tcs) == 304);
static_assert(offsetof(GraphicsKey, alpha_func) == 320);

// The key hash over the 41 words.
uint64_t hash_key_words(const GraphicsKey& key);

// The game's blend factor as a VkBlendFactor; 0 means ONE for a source, ZERO for a destination.
// `invalid` is set for a value outside the table (which gives ONE).
uint8_t blend_factor(uint32_t nvn, bool source, bool* invalid = nullptr);
// The game's blend equation (1..5) as a VkBlendOp; 0 and unknown values give ADD.
uint8_t blend_op(uint32_t nvn, bool* invalid = nullptr);
// The game's polygon mode (point 0, line 1, fill 2) as a VkPolygonMode.
uint8_t polygon_mode(uint32_t nvn, bool non_solid_fill, bool* invalid = nullptr);
// True when the factor reads the second colour source.
inline bool second_source_factor(uint8_t vk_factor) {
    return vk_factor >= 15 && vk_factor <= 18;
}
// Sets dual_source from the enabled targets' factors.
void note_dual_source(GraphicsKey& key);

} // namespace zelk::nvn
