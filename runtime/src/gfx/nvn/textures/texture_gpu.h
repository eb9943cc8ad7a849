#pragma once
// A texture's Vulkan side: the image, its bookkeeping, the textures that refer to it (owners
// and borrowers) and the live set every such record is in until its last reference goes.
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/vulkan/vk_memory.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {
class Texture;
struct NvnFormatInfo;
struct SparseImage;
} // namespace zelk::nvn

namespace zelk::nvn::gpu {

// The twelve words that name a view of an image.
using ViewKey = std::array<uint32_t, 12>;

struct TexGpu {
    uint8_t float16_override = 0;
    gfx::Image image;
    gfx::Device* device = nullptr; // the device the image was made on
    const NvnFormatInfo* format_row = nullptr;
    uint32_t format = 0;
    uint32_t image_type = VK_IMAGE_TYPE_2D;
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t level_count = 1, layer_count = 1;
    uint32_t samples = 1;
    uint32_t usage = 0, create_flags = 0;
    uint8_t usage_chosen = 0;
    uint32_t aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    uint32_t current_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    uint8_t no_image = 0;
    uint32_t retry_present = 0, retry_count = 0;
    uint8_t transcoded = 0;
    uint32_t dropped_levels = 0;
    // Residency: when the top levels were dropped (0 while whole) and when the record was made
    // whole again by a restore (0: never), in now_ms milliseconds.
    uint32_t demoted_at_ms = 0, restored_at_ms = 0;
    uint8_t mutable_format = 0, cube_compatible = 0, depth_or_stencil = 0;
    uint8_t content_valid = 0, gpu_written = 0, presented = 0;
    // The GPU-write serial: taken from one process-wide count when the record is made and at every
    // GPU write of the image, so two contents of an image never share a serial.
    uint64_t write_serial = 0;
    float render_scale = 1.0f;
    uint8_t native_pin = 0; // remade at scale 1 once: never scaled again
    int32_t refs = 1;       // textures whose gpu pointer is this record
    int32_t holders = 1;    // of those, the owners
    std::vector<Ref<Texture>> borrowers;
    uint64_t byte_size = 0, source_size = 0;
    // Content synchronisation: the CPU-rewrite streak and the every-frame mode.
    uint32_t write_streak = 0, last_write_present = 0;
    uint8_t every_frame = 0;
    uint32_t every_frame_present = 0;
    uint8_t untiled_last = 0;
    uint64_t refreshes = 0;
    // Views of the image and the sampled-support answers per format.
    std::map<ViewKey, VkImageView> views;
    ViewKey last_key{};
    VkImageView last_view = VK_NULL_HANDLE;
    std::map<uint32_t, bool> sampled_support;
    uint32_t last_support_format = 0x7FFFFFFF;
    bool last_support = false;
    std::atomic<uint32_t> last_use_present{0};
    std::atomic<uint32_t> last_use_ms{0};
    // The sparse-residency record of a sparse image (owned; null for plain images).
    SparseImage* sparse = nullptr;
};

// A GPU write of the image (a draw's target, a copy): its content came from the GPU, with a new
// write serial.
void note_gpu_write(TexGpu& gpu);
// Only the new write serial (a storage image bound for writing, before its content is prepared).
void renew_write_serial(TexGpu& gpu);

// Makes a record with one reference and one holder and enters it in the live set.
TexGpu* new_tex_gpu();
size_t live_tex_gpu_count();
// Whether the record is in the live set (checked under its mutex).
bool is_live_tex_gpu(const TexGpu* gpu);
// Visits every live record under the live-set mutex.
void for_each_live_tex_gpu(const std::function<void(const TexGpu&)>& fn);
// Drop one reference (after the work recorded so far when a render side is up).
void destroy_texture_gpu(TexGpu* gpu);
void tex_destroy(TexGpu* gpu);
// Takes the image and its views out of the record (which then has none); they are destroyed
// after the work recorded so far.
void retire_image(TexGpu& gpu);

} // namespace zelk::nvn::gpu

namespace zelk::nvn {
// The serial of the texture's current GPU image content; -1 without a usable image.
int64_t image_serial_of(const Texture* texture);
// The layout a sampled image is read in (depth formats: the depth read-only one).
uint32_t sampled_layout(const gpu::TexGpu& g);
} // namespace zelk::nvn
