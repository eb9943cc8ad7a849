// The device-memory allocator. Each memory type has a list of default blocks and each custom
// pool a list of its own; a list has its own mutex, so threads placing into different lists
// never wait on each other. A block keeps its ranges (used and free) in an ordered map, with
// its free ranges also indexed by size for a best-fit search; a block that becomes empty is
// released unless it is the list's only empty block, which stays for the next request.
// Nothing is allocated from the system inside a list's lock on the common path: the tree nodes
// of a block come from the block's own free lists and allocation records from a per-thread
// cache.
#include "gfx/vulkan/vk_allocator.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "core/log.h"

namespace zelk::gfx {

namespace {
// Block size for heaps above kSmallHeapLimit, unless the creator of the allocator names another.
constexpr VkDeviceSize kDefaultLargeHeapBlock = 256ull << 20;
// Heaps up to this size get blocks of an eighth of the heap, so that a single block does not take
// up most of it.
constexpr VkDeviceSize kSmallHeapLimit = 1ull << 30;

// Resource kinds for bufferImageGranularity: linear (buffers, linear images) and optimal
// images may not share a granularity page.
enum RangeKind : uint8_t { RANGE_FREE = 0, RANGE_LINEAR = 1, RANGE_OPTIMAL = 2 };

// Works by division, so the alignment need not be a power of two, and 0 or 1 leaves the value
// alone. align_up(100, 64) is 163 / 64 * 64 = 128.
VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) {
    return a <= 1 ? v : (v + a - 1) / a * a;
}
// The counterpart for the start of a flushed range: align_down(100, 64) is 64.
VkDeviceSize align_down(VkDeviceSize v, VkDeviceSize a) {
    return a <= 1 ? v : v / a * a;
}
// The end is exclusive, hence the - 1. With 1024-byte pages, a range ending at 1024 and one
// starting at 1024 are on pages 0 and 1; one ending at 1500 shares page 1 with one starting there.
// The end must be above 0.
bool same_page(VkDeviceSize end_of_a, VkDeviceSize start_of_b, VkDeviceSize page) {
    return (end_of_a - 1) / page == start_of_b / page;
}
} // namespace

struct BlockVector;

namespace {

// Freed tree nodes of one block, kept for its next ranges (one list per node size; a block's
// two trees use two sizes). Used under the block's list mutex only.
class NodePool {
  public:
    NodePool() = default;
    // The lists own raw memory, so a copied pool would free the same nodes twice.
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;
    ~NodePool() {
        for (List& l : lists_)
            while (l.head) {
                Node* n = l.head;
                l.head = n->next;
                ::operator delete(n);
            }
    }
    // Reuses a node of exactly this size if one was given back, and otherwise asks the system. The
    // returned memory is raw, and the container constructs its node in it.
    void* take(size_t size) {
        for (List& l : lists_)
            if (l.size == size && l.head) {
                Node* n = l.head;
                l.head = n->next;
                return n;
            }
        return ::operator new(size);
    }
    // The first two sizes seen claim the two lists for good. A node of any third size would go
    // straight back to the system.
    void give(void* p, size_t size) {
        for (List& l : lists_)
            if (l.size == size || l.size == 0) {
                l.size = size;
                // The link is written into the freed memory itself, so keeping a node costs no
                // extra storage. This needs nodes at least as large as a pointer, which
                // PoolAllocator::allocate asserts.
                l.head = new (p) Node{l.head};
                return;
            }
        ::operator delete(p);
    }

  private:
    struct Node {
        Node* next;
    };
    struct List {
        size_t size = 0;
        Node* head = nullptr;
    };
    List lists_[2];
};

// Lets the standard trees draw their nodes from a block's NodePool. It holds only a pointer, so
// the pool must outlive every container that uses it.
template <typename T> struct PoolAllocator {
    using value_type = T;
    NodePool* pool;
    explicit PoolAllocator(NodePool* p) : pool(p) {}
    // Containers convert the allocator from the element type to their own node type, so the
    // conversion must be implicit and keep the same pool.
    template <typename U> PoolAllocator(const PoolAllocator<U>& other) : pool(other.pool) {}
    T* allocate(size_t n) {
        static_assert(sizeof(T) >= sizeof(void*));
        // Tree nodes are requested one at a time and come from the pool. Arrays go to the standard
        // allocator, and deallocate must split on the same condition.
        return n == 1 ? static_cast<T*>(pool->take(sizeof(T))) : std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) {
        if (n == 1)
            pool->give(p, sizeof(T));
        else
            std::allocator<T>().deallocate(p, n);
    }
    // Allocators are equal when memory taken through one may be given back through the other,
    // which holds only for a shared pool.
    template <typename U> bool operator==(const PoolAllocator<U>& other) const { return pool == other.pool; }
};

} // namespace

// One piece of device memory and the record of who uses which part. Every free range is in both
// trees, so changes go through add_free and drop_free to keep them in step. The trees and counters
// are guarded by the owning list's mutex.
struct Block {
    struct Range {
        VkDeviceSize size;
        RangeKind kind;
        Allocation* owner = nullptr; // null for free ranges
    };
    using RangeMap = std::map<VkDeviceSize, Range, std::less<VkDeviceSize>,
                              PoolAllocator<std::pair<const VkDeviceSize, Range>>>;
    using FreeSet =
        std::set<std::pair<VkDeviceSize, VkDeviceSize>, std::less<std::pair<VkDeviceSize, VkDeviceSize>>,
                 PoolAllocator<std::pair<VkDeviceSize, VkDeviceSize>>>;

    // Both trees share the block's one node pool, which therefore has to be constructed before
    // them.
    Block() : ranges(RangeMap::allocator_type(&nodes)), free_by_size(FreeSet::allocator_type(&nodes)) {}

    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    // Start of the mapping of the whole block, null until the first allocation that asks to be
    // mapped.
    void* mapped = nullptr;
    NodePool nodes;       // before the trees: they give their nodes back to it when they go
    RangeMap ranges;      // covers [0, size) without gaps
    FreeSet free_by_size; // free ranges as (size, offset)
    // Counts used ranges, including the destinations reserved by a defragmentation pass. A block
    // counts as empty when this is 0.
    uint32_t allocation_count = 0;
    VkDeviceSize used_bytes = 0;
};

// The handle callers hold. Its address stays the same for its whole life, but a defragmentation
// move rewrites block, memory, offset and mapped, so values read from it earlier can go stale.
struct Allocation {
    BlockVector* vector = nullptr; // null for a dedicated allocation
    Block* block = nullptr;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    VkDeviceSize memory_size = 0; // block or dedicated memory size
    uint32_t memory_type = 0;
    void* mapped = nullptr; // start of this allocation when mapped
    bool dedicated = false;
    VkDeviceSize alignment = 1; // what its request asked, for a move
    RangeKind kind = RANGE_LINEAR;
    void* user_data = nullptr;
    bool reservation = false; // a defragmentation destination not yet handed over
};

// A list's lock: held for a few tree operations only, so a thread that finds it taken polls it
// a moment before it sleeps (a sleep and a wake cost more than the whole placement).
class ListMutex {
  public:
    // Tries up to 256 times without sleeping, then falls back to a blocking lock.
    void lock() {
        for (int i = 0; i < kPolls; ++i) {
            if (m_.try_lock()) return;
            // Tells an x86 processor that this is a spin loop, which saves power and leaves more
            // to the other thread of the core.
            __builtin_ia32_pause();
        }
        m_.lock();
    }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }

  private:
    static constexpr int kPolls = 256;
    std::mutex m_;
};

// The blocks of one memory type or one custom pool. The mutex guards the vector as well as the
// range trees and counters of the blocks in it.
struct BlockVector {
    ListMutex mutex;
    uint32_t memory_type = 0;
    VkDeviceSize block_size = 0;
    bool fixed_size = false; // custom pools never shrink their blocks
    // 0 means no limit.
    size_t max_blocks = 0;
    float priority = 0.5f;
    // Held by pointer so that a Block keeps its address when the vector grows or loses an element;
    // Allocation::block points straight at it.
    std::vector<std::unique_ptr<Block>> blocks;
};

struct MemoryPool {
    BlockVector vector;
};

// State of one defragmentation, carried across its passes. It belongs to the caller between
// begin_defragmentation and end_defragmentation, and the pool must live at least that long.
struct DefragmentationContext {
    MemoryPool* pool = nullptr;
    VkDeviceSize max_bytes = 0;
    uint32_t max_moves = 0;
    std::vector<DefragmentationMove> reserved; // of the pass begun and not ended
    DefragmentationStats stats;
    bool complete = false;
};

// Atomics, because no single lock covers a heap: several memory types can share one, and dedicated
// allocations change these without a list lock.
struct HeapCounters {
    std::atomic<uint32_t> block_count{0};
    std::atomic<uint32_t> allocation_count{0};
    std::atomic<uint64_t> block_bytes{0};
    std::atomic<uint64_t> allocation_bytes{0};
};

struct MemoryAllocator::Impl {
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDeviceSize large_block = kDefaultLargeHeapBlock;
    // Kept at 1 or more by create(), since it is used as a divisor. At 1 the neighbour checks in
    // find_place are skipped.
    VkDeviceSize granularity = 1;
    // The step to which flushed and invalidated ranges are widened, also at least 1.
    VkDeviceSize atom = 1;
    bool memory_priority = false;
    bool integrated = false;

    PFN_vkAllocateMemory allocate_memory = nullptr;
    PFN_vkFreeMemory free_memory = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties2 get_memory_properties2 = nullptr;
    PFN_vkGetBufferMemoryRequirements2 get_buffer_requirements = nullptr;
    PFN_vkGetImageMemoryRequirements2 get_image_requirements = nullptr;
    PFN_vkGetDeviceBufferMemoryRequirements get_device_buffer_requirements = nullptr;
    PFN_vkGetDeviceImageMemoryRequirements get_device_image_requirements = nullptr;
    PFN_vkCreateBuffer create_buffer = nullptr;
    PFN_vkDestroyBuffer destroy_buffer = nullptr;
    PFN_vkCreateImage create_image = nullptr;
    PFN_vkDestroyImage destroy_image = nullptr;
    PFN_vkBindBufferMemory bind_buffer = nullptr;
    PFN_vkBindImageMemory bind_image = nullptr;
    PFN_vkMapMemory map_memory = nullptr;
    PFN_vkUnmapMemory unmap_memory = nullptr;
    PFN_vkFlushMappedMemoryRanges flush_ranges = nullptr;
    PFN_vkInvalidateMappedMemoryRanges invalidate_ranges = nullptr;

    // Indexed by memory type.
    BlockVector defaults[VK_MAX_MEMORY_TYPES];
    std::mutex pools_mutex;
    // Lets destroy() free pools that were not destroyed, and lets the statistics include them.
    std::unordered_set<MemoryPool*> pools;
    std::mutex dedicated_mutex;
    // Dedicated allocations belong to no block, so this set is the one place where destroy() and
    // the statistics can find them.
    std::unordered_set<Allocation*> dedicated;
    HeapCounters heaps[VK_MAX_MEMORY_HEAPS];
    std::mutex budget_mutex;
};

namespace {

// Allocation records cached per thread, so placing one needs no system allocation (and none
// inside a list's lock); a thread's cache is freed when it ends.
class RecordCache {
  public:
    ~RecordCache() {
        for (Allocation* a : free_)
            delete a;
    }
    // A reused record still holds the values of its last use, so it is reset here. Callers may
    // count on defaults in the fields they do not set.
    Allocation* take() {
        if (free_.empty()) return new Allocation();
        Allocation* a = free_.back();
        free_.pop_back();
        *a = Allocation{};
        return a;
    }
    // Keeps up to 256 records per thread. A record may end up in another thread's cache than the
    // one it came from, which is harmless because it is an ordinary heap object.
    void give(Allocation* a) {
        if (free_.size() < kKeep)
            free_.push_back(a);
        else
            delete a;
    }

  private:
    static constexpr size_t kKeep = 256;
    std::vector<Allocation*> free_;
};

thread_local RecordCache t_records;

// What a buffer or image needs from memory, gathered by create_buffer and create_image so that
// place() can treat both alike.
struct Request {
    VkMemoryRequirements requirements{};
    bool prefers_dedicated = false;
    bool requires_dedicated = false;
    // False for a buffer used for transfers only. It affects the ranking for sequential host
    // writes on a discrete GPU.
    bool device_access = true;
    RangeKind kind = RANGE_LINEAR;
    VkBuffer buffer = VK_NULL_HANDLE; // for a dedicated allocation
    VkImage image = VK_NULL_HANDLE;
};

} // namespace

namespace {
// A fixed array instead of a vector, so ranking types for a placement allocates nothing.
struct MemoryRanking {
    uint32_t types[VK_MAX_MEMORY_TYPES];
    uint32_t count = 0;
};

// Turns the request into required, preferred and unwanted properties, drops the types that lack a
// required one, and sorts the rest by cost, best first. The caller walks down the list when a type
// runs out.
MemoryRanking rank_types(const VkPhysicalDeviceMemoryProperties& props, uint32_t type_bits,
                         const AllocationCreateInfo& info, bool device_access, bool integrated) {
    const uint32_t host_access =
        info.flags & (ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE | ALLOCATION_CREATE_HOST_ACCESS_RANDOM);
    const bool prefer_host = info.usage == MEMORY_USAGE_AUTO_PREFER_HOST;
    const bool prefer_device = info.usage == MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkMemoryPropertyFlags required = 0, preferred = 0, not_preferred = 0;
    // A mapped allocation has to be host visible even if it names no kind of host access.
    if (host_access || (info.flags & ALLOCATION_CREATE_MAPPED))
        required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    // Random access is tested first, so it decides when both access flags are set. Reading back
    // from uncached memory is slow, hence the wish for cached.
    if (info.flags & ALLOCATION_CREATE_HOST_ACCESS_RANDOM) {
        preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        if (prefer_device && !prefer_host)
            preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        else if (!integrated)
            not_preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    } else if (host_access) {
        // Writes in sequence do well in uncached, write-combined memory, so the cached types are
        // left for those who read.
        not_preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        if (prefer_host)
            not_preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        else if (device_access || integrated)
            preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        else
            not_preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    } else {
        if (prefer_host) {
            not_preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        } else {
            preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
            // On a discrete GPU, device-local memory that the host can also see is often scarce,
            // so resources without host access stay out of it while a plain type is available. An
            // integrated GPU has no such split.
            if (!integrated)
                not_preferred |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
        }
    }
    // Protected and device-coherent memory only when asked for, which this allocator never is.
    const VkMemoryPropertyFlags excluded = VK_MEMORY_PROPERTY_PROTECTED_BIT |
                                           VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD |
                                           VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT;
    MemoryRanking out;
    int costs[VK_MAX_MEMORY_TYPES];
    for (uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if (!(type_bits & (1u << i))) continue;
        VkMemoryPropertyFlags f = props.memoryTypes[i].propertyFlags;
        if ((f & required) != required || (f & excluded)) continue;
        // One point per preferred property that is missing and one per unwanted property present.
        // For a GPU-only resource on a discrete card, plain device-local memory costs 0,
        // device-local and host-visible 1, host-visible and uncached 2, host-visible and cached 3.
        const int cost = std::popcount(preferred & ~f) + std::popcount(not_preferred & f);
        // Insertion keeps equal costs in index order.
        uint32_t at = out.count;
        // The strict comparison stops at an equal cost, so of two equal types the lower index
        // stays first. Vulkan lists the faster of otherwise equal types first.
        while (at > 0 && costs[at - 1] > cost) {
            costs[at] = costs[at - 1];
            out.types[at] = out.types[at - 1];
            --at;
        }
        costs[at] = cost;
        out.types[at] = i;
        out.count++;
    }
    return out;
}

} // namespace

// The same ranking as a vector. It takes the properties as arguments, so it can be called without
// an allocator.
std::vector<uint32_t> rank_memory_types(const VkPhysicalDeviceMemoryProperties& props, uint32_t type_bits,
                                        const AllocationCreateInfo& info, bool device_access,
                                        bool integrated) {
    const MemoryRanking r = rank_types(props, type_bits, info, device_access, integrated);
    return std::vector<uint32_t>(r.types, r.types + r.count);
}

namespace {

// Best fit of `size` bytes with `alignment` in `block`: the smallest free ranges that can hold
// the request are tried first; the offset or ~0.
VkDeviceSize find_place(const Block& block, VkDeviceSize size, VkDeviceSize alignment, RangeKind kind,
                        VkDeviceSize granularity, Block::RangeMap::const_iterator* where) {
    // A quick way out. The free bytes may still be scattered, so passing this test does not
    // promise a place.
    if (block.size - block.used_bytes < size) return ~VkDeviceSize(0);
    // Free ranges are ordered by size and then offset, so this starts at the smallest that could
    // hold the request and goes up. Larger ones are tried only when alignment or granularity
    // spoils the smaller.
    for (auto fit = block.free_by_size.lower_bound({size, 0}); fit != block.free_by_size.end(); ++fit) {
        auto it = block.ranges.find(fit->second);
        const VkDeviceSize free_start = it->first, free_end = it->first + it->second.size;
        VkDeviceSize start = align_up(free_start, alignment);
        // If the used range before is of the other kind and ends on the page where this one would
        // start, the start moves to the next page. With 1024-byte pages and a neighbour ending at
        // 1500, a start of 1500 becomes 2048.
        if (granularity > 1 && it != block.ranges.begin()) {
            auto prev = std::prev(it);
            if (prev->second.kind != RANGE_FREE && prev->second.kind != kind &&
                same_page(prev->first + prev->second.size, start, granularity))
                start = align_up(start, granularity);
        }
        // The padding added above may have used up the room that the range seemed to have.
        if (start + size > free_end) continue;
        if (granularity > 1) {
            auto next = std::next(it);
            // A clash with the range after cannot be cured by moving up, which would only bring
            // the end closer, so the next free range is tried.
            if (next != block.ranges.end() && next->second.kind != RANGE_FREE && next->second.kind != kind &&
                same_page(start + size, next->first, granularity))
                continue;
        }
        *where = it;
        return start;
    }
    // All bits set means no place. 0 cannot serve for that, because it is a valid offset.
    return ~VkDeviceSize(0);
}

// Enters the range in both trees. It does not merge with neighbours; release_range does that
// before calling it.
void add_free(Block& block, VkDeviceSize offset, VkDeviceSize size) {
    block.ranges[offset] = {size, RANGE_FREE};
    block.free_by_size.emplace(size, offset);
}

// Removes the range from the size index only. The caller still has to erase its entry in ranges,
// and must pass the size it was entered with.
void drop_free(Block& block, VkDeviceSize offset, VkDeviceSize size) {
    block.free_by_size.erase({size, offset});
}

// Makes the block one free range. The counters are left alone, so this suits a newly made Block
// only.
void reset_block(Block& block, VkDeviceSize size) {
    block.size = size;
    block.ranges.clear();
    block.free_by_size.clear();
    add_free(block, 0, size);
}

// Splits the free range at `where` so that [start, start+size) is used.
void take_range(Block& block, Block::RangeMap::const_iterator where, VkDeviceSize start, VkDeviceSize size,
                RangeKind kind) {
    // Copied out before the erase below, which invalidates the iterator.
    const VkDeviceSize free_start = where->first, free_end = where->first + where->second.size;
    drop_free(block, free_start, where->second.size);
    block.ranges.erase(where);
    // What is left on either side stays free. Taking 100 bytes at 256 from a free range [0, 1000)
    // leaves [0, 256) and [356, 1000) free around the used [256, 356).
    if (start > free_start) add_free(block, free_start, start - free_start);
    // The owner is still null here; place() and reserve_place() fill it in under the same lock.
    block.ranges[start] = {size, kind};
    if (start + size < free_end) add_free(block, start + size, free_end - start - size);
    block.allocation_count++;
    block.used_bytes += size;
}

// Frees the range and joins it with free neighbours, so two free ranges never lie side by side.
// With [0, 100) and [200, 300) free, releasing [100, 200) leaves the single free range [0, 300).
void release_range(Block& block, VkDeviceSize offset) {
    auto it = block.ranges.find(offset);
    // An offset where no used range starts is ignored, so the counters cannot drop twice for one
    // range.
    if (it == block.ranges.end() || it->second.kind == RANGE_FREE) return;
    block.used_bytes -= it->second.size;
    block.allocation_count--;
    VkDeviceSize start = it->first, size = it->second.size;
    auto next = std::next(it);
    if (next != block.ranges.end() && next->second.kind == RANGE_FREE) {
        // The neighbour must leave the size index under its old size before it is merged; a stale
        // entry would later offer room that does not exist.
        drop_free(block, next->first, next->second.size);
        size += next->second.size;
        block.ranges.erase(next);
    }
    if (it != block.ranges.begin()) {
        auto prev = std::prev(it);
        if (prev->second.kind == RANGE_FREE) {
            drop_free(block, prev->first, prev->second.size);
            start = prev->first;
            size += prev->second.size;
            block.ranges.erase(prev);
        }
    }
    // Erased by the original offset, because start may have moved to the previous range. add_free
    // then enters the merged range under its final start.
    block.ranges.erase(offset);
    add_free(block, start, size);
}

// Counts and bytes add up and the extremes combine, so figures can be merged in any order, from
// blocks to types to heaps.
void add_detailed(DetailedStatistics& d, const DetailedStatistics& s) {
    d.stats.block_count += s.stats.block_count;
    d.stats.allocation_count += s.stats.allocation_count;
    d.stats.block_bytes += s.stats.block_bytes;
    d.stats.allocation_bytes += s.stats.allocation_bytes;
    d.free_range_count += s.free_range_count;
    d.allocation_size_min = std::min(d.allocation_size_min, s.allocation_size_min);
    d.allocation_size_max = std::max(d.allocation_size_max, s.allocation_size_max);
    d.free_range_min = std::min(d.free_range_min, s.free_range_min);
    d.free_range_max = std::max(d.free_range_max, s.free_range_max);
}

// Walks the ranges, because the smallest and largest sizes are not kept as counters. Ranges
// reserved by a defragmentation pass count as allocations here.
void block_detail(const Block& block, DetailedStatistics& d) {
    d.stats.block_count++;
    d.stats.block_bytes += block.size;
    for (auto& [off, r] : block.ranges) {
        (void)off;
        if (r.kind == RANGE_FREE) {
            d.free_range_count++;
            d.free_range_min = std::min(d.free_range_min, r.size);
            d.free_range_max = std::max(d.free_range_max, r.size);
        } else {
            d.stats.allocation_count++;
            d.stats.allocation_bytes += r.size;
            d.allocation_size_min = std::min(d.allocation_size_min, r.size);
            d.allocation_size_max = std::max(d.allocation_size_max, r.size);
        }
    }
}

} // namespace

// Loads the Vulkan functions, reads the limits and sets up a list per memory type. No device
// memory is allocated yet. On failure *out stays null and nothing is left behind.
VkResult MemoryAllocator::create(const AllocatorCreateInfo& info, MemoryAllocator** out) {
    *out = nullptr;
    if (!info.get_instance_proc || !info.get_device_proc || !info.allocate_memory || !info.free_memory ||
        !info.device || !info.physical_device)
        return VK_ERROR_INITIALIZATION_FAILED;
    auto* a = new MemoryAllocator();
    a->impl_ = new Impl();
    Impl& m = *a->impl_;
    a->flags_ = info.flags;
    m.device = info.device;
    m.physical_device = info.physical_device;
    m.allocate_memory = info.allocate_memory;
    m.free_memory = info.free_memory;
    auto gipa = info.get_instance_proc;
    auto gdpa = info.get_device_proc;
    auto get_props = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        gipa(info.instance, "vkGetPhysicalDeviceProperties"));
    auto get_mem = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        gipa(info.instance, "vkGetPhysicalDeviceMemoryProperties"));
    m.get_memory_properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(
        gipa(info.instance, "vkGetPhysicalDeviceMemoryProperties2"));
#define ZELK_DEVICE_FN(field, name) m.field = reinterpret_cast<PFN_##name>(gdpa(info.device, #name))
    ZELK_DEVICE_FN(get_buffer_requirements, vkGetBufferMemoryRequirements2);
    ZELK_DEVICE_FN(get_image_requirements, vkGetImageMemoryRequirements2);
    ZELK_DEVICE_FN(get_device_buffer_requirements, vkGetDeviceBufferMemoryRequirements);
    ZELK_DEVICE_FN(get_device_image_requirements, vkGetDeviceImageMemoryRequirements);
    ZELK_DEVICE_FN(create_buffer, vkCreateBuffer);
    ZELK_DEVICE_FN(destroy_buffer, vkDestroyBuffer);
    ZELK_DEVICE_FN(create_image, vkCreateImage);
    ZELK_DEVICE_FN(destroy_image, vkDestroyImage);
    ZELK_DEVICE_FN(bind_buffer, vkBindBufferMemory);
    ZELK_DEVICE_FN(bind_image, vkBindImageMemory);
    ZELK_DEVICE_FN(map_memory, vkMapMemory);
    ZELK_DEVICE_FN(unmap_memory, vkUnmapMemory);
    ZELK_DEVICE_FN(flush_ranges, vkFlushMappedMemoryRanges);
    ZELK_DEVICE_FN(invalidate_ranges, vkInvalidateMappedMemoryRanges);
#undef ZELK_DEVICE_FN
    if (!get_props || !get_mem || !m.get_buffer_requirements || !m.get_image_requirements ||
        !m.get_device_buffer_requirements || !m.get_device_image_requirements || !m.create_buffer ||
        !m.destroy_buffer || !m.create_image || !m.destroy_image || !m.bind_buffer || !m.bind_image ||
        !m.map_memory || !m.unmap_memory || !m.flush_ranges || !m.invalidate_ranges) {
        // Nothing has been allocated from the device at this point, so destroy() finds empty lists
        // and just deletes the two objects.
        destroy(a);
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    get_props(info.physical_device, &a->device_properties_);
    get_mem(info.physical_device, &a->memory_properties_);
    // Raised to at least 1 because same_page divides by it.
    m.granularity = std::max<VkDeviceSize>(1, a->device_properties_.limits.bufferImageGranularity);
    m.atom = std::max<VkDeviceSize>(1, a->device_properties_.limits.nonCoherentAtomSize);
    m.integrated = a->device_properties_.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    m.memory_priority = (info.flags & ALLOCATOR_CREATE_MEMORY_PRIORITY) != 0;
    if (info.preferred_large_heap_block_size) m.large_block = info.preferred_large_heap_block_size;
    // The driver's budget figures are read through this function, so without it the flag is
    // dropped.
    if (!m.get_memory_properties2) a->flags_ &= ~ALLOCATOR_CREATE_MEMORY_BUDGET;
    for (uint32_t t = 0; t < a->memory_properties_.memoryTypeCount; ++t) {
        m.defaults[t].memory_type = t;
        m.defaults[t].block_size = a->block_size_for_type(t);
    }
    *out = a;
    return VK_SUCCESS;
}

// A 256 MiB heap gets blocks of 32 MiB, while an 8 GiB heap gets the large size, 256 MiB by
// default. Callers outside create() may rely on impl_ being set; this reads large_block from it.
VkDeviceSize MemoryAllocator::block_size_for_type(uint32_t type) const {
    const VkDeviceSize heap =
        memory_properties_.memoryHeaps[memory_properties_.memoryTypes[type].heapIndex].size;
    return heap <= kSmallHeapLimit ? align_up(heap / 8, 32) : impl_->large_block;
}

// Frees the device memory even of allocations still live, and logs how many there were. It takes
// no locks, so no other thread may be using the allocator, and the device must still exist.
void MemoryAllocator::destroy(MemoryAllocator* a) {
    if (!a) return;
    if (Impl* m = a->impl_) {
        size_t leaked = 0;
        // Counts what is still placed in the blocks before they go, then unmaps and frees each of
        // them.
        auto drop_vector = [&](BlockVector& v) {
            for (auto& b : v.blocks) {
                leaked += b->allocation_count;
                if (b->mapped) m->unmap_memory(m->device, b->memory);
                m->free_memory(m->device, b->memory, nullptr);
            }
            v.blocks.clear();
        };
        for (auto& v : m->defaults)
            drop_vector(v);
        for (MemoryPool* p : m->pools) {
            drop_vector(p->vector);
            delete p;
        }
        for (Allocation* d : m->dedicated) {
            ++leaked;
            if (d->mapped) m->unmap_memory(m->device, d->memory);
            m->free_memory(m->device, d->memory, nullptr);
            delete d;
        }
        if (leaked)
            log_message(LOG_WARN, "vk", "memory allocator destroyed with %zu allocation(s) still live",
                        leaked);
        delete m;
    }
    delete a;
}

namespace {

// The one way to vkAllocateMemory here, for blocks and dedicated allocations alike. The counters
// are the caller's job, as is freeing the memory if a later step fails.
VkResult allocate_device_memory(MemoryAllocator::Impl& m, uint32_t type, VkDeviceSize size, float priority,
                                const Request* dedicated_for, VkDeviceMemory* out) {
    VkMemoryAllocateInfo ai = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = size;
    ai.memoryTypeIndex = type;
    VkMemoryDedicatedAllocateInfo dedicated =
        vk_struct<VkMemoryDedicatedAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
    VkMemoryPriorityAllocateInfoEXT prio =
        vk_struct<VkMemoryPriorityAllocateInfoEXT>(VK_STRUCTURE_TYPE_MEMORY_PRIORITY_ALLOCATE_INFO_EXT);
    // Points at the pNext field to be filled next, so the priority structure ends up behind the
    // dedicated one or directly behind ai, whichever applies.
    const void** tail = &ai.pNext;
    // The resource is named to the driver only if the driver asked for dedicated memory. An
    // allocation made dedicated for its size or by the caller's flag goes without this structure.
    if (dedicated_for && (dedicated_for->prefers_dedicated || dedicated_for->requires_dedicated)) {
        dedicated.buffer = dedicated_for->buffer;
        dedicated.image = dedicated_for->image;
        *tail = &dedicated;
        tail = const_cast<const void**>(&dedicated.pNext);
    }
    // The structure belongs to an extension, so it is chained only when the allocator was created
    // with the priority flag.
    if (m.memory_priority) {
        prio.priority = std::clamp(priority, 0.0f, 1.0f);
        *tail = &prio;
    }
    return m.allocate_memory(m.device, &ai, nullptr, out);
}

} // namespace

// Places a request: a dedicated allocation, or a range of a block of `vector`.
static VkResult place(MemoryAllocator& a, MemoryAllocator::Impl& m,
                      const VkPhysicalDeviceMemoryProperties& props, const Request& req,
                      const AllocationCreateInfo& info, Allocation** out) {
    const bool mapped = (info.flags & ALLOCATION_CREATE_MAPPED) != 0;
    MemoryRanking types;
    if (info.pool) {
        // A pool has one memory type, so the resource either accepts it or cannot live in the
        // pool. There is no second candidate to turn to.
        if (!(req.requirements.memoryTypeBits & (1u << info.pool->vector.memory_type)))
            return VK_ERROR_FEATURE_NOT_PRESENT;
        types.types[types.count++] = info.pool->vector.memory_type;
    } else {
        types = rank_types(props, req.requirements.memoryTypeBits, info, req.device_access, m.integrated);
        if (!types.count) return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    // After the loop this holds the result of the last type tried, which is what the caller gets
    // when none worked.
    VkResult last = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (uint32_t t = 0; t < types.count; ++t) {
        const uint32_t type = types.types[t];
        BlockVector& v = info.pool ? info.pool->vector : m.defaults[type];
        const uint32_t heap = props.memoryTypes[type].heapIndex;
        const VkDeviceSize size = req.requirements.size;
        // A requirement of the driver overrides even a pool. Outside pools a preference, the
        // caller's flag or a size above half a block is enough: with 256 MiB blocks, anything over
        // 128 MiB gets memory of its own instead of leaving a block half wasted.
        const bool dedicated =
            req.requires_dedicated ||
            (!info.pool && (req.prefers_dedicated || (info.flags & ALLOCATION_CREATE_DEDICATED_MEMORY) ||
                            size > v.block_size / 2));
        if (dedicated) {
            VkDeviceMemory mem = VK_NULL_HANDLE;
            last = allocate_device_memory(m, type, size, info.priority, &req, &mem);
            if (last != VK_SUCCESS) continue;
            void* ptr = nullptr;
            // A resource taken from a pool may have a memory type the host cannot see. It is then
            // placed all the same, with a null mapped pointer.
            if (mapped && (props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
                last = m.map_memory(m.device, mem, 0, VK_WHOLE_SIZE, 0, &ptr);
                if (last != VK_SUCCESS) {
                    // Without its mapping the memory is of no use to the caller, so it is returned
                    // before the next type is tried.
                    m.free_memory(m.device, mem, nullptr);
                    continue;
                }
            }
            Allocation* al = t_records.take();
            al->memory = mem;
            al->size = size;
            al->memory_size = size;
            al->memory_type = type;
            al->mapped = ptr;
            al->dedicated = true;
            {
                std::lock_guard<std::mutex> lock(m.dedicated_mutex);
                m.dedicated.insert(al);
            }
            // A dedicated allocation counts both as a block and as an allocation; release() takes
            // off the same four amounts.
            m.heaps[heap].block_count++;
            m.heaps[heap].block_bytes += size;
            m.heaps[heap].allocation_count++;
            m.heaps[heap].allocation_bytes += size;
            *out = al;
            return VK_SUCCESS;
        }
        // Only requests in a pool get this far with such a size, because outside pools anything
        // above half a block became dedicated. Pool blocks do not grow, so the request fails.
        if (size > v.block_size) {
            last = VK_ERROR_OUT_OF_DEVICE_MEMORY;
            continue;
        }
        Allocation* al = t_records.take(); // before the lock: taking it may allocate
        std::lock_guard<ListMutex> lock(v.mutex);
        Block* chosen = nullptr;
        VkDeviceSize offset = 0;
        Block::RangeMap::const_iterator where;
        // Best fit applies within a block, not across them: the first block in list order with a
        // place is taken.
        for (auto& b : v.blocks) {
            offset = find_place(*b, size, req.requirements.alignment, req.kind, m.granularity, &where);
            if (offset != ~VkDeviceSize(0)) {
                chosen = b.get();
                break;
            }
        }
        if (!chosen) {
            // A full pool ends here with out-of-memory. The unused record goes back to the cache
            // on this path as on each later failure.
            if (v.max_blocks && v.blocks.size() >= v.max_blocks) {
                last = VK_ERROR_OUT_OF_DEVICE_MEMORY;
                t_records.give(al);
                continue;
            }
            // A new block; default blocks try smaller sizes when the full one is refused.
            VkDeviceSize bs = v.block_size;
            VkDeviceMemory mem = VK_NULL_HANDLE;
            for (;;) {
                // Uses the list's priority, not the request's, since the block will be shared with
                // other allocations. For the same reason no resource is named.
                last = allocate_device_memory(m, type, bs, v.priority, nullptr, &mem);
                // Halves down to an eighth of the normal size, as long as the request still fits.
                // For 50 MiB and blocks of 256 MiB it tries 256, 128 and 64 and then gives up,
                // since 32 would be too small. Pool blocks keep their size.
                if (last == VK_SUCCESS || v.fixed_size || bs / 2 < size || bs / 2 < v.block_size / 8) break;
                bs /= 2;
            }
            if (last != VK_SUCCESS) {
                t_records.give(al);
                continue;
            }
            auto b = std::make_unique<Block>();
            b->memory = mem;
            reset_block(*b, bs);
            m.heaps[heap].block_count++;
            m.heaps[heap].block_bytes += bs;
            chosen = b.get();
            v.blocks.push_back(std::move(b));
            // Cannot fail: the new block is one free range of at least the requested size, and
            // offset 0 suits every alignment.
            offset = find_place(*chosen, size, req.requirements.alignment, req.kind, m.granularity, &where);
        }
        // The whole block is mapped once, at the first request that needs it, and later ones use
        // the same pointer. Vulkan does not allow memory that is mapped to be mapped again.
        if (mapped && !chosen->mapped &&
            (props.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
            last = m.map_memory(m.device, chosen->memory, 0, VK_WHOLE_SIZE, 0, &chosen->mapped);
            if (last != VK_SUCCESS) {
                chosen->mapped = nullptr;
                t_records.give(al);
                continue;
            }
        }
        take_range(*chosen, where, offset, size, req.kind);
        // Defragmentation finds the allocations to move through this link, so it has to be set
        // before the lock is released.
        chosen->ranges[offset].owner = al;
        // Kept together with the kind so that a later move can look for a new place under the same
        // conditions.
        al->alignment = std::max<VkDeviceSize>(req.requirements.alignment, 1);
        al->kind = req.kind;
        al->vector = &v;
        al->block = chosen;
        al->memory = chosen->memory;
        al->offset = offset;
        al->size = size;
        al->memory_size = chosen->size;
        al->memory_type = type;
        // A neighbour may have caused the block to be mapped; an allocation that did not ask for
        // it still gets null.
        al->mapped = mapped && chosen->mapped ? static_cast<char*>(chosen->mapped) + offset : nullptr;
        m.heaps[heap].allocation_count++;
        m.heaps[heap].allocation_bytes += size;
        *out = al;
        return VK_SUCCESS;
    }
    (void)a;
    return last;
}

// Takes back a range or a dedicated allocation and puts the record into this thread's cache. The
// pointer must not be used afterwards, since the record may be handed out again at once. Null is
// ignored.
static void release(MemoryAllocator::Impl& m, const VkPhysicalDeviceMemoryProperties& props, Allocation* al) {
    if (!al) return;
    const uint32_t heap = props.memoryTypes[al->memory_type].heapIndex;
    m.heaps[heap].allocation_count--;
    m.heaps[heap].allocation_bytes -= al->size;
    if (al->dedicated) {
        {
            std::lock_guard<std::mutex> lock(m.dedicated_mutex);
            m.dedicated.erase(al);
        }
        if (al->mapped) m.unmap_memory(m.device, al->memory);
        m.free_memory(m.device, al->memory, nullptr);
        m.heaps[heap].block_count--;
        m.heaps[heap].block_bytes -= al->memory_size;
        t_records.give(al);
        return;
    }
    BlockVector& v = *al->vector;
    // Declared outside the lock's scope so that the driver calls for a dropped block run after the
    // list is unlocked.
    std::unique_ptr<Block> dropped;
    {
        std::lock_guard<ListMutex> lock(v.mutex);
        release_range(*al->block, al->offset);
        if (al->block->allocation_count == 0) {
            // Keep one empty block per list; release any other.
            size_t empty = 0;
            for (auto& b : v.blocks)
                empty += b->allocation_count == 0;
            // The count includes the block just emptied, so more than 1 means that another empty
            // block is already there. Keeping one saves freeing and allocating device memory when
            // a load swings around a block's edge.
            if (empty > 1) {
                for (auto it = v.blocks.begin(); it != v.blocks.end(); ++it)
                    if (it->get() == al->block) {
                        dropped = std::move(*it);
                        v.blocks.erase(it);
                        break;
                    }
            }
        }
    }
    // The block has left the list, so no other thread can find it and no lock is needed any more.
    if (dropped) {
        if (dropped->mapped) m.unmap_memory(m.device, dropped->memory);
        m.free_memory(m.device, dropped->memory, nullptr);
        m.heaps[heap].block_count--;
        m.heaps[heap].block_bytes -= dropped->size;
    }
    t_records.give(al);
}

// Places memory for a freshly made buffer or image and binds it; on any failure the object is
// destroyed and nothing is left behind. The one tail of create_buffer and create_image.
template <typename Handle, typename Bind, typename Destroy>
static VkResult place_and_bind(MemoryAllocator& a, MemoryAllocator::Impl& m,
                               const VkPhysicalDeviceMemoryProperties& props, const Request& req,
                               const AllocationCreateInfo& alloc_info, Handle object, Bind bind,
                               Destroy destroy, Handle* out, Allocation** allocation, AllocationInfo* info) {
    Allocation* al = nullptr;
    VkResult r = place(a, m, props, req, alloc_info, &al);
    if (r == VK_SUCCESS) {
        r = bind(al->memory, al->offset);
        // A failed bind gives the memory back, after which the common failure path destroys the
        // object.
        if (r != VK_SUCCESS) release(m, props, al);
    }
    if (r != VK_SUCCESS) {
        destroy();
        return r;
    }
    *out = object;
    *allocation = al;
    // The details are optional; a caller that passes null can ask for them later through
    // get_allocation_info.
    if (info) a.get_allocation_info(al, info);
    return VK_SUCCESS;
}

VkResult MemoryAllocator::create_buffer(const VkBufferCreateInfo& buffer_info,
                                        const AllocationCreateInfo& alloc_info, VkBuffer* buffer,
                                        Allocation** allocation, AllocationInfo* info) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    // Vulkan does not allow buffers of size 0, so the request is refused before it reaches the
    // driver.
    if (buffer_info.size == 0) return VK_ERROR_INITIALIZATION_FAILED;
    Impl& m = *impl_;
    VkBuffer b = VK_NULL_HANDLE;
    VkResult r = m.create_buffer(m.device, &buffer_info, nullptr, &b);
    if (r != VK_SUCCESS) return r;
    VkBufferMemoryRequirementsInfo2 ri =
        vk_struct<VkBufferMemoryRequirementsInfo2>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2);
    ri.buffer = b;
    // Chained behind the requirements so that the same query also tells whether the driver wants
    // memory of its own for this buffer.
    VkMemoryDedicatedRequirements dr =
        vk_struct<VkMemoryDedicatedRequirements>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS);
    VkMemoryRequirements2 req2 =
        vk_struct<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dr);
    m.get_buffer_requirements(m.device, &ri, &req2);
    Request req;
    req.requirements = req2.memoryRequirements;
    req.prefers_dedicated = dr.prefersDedicatedAllocation;
    req.requires_dedicated = dr.requiresDedicatedAllocation;
    // Any usage besides transfers counts as device access. A staging buffer with TRANSFER_SRC
    // alone gives false, and with sequential host writes on a discrete GPU it is then steered to
    // memory that is not device local.
    req.device_access =
        (buffer_info.usage & ~(VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT)) != 0;
    req.kind = RANGE_LINEAR;
    req.buffer = b;
    return place_and_bind(
        *this, m, memory_properties_, req, alloc_info, b,
        [&](VkDeviceMemory memory, VkDeviceSize offset) {
            return m.bind_buffer(m.device, b, memory, offset);
        },
        [&] { m.destroy_buffer(m.device, b, nullptr); }, buffer, allocation, info);
}

VkResult MemoryAllocator::create_image(const VkImageCreateInfo& image_info,
                                       const AllocationCreateInfo& alloc_info, VkImage* image,
                                       Allocation** allocation, AllocationInfo* info) {
    *image = VK_NULL_HANDLE;
    *allocation = nullptr;
    Impl& m = *impl_;
    VkImage img = VK_NULL_HANDLE;
    VkResult r = m.create_image(m.device, &image_info, nullptr, &img);
    if (r != VK_SUCCESS) return r;
    VkImageMemoryRequirementsInfo2 ri =
        vk_struct<VkImageMemoryRequirementsInfo2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2);
    ri.image = img;
    VkMemoryDedicatedRequirements dr =
        vk_struct<VkMemoryDedicatedRequirements>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS);
    VkMemoryRequirements2 req2 =
        vk_struct<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dr);
    m.get_image_requirements(m.device, &ri, &req2);
    Request req;
    req.requirements = req2.memoryRequirements;
    req.prefers_dedicated = dr.prefersDedicatedAllocation;
    req.requires_dedicated = dr.requiresDedicatedAllocation;
    // Linear images count with the buffers, since Vulkan's granularity rule separates linear from
    // optimal resources, not buffers from images. device_access keeps its default of true.
    req.kind = image_info.tiling == VK_IMAGE_TILING_OPTIMAL ? RANGE_OPTIMAL : RANGE_LINEAR;
    req.image = img;
    return place_and_bind(
        *this, m, memory_properties_, req, alloc_info, img,
        [&](VkDeviceMemory memory, VkDeviceSize offset) {
            return m.bind_image(m.device, img, memory, offset);
        },
        [&] { m.destroy_image(m.device, img, nullptr); }, image, allocation, info);
}

// The object goes before its memory, so no buffer is left bound to memory that has been freed. The
// caller must make sure that the GPU has finished with it. Either argument may be null.
void MemoryAllocator::destroy_buffer(VkBuffer buffer, Allocation* allocation) {
    if (buffer) impl_->destroy_buffer(impl_->device, buffer, nullptr);
    release(*impl_, memory_properties_, allocation);
}

// Same order and same rules as for buffers.
void MemoryAllocator::destroy_image(VkImage image, Allocation* allocation) {
    if (image) impl_->destroy_image(impl_->device, image, nullptr);
    release(*impl_, memory_properties_, allocation);
}

// Answers from the create info alone, without making a buffer. It ranks as create_buffer does but
// names only the first choice, so a real allocation may still end up in another type if that one
// is full.
VkResult MemoryAllocator::find_memory_type_for_buffer_info(const VkBufferCreateInfo& buffer_info,
                                                           const AllocationCreateInfo& alloc_info,
                                                           uint32_t* type) {
    VkDeviceBufferMemoryRequirements ri =
        vk_struct<VkDeviceBufferMemoryRequirements>(VK_STRUCTURE_TYPE_DEVICE_BUFFER_MEMORY_REQUIREMENTS);
    ri.pCreateInfo = &buffer_info;
    VkMemoryRequirements2 req = vk_struct<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2);
    impl_->get_device_buffer_requirements(impl_->device, &ri, &req);
    if (alloc_info.pool) {
        *type = alloc_info.pool->vector.memory_type;
        // The pool's type is written out even when the buffer cannot use it; the result code tells
        // the two cases apart.
        return (req.memoryRequirements.memoryTypeBits & (1u << *type)) ? VK_SUCCESS
                                                                       : VK_ERROR_FEATURE_NOT_PRESENT;
    }
    bool device_access =
        (buffer_info.usage & ~(VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT)) != 0;
    auto ranked = rank_memory_types(memory_properties_, req.memoryRequirements.memoryTypeBits, alloc_info,
                                    device_access, impl_->integrated);
    if (ranked.empty()) return VK_ERROR_FEATURE_NOT_PRESENT;
    *type = ranked.front();
    return VK_SUCCESS;
}

VkResult MemoryAllocator::find_memory_type_for_image_info(const VkImageCreateInfo& image_info,
                                                          const AllocationCreateInfo& alloc_info,
                                                          uint32_t* type) {
    VkDeviceImageMemoryRequirements ri =
        vk_struct<VkDeviceImageMemoryRequirements>(VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS);
    ri.pCreateInfo = &image_info;
    VkMemoryRequirements2 req = vk_struct<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2);
    impl_->get_device_image_requirements(impl_->device, &ri, &req);
    if (alloc_info.pool) {
        *type = alloc_info.pool->vector.memory_type;
        return (req.memoryRequirements.memoryTypeBits & (1u << *type)) ? VK_SUCCESS
                                                                       : VK_ERROR_FEATURE_NOT_PRESENT;
    }
    // Images are ranked as accessed by the device, in line with what create_image requests.
    auto ranked = rank_memory_types(memory_properties_, req.memoryRequirements.memoryTypeBits, alloc_info,
                                    true, impl_->integrated);
    if (ranked.empty()) return VK_ERROR_FEATURE_NOT_PRESENT;
    *type = ranked.front();
    return VK_SUCCESS;
}

// Makes the pool and its minimum number of blocks. A custom pool takes its memory type from the
// caller and is not moved to another when memory runs out.
VkResult MemoryAllocator::create_pool(const PoolCreateInfo& info, MemoryPool** pool) {
    *pool = nullptr;
    if (info.memory_type >= memory_properties_.memoryTypeCount) return VK_ERROR_FEATURE_NOT_PRESENT;
    auto* p = new MemoryPool();
    p->vector.memory_type = info.memory_type;
    // A block size of 0 picks the same size the default list of this type would use.
    p->vector.block_size = info.block_size ? info.block_size : block_size_for_type(info.memory_type);
    p->vector.fixed_size = true;
    p->vector.max_blocks = info.max_blocks;
    p->vector.priority = info.priority;
    const uint32_t heap = memory_properties_.memoryTypes[info.memory_type].heapIndex;
    for (size_t i = 0; i < info.min_blocks; ++i) {
        VkDeviceMemory mem = VK_NULL_HANDLE;
        VkResult r = allocate_device_memory(*impl_, info.memory_type, p->vector.block_size, info.priority,
                                            nullptr, &mem);
        // The blocks made so far are returned and their counts taken off. None of them can be
        // mapped yet, so they need no unmapping.
        if (r != VK_SUCCESS) {
            for (auto& b : p->vector.blocks) {
                impl_->free_memory(impl_->device, b->memory, nullptr);
                impl_->heaps[heap].block_count--;
                impl_->heaps[heap].block_bytes -= b->size;
            }
            delete p;
            return r;
        }
        auto b = std::make_unique<Block>();
        b->memory = mem;
        reset_block(*b, p->vector.block_size);
        impl_->heaps[heap].block_count++;
        impl_->heaps[heap].block_bytes += b->size;
        p->vector.blocks.push_back(std::move(b));
    }
    // Registered only when complete, so statistics in another thread cannot meet a half-built
    // pool.
    std::lock_guard<std::mutex> lock(impl_->pools_mutex);
    impl_->pools.insert(p);
    *pool = p;
    return VK_SUCCESS;
}

// Frees the blocks whatever is still in them. Allocations from the pool must not be used or
// released afterwards, because their vector and block pointers lead to objects that are gone.
void MemoryAllocator::destroy_pool(MemoryPool* pool) {
    if (!pool) return;
    {
        // Taken out of the set first: calculate_statistics holds this mutex while it walks the
        // pools, so once the entry is erased it cannot reach this one.
        std::lock_guard<std::mutex> lock(impl_->pools_mutex);
        impl_->pools.erase(pool);
    }
    const uint32_t heap = memory_properties_.memoryTypes[pool->vector.memory_type].heapIndex;
    size_t live = 0;
    for (auto& b : pool->vector.blocks) {
        live += b->allocation_count;
        if (b->mapped) impl_->unmap_memory(impl_->device, b->memory);
        impl_->free_memory(impl_->device, b->memory, nullptr);
        impl_->heaps[heap].block_count--;
        impl_->heaps[heap].block_bytes -= b->size;
    }
    if (live) log_message(LOG_WARN, "vk", "memory pool destroyed with %zu allocation(s) still live", live);
    delete pool;
}

// Gives a copy of the current state. After a defragmentation move the memory, offset and pointer
// differ, so it has to be asked again. A null allocation yields the defaults.
void MemoryAllocator::get_allocation_info(const Allocation* al, AllocationInfo* info) const {
    *info = AllocationInfo{};
    if (!al) return;
    info->memory_type = al->memory_type;
    info->device_memory = al->memory;
    info->offset = al->offset;
    info->size = al->size;
    info->mapped = al->mapped;
    info->dedicated = al->dedicated;
    info->block_size = al->memory_size;
    info->block_memory = al->memory;
}

static VkResult sync_range(MemoryAllocator::Impl& m, const VkPhysicalDeviceMemoryProperties& props,
                           Allocation* al, VkDeviceSize offset, VkDeviceSize size, bool flush) {
    // Coherent memory needs neither flush nor invalidate. Returning success lets callers make the
    // call without knowing the memory type.
    if (!al || (props.memoryTypes[al->memory_type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT))
        return VK_SUCCESS;
    if (!(props.memoryTypes[al->memory_type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        return VK_SUCCESS;
    // The memory must be mapped for the call; allocations made without the mapped flag are not.
    if (al->dedicated ? !al->mapped : !al->block->mapped) return VK_SUCCESS;
    if (offset >= al->size) return VK_SUCCESS;
    // VK_WHOLE_SIZE means up to the end of this allocation, not of the block, and a longer range
    // is cut there.
    const VkDeviceSize length = size == VK_WHOLE_SIZE ? al->size - offset : std::min(size, al->size - offset);
    VkMappedMemoryRange range = vk_struct<VkMappedMemoryRange>(VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE);
    range.memory = al->memory;
    // Vulkan wants the offset to be a multiple of the atom size, so the range is widened. With
    // atom 64, an allocation at 256, offset 10 and length 100, it becomes 256 to 384, which is 128
    // bytes.
    const VkDeviceSize begin = align_down(al->offset + offset, m.atom);
    VkDeviceSize end = align_up(al->offset + offset + length, m.atom);
    // Rounding up may pass the end of the memory, which would not be a valid range.
    end = std::min(end, al->memory_size);
    range.offset = begin;
    // The memory's end need not be a multiple of the atom size, and there Vulkan accepts
    // VK_WHOLE_SIZE.
    range.size = end == al->memory_size ? VK_WHOLE_SIZE : end - begin;
    return flush ? m.flush_ranges(m.device, 1, &range) : m.invalidate_ranges(m.device, 1, &range);
}

VkResult MemoryAllocator::flush_allocation(Allocation* al, VkDeviceSize offset, VkDeviceSize size) {
    return sync_range(*impl_, memory_properties_, al, offset, size, true);
}

VkResult MemoryAllocator::invalidate_allocation(Allocation* al, VkDeviceSize offset, VkDeviceSize size) {
    return sync_range(*impl_, memory_properties_, al, offset, size, false);
}

// budgets must have room for one entry per memory heap. The counters are read one after another
// without a lock, so under load they may not match each other exactly.
void MemoryAllocator::get_heap_budgets(HeapBudget* budgets) {
    const uint32_t heap_count = memory_properties_.memoryHeapCount;
    for (uint32_t h = 0; h < heap_count; ++h) {
        HeapBudget& b = budgets[h];
        b.stats.block_count = impl_->heaps[h].block_count.load();
        b.stats.allocation_count = impl_->heaps[h].allocation_count.load();
        b.stats.block_bytes = impl_->heaps[h].block_bytes.load();
        b.stats.allocation_bytes = impl_->heaps[h].allocation_bytes.load();
        // Without the driver's figures: our own blocks are the usage, and 80 % of the heap is
        // the budget (what a desktop system usually grants one process before paging).
        b.usage = b.stats.block_bytes;
        // Divided before it is multiplied, so a huge heap cannot overflow. A heap of 10 GiB gives
        // 8 GiB.
        b.budget = memory_properties_.memoryHeaps[h].size / 10 * 8;
    }
    if (budget_from_driver()) {
        VkPhysicalDeviceMemoryBudgetPropertiesEXT mb = vk_struct<VkPhysicalDeviceMemoryBudgetPropertiesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT);
        VkPhysicalDeviceMemoryProperties2 p2 = vk_struct<VkPhysicalDeviceMemoryProperties2>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2, &mb);
        {
            std::lock_guard<std::mutex> lock(impl_->budget_mutex);
            impl_->get_memory_properties2(impl_->physical_device, &p2);
        }
        for (uint32_t h = 0; h < heap_count; ++h) {
            // The driver's figures replace the estimates above; the block and allocation counts
            // remain our own.
            budgets[h].usage = mb.heapUsage[h];
            // The budget is held to the heap's size, so callers never see more than the heap has.
            budgets[h].budget = std::min(mb.heapBudget[h], memory_properties_.memoryHeaps[h].size);
        }
    }
}

// Visits every block and range, so it costs far more than get_heap_budgets. Lists are locked one
// at a time, so the totals do not describe a single instant.
void MemoryAllocator::calculate_statistics(TotalStatistics* out) {
    *out = TotalStatistics{};
    auto add_vector = [&](BlockVector& v) {
        std::lock_guard<ListMutex> lock(v.mutex);
        for (auto& b : v.blocks) {
            DetailedStatistics d;
            block_detail(*b, d);
            add_detailed(out->memory_type[v.memory_type], d);
        }
    };
    for (uint32_t t = 0; t < memory_properties_.memoryTypeCount; ++t)
        add_vector(impl_->defaults[t]);
    {
        // Here a list's mutex is taken while pools_mutex is held. Code that needs both must keep
        // this order, or two threads could block each other.
        std::lock_guard<std::mutex> lock(impl_->pools_mutex);
        for (MemoryPool* p : impl_->pools)
            add_vector(p->vector);
    }
    {
        std::lock_guard<std::mutex> lock(impl_->dedicated_mutex);
        for (Allocation* al : impl_->dedicated) {
            DetailedStatistics d;
            // Counts as one block with one allocation and no free range, matching what place()
            // adds to the heap counters.
            d.stats = {1, 1, al->memory_size, al->size};
            d.allocation_size_min = d.allocation_size_max = al->size;
            add_detailed(out->memory_type[al->memory_type], d);
        }
    }
    // Done last, when the figures per type are complete: each type is added once to its heap and
    // once to the total.
    for (uint32_t t = 0; t < memory_properties_.memoryTypeCount; ++t) {
        add_detailed(out->memory_heap[memory_properties_.memoryTypes[t].heapIndex], out->memory_type[t]);
        add_detailed(out->total, out->memory_type[t]);
    }
}

void MemoryAllocator::get_pool_statistics(MemoryPool* pool, Statistics* stats) {
    *stats = Statistics{};
    if (!pool) return;
    // The per-block counters suffice here, so the lock is held only briefly and no ranges are
    // walked.
    std::lock_guard<ListMutex> lock(pool->vector.mutex);
    for (auto& b : pool->vector.blocks) {
        stats->block_count++;
        stats->block_bytes += b->size;
        stats->allocation_count += b->allocation_count;
        stats->allocation_bytes += b->used_bytes;
    }
}

void MemoryAllocator::set_allocation_user_data(Allocation* al, void* data) {
    if (al) al->user_data = data;
}
void* MemoryAllocator::allocation_user_data(const Allocation* al) {
    return al ? al->user_data : nullptr;
}

// Starts a defragmentation of a custom pool; nothing moves yet. The limits apply to each pass, and
// 0 means unlimited. The context has to be given back through end_defragmentation.
VkResult MemoryAllocator::begin_defragmentation(MemoryPool* pool, VkDeviceSize max_bytes, uint32_t max_moves,
                                                DefragmentationContext** context) {
    *context = nullptr;
    if (!pool) return VK_ERROR_INITIALIZATION_FAILED;
    auto* c = new DefragmentationContext;
    c->pool = pool;
    c->max_bytes = max_bytes ? max_bytes : ~VkDeviceSize(0);
    c->max_moves = max_moves ? max_moves : ~0u;
    *context = c;
    return VK_SUCCESS;
}

namespace {

// Reserves a place for the allocation in one of the blocks (fullest first); null when none fits.
Allocation* reserve_place(BlockVector& v, const std::vector<Block*>& targets, const Allocation& src,
                          VkDeviceSize granularity) {
    for (Block* b : targets) {
        Block::RangeMap::const_iterator where;
        // Searches under the source's own alignment and kind, so the moved resource meets the same
        // conditions as at its first placement.
        const VkDeviceSize offset = find_place(*b, src.size, src.alignment, src.kind, granularity, &where);
        if (offset == ~VkDeviceSize(0)) continue;
        take_range(*b, where, offset, src.size, src.kind);
        // Made with new instead of the record cache, matching the plain delete in
        // end_defragmentation_pass.
        auto* d = new Allocation;
        d->vector = &v;
        d->block = b;
        d->memory = b->memory;
        d->offset = offset;
        d->size = src.size;
        d->memory_size = b->size;
        d->memory_type = src.memory_type;
        d->alignment = src.alignment;
        d->kind = src.kind;
        d->mapped = b->mapped ? static_cast<char*>(b->mapped) + offset : nullptr;
        // Keeps this record from being picked as a source while the pass that made it is still
        // planning.
        d->reservation = true;
        b->ranges[offset].owner = d;
        return d;
    }
    return nullptr;
}

} // namespace

// Plans a pass: picks allocations from sparsely used blocks and reserves places in fuller ones.
// VK_INCOMPLETE means that the caller must copy the listed allocations and then end the pass;
// VK_SUCCESS means that there is nothing to do. The sources stay valid and in place until then.
VkResult MemoryAllocator::begin_defragmentation_pass(DefragmentationContext* c,
                                                     std::vector<DefragmentationMove>& moves) {
    moves.clear();
    if (!c || c->complete) return VK_SUCCESS;
    BlockVector& v = c->pool->vector;
    std::lock_guard<ListMutex> lock(v.mutex);
    // Blocks by use, emptiest first: sources come from the front, places from the back.
    std::vector<Block*> blocks;
    // Empty blocks are no use as sources, and as targets they would only swap one used block for
    // another.
    for (auto& b : v.blocks)
        if (b->allocation_count) blocks.push_back(b.get());
    std::sort(blocks.begin(), blocks.end(),
              [](const Block* a, const Block* b) { return a->used_bytes < b->used_bytes; });
    VkDeviceSize bytes = 0;
    // Stops before the last block: the fullest has no fuller one to move into.
    for (size_t i = 0; i + 1 < blocks.size() && moves.size() < c->max_moves; ++i) {
        // Targets are the blocks fuller than this one, fullest first. With A, B, C, D in rising
        // use, block B gets D and C. Nothing moves towards an emptier block, which is what empties
        // the front ones.
        std::vector<Block*> targets(blocks.rbegin(), blocks.rend() - VkDeviceSize(i + 1));
        std::vector<Allocation*> sources;
        // A block may already hold places reserved earlier in this pass for an emptier one; those
        // have no content yet and are skipped.
        for (auto& [offset, r] : blocks[i]->ranges)
            if (r.kind != RANGE_FREE && r.owner && !r.owner->reservation) sources.push_back(r.owner);
        for (Allocation* src : sources) {
            // Ends the work on this block only. After the byte limit stops a large allocation, a
            // smaller one in the next block may still fit under it.
            if (moves.size() >= c->max_moves || bytes + src->size > c->max_bytes) break;
            Allocation* dst = reserve_place(v, targets, *src, impl_->granularity);
            if (!dst) continue;
            bytes += src->size;
            moves.push_back({src, dst, false});
        }
    }
    // A copy of the plan, so end_defragmentation can cancel a pass that the caller never ended.
    c->reserved = moves;
    if (moves.empty()) {
        c->complete = true;
        return VK_SUCCESS;
    }
    const uint32_t heap = memory_properties_.memoryTypes[v.memory_type].heapIndex;
    // While a pass is open, source and destination both take up room, so both are counted. The end
    // of the pass takes one of them off again.
    impl_->heaps[heap].allocation_count += uint32_t(moves.size());
    impl_->heaps[heap].allocation_bytes += bytes;
    return VK_INCOMPLETE;
}

namespace {

// Gives every empty block of the list back to the driver (under the list's lock).
void free_empty_blocks(MemoryAllocator::Impl& m, uint32_t heap, BlockVector& v, DefragmentationStats& stats) {
    // Unlike release(), this keeps no spare empty block, and it also frees those that were empty
    // before the pass.
    for (auto it = v.blocks.begin(); it != v.blocks.end();) {
        Block& b = **it;
        if (b.allocation_count) {
            ++it;
            continue;
        }
        if (b.mapped) m.unmap_memory(m.device, b.memory);
        m.free_memory(m.device, b.memory, nullptr);
        m.heaps[heap].block_count--;
        m.heaps[heap].block_bytes -= b.size;
        stats.blocks_freed++;
        stats.bytes_freed += b.size;
        it = v.blocks.erase(it);
    }
}

} // namespace

// Carries the planned moves out in the records. The copies must be complete and the GPU done with
// the old places before this call, because the source ranges are free for others as soon as the
// lock is released.
VkResult MemoryAllocator::end_defragmentation_pass(DefragmentationContext* c,
                                                   std::vector<DefragmentationMove>& moves) {
    if (!c) return VK_SUCCESS;
    BlockVector& v = c->pool->vector;
    const uint32_t heap = memory_properties_.memoryTypes[v.memory_type].heapIndex;
    std::lock_guard<ListMutex> lock(v.mutex);
    bool moved = false;
    for (DefragmentationMove& mv : moves) {
        Allocation* src = mv.source;
        Allocation* dst = mv.destination;
        if (!src || !dst) continue;
        // Takes off the count added for the pass, whether the move is kept or ignored, since one
        // allocation remains either way.
        impl_->heaps[heap].allocation_count--;
        impl_->heaps[heap].allocation_bytes -= dst->size;
        if (mv.ignore) {
            // An ignored move gives up the reserved place and leaves the source where it was.
            release_range(*dst->block, dst->offset);
        } else {
            // The old range has to go before the fields below are overwritten, as they are what
            // locates it. After that the caller's handle describes the new place.
            release_range(*src->block, src->offset);
            src->block = dst->block;
            src->memory = dst->memory;
            src->offset = dst->offset;
            src->memory_size = dst->memory_size;
            src->mapped = dst->mapped;
            // The range belonged to the temporary record, which is deleted below. Without this
            // line it would keep a dangling owner.
            dst->block->ranges[dst->offset].owner = src;
            c->stats.allocations_moved++;
            c->stats.bytes_moved += src->size;
            moved = true;
        }
        delete dst;
    }
    // Cleared only after the loop, because end_defragmentation passes this very vector as moves.
    c->reserved.clear();
    free_empty_blocks(*impl_, heap, v, c->stats);
    // If no move was carried out, another pass would plan the same ones again, so the
    // defragmentation ends here.
    if (!moved) c->complete = true;
    return c->complete ? VK_SUCCESS : VK_INCOMPLETE;
}

// Ends the defragmentation and deletes the context, which must not be used afterwards. With a null
// context the statistics, if asked for, are returned as defaults.
void MemoryAllocator::end_defragmentation(DefragmentationContext* c, DefragmentationStats* stats) {
    if (stats) *stats = DefragmentationStats{};
    if (!c) return;
    // A pass is still open: ending it with every move ignored returns the reserved places and
    // leaves the sources untouched.
    if (!c->reserved.empty()) {
        for (DefragmentationMove& mv : c->reserved)
            mv.ignore = true;
        end_defragmentation_pass(c, c->reserved);
    }
    // Read after the cancelled pass, which may still have freed empty blocks and counted them.
    if (stats) *stats = c->stats;
    delete c;
}

} // namespace zelk::gfx
