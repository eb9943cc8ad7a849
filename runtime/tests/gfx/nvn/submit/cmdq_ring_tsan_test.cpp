// The worker's ring alone under ThreadSanitizer: a synthetic producer writes records of many
// sizes (fillers, full rings, batches, drains) and the consumer checks every byte in order.
#include "gfx/nvn/submit/vk_call_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

using zelk::nvn::CmdRing;

struct Check {
    uint64_t next = 0;
    uint64_t bad = 0;
};
Check g_check;

// Each record: its sequence number, its length, then that many bytes derived from both.
void check_record(void* args) {
    const auto* p = static_cast<const uint8_t*>(args);
    uint64_t seq, len;
    std::memcpy(&seq, p, 8);
    std::memcpy(&len, p + 8, 8);
    if (seq != g_check.next++) ++g_check.bad;
    for (uint64_t i = 0; i < len; ++i)
        if (p[16 + i] != uint8_t(seq * 31 + i)) ++g_check.bad;
}

TEST(CmdqRingTsan, SyntheticProducerAgainstTheWorker) {
    for (uint32_t batch : {1u, 16u, 256u}) {
        CmdRing ring;
        ASSERT_TRUE(ring.init(8192));
        ring.set_batch_limit(batch);
        g_check = {};
        std::thread worker([&] { ring.worker_loop(); });
        uint64_t seq = 0;
        for (int round = 0; round < 40; ++round) {
            ring.set_submission_active(round % 2 == 0);
            for (int i = 0; i < 300; ++i, ++seq) {
                const uint64_t len = (seq * 37) % 1500;
                auto* p = static_cast<uint8_t*>(ring.alloc(&check_record, 16 + len));
                std::memcpy(p, &seq, 8);
                std::memcpy(p + 8, &len, 8);
                for (uint64_t j = 0; j < len; ++j)
                    p[16 + j] = uint8_t(seq * 31 + j);
                ring.commit();
            }
            ring.drain();
            EXPECT_EQ(g_check.next, seq) << "after a drain every record has run";
        }
        ring.request_stop();
        worker.join();
        EXPECT_EQ(g_check.bad, 0u) << "batch " << batch;
        EXPECT_GT(ring.counters().full_waits, 0u) << "the small ring filled up";
    }
}

} // namespace
