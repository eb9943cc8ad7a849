// The uniform-block watch over blocks in guest memory: saturating counters, the 64 KiB and word
// limits, bindings outside guest memory never read, and the report and files every 300 draws.
#include "gfx/nvn/replay/trace/draw_watch.h"
#include "gfx/support/vk_test_support.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "support/text_count.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

using namespace zelk;
using namespace zelk::nvn;
using zelk::mem::kHeapRegionBase;

std::vector<uint8_t> file_bytes(const char* path) {
    // A file that can't be opened leaves the stream failed and yields an empty vector, so the size
    // checks below also catch a file that was not written.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(UboWatch, CountersLimitsAndReport) {
    const auto log = vktest::open_test_log();
    ASSERT_TRUE(mem::heap_create(2 << 20));
    // The pages must be committed before the loop writes through guest addresses. 2 MiB holds all
    // of big: 0x100000 + 100000 is below 0x200000.
    ASSERT_TRUE(mem::heap_commit(0, 2 << 20));
    const uint64_t a = kHeapRegionBase + 0x1000, big = kHeapRegionBase + 0x100000,
                   small = kHeapRegionBase + 0x800;
    std::vector<uint8_t> host(64, 7); // a host buffer: not guest memory, never read
    // Index n is reported as block c(n + 3), so blocks[0] is c3 and blocks[4] is c7.
    WatchedBlock blocks[16];
    blocks[0] = {a, 64};
    // Clipped to 65536 bytes, which is 16384 words.
    blocks[1] = {big, 100000};
    // Rounded down to whole words: 6 bytes leave 4, one word.
    blocks[2] = {small, 6};
    blocks[3] = {reinterpret_cast<uint64_t>(host.data()), 64};
    blocks[4] = {0x10, 64};
    for (uint32_t draw = 0; draw < 300; ++draw) {
        std::memcpy(reinterpret_cast<void*>(a), &draw, 4); // word 0 of c3 changes every draw
        if (draw % 3 == 0) *reinterpret_cast<volatile uint8_t*>(a + 8) = uint8_t(draw); // word 2: 100 times
        // The report keeps the first size, 64 bytes or 16 words, and only notes the change.
        if (draw == 150) blocks[0].size = 68;
        watch_uniform_blocks("0123456789abcdef", blocks);
    }
    const std::string text = vktest::log_text(log);
    // Word 2 is written at 100 draws, but the write at draw 0 is part of the first contents. Its
    // 99 changes stay just under the 100 mark, so only word 0 counts there.
    EXPECT_NE(text.find("fs 01234567 after 300 draws: block c3, 64 bytes: 2 of 16 words changed (1 of them "
                        "in 100 draws or more); its size changed too"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("block c4, 65536 bytes: 0 of 16384 words changed"), std::string::npos) << text;
    EXPECT_NE(text.find("block c5, 4 bytes: 0 of 1 words changed"), std::string::npos) << text;
    EXPECT_EQ(text.find("block c6"), std::string::npos) << "a host address is not guest memory";
    EXPECT_EQ(text.find("block c7"), std::string::npos);
    const std::vector<uint8_t> var = file_bytes("ubo_watch_01234567_c3.var");
    // One counter byte per word: 64 / 4 = 16. Stops here on a mismatch, as the indexing below
    // needs the bytes.
    ASSERT_EQ(var.size(), 16u);
    EXPECT_EQ(var[0], 255) << "saturates at 255, not 300";
    EXPECT_EQ(var[1], 0);
    EXPECT_EQ(var[2], 99) << "changed at draws 3, 6, ... 297 against the first contents";
    EXPECT_EQ(file_bytes("ubo_watch_01234567_c3.bin").size(), 64u);
    for (const char* f : {"c3", "c4", "c5"})
        for (const char* ext : {".bin", ".var"})
            std::filesystem::remove(std::string("ubo_watch_01234567_") + f + ext);
}

} // namespace
