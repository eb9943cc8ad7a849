#pragma once
// A small device-memory allocator: buffers and images created, allocated and bound in one
// call; large blocks per memory type sub-allocated with alignment and bufferImageGranularity
// respected; dedicated allocations when the driver asks or the object is big; custom pools of
// one memory type; persistent mapping; heap budgets and statistics. Internally thread-safe.
// Device memory is only allocated and freed through the two functions handed in at creation.
#include <cstdint>
#include <mutex>
#include <vector>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

struct Allocation; // one placement: a range of a block, or a dedicated VkDeviceMemory
struct MemoryPool; // a custom pool: blocks of one memory type and one size
struct DefragmentationContext;

enum MemoryUsage : uint32_t {
    MEMORY_USAGE_AUTO = 7,
    MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
    MEMORY_USAGE_AUTO_PREFER_HOST = 9,
};

enum AllocationCreateFlags : uint32_t {
    ALLOCATION_CREATE_DEDICATED_MEMORY = 0x1,
    ALLOCATION_CREATE_MAPPED = 0x4,
    ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE = 0x400,
    ALLOCATION_CREATE_HOST_ACCESS_RANDOM = 0x800,
};

enum AllocatorCreateFlags : uint32_t {
    ALLOCATOR_CREATE_MEMORY_BUDGET = 0x8,
    ALLOCATOR_CREATE_MEMORY_PRIORITY = 0x40,
};

struct AllocationCreateInfo {
    uint32_t flags = 0;
    uint32_t usage = MEMORY_USAGE_AUTO;
    MemoryPool* pool = nullptr;
    float priority = 0.5f;
};

struct AllocationInfo {
    uint32_t memory_type = 0;
    VkDeviceMemory device_memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
    bool dedicated = false;
    VkDeviceSize block_size = 0; // the block's (or the dedicated memory's) size
    VkDeviceMemory block_memory = VK_NULL_HANDLE;
};

struct AllocatorCreateInfo {
    uint32_t flags = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t api_version = VK_API_VERSION_1_3;
    PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
    PFN_vkGetDeviceProcAddr get_device_proc = nullptr;
    PFN_vkAllocateMemory allocate_memory = nullptr;   // every device-memory allocation
    PFN_vkFreeMemory free_memory = nullptr;           // every device-memory free
    VkDeviceSize preferred_large_heap_block_size = 0; // 0: 256 MiB
};

struct PoolCreateInfo {
    uint32_t memory_type = 0;
    VkDeviceSize block_size = 0; // 0: the allocator's block size for that heap
    size_t min_blocks = 0;
    size_t max_blocks = 0; // 0: no limit
    float priority = 0.5f;
};

struct Statistics {
    uint32_t block_count = 0;
    uint32_t allocation_count = 0;
    VkDeviceSize block_bytes = 0;
    VkDeviceSize allocation_bytes = 0;
};

struct DetailedStatistics {
    Statistics stats;
    uint32_t free_range_count = 0;
    VkDeviceSize allocation_size_min = ~VkDeviceSize(0), allocation_size_max = 0;
    VkDeviceSize free_range_min = ~VkDeviceSize(0), free_range_max = 0;
};

struct TotalStatistics {
    DetailedStatistics memory_type[VK_MAX_MEMORY_TYPES];
    DetailedStatistics memory_heap[VK_MAX_MEMORY_HEAPS];
    DetailedStatistics total;
};

// One move of a defragmentation pass: the source's content goes to the destination, a place
// reserved in a fuller block (its memory and offset through get_allocation_info). The mover
// copies the content and sets ignore when it does not.
struct DefragmentationMove {
    Allocation* source = nullptr;
    Allocation* destination = nullptr;
    bool ignore = false;
};

struct DefragmentationStats {
    uint64_t allocations_moved = 0, bytes_moved = 0, blocks_freed = 0, bytes_freed = 0;
};

struct HeapBudget {
    Statistics stats;        // what this allocator holds on the heap
    VkDeviceSize usage = 0;  // the process's use of the heap (driver figure or our estimate)
    VkDeviceSize budget = 0; // what the system grants (driver figure or our estimate)
};

// The allowed memory types for a request, best first: required flags by host access, then the
// fewest missed preferred and present unwanted flags; protected, lazily allocated and
// device-coherent memory never.
std::vector<uint32_t> rank_memory_types(const VkPhysicalDeviceMemoryProperties& props, uint32_t type_bits,
                                        const AllocationCreateInfo& info, bool device_access,
                                        bool integrated);

class MemoryAllocator {
  public:
    static VkResult create(const AllocatorCreateInfo& info, MemoryAllocator** out);
    // Every pool, allocation and block must be gone; leftovers are freed and logged.
    static void destroy(MemoryAllocator* allocator);

    VkResult create_buffer(const VkBufferCreateInfo& buffer_info, const AllocationCreateInfo& alloc_info,
                           VkBuffer* buffer, Allocation** allocation, AllocationInfo* info = nullptr);
    VkResult create_image(const VkImageCreateInfo& image_info, const AllocationCreateInfo& alloc_info,
                          VkImage* image, Allocation** allocation, AllocationInfo* info = nullptr);
    void destroy_buffer(VkBuffer buffer, Allocation* allocation);
    void destroy_image(VkImage image, Allocation* allocation);

    // The memory type create_buffer/create_image would choose (without creating anything).
    VkResult find_memory_type_for_buffer_info(const VkBufferCreateInfo& buffer_info,
                                              const AllocationCreateInfo& alloc_info, uint32_t* type);
    VkResult find_memory_type_for_image_info(const VkImageCreateInfo& image_info,
                                             const AllocationCreateInfo& alloc_info, uint32_t* type);

    VkResult create_pool(const PoolCreateInfo& info, MemoryPool** pool);
    void destroy_pool(MemoryPool* pool);

    void get_allocation_info(const Allocation* allocation, AllocationInfo* info) const;
    // Whole-range flush and invalidate; skipped on host-coherent memory, rounded to
    // nonCoherentAtomSize otherwise.
    VkResult flush_allocation(Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);
    VkResult invalidate_allocation(Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);

    // One entry per memory heap of the device.
    void get_heap_budgets(HeapBudget* budgets);
    void calculate_statistics(TotalStatistics* stats);
    void get_pool_statistics(MemoryPool* pool, Statistics* stats);

    const VkPhysicalDeviceMemoryProperties& memory_properties() const { return memory_properties_; }
    const VkPhysicalDeviceProperties& device_properties() const { return device_properties_; }
    bool budget_from_driver() const { return (flags_ & ALLOCATOR_CREATE_MEMORY_BUDGET) != 0; }
    // The block size the default blocks of a memory type use.
    VkDeviceSize block_size_for_type(uint32_t memory_type) const;

    // Defragmentation of one pool, balanced: each pass moves allocations out of the emptiest
    // blocks into places in fuller ones, within the per-pass limits; blocks left empty go back to
    // the driver when a pass ends. begin_defragmentation_pass gives VK_INCOMPLETE with moves to
    // make, VK_SUCCESS when nothing more can move; end_defragmentation_pass applies the moves
    // not ignored (the source record then describes the destination place) and gives VK_SUCCESS
    // once the pool is done. end_defragmentation drops reservations of a pass not ended.
    VkResult begin_defragmentation(MemoryPool* pool, VkDeviceSize max_bytes_per_pass,
                                   uint32_t max_moves_per_pass, DefragmentationContext** context);
    VkResult begin_defragmentation_pass(DefragmentationContext* context,
                                        std::vector<DefragmentationMove>& moves);
    VkResult end_defragmentation_pass(DefragmentationContext* context,
                                      std::vector<DefragmentationMove>& moves);
    void end_defragmentation(DefragmentationContext* context, DefragmentationStats* stats);
    // A slot of the caller's own on each allocation (the texture record owning an image).
    static void set_allocation_user_data(Allocation* allocation, void* data);
    static void* allocation_user_data(const Allocation* allocation);

    struct Impl;

  private:
    MemoryAllocator() = default;
    ~MemoryAllocator() = default;
    Impl* impl_ = nullptr;
    uint32_t flags_ = 0;
    VkPhysicalDeviceMemoryProperties memory_properties_{};
    VkPhysicalDeviceProperties device_properties_{};
};

} // namespace zelk::gfx
