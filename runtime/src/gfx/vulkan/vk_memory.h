#pragma once
// Buffers and images of the runtime with their allocations, the image format pre-check, and
// the hooks every device-memory allocation of the process passes through.
#include <cstdint>
#include <string>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

struct Allocation;
struct Device;

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocation* allocation = nullptr;
    uint64_t size = 0;      // the size asked for
    void* mapped = nullptr; // persistently mapped bytes of the host-visible kinds
};

enum BufferKind : uint32_t {
    BUFFER_DEVICE_LOCAL = 0, // GPU-only
    BUFFER_UPLOAD = 1,       // the CPU writes, sequentially
    BUFFER_READBACK = 2,     // the CPU reads or rewrites
    BUFFER_STAGING = 3,      // staging: host memory preferred
};

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    Allocation* allocation = nullptr;
    int32_t format = 0;
    uint32_t width = 0, height = 0, depth = 0;
    uint32_t levels = 1;
    uint32_t layers = 1;
};

struct ImageDesc {
    VkImageType type = VK_IMAGE_TYPE_2D;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t levels = 1;
    uint32_t layers = 1;
    VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
    VkImageUsageFlags usage = 0;
    VkImageCreateFlags flags = 0;
    VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL;
    uint8_t make_view = 0;
    const char* name = nullptr;
    uint8_t small_texture_pool = 0;
    uint8_t movable = 0;
    VkFormat view_formats[4] = {};
    uint32_t view_format_count = 0;
};

enum ContentKind : uint8_t {
    CONTENT_TEXTURE = 0,
    CONTENT_RENDER_TARGET = 1,
    CONTENT_STORAGE_IMAGE = 2,
    CONTENT_BUFFER = 3,
};

int32_t alloc_buffer(Device& device, uint64_t size, VkBufferUsageFlags usage, uint32_t kind, Buffer& out,
                     const char* name = nullptr);
void free_buffer(Device& device, Buffer& buffer);
int32_t alloc_image(Device& device, const ImageDesc& desc, Image& out, std::string* error = nullptr);
void free_image(Device& device, Image& image);
// Creates the request's image bound at the memory and offset (a defragmentation destination's
// place); the image has no allocation of its own. A failed bind destroys it.
VkResult create_image_at(Device& device, const ImageDesc& desc, VkDeviceMemory memory, VkDeviceSize offset,
                         VkImage* out);
// Tags the image's allocation with its owner, so that a defragmentation pass names it.
void set_image_owner(const Image& image, void* owner);
bool image_format_ok(Device& device, const ImageDesc& desc, std::string* reason = nullptr);
void flush_buffer(Device& device, const Buffer& buffer);
void invalidate_buffer(Device& device, const Buffer& buffer);

// View type of an image by its type, layer count and flags.
VkImageViewType view_type_for(VkImageType type, uint32_t layers, VkImageCreateFlags flags);
VkImageAspectFlags aspect_for_format(int32_t format);
ContentKind content_kind_for_usage(VkImageUsageFlags usage);

VKAPI_ATTR VkResult VKAPI_CALL vk_allocate_memory_hook(VkDevice device, const VkMemoryAllocateInfo* info,
                                                       const VkAllocationCallbacks* callbacks,
                                                       VkDeviceMemory* memory);
VKAPI_ATTR void VKAPI_CALL vk_free_memory_hook(VkDevice device, VkDeviceMemory memory,
                                               const VkAllocationCallbacks* callbacks);
// Places the hooks in the entry table over the pointers a table load has just written, keeping
// them as the driver's. The instance and device loads call it before the overrides and
// wrappers go back on top, so the hooks always sit right above the driver.
void install_memory_hooks();

} // namespace zelk::gfx
