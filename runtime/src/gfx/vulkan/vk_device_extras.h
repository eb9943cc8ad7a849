#pragma once
// The device's companion record: counters, pools, caches and the one-time submit objects.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "gfx/vulkan/vk_allocator.h"
#include "gfx/vulkan/vk_memory.h"

namespace zelk::gfx {

struct FormatSupport {
    VkResult result = VK_SUCCESS;
    VkImageFormatProperties properties{};
};

struct DeviceExtras {
    // Image counters: render targets made / driver prefers dedicated / given dedicated; others.
    std::atomic<uint64_t> rt_made{0}, rt_prefer_dedicated{0}, rt_dedicated{0};
    std::atomic<uint64_t> other_made{0}, other_prefer_dedicated{0}, other_dedicated{0};

    std::mutex small_pool_mutex;
    std::map<uint32_t, MemoryPool*> small_pools;

    bool kind_pools = false;
    uint64_t block_bytes = 0;
    std::mutex kind_pool_mutex;
    std::map<std::pair<uint8_t, uint32_t>, MemoryPool*> kind_pool_map;
    std::atomic<uint64_t> kind_pool_uses{0}, kind_pool_fallbacks{0};

    bool defrag = false;
    std::mutex defrag_mutex;
    DefragmentationContext* defrag_context = nullptr;
    std::set<Allocation*> defrag_moving;
    std::vector<Image> defrag_deferred;
    size_t defrag_cursor = 0;       // the next movable-texture pool, in the pool map's order
    uint64_t defrag_counts[6] = {}; // moved, bytes moved, not moved, passes, blocks freed, bytes freed

    std::mutex content_mutex;
    std::unordered_map<Allocation*, uint8_t> content;

    std::atomic<uint64_t> validation_errors{0}, validation_warnings{0}, validation_info{0},
        validation_verbose{0};
    std::mutex validation_mutex;
    std::string first_validation_error;

    std::mutex format_mutex;
    std::map<std::tuple<int32_t, int32_t, int32_t, uint32_t, uint32_t>, FormatSupport> format_cache;
    std::atomic<uint64_t> format_queries{0}, format_hits{0}, images_refused{0};

    std::mutex once_mutex;
    VkCommandPool once_pool = VK_NULL_HANDLE;
    VkFence once_fence = VK_NULL_HANDLE;

    // Memory properties of the device, for the kind-pool test.
    VkPhysicalDeviceMemoryProperties memory_properties{};
    std::string device_name;
};

// Kind pools (pool kinds: 0 movable textures, 1 render targets and storage images, 3 GPU-only
// buffers).
bool kind_pool_wanted(const DeviceExtras& extras, MemoryAllocator* allocator, uint64_t size,
                      bool prefers_dedicated, bool requires_dedicated, uint32_t memory_type);
MemoryPool* kind_pool(DeviceExtras& extras, MemoryAllocator* allocator, uint8_t kind, uint32_t memory_type);

} // namespace zelk::gfx
