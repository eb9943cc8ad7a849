#pragma once
// Image views of texture images as shaders and the present see them: the request checked
// against what the image offers, the format a transcoded or float16 image is viewed in, one
// cached view per distinct key; and the per-submission binding memo.
#include "gfx/vulkan/vk_api.h"

#include <cstdint>

namespace zelk::nvn {
class Texture;

enum SampleKind : uint32_t { kSampleAny = 0, kSampleFloat = 1, kSampleSint = 2, kSampleUint = 3 };
// How a shader reads texels of a Vulkan format (a stencil aspect reads unsigned integers).
uint32_t texture_sample_kind(uint32_t vk_format, bool stencil);

struct ViewRequest {
    VkImageViewType type = VK_IMAGE_VIEW_TYPE_2D;
    bool depth_compare = false;
    uint32_t base_level = 0, level_count = 0; // 0: all remaining
    uint32_t base_layer = 0, layer_count = 0; // 0: all remaining
    uint32_t format = 0;                      // 0: the image's own
    VkComponentMapping swizzle{};
    int32_t depth_stencil_mode = 1; // 1: the depth aspect of a depth-stencil image, 2: both (attachments)
    uint32_t expected_kind = kSampleAny;
};

// The view, or null (the reason is logged once per distinct text).
VkImageView view_for(Texture* texture, const ViewRequest& request);
// The 2D view of level 0, layer 0 that presents the texture.
VkImageView present_view(Texture* texture);

// The binding memo: values under 64-bit keys, live for the current submission only.
void binding_memo_put(uint64_t key, const void* value);
const void* binding_memo_get(uint64_t key);
void binding_memo_next_submission();
size_t binding_memo_slots();

} // namespace zelk::nvn
