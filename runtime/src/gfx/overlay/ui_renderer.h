#pragma once
// Draws Dear ImGui's draw lists on the runtime's device: the font atlas as one sampled image,
// one pipeline per target format (dynamic rendering into the view the present path hands over),
// a scissor per command and vertex and index buffers per frame slot from our allocator. Every
// Vulkan result goes through the check callback the overlay gives.
#include <cstdint>
#include <map>
#include <vector>

#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_memory.h"

struct ImDrawData;

namespace zelk::gfx {

struct Device;

struct UiTarget {
    VkImageView view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t width = 0, height = 0;
};

struct UiRenderer {
    Device* device = nullptr;
    void (*check)(VkResult) = nullptr;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkShaderModule vertex_module = VK_NULL_HANDLE, fragment_module = VK_NULL_HANDLE;
    std::map<int32_t, VkPipeline> pipelines; // by target format
    Image font;
    VkDescriptorSet font_set = VK_NULL_HANDLE;
    struct Slot {
        Buffer vertices, indices;
    };
    std::vector<Slot> slots;

    UiRenderer() = default;
    UiRenderer(const UiRenderer&) = delete;
    UiRenderer& operator=(const UiRenderer&) = delete;
    ~UiRenderer();
};

// Makes the shared objects and uploads the current ImGui context's font atlas (built here when
// it is not yet), whose texture id becomes the atlas's descriptor set. `slots` is the number of
// frames that may be in flight at once.
bool init_ui_renderer(UiRenderer& r, Device& device, uint32_t slots, void (*check)(VkResult));
// Waits for the device, then frees everything (the atlas's texture id is cleared).
void release_ui_renderer(UiRenderer& r);

// Records the draw lists into `target` (COLOR_ATTACHMENT_OPTIMAL, its content kept) using frame
// slot `slot`; the caller makes sure that slot's previous frame has finished. `clear` clears
// the target to that colour first when not null. Returns false when nothing could be recorded.
bool record_ui(UiRenderer& r, VkCommandBuffer cmd, const ImDrawData* data, const UiTarget& target,
               uint32_t slot, const float* clear = nullptr);

} // namespace zelk::gfx
