// The allocator under stress: eight threads through the buffer and image operations on
// lavapipe under validation (also built with ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_allocator.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_memory.h"

using namespace zelk::gfx;

#include "gfx/support/vk_tsan_suppressions.h"

// Eight threads make and free every buffer kind and image kind at random, writing through every
// mapped pointer; no validation error, and nothing left afterwards.
TEST(VkAllocator, EightThreadStressThroughBuffersAndImages) {
    // Errors only: the sanitizer run looks at the allocator, not at the log writer.
    vktest::open_test_log(zelk::LOG_ERROR);
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    // The workers only count what goes wrong, and the checks are made once on the main thread
    // after the joins.
    std::atomic<int> failures{0}, unmapped{0};
    auto worker = [&](unsigned seed) {
        // Each thread has its own generator, seeded 1234 to 1241, so the operations a thread asks
        // for repeat from run to run. Only the interleaving varies.
        std::mt19937 rng(seed);
        std::vector<Buffer> buffers;
        std::vector<Image> images;
        for (int op = 0; op < 160; ++op) {
            // Out of ten, 0 to 3 make a buffer, 4 to 6 an image, 7 and 8 free a buffer and 9 frees
            // an image. With no buffers left, 7 and 8 free an image instead. Making outweighs
            // freeing, so the live set tends to grow.
            const unsigned pick = rng() % 10;
            if (pick < 4) {
                const uint32_t kind = rng() % 4;
                uint64_t size = 256u << (rng() % 12);  // 256 B .. 512 KiB
                // One request in 25 becomes 20 MiB, which mixes dedicated allocations and their
                // release with the block traffic.
                if (rng() % 25 == 0) size = 20u << 20; // over half a block: dedicated
                Buffer b;
                const VkBufferUsageFlags usage =
                    kind == BUFFER_STAGING
                        ? VK_BUFFER_USAGE_TRANSFER_SRC_BIT
                        : VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
                if (alloc_buffer(d, size, usage, kind, b, "stress") != VK_SUCCESS) {
                    failures++;
                    continue;
                }
                if (kind != BUFFER_DEVICE_LOCAL) {
                    if (!b.mapped)
                        unmapped++;
                    else
                        std::memset(b.mapped, 0xA5, size);
                    // Done for every host-visible kind, so the flush path runs from all threads
                    // too.
                    flush_buffer(d, b);
                }
                buffers.push_back(b);
            } else if (pick < 7) {
                ImageDesc desc;
                desc.format = VK_FORMAT_R8G8B8A8_UNORM;
                // Sides of 16 to 512 pixels, chosen separately, so most images are not square.
                desc.width = 16u << (rng() % 6);
                desc.height = 16u << (rng() % 6);
                desc.make_view = 1;
                desc.name = "stress image";
                // The cases vary usage along with the movable and small-pool options, so that
                // images take different routes through the allocator.
                switch (rng() % 4) {
                case 0:
                    desc.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
                    desc.movable = 1;
                    break;
                case 1:
                    desc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
                    break;
                case 2:
                    desc.usage = VK_IMAGE_USAGE_STORAGE_BIT;
                    break;
                default:
                    desc.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
                    desc.small_texture_pool = 1;
                    break;
                }
                Image img;
                if (alloc_image(d, desc, img) != VK_SUCCESS) {
                    failures++;
                    continue;
                }
                images.push_back(img);
            } else if (!buffers.empty() && pick < 9) {
                // A thread frees only what it made itself. The device and its allocator are the
                // shared state under test, not the handles.
                size_t i = rng() % buffers.size();
                free_buffer(d, buffers[i]);
                buffers.erase(buffers.begin() + static_cast<long>(i));
            } else if (!images.empty()) {
                size_t i = rng() % images.size();
                free_image(d, images[i]);
                images.erase(images.begin() + static_cast<long>(i));
            }
        }
        // Whatever is still alive is freed on the same thread, so the frees of all eight also run
        // against each other.
        for (auto& b : buffers)
            free_buffer(d, b);
        for (auto& i : images)
            free_image(d, i);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t)
        threads.emplace_back(worker, 1234 + t);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(unmapped.load(), 0);
    // These are read while the device still exists: the objects must be gone because they were
    // freed, not because the device was torn down.
    EXPECT_EQ(vktest::gauge("vk.buffers"), 0);
    EXPECT_EQ(vktest::gauge("vk.images"), 0);
    EXPECT_EQ(vktest::gauge("vk.image_views"), 0);
    EXPECT_TRUE(d.extras->content.empty());
    TotalStatistics stats;
    d.allocator->calculate_statistics(&stats);
    EXPECT_EQ(stats.total.stats.allocation_count, 0u);
    // Has to be read before the release below, since the counts belong to the device.
    const ValidationStats v = validation_stats(d);
    EXPECT_EQ(v.errors, 0u) << v.first_error;
    vktest::release(device);
    // Only now are the memory gauges expected to be 0, because an allocator may keep an empty
    // block until it is destroyed.
    for (const char* name : {"vk.buffers", "vk.buffers.bytes", "vk.images", "vk.images.bytes",
                             "vk.image_views", "vk.memory_allocs", "vk.memory_bytes"})
        EXPECT_EQ(vktest::gauge(name), 0) << name;
}
