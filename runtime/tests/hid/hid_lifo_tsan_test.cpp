// The ring append alone under ThreadSanitizer: readers that copy the newest entry while a writer
// appends never accept a torn or odd entry; the index and count wrap as the layout says.
#include "services/hid/hid_lifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zelk::hid;

namespace {

constexpr uint64_t kEntry = 0x68; // the largest npad record: 13 words

struct Ring {
    alignas(8) uint8_t bytes[kLifoHeaderSize + kLifoEntryCount * kEntry] = {};
    Ring() { lifo_word(bytes, kLifoSizeWord).store(kLifoEntryCount); }
};

void push(Ring& r, uint64_t tag) {
    uint64_t e[kEntry / 8];
    for (uint64_t& w : e)
        w = tag;
    lifo_push(r.bytes, kEntry, e, 2);
}

} // namespace

TEST(HidLifo, SeventeenAppendsWrapTheIndexAndCapTheCount) {
    Ring r;
    for (int i = 1; i <= 17; ++i) {
        push(r, i);
        EXPECT_EQ(lifo_word(r.bytes, kLifoNewestWord).load(), uint64_t(i % 17));
        EXPECT_EQ(lifo_word(r.bytes, kLifoCountWord).load(), uint64_t(std::min(i, 16)));
    }
    uint64_t e[kEntry / 8];
    ASSERT_TRUE(lifo_read_newest(r.bytes, kEntry, e));
    EXPECT_EQ(e[0], 34u); // sequence word: twice sample 17
    EXPECT_EQ(e[2], 17u);
}

TEST(HidLifo, ReadersNeverAcceptATornOrOddEntry) {
    Ring r;
    constexpr uint64_t kAppends = 20000;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> accepted{0}, bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            uint64_t last = 0;
            while (!done.load()) {
                uint64_t e[kEntry / 8];
                if (!lifo_read_newest(r.bytes, kEntry, e)) continue;
                const uint64_t sample = e[2];
                bool ok = e[0] == 2 * sample && sample >= last;
                for (size_t w = 1; w < kEntry / 8; ++w)
                    if (w != 2 && e[w] != sample * 3) ok = false;
                if (!ok) bad.fetch_add(1);
                last = sample;
                accepted.fetch_add(1);
            }
        });
    for (uint64_t i = 1; i <= kAppends; ++i)
        push(r, i * 3);
    done = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(accepted.load(), 0u);
}
