// Allocator figures: the vma gauges and their once-a-second statistics, the cached percentage,
// heap choice, the report lines and the system memory line.
#include <gtest/gtest.h>

#include <thread>

#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_allocator.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_memory.h"
#include "gfx/vulkan/vk_stats.h"

using namespace zelk::gfx;

namespace {
// Compares names only, so a gauge whose value is zero still counts as present. The same check
// serves after the release, where the name itself must be gone.
bool has_gauge(const char* name) {
    for (auto& [n, v] : zelk::snapshot_gauges())
        if (n == name) return true;
    return false;
}
constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
} // namespace

TEST(VkStats, GaugesFollowTheAllocatorAndStatisticsAreCachedForASecond) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    Device& d = *device;
    for (const char* g : {"vma.device_usage_mb", "vma.device_budget_mb", "vma.alloc_count", "vma.alloc_mb",
                          "vma.block_count", "vma.block_mb"})
        EXPECT_TRUE(has_gauge(g)) << g;
    // The heap size is divided by ten before multiplying by eight, so the expected budget is 80%
    // of the heap, rounded down to whole MiB: a 2 GiB heap gives 1638.
    EXPECT_EQ(vktest::gauge("vma.device_budget_mb"),
              static_cast<int64_t>((d.allocator->memory_properties().memoryHeaps[0].size / 10 * 8) >> 20));
    // Has to be read before the allocation. It is the baseline for both later checks: the
    // unchanged count inside the second and count + 1 after it.
    const int64_t count = vktest::gauge("vma.alloc_count");
    Buffer b;
    ASSERT_EQ(alloc_buffer(d, 48 * MiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, BUFFER_DEVICE_LOCAL, b),
              VK_SUCCESS);
    EXPECT_EQ(vktest::gauge("vma.alloc_count"), count) << "the statistics walk runs at most once a second";
    EXPECT_GE(vktest::gauge("vma.device_usage_mb"), 48) << "the budget gauges are read fresh";
    // Longer than the one-second limit, so the next gauge read walks the allocator again and sees
    // the new buffer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(vktest::gauge("vma.alloc_count"), count + 1);
    EXPECT_GE(vktest::gauge("vma.block_mb"), 48);

    // The percentage is computed at most every 250 ms.
    const int32_t first = vram_used_percent();
    Buffer more;
    // Big enough to move the percentage clearly: from 48 MiB in use, about 3% of the budget, to
    // 560 MiB, about 34%.
    ASSERT_EQ(alloc_buffer(d, 512 * MiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, BUFFER_DEVICE_LOCAL, more),
              VK_SUCCESS);
    // Still inside the 250 ms window, so the earlier value comes back although 512 MiB more is in
    // use.
    EXPECT_EQ(vram_used_percent(), first);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int32_t later = vram_used_percent();
    EXPECT_GT(later, first);
    EXPECT_GE(later, 30); // (48 + 512) MiB of a 1.6 GiB estimated budget

    VideoMemoryFigures f;
    video_memory_figures(f);
    EXPECT_EQ(f.heap_size, d.allocator->memory_properties().memoryHeaps[0].size);
    // Zero marks the figures as estimates, which is why the budget above is a fixed share of the
    // heap.
    EXPECT_EQ(f.from_driver, 0);
    EXPECT_GE(f.taken, 560 * MiB);
    EXPECT_GE(f.driver_allocations, f.taken);

    AllocatorReport report;
    gather_allocator_report(d, report);
    EXPECT_EQ(report.valid, 1);
    // Exactly the two buffers made here; any allocation the device kept for itself in the video
    // heap would break this count.
    EXPECT_EQ(report.video.allocation_count, 2u);
    EXPECT_GE(report.video.allocation_bytes, 560 * MiB);
    char line[1024];
    EXPECT_GT(format_allocator_report(report, line, sizeof line), 0u);
    // Searching backwards from position 0 can match only at the start of the line, so this is a
    // prefix test.
    EXPECT_EQ(std::string(line).rfind("allocator: video heap ", 0), 0u) << line;

    // Both buffers are returned while the device that allocated them still exists.
    free_buffer(d, b);
    free_buffer(d, more);
    vktest::release(device);
    EXPECT_FALSE(has_gauge("vma.alloc_count"));
    EXPECT_EQ(video_memory_provider(), nullptr);
    EXPECT_EQ(shared_heap_usage(), 0);
    VideoMemoryFigures untouched;
    // A marker value: with no allocator left, the call must leave the caller's structure as it
    // was, not zero it.
    untouched.usage = 77;
    video_memory_figures(untouched);
    EXPECT_EQ(untouched.usage, 77u);
}

TEST(VkStats, SharedHeapChoice) {
    VkPhysicalDeviceMemoryProperties discrete{};
    discrete.memoryHeapCount = 2;
    discrete.memoryHeaps[0] = {12 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    discrete.memoryHeaps[1] = {256 * MiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    discrete.memoryTypeCount = 2;
    discrete.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
    discrete.memoryTypes[1] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 1};
    // Both heaps are device local, and the 12 GiB one is chosen although only the 256 MiB one has
    // a host visible type.
    EXPECT_EQ(shared_heap_index(&discrete, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), 0);
    VkPhysicalDeviceMemoryProperties integrated{};
    integrated.memoryHeapCount = 1;
    integrated.memoryHeaps[0] = {16 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    integrated.memoryTypeCount = 1;
    integrated.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                                 0};
    EXPECT_EQ(shared_heap_index(&integrated, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU), -1);
    // The same memory layout gives 0 or -1 depending on the device type alone; -1 means that no
    // heap is chosen.
    EXPECT_EQ(shared_heap_index(&integrated, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), 0);
    EXPECT_EQ(shared_heap_index(nullptr, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU), -1);
}

TEST(VkStats, AllocatorReportFreeShareRoundsHalfUp) {
    // The share is (blocks - allocated) / blocks. 600 and 450 MiB give 150 / 600 = 25%; 2 of 3
    // free is 66.7%, printed as 67, so the result is not truncated. Zero blocks must give 0%
    // without a division by zero.
    struct Case {
        uint64_t blocks, allocated;
        const char* expected;
    };
    const Case cases[] = {
        {600 * MiB, 450 * MiB, "150 MiB free inside the blocks (25%"},
        {3, 2, "(33%"},
        {2, 1, "(50%"},
        {3, 1, "(67%"},
        {0, 0, "(0%"},
        {1 * MiB, 2 * MiB, "0 MiB free inside the blocks (0%"}, // a negative difference is written as 0
    };
    for (const Case& c : cases) {
        AllocatorReport r;
        r.valid = 1;
        r.video.block_bytes = c.blocks;
        r.video.allocation_bytes = c.allocated;
        char line[1024];
        ASSERT_GT(format_allocator_report(r, line, sizeof line), 0u);
        EXPECT_NE(std::string(line).find(c.expected), std::string::npos) << line;
    }
    // A report nobody has filled in is not valid, and the formatter returns length 0 for it.
    AllocatorReport invalid;
    char line[16] = "x";
    EXPECT_EQ(format_allocator_report(invalid, line, sizeof line), 0u);
}

TEST(VkStats, ContentReportGroups) {
    ContentReport r;
    r.valid = 1;
    // The slots are textures, render targets, storage images and buffers, in that order, as the
    // expected text below shows. Free space is the block size less their sum: 32 - 20 = 12 MiB
    // here, 32 - 15 = 17 MiB for the mixed block.
    const uint64_t textures_only[4] = {20 * MiB, 0, 0, 0};
    const uint64_t mixed[4] = {2 * MiB, 8 * MiB, 4 * MiB, 1 * MiB};
    add_block(r.textures_only, 32 * MiB, textures_only);
    add_block(r.with_others, 32 * MiB, mixed);
    // The mixed block is added a second time because 15 of 32 MiB is under half. This group
    // overlaps the other two, so the total below is 2 blocks, not 3.
    add_block(r.under_half, 32 * MiB, mixed);
    EXPECT_EQ(r.with_others.blocks, 1u);
    EXPECT_EQ(r.with_others.in_use[1], 8 * MiB);
    // add_block sees only the group it is given, so the totals are set by hand. No allocated bytes
    // are set, hence "64 MiB free" although the groups hold 35 MiB.
    r.blocks = 2;
    r.block_bytes = 64 * MiB;
    r.allocations = 5;
    char line[1024];
    ASSERT_GT(format_content_report(r, line, sizeof line), 0u);
    const std::string text = line;
    EXPECT_NE(text.find("textures only 1 blocks / 32 MiB, 12 MiB free"), std::string::npos) << text;
    EXPECT_NE(text.find("with other allocations 1 blocks / 32 MiB, 17 MiB free (render targets 8, storage "
                        "images 4, buffers 1, textures 2 MiB in them)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("64 MiB, 5 allocations, 64 MiB free"), std::string::npos) << text;
}

TEST(VkStats, SystemMemoryLineCarriesTheVideoSuffixOnlyWithAnAllocator) {
    auto log = vktest::open_test_log();
    // The same arguments are logged before, during and after the device's life, so only the suffix
    // can differ between the three lines.
    log_system_memory(3.5, 16.0, 10.0, 24.0);
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    log_system_memory(3.5, 16.0, 10.0, 24.0);
    vktest::release(device);
    log_system_memory(3.5, 16.0, 10.0, 24.0);
    const std::string text = vktest::log_text(log);
    const std::string line = "system: RAM 3.5 GB free of 16.0 GB, commit 10.0 GB free of 24.0 GB";
    size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    // A newline straight after the text proves that there is no suffix.
    EXPECT_EQ(text.substr(first + line.size(), 1), "\n");
    // Starting one past the previous match moves the search on to the next identical line.
    size_t second = text.find(line, first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(text.substr(second + line.size(), 16), "; video memory: ");
    EXPECT_NE(text.find("(estimates, heap 2.0 GB)"), std::string::npos);
    size_t third = text.find(line, second + 1);
    ASSERT_NE(third, std::string::npos);
    EXPECT_EQ(text.substr(third + line.size(), 1), "\n");
    EXPECT_EQ(text.find("of the OS budget"), std::string::npos) << "estimates never warn";
}

// The video-memory figures source slot: empty, the report has only the system line; set twice,
// only the second source is asked; cleared, empty again.
void first_source(VideoMemoryFigures& f) {
    f.heap_size = 8ull << 30;
    f.usage = 1ull << 30;
    f.budget = 6ull << 30;
}
void second_source(VideoMemoryFigures& f) {
    // Keeps the first source's heap and budget and changes the usage, so 1.00 GB in the log would
    // show that the first source had been asked.
    first_source(f);
    f.usage = 3ull << 30;
    f.from_driver = 1;
}

TEST(VkStats, VramFiguresSourceSlot) {
    auto log = vktest::open_test_log();
    // The first logged line is expected without a suffix, so the slot must start out empty.
    ASSERT_EQ(vram_figures_source(), nullptr);
    log_system_memory(4, 16, 8, 32);
    set_vram_figures_source(first_source);
    set_vram_figures_source(second_source);
    EXPECT_EQ(vram_figures_source(), &second_source);
    log_system_memory(4, 16, 8, 32);
    // Besides setting up the third line, this keeps the source from staying installed for later
    // tests.
    set_vram_figures_source(nullptr);
    log_system_memory(4, 16, 8, 32);
    const std::string text = vktest::log_text(log);
    EXPECT_EQ(text.find("video memory: 1.00 GB"), std::string::npos) << "the first source is gone";
    EXPECT_NE(text.find("video memory: 3.00 GB in use of a 6.00 GB budget (driver figures, heap 8.0 GB)"),
              std::string::npos)
        << text;
    size_t lines = 0;
    for (size_t at = text.find("system: RAM"); at != std::string::npos; at = text.find("system: RAM", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
    size_t with_video = 0;
    for (size_t at = text.find("; video memory:"); at != std::string::npos;
         at = text.find("; video memory:", at + 1))
        ++with_video;
    EXPECT_EQ(with_video, 1u) << "only while a source is set";
}
