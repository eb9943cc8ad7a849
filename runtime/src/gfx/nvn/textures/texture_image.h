#pragma once
// Vulkan images for textures: the image shape of a texture, the format and usage choice the
// device allows, the allocation, and failed records that out-of-memory failures may retry.
#include "gfx/vulkan/vk_memory.h"

#include <cstdint>
#include <string>

namespace zelk::nvn {
class Texture;
struct NvnFormatInfo;
} // namespace zelk::nvn

namespace zelk::nvn::gpu {
struct TexGpu;

struct ImageShape {
    VkImageType type = VK_IMAGE_TYPE_2D;
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t levels = 1, layers = 1;
    uint8_t cube = 0;
    uint32_t samples = 1;
};
// The image a texture is made as: 1D targets as 2D images one texel high, 3D for target 2;
// cube-compatible for cubes and for square single-sample 2D arrays of a multiple of 6 layers;
// multisample images have one level. An unknown target counts a conversion error.
ImageShape image_shape_for(const Texture& texture);
// The bytes the record's image holds: every level's blocks, times layers and samples.
uint64_t image_bytes(const TexGpu& gpu, const NvnFormatInfo* row);
// Creation flags: cube-compatible, 2D-array-compatible for 3D images, mutable format for
// formats with an sRGB/UNORM twin or of the 32-bit channel family.
uint32_t image_create_flags_for(uint32_t image_type, bool cube, uint32_t format);

// VkSampleCountFlagBits of an NVN sample count: 0 and 1 give one sample, 2, 4, 8 and 16 their
// bit; any other count is a conversion error and gives one sample.
uint32_t vk_samples(int32_t samples);
// Descriptions the device cannot take as they are (unknown targets, sample counts), counted
// process-wide and never fatal.
uint64_t conversion_errors();
void count_conversion_error();

// The sRGB/UNORM twin of a format, or 0.
uint32_t srgb_twin_format(uint32_t format);

// Makes the texture's image on the render device; the record is attached to the texture and
// never null, with no_image set when the image could not be made.
// Under video-memory pressure (pressure detail), a large transcoded texture is stored without
// its largest level, unless `whole` asks for every level (a restore).
TexGpu* create_image(Texture& texture, float render_scale = 1.0f, bool whole = false);
// Counts the images made for textures: what waits for a new image looks again when it moved.
uint64_t image_generation();

// Replaces the record's image by one of another format (same shape, usage chosen anew): the
// old image and its views go after the recorded work, the new one starts without content.
enum class RemakeResult { kDone, kUnsupported, kFailed };
RemakeResult remake_image_format(Texture& texture, TexGpu& gpu, uint32_t format, std::string* why);

} // namespace zelk::nvn::gpu
