// The NVN texture format table, one row per NVN format number 1..156 in order.
#include "gfx/nvn/textures/texture_formats.h"

#include "gfx/vulkan/vk_ext_defs.h"

#include <iterator>

namespace zelk::nvn {
namespace {

// Property bits for the table's flags column, one bit each so that a row can OR them:
// BPTC_UNORM_SRGB passes S | C | B, which is 1 + 2 + 8 = 11. The row function shows which field
// each bit fills. A row with 0, such as R8, has none of the properties. U is the top bit of a
// uint8_t, so one more flag would need a wider type both here and in the flags parameter of row.
enum : uint8_t { S = 1, C = 2, A = 4, B = 8, F = 16, N = 32, I = 64, U = 128 };

// Builds one table entry at compile time from the compact columns. bytes is the size of one block
// of bw x bh texels, and uncompressed formats use a 1x1 block. A 100x100 level of RGBA_ASTC_6x6 is
// therefore 17 x 17 blocks of 16 bytes, 4624 bytes in all, because partly covered blocks count as
// whole ones. A row that leaves out the last argument gets VK_FORMAT_UNDEFINED as its fallback,
// meaning that it has none.
constexpr NvnFormatInfo row(const char* name, uint32_t id, uint8_t bytes, uint8_t bw, uint8_t bh,
                            uint8_t aspect, uint8_t channels, uint8_t flags, VkFormat vk,
                            VkFormat fallback = VK_FORMAT_UNDEFINED) {
    // The values go to the members of NvnFormatInfo by position, so a member added or moved there
    // needs the same change here. Many neighbours are small integers, and a swapped pair would
    // still compile. Each test stores 0 or 1 rather than the bit itself: flags of 11 become 1, 1,
    // 0, 1, 0, 0, 0, 0.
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

// The position of a row is its lookup key, so rows cannot be inserted or sorted freely. Several
// numbers share a Vulkan format (RGBX8 and RGBA8 both use R8G8B8A8_UNORM, with 3 and 4 channels),
// so the mapping cannot be turned round. The UI2F and I2F rows with 32-bit components are
// UNDEFINED because Vulkan has no such scaled formats. A fallback may be laid out differently:
// DEPTH16 has 2-byte texels and D32_SFLOAT 4-byte ones, and A1R5G5B5 has red and blue the other
// way round from A1B5G5R5. bytes describes the NVN format, not the fallback.
constexpr NvnFormatInfo kRows[] = {
    row("R8", 1, 1, 1, 1, kAspectColour, 1, 0, VK_FORMAT_R8_UNORM),
    row("R8SN", 2, 1, 1, 1, kAspectColour, 1, N, VK_FORMAT_R8_SNORM),
    row("R8UI", 3, 1, 1, 1, kAspectColour, 1, U, VK_FORMAT_R8_UINT),
    row("R8I", 4, 1, 1, 1, kAspectColour, 1, I, VK_FORMAT_R8_SINT),
    row("R16F", 5, 2, 1, 1, kAspectColour, 1, F, VK_FORMAT_R16_SFLOAT),
    row("R16", 6, 2, 1, 1, kAspectColour, 1, 0, VK_FORMAT_R16_UNORM),
    row("R16SN", 7, 2, 1, 1, kAspectColour, 1, N, VK_FORMAT_R16_SNORM),
    row("R16UI", 8, 2, 1, 1, kAspectColour, 1, U, VK_FORMAT_R16_UINT),
    row("R16I", 9, 2, 1, 1, kAspectColour, 1, I, VK_FORMAT_R16_SINT),
    row("R32F", 10, 4, 1, 1, kAspectColour, 1, F, VK_FORMAT_R32_SFLOAT),
    row("R32UI", 11, 4, 1, 1, kAspectColour, 1, U, VK_FORMAT_R32_UINT),
    row("R32I", 12, 4, 1, 1, kAspectColour, 1, I, VK_FORMAT_R32_SINT),
    row("RG8", 13, 2, 1, 1, kAspectColour, 2, 0, VK_FORMAT_R8G8_UNORM),
    row("RG8SN", 14, 2, 1, 1, kAspectColour, 2, N, VK_FORMAT_R8G8_SNORM),
    row("RG8UI", 15, 2, 1, 1, kAspectColour, 2, U, VK_FORMAT_R8G8_UINT),
    row("RG8I", 16, 2, 1, 1, kAspectColour, 2, I, VK_FORMAT_R8G8_SINT),
    row("RG16F", 17, 4, 1, 1, kAspectColour, 2, F, VK_FORMAT_R16G16_SFLOAT),
    row("RG16", 18, 4, 1, 1, kAspectColour, 2, 0, VK_FORMAT_R16G16_UNORM),
    row("RG16SN", 19, 4, 1, 1, kAspectColour, 2, N, VK_FORMAT_R16G16_SNORM),
    row("RG16UI", 20, 4, 1, 1, kAspectColour, 2, U, VK_FORMAT_R16G16_UINT),
    row("RG16I", 21, 4, 1, 1, kAspectColour, 2, I, VK_FORMAT_R16G16_SINT),
    row("RG32F", 22, 8, 1, 1, kAspectColour, 2, F, VK_FORMAT_R32G32_SFLOAT),
    row("RG32UI", 23, 8, 1, 1, kAspectColour, 2, U, VK_FORMAT_R32G32_UINT),
    row("RG32I", 24, 8, 1, 1, kAspectColour, 2, I, VK_FORMAT_R32G32_SINT),
    row("RGB8", 25, 3, 1, 1, kAspectColour, 3, 0, VK_FORMAT_R8G8B8_UNORM),
    row("RGB8SN", 26, 3, 1, 1, kAspectColour, 3, N, VK_FORMAT_R8G8B8_SNORM),
    row("RGB8UI", 27, 3, 1, 1, kAspectColour, 3, U, VK_FORMAT_R8G8B8_UINT),
    row("RGB8I", 28, 3, 1, 1, kAspectColour, 3, I, VK_FORMAT_R8G8B8_SINT),
    row("RGB16F", 29, 6, 1, 1, kAspectColour, 3, F, VK_FORMAT_R16G16B16_SFLOAT),
    row("RGB16", 30, 6, 1, 1, kAspectColour, 3, 0, VK_FORMAT_R16G16B16_UNORM),
    row("RGB16SN", 31, 6, 1, 1, kAspectColour, 3, N, VK_FORMAT_R16G16B16_SNORM),
    row("RGB16UI", 32, 6, 1, 1, kAspectColour, 3, U, VK_FORMAT_R16G16B16_UINT),
    row("RGB16I", 33, 6, 1, 1, kAspectColour, 3, I, VK_FORMAT_R16G16B16_SINT),
    row("RGB32F", 34, 12, 1, 1, kAspectColour, 3, F, VK_FORMAT_R32G32B32_SFLOAT),
    row("RGB32UI", 35, 12, 1, 1, kAspectColour, 3, U, VK_FORMAT_R32G32B32_UINT),
    row("RGB32I", 36, 12, 1, 1, kAspectColour, 3, I, VK_FORMAT_R32G32B32_SINT),
    row("RGBA8", 37, 4, 1, 1, kAspectColour, 4, 0, VK_FORMAT_R8G8B8A8_UNORM),
    row("RGBA8SN", 38, 4, 1, 1, kAspectColour, 4, N, VK_FORMAT_R8G8B8A8_SNORM),
    row("RGBA8UI", 39, 4, 1, 1, kAspectColour, 4, U, VK_FORMAT_R8G8B8A8_UINT),
    row("RGBA8I", 40, 4, 1, 1, kAspectColour, 4, I, VK_FORMAT_R8G8B8A8_SINT),
    row("RGBA16F", 41, 8, 1, 1, kAspectColour, 4, F, VK_FORMAT_R16G16B16A16_SFLOAT),
    row("RGBA16", 42, 8, 1, 1, kAspectColour, 4, 0, VK_FORMAT_R16G16B16A16_UNORM),
    row("RGBA16SN", 43, 8, 1, 1, kAspectColour, 4, N, VK_FORMAT_R16G16B16A16_SNORM),
    row("RGBA16UI", 44, 8, 1, 1, kAspectColour, 4, U, VK_FORMAT_R16G16B16A16_UINT),
    row("RGBA16I", 45, 8, 1, 1, kAspectColour, 4, I, VK_FORMAT_R16G16B16A16_SINT),
    row("RGBA32F", 46, 16, 1, 1, kAspectColour, 4, F, VK_FORMAT_R32G32B32A32_SFLOAT),
    row("RGBA32UI", 47, 16, 1, 1, kAspectColour, 4, U, VK_FORMAT_R32G32B32A32_UINT),
    row("RGBA32I", 48, 16, 1, 1, kAspectColour, 4, I, VK_FORMAT_R32G32B32A32_SINT),
    row("STENCIL8", 49, 1, 1, 1, kAspectStencil, 1, 0, VK_FORMAT_S8_UINT),
    row("DEPTH16", 50, 2, 1, 1, kAspectDepth, 1, 0, VK_FORMAT_D16_UNORM, VK_FORMAT_D32_SFLOAT),
    row("DEPTH24", 51, 4, 1, 1, kAspectDepth, 1, 0, VK_FORMAT_X8_D24_UNORM_PACK32, VK_FORMAT_D32_SFLOAT),
    row("DEPTH32F", 52, 4, 1, 1, kAspectDepth, 1, F, VK_FORMAT_D32_SFLOAT),
    row("DEPTH24_STENCIL8", 53, 4, 1, 1, kAspectDepthStencil, 2, 0, VK_FORMAT_D24_UNORM_S8_UINT,
        VK_FORMAT_D32_SFLOAT_S8_UINT),
    row("DEPTH32F_STENCIL8", 54, 8, 1, 1, kAspectDepthStencil, 2, F, VK_FORMAT_D32_SFLOAT_S8_UINT),
    row("RGBX8_SRGB", 55, 4, 1, 1, kAspectColour, 3, S, VK_FORMAT_R8G8B8A8_SRGB),
    row("RGBA8_SRGB", 56, 4, 1, 1, kAspectColour, 4, S, VK_FORMAT_R8G8B8A8_SRGB),
    row("RGBA4", 57, 2, 1, 1, kAspectColour, 4, 0, VK_FORMAT_A4B4G4R4_UNORM_PACK16),
    row("RGB5", 58, 2, 1, 1, kAspectColour, 3, 0, kVkFormatA1B5G5R5UnormPack16,
        VK_FORMAT_A1R5G5B5_UNORM_PACK16),
    row("RGB5A1", 59, 2, 1, 1, kAspectColour, 4, 0, kVkFormatA1B5G5R5UnormPack16,
        VK_FORMAT_A1R5G5B5_UNORM_PACK16),
    row("RGB565", 60, 2, 1, 1, kAspectColour, 3, 0, VK_FORMAT_R5G6B5_UNORM_PACK16),
    row("RGB10A2", 61, 4, 1, 1, kAspectColour, 4, 0, VK_FORMAT_A2B10G10R10_UNORM_PACK32),
    row("RGB10A2UI", 62, 4, 1, 1, kAspectColour, 4, U, VK_FORMAT_A2B10G10R10_UINT_PACK32),
    row("R11G11B10F", 63, 4, 1, 1, kAspectColour, 3, F, VK_FORMAT_B10G11R11_UFLOAT_PACK32,
        VK_FORMAT_R16G16B16A16_SFLOAT),
    row("RGB9E5F", 64, 4, 1, 1, kAspectColour, 3, F, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32),
    row("RGB_DXT1", 65, 8, 4, 4, kAspectColour, 3, C | B, VK_FORMAT_BC1_RGB_UNORM_BLOCK),
    row("RGBA_DXT1", 66, 8, 4, 4, kAspectColour, 4, C | B, VK_FORMAT_BC1_RGBA_UNORM_BLOCK),
    row("RGBA_DXT3", 67, 16, 4, 4, kAspectColour, 4, C | B, VK_FORMAT_BC2_UNORM_BLOCK),
    row("RGBA_DXT5", 68, 16, 4, 4, kAspectColour, 4, C | B, VK_FORMAT_BC3_UNORM_BLOCK),
    row("RGB_DXT1_SRGB", 69, 8, 4, 4, kAspectColour, 3, S | C | B, VK_FORMAT_BC1_RGB_SRGB_BLOCK),
    row("RGBA_DXT1_SRGB", 70, 8, 4, 4, kAspectColour, 4, S | C | B, VK_FORMAT_BC1_RGBA_SRGB_BLOCK),
    row("RGBA_DXT3_SRGB", 71, 16, 4, 4, kAspectColour, 4, S | C | B, VK_FORMAT_BC2_SRGB_BLOCK),
    row("RGBA_DXT5_SRGB", 72, 16, 4, 4, kAspectColour, 4, S | C | B, VK_FORMAT_BC3_SRGB_BLOCK),
    row("RGTC1_UNORM", 73, 8, 4, 4, kAspectColour, 1, C | B, VK_FORMAT_BC4_UNORM_BLOCK),
    row("RGTC1_SNORM", 74, 8, 4, 4, kAspectColour, 1, C | B | N, VK_FORMAT_BC4_SNORM_BLOCK),
    row("RGTC2_UNORM", 75, 16, 4, 4, kAspectColour, 2, C | B, VK_FORMAT_BC5_UNORM_BLOCK),
    row("RGTC2_SNORM", 76, 16, 4, 4, kAspectColour, 2, C | B | N, VK_FORMAT_BC5_SNORM_BLOCK),
    row("BPTC_UNORM", 77, 16, 4, 4, kAspectColour, 4, C | B, VK_FORMAT_BC7_UNORM_BLOCK),
    row("BPTC_UNORM_SRGB", 78, 16, 4, 4, kAspectColour, 4, S | C | B, VK_FORMAT_BC7_SRGB_BLOCK),
    row("BPTC_SFLOAT", 79, 16, 4, 4, kAspectColour, 3, C | B | F, VK_FORMAT_BC6H_SFLOAT_BLOCK),
    row("BPTC_UFLOAT", 80, 16, 4, 4, kAspectColour, 3, C | B | F, VK_FORMAT_BC6H_UFLOAT_BLOCK),
    row("R8_UI2F", 81, 1, 1, 1, kAspectColour, 1, 0, VK_FORMAT_R8_USCALED),
    row("R8_I2F", 82, 1, 1, 1, kAspectColour, 1, 0, VK_FORMAT_R8_SSCALED),
    row("R16_UI2F", 83, 2, 1, 1, kAspectColour, 1, 0, VK_FORMAT_R16_USCALED),
    row("R16_I2F", 84, 2, 1, 1, kAspectColour, 1, 0, VK_FORMAT_R16_SSCALED),
    row("R32_UI2F", 85, 4, 1, 1, kAspectColour, 1, 0, VK_FORMAT_UNDEFINED),
    row("R32_I2F", 86, 4, 1, 1, kAspectColour, 1, 0, VK_FORMAT_UNDEFINED),
    row("RG8_UI2F", 87, 2, 1, 1, kAspectColour, 2, 0, VK_FORMAT_R8G8_USCALED),
    row("RG8_I2F", 88, 2, 1, 1, kAspectColour, 2, 0, VK_FORMAT_R8G8_SSCALED),
    row("RG16_UI2F", 89, 4, 1, 1, kAspectColour, 2, 0, VK_FORMAT_R16G16_USCALED),
    row("RG16_I2F", 90, 4, 1, 1, kAspectColour, 2, 0, VK_FORMAT_R16G16_SSCALED),
    row("RG32_UI2F", 91, 8, 1, 1, kAspectColour, 2, 0, VK_FORMAT_UNDEFINED),
    row("RG32_I2F", 92, 8, 1, 1, kAspectColour, 2, 0, VK_FORMAT_UNDEFINED),
    row("RGB8_UI2F", 93, 3, 1, 1, kAspectColour, 3, 0, VK_FORMAT_R8G8B8_USCALED),
    row("RGB8_I2F", 94, 3, 1, 1, kAspectColour, 3, 0, VK_FORMAT_R8G8B8_SSCALED),
    row("RGB16_UI2F", 95, 6, 1, 1, kAspectColour, 3, 0, VK_FORMAT_R16G16B16_USCALED),
    row("RGB16_I2F", 96, 6, 1, 1, kAspectColour, 3, 0, VK_FORMAT_R16G16B16_SSCALED),
    row("RGB32_UI2F", 97, 12, 1, 1, kAspectColour, 3, 0, VK_FORMAT_UNDEFINED),
    row("RGB32_I2F", 98, 12, 1, 1, kAspectColour, 3, 0, VK_FORMAT_UNDEFINED),
    row("RGBA8_UI2F", 99, 4, 1, 1, kAspectColour, 4, 0, VK_FORMAT_R8G8B8A8_USCALED),
    row("RGBA8_I2F", 100, 4, 1, 1, kAspectColour, 4, 0, VK_FORMAT_R8G8B8A8_SSCALED),
    row("RGBA16_UI2F", 101, 8, 1, 1, kAspectColour, 4, 0, VK_FORMAT_R16G16B16A16_USCALED),
    row("RGBA16_I2F", 102, 8, 1, 1, kAspectColour, 4, 0, VK_FORMAT_R16G16B16A16_SSCALED),
    row("RGBA32_UI2F", 103, 16, 1, 1, kAspectColour, 4, 0, VK_FORMAT_UNDEFINED),
    row("RGBA32_I2F", 104, 16, 1, 1, kAspectColour, 4, 0, VK_FORMAT_UNDEFINED),
    row("RGB10A2SN", 105, 4, 1, 1, kAspectColour, 4, N, VK_FORMAT_A2B10G10R10_SNORM_PACK32),
    row("RGB10A2I", 106, 4, 1, 1, kAspectColour, 4, I, VK_FORMAT_A2B10G10R10_SINT_PACK32),
    row("RGB10A2_UI2F", 107, 4, 1, 1, kAspectColour, 4, 0, VK_FORMAT_A2B10G10R10_USCALED_PACK32),
    row("RGB10A2_I2F", 108, 4, 1, 1, kAspectColour, 4, 0, VK_FORMAT_A2B10G10R10_SSCALED_PACK32),
    row("RGBX8", 109, 4, 1, 1, kAspectColour, 3, 0, VK_FORMAT_R8G8B8A8_UNORM),
    row("RGBX8SN", 110, 4, 1, 1, kAspectColour, 3, N, VK_FORMAT_R8G8B8A8_SNORM),
    row("RGBX8UI", 111, 4, 1, 1, kAspectColour, 3, U, VK_FORMAT_R8G8B8A8_UINT),
    row("RGBX8I", 112, 4, 1, 1, kAspectColour, 3, I, VK_FORMAT_R8G8B8A8_SINT),
    row("RGBX16F", 113, 8, 1, 1, kAspectColour, 3, F, VK_FORMAT_R16G16B16A16_SFLOAT),
    row("RGBX16", 114, 8, 1, 1, kAspectColour, 3, 0, VK_FORMAT_R16G16B16A16_UNORM),
    row("RGBX16SN", 115, 8, 1, 1, kAspectColour, 3, N, VK_FORMAT_R16G16B16A16_SNORM),
    row("RGBX16UI", 116, 8, 1, 1, kAspectColour, 3, U, VK_FORMAT_R16G16B16A16_UINT),
    row("RGBX16I", 117, 8, 1, 1, kAspectColour, 3, I, VK_FORMAT_R16G16B16A16_SINT),
    row("RGBX32F", 118, 16, 1, 1, kAspectColour, 3, F, VK_FORMAT_R32G32B32A32_SFLOAT),
    row("RGBX32UI", 119, 16, 1, 1, kAspectColour, 3, U, VK_FORMAT_R32G32B32A32_UINT),
    row("RGBX32I", 120, 16, 1, 1, kAspectColour, 3, I, VK_FORMAT_R32G32B32A32_SINT),
    row("RGBA_ASTC_4x4", 121, 16, 4, 4, kAspectColour, 4, C | A, VK_FORMAT_ASTC_4x4_UNORM_BLOCK),
    row("RGBA_ASTC_5x4", 122, 16, 5, 4, kAspectColour, 4, C | A, VK_FORMAT_ASTC_5x4_UNORM_BLOCK),
    row("RGBA_ASTC_5x5", 123, 16, 5, 5, kAspectColour, 4, C | A, VK_FORMAT_ASTC_5x5_UNORM_BLOCK),
    row("RGBA_ASTC_6x5", 124, 16, 6, 5, kAspectColour, 4, C | A, VK_FORMAT_ASTC_6x5_UNORM_BLOCK),
    row("RGBA_ASTC_6x6", 125, 16, 6, 6, kAspectColour, 4, C | A, VK_FORMAT_ASTC_6x6_UNORM_BLOCK),
    row("RGBA_ASTC_8x5", 126, 16, 8, 5, kAspectColour, 4, C | A, VK_FORMAT_ASTC_8x5_UNORM_BLOCK),
    row("RGBA_ASTC_8x6", 127, 16, 8, 6, kAspectColour, 4, C | A, VK_FORMAT_ASTC_8x6_UNORM_BLOCK),
    row("RGBA_ASTC_8x8", 128, 16, 8, 8, kAspectColour, 4, C | A, VK_FORMAT_ASTC_8x8_UNORM_BLOCK),
    row("RGBA_ASTC_10x5", 129, 16, 10, 5, kAspectColour, 4, C | A, VK_FORMAT_ASTC_10x5_UNORM_BLOCK),
    row("RGBA_ASTC_10x6", 130, 16, 10, 6, kAspectColour, 4, C | A, VK_FORMAT_ASTC_10x6_UNORM_BLOCK),
    row("RGBA_ASTC_10x8", 131, 16, 10, 8, kAspectColour, 4, C | A, VK_FORMAT_ASTC_10x8_UNORM_BLOCK),
    row("RGBA_ASTC_10x10", 132, 16, 10, 10, kAspectColour, 4, C | A, VK_FORMAT_ASTC_10x10_UNORM_BLOCK),
    row("RGBA_ASTC_12x10", 133, 16, 12, 10, kAspectColour, 4, C | A, VK_FORMAT_ASTC_12x10_UNORM_BLOCK),
    row("RGBA_ASTC_12x12", 134, 16, 12, 12, kAspectColour, 4, C | A, VK_FORMAT_ASTC_12x12_UNORM_BLOCK),
    row("RGBA_ASTC_4x4_SRGB", 135, 16, 4, 4, kAspectColour, 4, S | C | A, VK_FORMAT_ASTC_4x4_SRGB_BLOCK),
    row("RGBA_ASTC_5x4_SRGB", 136, 16, 5, 4, kAspectColour, 4, S | C | A, VK_FORMAT_ASTC_5x4_SRGB_BLOCK),
    row("RGBA_ASTC_5x5_SRGB", 137, 16, 5, 5, kAspectColour, 4, S | C | A, VK_FORMAT_ASTC_5x5_SRGB_BLOCK),
    row("RGBA_ASTC_6x5_SRGB", 138, 16, 6, 5, kAspectColour, 4, S | C | A, VK_FORMAT_ASTC_6x5_SRGB_BLOCK),
    row("RGBA_ASTC_6x6_SRGB", 139, 16, 6, 6, kAspectColour, 4, S | C | A, VK_FORMAT_ASTC_6x6_SRGB_BLOCK),
    row("RGBA_ASTC_8x5_SRGB", 140, 16, 8, 5, kAspectColour, 4, S | C | A, VK_FORMAT_ASTC_8x5_SRGB_BLOCK),
    row("RGBA_ASTC_8x6_SRGB", 141, 16, 8, 6, kAspectColour, 4, S | C | A, VK_FORMAT_ASTC_8x6_SRGB_BLOCK),
    row("RGBA_ASTC_8x8_SRGB", 142, 16, 8, 8, kAspectColour, 4, S | C | A, VK_FORMAT_ASTC_8x8_SRGB_BLOCK),
    row("RGBA_ASTC_10x5_SRGB", 143, 16, 10, 5, kAspectColour, 4, S | C | A, VK_FORMAT_ASTC_10x5_SRGB_BLOCK),
    row("RGBA_ASTC_10x6_SRGB", 144, 16, 10, 6, kAspectColour, 4, S | C | A, VK_FORMAT_ASTC_10x6_SRGB_BLOCK),
    row("RGBA_ASTC_10x8_SRGB", 145, 16, 10, 8, kAspectColour, 4, S | C | A, VK_FORMAT_ASTC_10x8_SRGB_BLOCK),
    row("RGBA_ASTC_10x10_SRGB", 146, 16, 10, 10, kAspectColour, 4, S | C | A,
        VK_FORMAT_ASTC_10x10_SRGB_BLOCK),
    row("RGBA_ASTC_12x10_SRGB", 147, 16, 12, 10, kAspectColour, 4, S | C | A,
        VK_FORMAT_ASTC_12x10_SRGB_BLOCK),
    row("RGBA_ASTC_12x12_SRGB", 148, 16, 12, 12, kAspectColour, 4, S | C | A,
        VK_FORMAT_ASTC_12x12_SRGB_BLOCK),
    row("BGR565", 149, 2, 1, 1, kAspectColour, 3, 0, VK_FORMAT_B5G6R5_UNORM_PACK16),
    row("BGR5", 150, 2, 1, 1, kAspectColour, 3, 0, VK_FORMAT_B5G5R5A1_UNORM_PACK16),
    row("BGR5A1", 151, 2, 1, 1, kAspectColour, 4, 0, VK_FORMAT_B5G5R5A1_UNORM_PACK16),
    row("A1BGR5", 152, 2, 1, 1, kAspectColour, 4, 0, kVkFormatA1B5G5R5UnormPack16,
        VK_FORMAT_A1R5G5B5_UNORM_PACK16),
    row("BGRX8", 153, 4, 1, 1, kAspectColour, 3, 0, VK_FORMAT_B8G8R8A8_UNORM),
    row("BGRA8", 154, 4, 1, 1, kAspectColour, 4, 0, VK_FORMAT_B8G8R8A8_UNORM),
    row("BGRX8_SRGB", 155, 4, 1, 1, kAspectColour, 3, S, VK_FORMAT_B8G8R8A8_SRGB),
    row("BGRA8_SRGB", 156, 4, 1, 1, kAspectColour, 4, S, VK_FORMAT_B8G8R8A8_SRGB),
};

// The array takes its length from its rows, so a lost or doubled row stops the build here. The
// order check below cannot replace this one: it looks at the first kNvnFormatCount rows only and
// would not notice an extra row at the end.
static_assert(std::size(kRows) == kNvnFormatCount, "one row per NVN format");

// Checks at compile time that the row at index k carries number k + 1, for example that index 36
// holds RGBA8 with number 37. Two swapped rows would pass the count check above, yet every lookup
// of either number would then find the wrong row.
constexpr bool rows_in_order() {
    for (uint32_t k = 0; k < kNvnFormatCount; ++k)
        if (kRows[k].nvn_format != k + 1) return false;
    return true;
}
// Makes a misplaced row a build error, so the lookup below can index the table directly instead of
// searching it.
static_assert(rows_in_order(), "row k holds NVN format k");

} // namespace

// Finds the row of an NVN format number in constant time, or gives null for a number outside the
// table, so callers have to test the result. The pointer is into the constant table: it stays
// valid for the whole run, must not be freed, and two lookups of the same number give the same
// address.
const NvnFormatInfo* nvn_format_info(int32_t nvn_format) {
    // Numbers start at 1, so 0 is refused along with negative numbers and those from 157 up. The
    // test is made on the signed value, before the cast below could turn a negative number into a
    // huge index.
    if (nvn_format < 1 || nvn_format > int32_t(kNvnFormatCount)) return nullptr;
    // Number 1 is at index 0, so DEPTH32F_STENCIL8, number 54, is read from index 53.
    const NvnFormatInfo& r = kRows[size_t(nvn_format) - 1];
    // The static_assert above already makes this comparison hold for each number in range; it ties
    // the answer to the row's own number as well as to its position.
    return r.nvn_format == uint32_t(nvn_format) ? &r : nullptr;
}

// Takes a Vulkan format, not an NVN number. The cases and the ASTC range together cover each
// Vulkan format that the table pairs with the S flag, so a new sRGB row with another format needs
// a case here too. Formats that are not listed give false, even sRGB ones the table does not use,
// such as VK_FORMAT_R8_SRGB.
bool is_srgb_format(uint32_t f) {
    switch (f) {
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_BC1_RGB_SRGB_BLOCK:
    case VK_FORMAT_BC1_RGBA_SRGB_BLOCK:
    case VK_FORMAT_BC2_SRGB_BLOCK:
    case VK_FORMAT_BC3_SRGB_BLOCK:
    case VK_FORMAT_BC7_SRGB_BLOCK:
        return true;
    // The ASTC block formats alternate UNORM, SRGB from 4x4 to 12x12.
    default:
        // Because the two kinds alternate, parity tells them apart: in Vulkan's numbering
        // ASTC_4x4_UNORM is 157 and its SRGB partner 158, and so on up to 183 and 184 for 12x12.
        // ASTC_8x8_SRGB is 172, in range and even, so it gives true; ASTC_8x8_UNORM is 171 and
        // gives false. The range test has to stay beside the parity test, since even numbers
        // outside the range belong to unrelated formats.
        return f >= VK_FORMAT_ASTC_4x4_SRGB_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK && f % 2 == 0;
    }
}

// Gives the bytes per texel of a Vulkan format and sets aspect to the image aspect that goes with
// that size, or returns 0 for a format it does not list. Block-compressed formats are not in the
// list, as they have no size per single texel. For depth with stencil the size is that of the
// depth part alone: D32_SFLOAT_S8_UINT counts 4 bytes here, while the NVN table gives
// DEPTH32F_STENCIL8 8 bytes.
uint32_t snapshot_texel_size(uint32_t f, uint32_t& aspect) {
    struct Row {
        uint32_t format;
        // aspect is 1 in the colour rows and 2 in the depth rows, the same values as Vulkan's
        // colour and depth aspect bits.
        uint8_t bytes, aspect;
    };
    // This local table hides the NVN table of the same name inside the function. It is searched by
    // format, so its order carries no meaning, but a format should appear once, since the first
    // match wins.
    static constexpr Row kRows[] = {
        {VK_FORMAT_R8_UNORM, 1, 1},
        {VK_FORMAT_R8G8_UNORM, 2, 1},
        {VK_FORMAT_R16_UNORM, 2, 1},
        {VK_FORMAT_R16_SFLOAT, 2, 1},
        {VK_FORMAT_D16_UNORM, 2, 2},
        {VK_FORMAT_R8G8B8A8_UNORM, 4, 1},
        {VK_FORMAT_R8G8B8A8_SRGB, 4, 1},
        {VK_FORMAT_B8G8R8A8_UNORM, 4, 1},
        {VK_FORMAT_B8G8R8A8_SRGB, 4, 1},
        {VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, 1},
        {VK_FORMAT_R16G16_SFLOAT, 4, 1},
        {VK_FORMAT_R32_UINT, 4, 1},
        {VK_FORMAT_R32_SFLOAT, 4, 1},
        {VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4, 1},
        {VK_FORMAT_D32_SFLOAT, 4, 2},
        {VK_FORMAT_D24_UNORM_S8_UINT, 4, 2},
        {VK_FORMAT_D32_SFLOAT_S8_UINT, 4, 2},
        {VK_FORMAT_R16G16B16A16_UNORM, 8, 1},
        {VK_FORMAT_R16G16B16A16_SFLOAT, 8, 1},
        {VK_FORMAT_R32G32_UINT, 8, 1},
        {VK_FORMAT_R32G32_SFLOAT, 8, 1},
        {VK_FORMAT_R32G32B32A32_UINT, 16, 1},
        {VK_FORMAT_R32G32B32A32_SFLOAT, 16, 1},
    };
    // Set before the search so that the caller's variable has a defined value even when the format
    // is not found; only a match replaces it.
    aspect = 1;
    for (const Row& r : kRows)
        if (r.format == f) {
            aspect = r.aspect;
            return r.bytes;
        }
    // Zero means the format is not supported here. Callers must test for it before they work out a
    // buffer size, since aspect still reads as colour in this case and does not show the failure.
    return 0;
}

} // namespace zelk::nvn
