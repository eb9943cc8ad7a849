// The writer of GPU results into the texture cache: what it stores (read back through the cache
// reader), the descriptions it refuses, and its thread: items queued from several threads are
// all written by the time a stop returns, and a later item starts it again. Also built under
// ThreadSanitizer.
#include "gfx/nvn/textures/astc_gpu_cache_writer.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace zelk::nvn;
namespace fs = std::filesystem;

namespace {

// A BC7 result of w x h with `levels` levels and `layers` layers, its bytes counting up.
AstcGpuCacheDesc desc_for(const fs::path& dir, uint64_t key, uint32_t w, uint32_t h, uint32_t levels,
                          uint32_t layers = 1) {
    AstcGpuCacheDesc d{bc7_cache_path(dir.string(), key), key, 145, layers, 16, {}};
    for (uint32_t i = 0; i < levels; ++i)
        d.levels.push_back({std::max(1u, w >> i), std::max(1u, h >> i), 1, 0, 0});
    return d;
}
std::vector<uint8_t> bytes_for(const AstcGpuCacheDesc& d) {
    std::vector<uint8_t> b(gpu_result_bytes(d));
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 7 + d.key);
    return b;
}

} // namespace

TEST(AstcCacheWriter, WritesWhatTheCacheReaderTakesAndRefusesBadDescriptions) {
    const fs::path dir = qorn_test::scratch_dir("writer_");
    // 20x12 with 3 levels and 2 layers: 5x3, 3x2, 2x1 blocks a layer.
    const AstcGpuCacheDesc d = desc_for(dir, 0x1234, 20, 12, 3, 2);
    EXPECT_EQ(gpu_result_bytes(d), (15u + 6u + 2u) * 2 * 16);
    const std::vector<uint8_t> data = bytes_for(d);
    ASSERT_TRUE(write_gpu_result(d, data));
    CacheContent read;
    read.format = 145;
    read.layers = 2;
    read.levels = {{20, 12, 1, 0, 15 * 32}, {10, 6, 1, 15 * 32, 6 * 32}, {5, 3, 1, 21 * 32, 2 * 32}};
    ASSERT_TRUE(read_cache_file(d.path, d.key, read));
    EXPECT_EQ(read.data, data);

    struct Case {
        const char* what;
        void (*spoil)(AstcGpuCacheDesc&, std::vector<uint8_t>&);
    };
    const Case cases[] = {
        {"no path", [](AstcGpuCacheDesc& x, std::vector<uint8_t>&) { x.path.clear(); }},
        {"no levels", [](AstcGpuCacheDesc& x, std::vector<uint8_t>&) { x.levels.clear(); }},
        {"no layers", [](AstcGpuCacheDesc& x, std::vector<uint8_t>&) { x.layers = 0; }},
        {"4 bytes a block", [](AstcGpuCacheDesc& x, std::vector<uint8_t>&) { x.block_bytes = 4; }},
        {"one byte short", [](AstcGpuCacheDesc&, std::vector<uint8_t>& b) { b.pop_back(); }},
        {"one byte more", [](AstcGpuCacheDesc&, std::vector<uint8_t>& b) { b.push_back(0); }},
    };
    for (const Case& c : cases) {
        AstcGpuCacheDesc x = desc_for(dir, 0x99, 8, 8, 1);
        std::vector<uint8_t> b = bytes_for(x);
        c.spoil(x, b);
        EXPECT_FALSE(write_gpu_result(x, b)) << c.what;
        EXPECT_FALSE(fs::exists(bc7_cache_path(dir.string(), 0x99))) << c.what;
    }
}

TEST(AstcCacheWriter, StopWritesEverythingQueuedFromSeveralThreadsAndALaterItemStartsItAgain) {
    const fs::path dir = qorn_test::scratch_dir("writer_");
    const CacheWriterCounts before = cache_writer_counts();
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                ReadbackItem item;
                item.desc = desc_for(dir, uint64_t(t) << 32 | uint64_t(i), 64, 32, 2);
                item.bytes = bytes_for(item.desc);
                queue_cache_write(std::move(item));
            }
        });
    for (std::thread& t : threads)
        t.join();
    ReadbackItem bad; // wrong size: counted as failed, nothing written
    bad.desc = desc_for(dir, 0xbad, 64, 32, 2);
    bad.bytes.resize(10);
    queue_cache_write(std::move(bad));
    stop_cache_writer();
    CacheWriterCounts after = cache_writer_counts();
    EXPECT_EQ(after.written - before.written, uint64_t(kThreads * kEach));
    EXPECT_EQ(after.failed - before.failed, 1u);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            ASSERT_TRUE(fs::exists(bc7_cache_path(dir.string(), uint64_t(t) << 32 | uint64_t(i))))
                << t << " " << i;
    EXPECT_FALSE(fs::exists(bc7_cache_path(dir.string(), 0xbad)));

    ReadbackItem later;
    later.desc = desc_for(dir, 0x1a7e, 16, 16, 1);
    later.bytes = bytes_for(later.desc);
    queue_cache_write(std::move(later));
    stop_cache_writer();
    EXPECT_EQ(cache_writer_counts().written - after.written, 1u);
    EXPECT_TRUE(fs::exists(bc7_cache_path(dir.string(), 0x1a7e)));
    EXPECT_EQ(astc_readback_bytes().load(), 0u) << "no read-back buffers were involved";
}
