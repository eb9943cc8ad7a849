#pragma once
// The NVN texture format table: one row per NVN format number (1..156), the block shape, the
// aspect and the Vulkan formats the image is made in.
#include <cstdint>

namespace zelk::nvn {

enum FormatAspect : uint8_t {
    kAspectColour = 0,
    kAspectDepth = 1,
    kAspectStencil = 2,
    kAspectDepthStencil = 3
};

struct NvnFormatInfo {
    const char* name;
    uint32_t nvn_format;
    uint8_t bytes_per_block;
    uint8_t block_width;
    uint8_t block_height;
    uint8_t aspect;
    uint8_t components;
    uint8_t srgb;
    uint8_t compressed;
    uint8_t astc;
    uint8_t bc;
    uint8_t is_float;
    uint8_t snorm;
    uint8_t sint;
    uint32_t uint;
    uint32_t vk_format;
    uint32_t fallback_vk_format;
    uint32_t reserved;
};
static_assert(sizeof(NvnFormatInfo) == 40, "a row is 40 bytes");

inline constexpr uint32_t kNvnFormatCount = 156;

// The row of an NVN format number, or null outside 1..156.
const NvnFormatInfo* nvn_format_info(int32_t nvn_format);

// Whether a Vulkan format stores sRGB-encoded colour (8-bit RGBA and BGRA, the sRGB BC and ASTC
// block formats).
bool is_srgb_format(uint32_t vk_format);
// Bytes per texel of a read-back copy of an image in this Vulkan format (0: not read back) and
// the aspect it is read through: colour (1), or depth (2) only for depth and depth-stencil
// formats, so a combined format gives the size of its depth part.
uint32_t snapshot_texel_size(uint32_t vk_format, uint32_t& aspect);

} // namespace zelk::nvn
