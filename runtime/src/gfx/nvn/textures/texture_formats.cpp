// The rows the texture records use so far; the rest of the table arrives with the texture
// content code (a missing row answers null, so such a texture gets no layout).
#include "gfx/nvn/textures/texture_formats.h"

#include <vulkan/vulkan_core.h>

#include <array>

namespace zelk::nvn::be {
namespace {

enum : uint8_t { S = 1, C = 2, A = 4, B = 8, F = 16, N = 32, I = 64, U = 128 };

constexpr NvnFormatInfo row(const char* name, uint32_t id, uint8_t bytes, uint8_t bw, uint8_t bh,
                            uint8_t aspect, uint8_t channels, uint8_t flags, VkFormat vk,
                            VkFormat fallback = VK_FORMAT_UNDEFINED) {
    return {name,
            id,
            bytes,
            bw,
            bh,
            aspect,
            channels,
            uint8_t((flags & S) != 0),
            uint8_t((flags & C) != 0),
            uint8_t((flags & A) != 0),
            uint8_t((flags & B) != 0),
            uint8_t((flags & F) != 0),
            uint8_t((flags & N) != 0),
            uint8_t((flags & I) != 0),
            uint32_t((flags & U) != 0),
            uint32_t(vk),
            uint32_t(fallback),
            0};
}

constexpr NvnFormatInfo kRows[] = {
    row("R8", 1, 1, 1, 1, kAspectColour, 1, 0, VK_FORMAT_R8_UNORM),
    row("R16F", 5, 2, 1, 1, kAspectColour, 1, F, VK_FORMAT_R16_SFLOAT),
    row("R32F", 10, 4, 1, 1, kAspectColour, 1, F, VK_FORMAT_R32_SFLOAT),
    row("RG8", 13, 2, 1, 1, kAspectColour, 2, 0, VK_FORMAT_R8G8_UNORM),
    row("RG32F", 22, 8, 1, 1, kAspectColour, 2, F, VK_FORMAT_R32G32_SFLOAT),
    row("RGB8", 25, 3, 1, 1, kAspectColour, 3, 0, VK_FORMAT_R8G8B8_UNORM),
    row("RGB16F", 29, 6, 1, 1, kAspectColour, 3, F, VK_FORMAT_R16G16B16_SFLOAT),
    row("RGB32F", 34, 12, 1, 1, kAspectColour, 3, F, VK_FORMAT_R32G32B32_SFLOAT),
    row("RGBA8", 37, 4, 1, 1, kAspectColour, 4, 0, VK_FORMAT_R8G8B8A8_UNORM),
    row("RGBA8UI", 39, 4, 1, 1, kAspectColour, 4, U, VK_FORMAT_R8G8B8A8_UINT),
    row("RGBA16F", 41, 8, 1, 1, kAspectColour, 4, F, VK_FORMAT_R16G16B16A16_SFLOAT),
    row("RGBA32F", 46, 16, 1, 1, kAspectColour, 4, F, VK_FORMAT_R32G32B32A32_SFLOAT),
    row("DEPTH16", 50, 2, 1, 1, kAspectDepth, 1, 0, VK_FORMAT_D16_UNORM, VK_FORMAT_D32_SFLOAT),
    row("DEPTH24", 51, 4, 1, 1, kAspectDepth, 1, 0, VK_FORMAT_X8_D24_UNORM_PACK32, VK_FORMAT_D32_SFLOAT),
    row("DEPTH32F", 52, 4, 1, 1, kAspectDepth, 1, F, VK_FORMAT_D32_SFLOAT),
    row("DEPTH24_STENCIL8", 53, 4, 1, 1, kAspectDepthStencil, 2, 0, VK_FORMAT_D24_UNORM_S8_UINT,
        VK_FORMAT_D32_SFLOAT_S8_UINT),
    row("DEPTH32F_STENCIL8", 54, 8, 1, 1, kAspectDepthStencil, 2, F, VK_FORMAT_D32_SFLOAT_S8_UINT),
    row("RGBA8_SRGB", 56, 4, 1, 1, kAspectColour, 4, S, VK_FORMAT_R8G8B8A8_SRGB),
    row("RGB_DXT1", 65, 8, 4, 4, kAspectColour, 3, C | B, VK_FORMAT_BC1_RGB_UNORM_BLOCK),
    row("RGBA_DXT1", 66, 8, 4, 4, kAspectColour, 4, C | B, VK_FORMAT_BC1_RGBA_UNORM_BLOCK),
    row("BPTC_UNORM", 77, 16, 4, 4, kAspectColour, 4, C | B, VK_FORMAT_BC7_UNORM_BLOCK),
    row("RGBA_ASTC_4x4", 121, 16, 4, 4, kAspectColour, 4, C | A, VK_FORMAT_ASTC_4x4_UNORM_BLOCK),
    row("RGBA_ASTC_8x8", 128, 16, 8, 8, kAspectColour, 4, C | A, VK_FORMAT_ASTC_8x8_UNORM_BLOCK),
    row("BGRA8", 154, 4, 1, 1, kAspectColour, 4, 0, VK_FORMAT_B8G8R8A8_UNORM),
};

// Row k of the index is NVN format k (index 0 unused).
constexpr std::array<const NvnFormatInfo*, kNvnFormatCount + 1> make_index() {
    std::array<const NvnFormatInfo*, kNvnFormatCount + 1> index{};
    for (const NvnFormatInfo& r : kRows) index[r.nvn_format] = &r;
    return index;
}
constexpr auto kIndex = make_index();

} // namespace

const NvnFormatInfo* nvn_format_info(int32_t nvn_format) {
    if (nvn_format < 1 || nvn_format > int32_t(kNvnFormatCount)) return nullptr;
    return kIndex[size_t(nvn_format)];
}

} // namespace zelk::nvn::be
