// The device-memory allocator on lavapipe under validation: 8-thread stress through the
// buffer and image operations, sub-allocation placement (alignment, bufferImageGranularity),
// dedicated allocations, pools, flush rounding on non-coherent memory, budgets and statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_allocator.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"

using namespace zelk::gfx;

namespace {

// For use after the device is released. Until then the device's own allocator may still hold
// memory blocks, which the last two gauges would show.
void expect_no_live_objects() {
    for (const char* name : {"vk.buffers", "vk.buffers.bytes", "vk.images", "vk.images.bytes",
                             "vk.image_views", "vk.memory_allocs", "vk.memory_bytes"})
        EXPECT_EQ(vktest::gauge(name), 0) << name;
}

// An allocator over the real device that sees changed device limits and memory flags and
// records the flush and invalidate ranges it sends.
struct FakeView {
    VkDeviceSize granularity = 0; // 0: the driver's
    VkDeviceSize atom = 0;        // 0: the driver's
    bool non_coherent = false;
    // Kept in the order they were sent, so a test that flushes one allocation at a time can match
    // entry i to allocation i.
    std::vector<VkMappedMemoryRange> flushed, invalidated;
} fake;

// Filled by make_allocator before the allocator is created, because creation already calls the
// fakes and these forward to them.
PFN_vkGetPhysicalDeviceProperties real_props;
PFN_vkGetPhysicalDeviceMemoryProperties real_memory_props;
PFN_vkFlushMappedMemoryRanges real_flush;
PFN_vkInvalidateMappedMemoryRanges real_invalidate;

VKAPI_ATTR void VKAPI_CALL fake_props(VkPhysicalDevice pd, VkPhysicalDeviceProperties* p) {
    // The driver answers first and single fields are changed afterwards, so everything a test does
    // not set stays real.
    real_props(pd, p);
    if (fake.granularity) p->limits.bufferImageGranularity = fake.granularity;
    if (fake.atom) p->limits.nonCoherentAtomSize = fake.atom;
}
VKAPI_ATTR void VKAPI_CALL fake_memory_props(VkPhysicalDevice pd, VkPhysicalDeviceMemoryProperties* p) {
    real_memory_props(pd, p);
    // Only the reported flag changes. The memory underneath behaves as before, so the real flush
    // and invalidate calls still work on it.
    if (fake.non_coherent)
        for (uint32_t i = 0; i < p->memoryTypeCount; ++i)
            p->memoryTypes[i].propertyFlags &= ~VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
}
VKAPI_ATTR VkResult VKAPI_CALL fake_flush(VkDevice d, uint32_t n, const VkMappedMemoryRange* r) {
    // The range is noted and then passed on unchanged, so the validation layer also judges what
    // the allocator sent.
    fake.flushed.insert(fake.flushed.end(), r, r + n);
    return real_flush(d, n, r);
}
VKAPI_ATTR VkResult VKAPI_CALL fake_invalidate(VkDevice d, uint32_t n, const VkMappedMemoryRange* r) {
    fake.invalidated.insert(fake.invalidated.end(), r, r + n);
    return real_invalidate(d, n, r);
}
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_gipa(VkInstance instance, const char* name) {
    // Just these two names are replaced, by exact match. Any other lookup gets the driver's
    // function, so the allocator otherwise works on the real device.
    if (!std::strcmp(name, "vkGetPhysicalDeviceProperties"))
        return reinterpret_cast<PFN_vkVoidFunction>(fake_props);
    if (!std::strcmp(name, "vkGetPhysicalDeviceMemoryProperties"))
        return reinterpret_cast<PFN_vkVoidFunction>(fake_memory_props);
    return vk_entry_points.vkGetInstanceProcAddr(instance, name);
}
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_gdpa(VkDevice device, const char* name) {
    if (!std::strcmp(name, "vkFlushMappedMemoryRanges"))
        return reinterpret_cast<PFN_vkVoidFunction>(fake_flush);
    if (!std::strcmp(name, "vkInvalidateMappedMemoryRanges"))
        return reinterpret_cast<PFN_vkVoidFunction>(fake_invalidate);
    return vk_entry_points.vkGetDeviceProcAddr(device, name);
}

// Tests set `fake` before calling this, so that creation already sees the changed limits. A test
// that reasons about blocks passes its own block size, and the result must be destroyed before the
// device is released.
MemoryAllocator* make_allocator(Device& d, VkDeviceSize block = 0) {
    real_props = vk_entry_points.vkGetPhysicalDeviceProperties;
    real_memory_props = vk_entry_points.vkGetPhysicalDeviceMemoryProperties;
    real_flush = vk_entry_points.vkFlushMappedMemoryRanges;
    real_invalidate = vk_entry_points.vkInvalidateMappedMemoryRanges;
    AllocatorCreateInfo info;
    info.instance = d.instance;
    info.physical_device = d.physical_device;
    info.device = d.device;
    // These two lookups are where the fakes get in: the allocator finds its Vulkan functions
    // through them.
    info.get_instance_proc = fake_gipa;
    info.get_device_proc = fake_gdpa;
    // Device memory is taken and returned through the engine's own hooks and not through a
    // looked-up vkAllocateMemory.
    info.allocate_memory = vk_allocate_memory_hook;
    info.free_memory = vk_free_memory_hook;
    info.preferred_large_heap_block_size = block;
    MemoryAllocator* a = nullptr;
    EXPECT_EQ(MemoryAllocator::create(info, &a), VK_SUCCESS);
    return a;
}

// Gives a small valid buffer description, with storage use unless the caller says otherwise.
VkBufferCreateInfo buffer_info(VkDeviceSize size,
                               VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) {
    VkBufferCreateInfo b = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    b.size = size;
    b.usage = usage;
    return b;
}

// A single-level, single-layer RGBA8 image of four bytes a pixel. Optimal tiling is the default,
// because that is the kind bufferImageGranularity keeps apart from buffers.
VkImageCreateInfo image_info(uint32_t w, uint32_t h, VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL) {
    VkImageCreateInfo i = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    i.imageType = VK_IMAGE_TYPE_2D;
    i.format = VK_FORMAT_R8G8B8A8_UNORM;
    i.extent = {w, h, 1};
    i.mipLevels = 1;
    i.arrayLayers = 1;
    i.samples = VK_SAMPLE_COUNT_1_BIT;
    i.tiling = tiling;
    i.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    return i;
}

} // namespace

// Ranges of one block never overlap, keep their alignment, and a linear resource never shares a
// granularity page with an optimal image (the granularity raised to 4 KiB to make it visible).
TEST(VkAllocator, SubAllocationRespectsAlignmentAndGranularity) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    // `fake` is shared by the tests in this file, so each one that makes an allocator resets it
    // and drops what the last one left.
    fake = FakeView{};
    // With a driver's small granularity the rule could hold by chance. At 4 KiB many of these
    // small resources would fit on one page, so a missing check shows up.
    fake.granularity = 4096;
    MemoryAllocator* a = make_allocator(d);
    ASSERT_TRUE(a);
    // Only one of buffer and image is set, chosen by `optimal`. A null allocation means the entry
    // has been freed and its info is out of date.
    struct Placed {
        AllocationInfo info;
        bool optimal;
        VkDeviceSize alignment;
        VkBuffer buffer;
        VkImage image;
        Allocation* allocation;
    };
    std::vector<Placed> placed;
    // A fixed seed, so a failing layout comes back on the next run.
    std::mt19937 rng(7);
    for (int i = 0; i < 120; ++i) {
        Placed p{};
        AllocationCreateInfo aci;
        p.optimal = rng() % 2;
        VkMemoryRequirements req{};
        if (p.optimal) {
            // Images of 8 to 64 by 8 pixels hold 256 to 2048 bytes of pixels, less than a page, so
            // keeping them off a buffer's page takes a deliberate gap.
            ASSERT_EQ(
                a->create_image(image_info(8u << (rng() % 4), 8), aci, &p.image, &p.allocation, &p.info),
                VK_SUCCESS);
            vk_entry_points.vkGetImageMemoryRequirements(d.device, p.image, &req);
        } else {
            // Sizes run from 100 to 3099 bytes, mostly no multiple of an alignment, so the next
            // offset has to be rounded up.
            ASSERT_EQ(
                a->create_buffer(buffer_info(100 + rng() % 3000), aci, &p.buffer, &p.allocation, &p.info),
                VK_SUCCESS);
            vk_entry_points.vkGetBufferMemoryRequirements(d.device, p.buffer, &req);
        }
        // Taken from the driver and not from the allocator, so the check further down has an
        // independent source.
        p.alignment = req.alignment;
        placed.push_back(p);
        // Happens at i = 4, 9, 14 and so on, 24 times in all. The pick may hit an entry already
        // freed, which is then left alone.
        if (i % 5 == 4) { // free one now and then so that holes get reused
            Placed& f = placed[rng() % placed.size()];
            if (f.allocation) {
                if (f.optimal)
                    a->destroy_image(f.image, f.allocation);
                else
                    a->destroy_buffer(f.buffer, f.allocation);
                f.allocation = nullptr;
            }
        }
    }
    // Offsets mean something only within one VkDeviceMemory, so the ranges are grouped by it
    // before they are compared.
    std::map<VkDeviceMemory, std::vector<const Placed*>> by_memory;
    for (auto& p : placed)
        if (p.allocation) by_memory[p.info.device_memory].push_back(&p);
    for (auto& [memory, list] : by_memory) {
        // Once sorted by offset, comparing neighbours is enough: if two ranges further apart
        // shared a page, the ones between them would lie on that page too, and some neighbouring
        // pair would differ in kind.
        std::sort(list.begin(), list.end(), [](auto* x, auto* y) { return x->info.offset < y->info.offset; });
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i]->info.offset % list[i]->alignment, 0u);
            EXPECT_LE(list[i]->info.offset + list[i]->info.size, list[i]->info.block_size);
            if (i == 0) continue;
            const Placed& prev = *list[i - 1];
            // One past the last byte, hence the - 1 in the page check. A buffer ending at 5000 has
            // its last byte, 4999, on page 1, so an image may start at 8192 on page 2 but not at
            // 6000.
            const VkDeviceSize prev_end = prev.info.offset + prev.info.size;
            EXPECT_LE(prev_end, list[i]->info.offset) << "overlap";
            if (prev.optimal != list[i]->optimal) {
                EXPECT_NE((prev_end - 1) / 4096, list[i]->info.offset / 4096)
                    << "linear and optimal share a page";
            }
        }
    }
    for (auto& p : placed) {
        if (!p.allocation) continue;
        if (p.optimal)
            a->destroy_image(p.image, p.allocation);
        else
            a->destroy_buffer(p.buffer, p.allocation);
    }
    // The allocator gives its blocks back to the device, so it has to go first.
    MemoryAllocator::destroy(a);
    EXPECT_EQ(validation_stats(d).errors, 0u) << validation_stats(d).first_error;
    vktest::release(device);
    expect_no_live_objects();
}

// With 8 MiB blocks the border is 4 MiB: exactly half still goes into a shared block, one byte
// more gets memory of its own, and 24 MiB could not fit a block at all.
TEST(VkAllocator, DedicatedAboveHalfABlockAndMappedMemoryIsWritable) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    fake = FakeView{};
    MemoryAllocator* a = make_allocator(*device, 8u << 20);
    const VkDeviceSize block = a->block_size_for_type(0);
    // The cases below are worked out from this size, so stop here if the allocator chose another
    // one.
    ASSERT_EQ(block, 8u << 20);
    struct Case {
        VkDeviceSize size;
        bool dedicated;
    };
    for (const Case& c :
         {Case{block / 2, false}, Case{block / 2 + 1, true}, Case{block * 3, true}, Case{4096, false}}) {
        VkBuffer b;
        Allocation* al;
        AllocationInfo info;
        AllocationCreateInfo aci;
        aci.flags = ALLOCATION_CREATE_MAPPED | ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE;
        ASSERT_EQ(a->create_buffer(buffer_info(c.size), aci, &b, &al, &info), VK_SUCCESS) << c.size;
        EXPECT_EQ(info.dedicated, c.dedicated) << c.size;
        // A dedicated allocation is its own block. It is compared with info.size and not c.size,
        // since the driver may require more than was asked for.
        EXPECT_EQ(info.block_size, c.dedicated ? info.size : block);
        EXPECT_EQ(info.block_memory, info.device_memory);
        ASSERT_NE(info.mapped, nullptr);
        // Writes the full requested size, so a mapping shorter than the buffer would fault here.
        std::memset(info.mapped, 1, c.size);
        // Freed before the next case, so each size is placed with nothing else alive.
        a->destroy_buffer(b, al);
    }
    MemoryAllocator::destroy(a);
    EXPECT_EQ(validation_stats(*device).errors, 0u) << validation_stats(*device).first_error;
    vktest::release(device);
    expect_no_live_objects();
}

TEST(VkAllocator, CustomPoolHasFixedBlocksAndALimit) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    fake = FakeView{};
    MemoryAllocator* a = make_allocator(*device);
    PoolCreateInfo pci;
    pci.memory_type = 0;
    pci.block_size = 1u << 20;
    // With one block of 1 MiB allowed, four buffers of 256 KiB fill the pool exactly and a fifth
    // has nowhere to go.
    pci.max_blocks = 1;
    MemoryPool* pool = nullptr;
    ASSERT_EQ(a->create_pool(pci, &pool), VK_SUCCESS);
    AllocationCreateInfo aci;
    aci.pool = pool;
    std::vector<std::pair<VkBuffer, Allocation*>> made;
    for (int i = 0; i < 4; ++i) {
        VkBuffer b;
        Allocation* al;
        AllocationInfo info;
        ASSERT_EQ(a->create_buffer(buffer_info(256u << 10), aci, &b, &al, &info), VK_SUCCESS);
        // A pooled allocation must come out of the pool's block. Memory of its own would get round
        // the limit this test is about.
        EXPECT_FALSE(info.dedicated);
        EXPECT_EQ(info.block_size, 1u << 20);
        made.push_back({b, al});
    }
    VkBuffer b;
    Allocation* al;
    // The pool has to fail and not fall back to memory outside it. The buffer handle must come
    // back null, so the caller is not left with an unbound buffer.
    EXPECT_EQ(a->create_buffer(buffer_info(256u << 10), aci, &b, &al), VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_EQ(b, VK_NULL_HANDLE);
    Statistics s;
    a->get_pool_statistics(pool, &s);
    EXPECT_EQ(s.block_count, 1u);
    EXPECT_EQ(s.allocation_count, 4u);
    EXPECT_EQ(s.block_bytes, 1u << 20);
    // 99 is no valid memory type, so the later check for 0 passes only if the call really wrote
    // its answer, the pool's own type.
    uint32_t type = 99;
    EXPECT_EQ(a->find_memory_type_for_buffer_info(buffer_info(64), aci, &type), VK_SUCCESS);
    EXPECT_EQ(type, 0u);
    // One full block: nothing to move.
    DefragmentationContext* ctx = nullptr;
    ASSERT_EQ(a->begin_defragmentation(pool, 0, 0, &ctx), VK_SUCCESS);
    std::vector<DefragmentationMove> moves;
    // VK_SUCCESS here means there is nothing left to do. A pass that has moves to offer returns
    // VK_INCOMPLETE, as the next test shows.
    EXPECT_EQ(a->begin_defragmentation_pass(ctx, moves), VK_SUCCESS);
    EXPECT_TRUE(moves.empty());
    DefragmentationStats moved;
    // Starts at a wrong value so that the 0 below proves the statistics were written and not just
    // left alone.
    moved.allocations_moved = 5;
    a->end_defragmentation(ctx, &moved);
    EXPECT_EQ(moved.allocations_moved, 0u);
    for (auto& [buf, alloc] : made)
        a->destroy_buffer(buf, alloc);
    // The order matters: buffers first, then the pool they came from, then the allocator.
    a->destroy_pool(pool);
    MemoryAllocator::destroy(a);
    vktest::release(device);
    expect_no_live_objects();
}

// On non-coherent memory a flush covers the allocation rounded out to nonCoherentAtomSize and
// clamped to the block; on coherent memory nothing is sent.
// Four 1 MiB blocks a quarter used each: passes within their limits move the allocations into
// the fullest block, ignored moves stay where they were, and the emptied blocks go back to the
// driver (the pool's and the heap's figures agree).
TEST(VkAllocator, DefragmentationEmptiesSparseBlocksIntoFullerOnes) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    fake = FakeView{};
    MemoryAllocator* a = make_allocator(*device);
    PoolCreateInfo pci;
    pci.memory_type = 0;
    // No block limit is set this time, so the pool can grow to four blocks.
    pci.block_size = 1u << 20;
    MemoryPool* pool = nullptr;
    ASSERT_EQ(a->create_pool(pci, &pool), VK_SUCCESS);
    AllocationCreateInfo aci;
    aci.pool = pool;
    std::vector<std::pair<VkBuffer, Allocation*>> kept, freed;
    // Sixteen buffers of 256 KiB make 4 MiB, four to a block. Those with i = 0, 4, 8 and 12 are
    // kept, the first one of each block.
    for (int i = 0; i < 16; ++i) {
        VkBuffer b;
        Allocation* al;
        ASSERT_EQ(a->create_buffer(buffer_info(256u << 10), aci, &b, &al), VK_SUCCESS);
        // i + 1 and not i, so no allocation carries a null tag and the check during the later
        // passes can tell a lost tag from a real one.
        MemoryAllocator::set_allocation_user_data(al, reinterpret_cast<void*>(uintptr_t(i + 1)));
        (i % 4 == 0 ? kept : freed).push_back({b, al});
    }
    for (auto& [b, al] : freed)
        a->destroy_buffer(b, al);
    Statistics s;
    a->get_pool_statistics(pool, &s);
    // Every block still holds one kept buffer, so none could be given back by the frees alone. The
    // layout the test needs is confirmed before moving anything.
    ASSERT_EQ(s.block_count, 4u);
    ASSERT_EQ(s.allocation_count, 4u);

    DefragmentationContext* ctx = nullptr;
    // The last number limits a pass to two moves. Three are needed to empty three blocks, so one
    // pass cannot finish the job.
    ASSERT_EQ(a->begin_defragmentation(pool, 0, 2, &ctx), VK_SUCCESS);
    std::vector<DefragmentationMove> moves;
    ASSERT_EQ(a->begin_defragmentation_pass(ctx, moves), VK_INCOMPLETE);
    ASSERT_EQ(moves.size(), 2u) << "the per-pass move limit";
    // Stands for a caller that cannot move this allocation now. Its place is noted before the pass
    // ends so that it can be compared afterwards.
    moves[1].ignore = true;
    Allocation* ignored = moves[1].source;
    AllocationInfo before;
    a->get_allocation_info(ignored, &before);
    Allocation* moved = moves[0].source;
    AllocationInfo dest;
    // The destination is read now because ending the pass hands its place over to the source.
    a->get_allocation_info(moves[0].destination, &dest);
    EXPECT_NE(dest.device_memory, VK_NULL_HANDLE);
    // Ending the pass is what makes the moves count. The first allocation keeps its handle but now
    // reports the destination's memory and offset, the ignored one must report its old place. No
    // contents are copied, the test looks at the bookkeeping only.
    EXPECT_EQ(a->end_defragmentation_pass(ctx, moves), VK_INCOMPLETE);
    AllocationInfo after;
    a->get_allocation_info(moved, &after);
    EXPECT_EQ(after.device_memory, dest.device_memory);
    EXPECT_EQ(after.offset, dest.offset);
    a->get_allocation_info(ignored, &after);
    EXPECT_EQ(after.device_memory, before.device_memory);
    EXPECT_EQ(after.offset, before.offset);
    // Goes on until a pass has nothing to offer. The bound of 8 only keeps a fault from looping
    // forever, and the figures below would then fail.
    for (int pass = 0; pass < 8; ++pass) {
        if (a->begin_defragmentation_pass(ctx, moves) == VK_SUCCESS) break;
        // The tag set at creation has to survive the moves, as it is how an owner would find its
        // object from a move.
        for (const DefragmentationMove& m : moves)
            EXPECT_NE(MemoryAllocator::allocation_user_data(m.source), nullptr);
        a->end_defragmentation_pass(ctx, moves);
    }
    DefragmentationStats st;
    a->end_defragmentation(ctx, &st);
    // Emptying three of four blocks takes three moves of 256 KiB, 768 KiB in all, and frees 3 MiB.
    // The move ignored in the first pass does not count.
    EXPECT_EQ(st.allocations_moved, 3u);
    EXPECT_EQ(st.bytes_moved, 3u * (256u << 10));
    EXPECT_EQ(st.blocks_freed, 3u);
    EXPECT_EQ(st.bytes_freed, 3u << 20);
    a->get_pool_statistics(pool, &s);
    EXPECT_EQ(s.block_count, 1u);
    EXPECT_EQ(s.allocation_count, 4u);
    // Four buffers of 256 KiB now fill the remaining 1 MiB block completely.
    EXPECT_EQ(s.allocation_bytes, 1u << 20);
    std::vector<HeapBudget> budgets(VK_MAX_MEMORY_HEAPS);
    a->get_heap_budgets(budgets.data());
    // The pool uses memory type 0, so its block is counted under that type's heap. The figures can
    // be equal only because the pool is all this allocator holds.
    const uint32_t heap = a->memory_properties().memoryTypes[0].heapIndex;
    EXPECT_EQ(budgets[heap].stats.block_bytes, 1u << 20);
    EXPECT_EQ(budgets[heap].stats.allocation_bytes, 1u << 20);
    // The handles from creation are still the right ones after the moves, since a move changes an
    // allocation's place and not its identity.
    for (auto& [b, al] : kept)
        a->destroy_buffer(b, al);
    a->destroy_pool(pool);
    MemoryAllocator::destroy(a);
    EXPECT_EQ(validation_stats(*device).errors, 0u) << validation_stats(*device).first_error;
    vktest::release(device);
    expect_no_live_objects();
}

TEST(VkAllocator, FlushAndInvalidateRoundToTheAtomAndSkipCoherentMemory) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    // The same steps run with coherent and non-coherent memory, so the only difference in what is
    // sent comes from the flag.
    for (bool non_coherent : {false, true}) {
        // Also empties the recorded ranges, so the second round counts from 0.
        fake = FakeView{};
        fake.non_coherent = non_coherent;
        fake.atom = 256;
        // Blocks of 1 MiB keep all four sizes far below half a block, so they are sub-allocated
        // and do not start at offset 0 of their own memory each time.
        MemoryAllocator* a = make_allocator(*device, 1u << 20);
        AllocationCreateInfo aci;
        aci.flags = ALLOCATION_CREATE_MAPPED | ALLOCATION_CREATE_HOST_ACCESS_RANDOM;
        std::vector<std::pair<VkBuffer, AllocationInfo>> made;
        std::vector<Allocation*> allocations;
        // None of the sizes is a multiple of 256, so the end of a range has to be rounded.
        for (VkDeviceSize size : {100u, 300u, 64u, 1000u}) {
            VkBuffer b;
            Allocation* al;
            AllocationInfo info;
            ASSERT_EQ(a->create_buffer(buffer_info(size), aci, &b, &al, &info), VK_SUCCESS);
            made.push_back({b, info});
            allocations.push_back(al);
            // Flushed straight after creation, one call for each allocation. This is what lets
            // fake.flushed[i] be compared with made[i] below.
            EXPECT_EQ(a->flush_allocation(al, 0, VK_WHOLE_SIZE), VK_SUCCESS);
            EXPECT_EQ(a->invalidate_allocation(al, 0, VK_WHOLE_SIZE), VK_SUCCESS);
        }
        if (!non_coherent) {
            EXPECT_TRUE(fake.flushed.empty());
            EXPECT_TRUE(fake.invalidated.empty());
        } else {
            ASSERT_EQ(fake.flushed.size(), made.size());
            ASSERT_EQ(fake.invalidated.size(), made.size());
            for (size_t i = 0; i < made.size(); ++i) {
                const AllocationInfo& info = made[i].second;
                const VkMappedMemoryRange& r = fake.flushed[i];
                EXPECT_EQ(r.memory, info.device_memory);
                // Rounds down to the atom: an allocation at offset 300 is flushed from 256.
                EXPECT_EQ(r.offset, info.offset / 256 * 256);
                EXPECT_EQ(r.offset % 256, 0u);
                // Rounds the end up, but not past the block. An allocation at 256 with 300 bytes
                // ends at 556, which becomes 768, so the range is 512 bytes long.
                const VkDeviceSize end =
                    std::min<VkDeviceSize>((info.offset + info.size + 255) / 256 * 256, info.block_size);
                // A range that reaches the end of the block is sent as VK_WHOLE_SIZE, which Vulkan
                // accepts even where the memory size is no multiple of the atom.
                EXPECT_EQ(r.size, end == info.block_size ? VK_WHOLE_SIZE : end - r.offset);
                EXPECT_EQ(fake.invalidated[i].offset, r.offset);
            }
        }
        for (size_t i = 0; i < made.size(); ++i)
            a->destroy_buffer(made[i].first, allocations[i]);
        MemoryAllocator::destroy(a);
    }
    EXPECT_EQ(validation_stats(*device).errors, 0u) << validation_stats(*device).first_error;
    vktest::release(device);
}

TEST(VkAllocator, BudgetEstimateAndStatisticsFollowTheBlocks) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    fake = FakeView{};
    MemoryAllocator* a = make_allocator(*device, 4u << 20);
    ASSERT_FALSE(a->budget_from_driver()); // lavapipe has no VK_EXT_memory_budget
    const VkDeviceSize heap = a->memory_properties().memoryHeaps[0].size;
    HeapBudget budgets[VK_MAX_MEMORY_HEAPS];
    a->get_heap_budgets(budgets);
    // Without a driver figure the budget is 80 percent of the heap. Dividing first matters for an
    // exact match: 1009 / 10 * 8 is 800, while 1009 * 8 / 10 would be 807.
    EXPECT_EQ(budgets[0].budget, heap / 10 * 8);
    EXPECT_EQ(budgets[0].usage, 0u);
    std::vector<std::pair<VkBuffer, Allocation*>> made;
    // With 4 MiB blocks the two small buffers share one block, while 3 MiB is over half a block
    // and gets its own memory.
    for (VkDeviceSize size : {1000u, 2000u, 3u << 20}) {
        VkBuffer b;
        Allocation* al;
        ASSERT_EQ(a->create_buffer(buffer_info(size), AllocationCreateInfo{}, &b, &al), VK_SUCCESS);
        made.push_back({b, al});
    }
    a->get_heap_budgets(budgets);
    EXPECT_EQ(budgets[0].stats.block_count, 2u); // one block and one dedicated allocation
    EXPECT_EQ(budgets[0].stats.allocation_count, 3u);
    // The estimate counts whole blocks and not just the parts handed out, since a block takes up
    // the heap whether or not it is full.
    EXPECT_EQ(budgets[0].usage, budgets[0].stats.block_bytes);
    TotalStatistics stats;
    a->calculate_statistics(&stats);
    EXPECT_EQ(stats.total.stats.allocation_count, 3u);
    EXPECT_EQ(stats.total.stats.block_count, 2u);
    // Two separate ways to the same figures, the running budget and the full count, so a counter
    // that drifted from the blocks would show.
    EXPECT_EQ(stats.total.stats.block_bytes, budgets[0].stats.block_bytes);
    EXPECT_EQ(stats.memory_heap[0].stats.allocation_bytes, budgets[0].stats.allocation_bytes);
    // The shared block holds only about 3000 of its 4 MiB, so at least one free range has to be
    // found.
    EXPECT_GE(stats.total.free_range_count, 1u);
    for (auto& [b, al] : made)
        a->destroy_buffer(b, al);
    a->get_heap_budgets(budgets);
    EXPECT_EQ(budgets[0].stats.allocation_count, 0u);
    EXPECT_EQ(budgets[0].stats.block_count, 1u); // one empty block stays for the next request
    MemoryAllocator::destroy(a);
    vktest::release(device);
    expect_no_live_objects();
}

// Memory type choice on a discrete GPU's usual layout.
TEST(VkAllocator, MemoryTypeChoiceByHostAccess) {
    // The ranking works on a hand-made description, so this test needs no device and can show a
    // layout lavapipe does not have.
    VkPhysicalDeviceMemoryProperties mp{};
    const VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                                HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                                PR = VK_MEMORY_PROPERTY_PROTECTED_BIT;
    // The position is the type index the cases refer to: 0 protected, 1 device-local, 2
    // host-visible, 3 host-visible and cached, 4 both device-local and host-visible.
    const VkMemoryPropertyFlags types[] = {DL | PR, DL, HV | HC, HV | HC | CA, DL | HV | HC};
    mp.memoryTypeCount = 5;
    // Device-local types go to heap 0 and system memory to heap 1.
    for (uint32_t i = 0; i < 5; ++i)
        mp.memoryTypes[i] = {types[i], (types[i] & DL) ? 0u : 1u};
    mp.memoryHeapCount = 2;
    struct Case {
        const char* what;
        uint32_t flags;
        uint32_t usage;
        bool device_access;
        // One bit for each allowed type, as in VkMemoryRequirements: 0x1F allows all five, 0x04
        // only type 2.
        uint32_t bits;
        uint32_t best;
    };
    const uint32_t seq = ALLOCATION_CREATE_MAPPED | ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE;
    const uint32_t rnd = ALLOCATION_CREATE_MAPPED | ALLOCATION_CREATE_HOST_ACCESS_RANDOM;
    const Case cases[] = {
        {"GPU-only: plain device-local, never protected", 0, MEMORY_USAGE_AUTO, true, 0x1F, 1},
        {"upload used by the GPU: device-local and host-visible", seq, MEMORY_USAGE_AUTO, true, 0x1F, 4},
        {"read-back: cached system memory", rnd, MEMORY_USAGE_AUTO, true, 0x1F, 3},
        {"staging: host memory preferred, not cached", seq, MEMORY_USAGE_AUTO_PREFER_HOST, false, 0x1F, 2},
        {"the driver's type bits win", 0, MEMORY_USAGE_AUTO, true, 0x04, 2},
    };
    for (const Case& c : cases) {
        AllocationCreateInfo aci;
        aci.flags = c.flags;
        aci.usage = c.usage;
        // The list comes back best first. In the last case no device-local type is allowed and
        // type 2 is still offered, so device-local is a wish and not a condition for GPU-only
        // memory.
        auto ranked = rank_memory_types(mp, c.bits, aci, c.device_access, false);
        ASSERT_FALSE(ranked.empty()) << c.what;
        EXPECT_EQ(ranked.front(), c.best) << c.what;
        // Type 0 must be missing from the whole list and not just from the front, since a caller
        // may work down the list when a type is full.
        EXPECT_EQ(std::count(ranked.begin(), ranked.end(), 0u), 0) << "protected memory offered: " << c.what;
    }
    // 0x03 allows only types 0 and 1, neither of them host-visible. For mapped memory that is a
    // hard condition, so the list is empty and there is no second-best answer.
    AllocationCreateInfo mapped;
    mapped.flags = seq;
    EXPECT_TRUE(rank_memory_types(mp, 0x03, mapped, true, false).empty())
        << "mapped memory needs a host-visible type";
}
