// The pool mirror on lavapipe with validation and synchronization validation, over pools in a
// real guest heap with real write faults: the cap lines, page histories (copies, CPU and GPU
// writes, hot periods, slots, the wanted budget), reads that equal guest memory with the
// mirror on and off, the pressure refusal, and held compute output fetched by a guard fault.
#include "gfx/support/gpu_support.h"

#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/buffer_bindings.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/held_output.h"
#include "gfx/nvn/memory/mirror_state.h"
#include "gfx/nvn/memory/pool_copies.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "guest/heap.h"
#include "guest/write_watch.h"

#include <cstring>
#include <random>

namespace {

using namespace zelk;
using nvn::BufRef;
using nvn::MemoryPool;
using nvn::PoolMirror;
using nvn::Ref;

// Every test pool is placed at an offset from this base. The highest one sits at offset 0x1D000000
// (464 MiB) and is 1 MiB long, so it ends at 465 MiB, inside the 512 MiB committed below.
constexpr uint64_t kHeap = 0x7800000000ull;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kHeapBytes = 512 * kMiB;
constexpr uint64_t kPage = 4096;

void ensure_heap() {
    // The static initialiser creates and commits the heap on the first call only. Later tests in
    // the same process reuse it, so memory contents carry over from test to test, and a test that
    // depends on starting bytes has to write them itself.
    static bool made = [] { return mem::heap_create(kHeapBytes) && mem::heap_commit(0, kHeapBytes); }();
    ASSERT_TRUE(made);
}

// Stands in for the video memory reading, in percent. The callback installed in SetUp reads it on
// each call, so a test can change the pressure between two binds.
int32_t g_percent = 0;

// Fixture that owns the pools of one test and the global mirror state around it. Tests drive the
// mirror by binding ranges inside submissions: a bind notes which pages are wanted, and the start
// of the next submission copies them, so most checks come in pairs of submissions.
class PoolMirrorTest : public gputest::GpuTest {
  protected:
    void SetUp() override {
        GpuTest::SetUp();
        ensure_heap();
        nvn::reset_mirror_settings_for_test();
        nvn::set_mirror_vram_percent_source([] { return g_percent; });
        g_percent = 0;
    }
    // The pools leave the registry and drop their references before the base class tears the
    // device down. The percent source and the allowed switch are global, and some tests end with
    // the mirror off, so both are put back for whatever test runs next.
    void TearDown() override {
        for (auto& p : pools)
            nvn::pool_registry_remove(p.get());
        pools.clear();
        GpuTest::TearDown();
        nvn::set_mirror_vram_percent_source(nullptr);
        nvn::set_mirror_allowed(true);
    }
    void up_mirror(const char* cap_mb = "256") {
        // Only the cap varies; the pacing and idle settings are all 0. The tests count on a wanted
        // page being copied and armed at the very next submission start, with no present or
        // waiting time in between.
        up({{"nvn", "pool_mirror_mb", cap_mb},
            {"nvn", "mirror_chunks_per_present", "0"},
            {"nvn", "mirror_new_per_present", "0"},
            {"nvn", "mirror_arm_ms", "0"},
            {"nvn", "pool_mirror_evict_idle_s", "0"},
            {"nvn", "pool_mirror_trim_idle_s", "0"},
            {"nvn", "pool_import_chunk_mb", "0"}});
    }
    MemoryPool* pool(uint64_t offset, uint64_t size) {
        auto p = Ref<MemoryPool>::adopt(new MemoryPool);
        // Storage and GPU address are the same number, which is what lets guest() turn a pool's
        // GPU address straight into a pointer for CPU access. The vector keeps a reference, so the
        // returned raw pointer stays valid until TearDown.
        p->storage = p->gpu_address = kHeap + offset;
        p->size = size;
        nvn::pool_registry_insert(p.get());
        pools.push_back(p);
        return p.get();
    }
    uint8_t* guest(uint64_t address) { return reinterpret_cast<uint8_t*>(address); }
    // One submission: the mirror's start, then a bind of the range copied into the readback.
    BufRef bind_and_read(uint64_t address, uint64_t size, gfx::Buffer* readback = nullptr) {
        BufRef r;
        // The bind happens even without a readback, for its effect on the page history. With one,
        // the copy reads from whichever buffer the bind chose, pool or mirror, and the barrier
        // makes the bytes visible to the CPU once the wait is over.
        nvn::submit_and_wait([&](nvn::Frame& f) {
            r = nvn::mirror_buffer_at(address, size, nvn::kBindVertex);
            if (!readback) return;
            VkBufferCopy c{r.offset, 0, size};
            gfx::vk_entry_points.vkCmdCopyBuffer(f.cmd, r.buffer, readback->buffer, 1, &c);
            gputest::host_memory_barrier(f.cmd);
        });
        return r;
    }
    void submission() {
        // Records nothing, so its only effect is the work done when a submission starts, such as
        // copying the pages wanted by earlier binds.
        nvn::submit_and_wait([](nvn::Frame&) {});
    }
    void presents(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            nvn::count_present();
    }
    PoolMirror* mirror_at(uint64_t address) {
        MemoryPool* p = nvn::pool_lookup(address).pool;
        // Gives null when no pool covers the address, or when the pool has no GPU side yet. A
        // mirror therefore has to be looked up after the first bind, not right after pool().
        return p && p->gpu ? nvn::mirror_of(p->gpu) : nullptr;
    }
    bool is_chunk(const BufRef& r, PoolMirror* m) {
        // Compares buffer handles only: a bind served from the copy returns one of the mirror's
        // chunk buffers, any other bind returns the pool's own buffer.
        for (auto& c : m->chunks)
            if (c.buffer.buffer == r.buffer) return true;
        return false;
    }
    std::vector<Ref<MemoryPool>> pools;
};

TEST_F(PoolMirrorTest, TheCapComesFromTheSettingOrTheDevice) {
    up({});
    // lavapipe is a CPU device: no copies unless the setting asks.
    EXPECT_EQ(nvn::pool_mirror_cap(), 0u);
    EXPECT_NE(
        log_text().find(
            "pool copies: cap 0 MiB (integrated GPU (shares system memory); largest device-local heap "),
        std::string::npos);
    EXPECT_NE(log_text().find(": no device-local copies"), std::string::npos);
    MemoryPool* p = pool(0x1000000, kMiB);
    for (int i = 0; i < 3; ++i)
        bind_and_read(p->gpu_address, 4096);
    EXPECT_EQ(nvn::mirror_count(), 0u);
    EXPECT_GE(nvn::mirror_counters().not_eligible[6], 3) << "every bind: pool without a copy";

    // The cap was already worked out for the device above, so the settings are reset to have it
    // derived again, this time from the 256 MiB asked for.
    nvn::reset_mirror_settings_for_test();
    gputest::ScopedSettings s({{"nvn", "pool_mirror_mb", "256"}});
    EXPECT_EQ(nvn::pool_mirror_cap(), 256 * kMiB);
    EXPECT_NE(log_text().find("pool copies: cap 256 MiB ([nvn] pool_mirror_mb; largest device-local heap "),
              std::string::npos);
}

TEST_F(PoolMirrorTest, PageHistories) {
    up_mirror();
    MemoryPool* p = pool(0x2000000, 4 * kMiB);
    const uint64_t a = p->gpu_address;
    std::memset(guest(a), 0x11, 4 * kMiB);
    auto& c = nvn::mirror_counters();
    // The counters run on, so the starting values are kept and differences checked. They count
    // binds, not pages: the two-page bind below adds 1 to the never-copied reason.
    const int64_t never = c.host_reason[0], cpu = c.host_reason[5], gpu = c.host_reason[6];

    // Never copied: the pool serves, the pages are wanted; the next submission copies them.
    BufRef r = bind_and_read(a, 2 * kPage);
    PoolMirror* m = mirror_at(a);
    ASSERT_TRUE(m);
    EXPECT_FALSE(is_chunk(r, m));
    EXPECT_EQ(c.host_reason[0] - never, 1);
    EXPECT_TRUE(m->has_wanted);
    r = bind_and_read(a, 2 * kPage);
    EXPECT_TRUE(is_chunk(r, m)) << "copied and armed at the submission start";
    EXPECT_EQ(r.offset, 0u);
    // The reachable size runs to the end of the 4 MiB pool, not just over the 8 KiB bound, while
    // only the two bound pages have been copied.
    EXPECT_EQ(r.reachable, 4 * kMiB);
    EXPECT_TRUE(nvn::page_valid(m->watch, 0) && nvn::page_valid(m->watch, 1));
    EXPECT_FALSE(nvn::page_valid(m->watch, 2));

    // A CPU write to an armed page (a real fault) makes it stale.
    guest(a + kPage)[7] = 0x22;
    EXPECT_FALSE(nvn::page_valid(m->watch, 1));
    r = bind_and_read(a, 2 * kPage);
    // One stale page is enough to send the whole two-page bind back to the pool, although page 0
    // is still valid. That bind also makes the page wanted again, so the next one finds a fresh
    // copy.
    EXPECT_FALSE(is_chunk(r, m));
    EXPECT_EQ(c.host_reason[5] - cpu, 1) << "CPU wrote since copy";
    r = bind_and_read(a, 2 * kPage);
    EXPECT_TRUE(is_chunk(r, m));

    // A GPU write through the pool path: true while a page was valid, then the copy is stale.
    EXPECT_TRUE(nvn::mark_gpu_written(a, 100, 4));
    // The 100 bytes lie in page 0, which the first call already made stale, so there is no valid
    // page left to report.
    EXPECT_FALSE(nvn::mark_gpu_written(a, 100, 4));
    r = bind_and_read(a, kPage);
    EXPECT_FALSE(is_chunk(r, m));
    EXPECT_EQ(c.host_reason[6] - gpu, 1) << "GPU wrote since copy";
    EXPECT_FALSE(nvn::mark_gpu_written(a + 4 * kMiB - 1, 1000, 5))
        << "past the mirror: clamped, nothing valid";

    // Hot periods: two CPU rewrites of a copied page that no bind used make it hot for 600
    // presents, then 1200, 2400, 4800 and 9600 at most.
    const uint64_t hp = 100;
    bind_and_read(a + hp * kPage, kPage);
    uint32_t expected[] = {600, 1200, 2400, 4800, 9600, 9600};
    for (uint32_t period : expected) {
        for (int round = 0; round < 2; ++round) {
            presents(10);
            m->hot_until[hp] = 0; // copied again as if its period ended
            m->copy_present[hp] = nvn::present_count();
            // Clearing this bit makes the copy count as one that no bind used, which is what the
            // hot rule looks for. The wanted bit and its flag are then set by hand, because a real
            // bind would mark the copy as used.
            nvn::clear_bit(m->bound_from_copy, hp);
            nvn::set_bit(m->wanted, hp);
            m->has_wanted = true;
            submission();
            ASSERT_TRUE(nvn::page_valid(m->watch, hp));
            presents(10);
            // The write faults on the armed page, and the submission after it takes note of the
            // rewrite. The second round of each pass is the one that makes the page hot.
            guest(a + hp * kPage)[0] ^= 1;
            submission();
        }
        // hot_until is an absolute present number, not a length: the current count plus the
        // period. The last two passes both expect 9600, which shows the doubling stops there.
        EXPECT_EQ(m->hot_until[hp], nvn::present_count() + period) << period;
    }
    // A hot page binds from the pool (reason hot) and is not copied by the wanted pass.
    const int64_t hot = c.host_reason[2];
    bind_and_read(a + hp * kPage, kPage);
    EXPECT_EQ(c.host_reason[2] - hot, 1);
    submission();
    EXPECT_FALSE(nvn::page_valid(m->watch, hp));

    // Slots: submissions 8 and later of a present all use bit 128; the hot copy at the start of
    // slot 9 of the next present queues the page, and a bind there is served from the copy.
    presents(1);
    // Seven empty submissions use up slots 0 to 6, so the binds below land in slots 7, 8 and 9,
    // which share the top bit.
    for (int slot = 0; slot < 7; ++slot)
        submission();
    for (int slot = 7; slot < 10; ++slot) {
        // Clears only the shared top bit, so each pass has to set it again by its own bind and
        // cannot pass on the bit left by the slot before.
        m->hot_request[hp] &= 0x7F;
        EXPECT_FALSE(is_chunk(bind_and_read(a + hp * kPage, kPage), m)) << slot;
        EXPECT_EQ(m->hot_request[hp] & 0x80, 0x80) << slot;
    }
    presents(1);
    for (int slot = 0; slot < 9; ++slot)
        submission();
    // Read after slots 0 to 8 have gone by, so the difference of 1 belongs to the submission in
    // slot 9 alone.
    const int64_t hot_copied = c.hot_pages_copied;
    EXPECT_TRUE(is_chunk(bind_and_read(a + hp * kPage, kPage), m));
    EXPECT_EQ(c.hot_pages_copied - hot_copied, 1);
    EXPECT_FALSE(nvn::page_valid(m->watch, hp)) << "hot pages are not armed";
}

TEST_F(PoolMirrorTest, SeventyMebibytesWantedCopySixtyFourNow) {
    up_mirror();
    MemoryPool* p = pool(0x4000000, 80 * kMiB);
    const uint64_t a = p->gpu_address;
    nvn::submit_and_wait([&](nvn::Frame&) {
        // The 70 MiB are bound in two parts because a range that crosses from one 64 MiB chunk
        // into the next is not eligible for the mirror.
        nvn::mirror_buffer_at(a, 64 * kMiB, nvn::kBindUniform);
        nvn::mirror_buffer_at(a + 64 * kMiB, 6 * kMiB, nvn::kBindUniform);
    });
    PoolMirror* m = mirror_at(a);
    ASSERT_TRUE(m);
    const int64_t copied = nvn::mirror_counters().wanted_reason[0];
    submission();
    // This counter goes by pages: 64 MiB / 4096 = 16384, pages 0 to 16383. The other 6 MiB are
    // 1536 pages, 16384 to 17919, and come with the following submission.
    EXPECT_EQ(nvn::mirror_counters().wanted_reason[0] - copied, int64_t(16384));
    EXPECT_TRUE(m->has_wanted) << "the rest waits";
    EXPECT_TRUE(nvn::page_valid(m->watch, 16383));
    EXPECT_FALSE(nvn::page_valid(m->watch, 16384));
    submission();
    EXPECT_TRUE(nvn::page_valid(m->watch, 16384 + 1535));
    EXPECT_FALSE(m->has_wanted);
    // A range over two chunks is not eligible, even two pages long.
    const int64_t across = nvn::mirror_counters().not_eligible[7];
    bind_and_read(a + 64 * kMiB - kPage, 2 * kPage);
    EXPECT_EQ(nvn::mirror_counters().not_eligible[7] - across, 1);
}

TEST_F(PoolMirrorTest, ReadsEqualGuestMemoryWithTheMirrorOnAndOff) {
    up_mirror();
    MemoryPool* p = pool(0x10000000, 2 * kMiB);
    const uint64_t a = p->gpu_address;
    gfx::Buffer rb;
    ASSERT_EQ(gfx::alloc_buffer(*device, 256 * 1024, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK,
                                rb, "test readback"),
              0);
    // The fixed seed repeats the same writes and ranges on each run. Binds start at 0 to 192 KiB
    // and are 64 to 192 KiB long, so they fit the 256 KiB readback and end by 384 KiB; some writes
    // in the first 512 KiB fall outside them.
    std::mt19937 rng(33);
    std::vector<uint8_t> expect(256 * 1024);
    int from_mirror = 0;
    for (int round = 0; round < 2; ++round) {
        nvn::set_mirror_allowed(round == 0);
        for (int i = 0; i < 200; ++i) {
            // Guest writes between submissions, some into pages the mirror holds.
            for (int w = rng() % 4; w > 0; --w)
                guest(a + rng() % (512 * 1024))[0] = uint8_t(rng());
            const uint64_t at = (rng() % 4) * 64 * 1024;
            const uint64_t size = 64 * 1024 + (rng() % 3) * 64 * 1024;
            // The expected bytes are taken after the guest writes and before the submission.
            // Nothing writes the range until the wait is over, so the GPU must read exactly this
            // state, from the pool or from the mirror.
            std::memcpy(expect.data(), guest(a + at), size);
            BufRef r = bind_and_read(a + at, size, &rb);
            PoolMirror* m = mirror_at(a);
            if (m && is_chunk(r, m)) ++from_mirror;
            ASSERT_EQ(std::memcmp(rb.mapped, expect.data(), size), 0)
                << "round " << round << " submission " << i;
        }
    }
    // Without this floor the comparison would also pass if every bind had come from the pool, and
    // the mirror would not have been tested at all.
    EXPECT_GT(from_mirror, 50) << "the mirror served binds";
    gfx::free_buffer(*device, rb);
}

TEST_F(PoolMirrorTest, PressureRefusesNewChunksWithItsLine) {
    up_mirror();
    MemoryPool* p = pool(0x14000000, kMiB);
    g_percent = 93;
    bind_and_read(p->gpu_address, kPage);
    PoolMirror* m = mirror_at(p->gpu_address);
    ASSERT_TRUE(m);
    // The mirror object exists, but its chunk has no buffer: at 93% the refusal concerns the
    // allocation, not the mirror itself. At 40% the same bind gets the buffer.
    EXPECT_FALSE(m->chunks[0].buffer.buffer);
    EXPECT_NE(log_text().find(
                  "pool copies: video memory at 93% of the budget (over 85%): new chunks stay in the pools"),
              std::string::npos);
    g_percent = 40;
    bind_and_read(p->gpu_address, kPage);
    EXPECT_TRUE(m->chunks[0].buffer.buffer);
}

TEST_F(PoolMirrorTest, HeldOutputReachesTheCpuThroughAGuardFault) {
    up_mirror();
    MemoryPool* p = pool(0x18000000, kMiB);
    const uint64_t a = p->gpu_address;
    // The pages start as zeros, so any 0x5A seen later can only have come from the held buffer.
    std::memset(guest(a), 0, 3 * kPage);
    bind_and_read(a, 3 * kPage); // the pool gets its mirror
    gfx::Buffer held;
    ASSERT_EQ(gfx::alloc_buffer(*device, 8192,
                                VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                gfx::BUFFER_DEVICE_LOCAL, held, "test held output"),
              0);
    BufRef ref;
    nvn::submit_and_wait([&](nvn::Frame& f) {
        gfx::vk_entry_points.vkCmdFillBuffer(f.cmd, held.buffer, 0, 8192, 0x5A5A5A5Au);
        ref = nvn::buffer_at(a + kPage, 8192);
        // False means the range was not registered before. The held buffer now has newer bytes
        // than guest memory, and guarding the pages makes a CPU access fault until they are
        // fetched.
        ASSERT_FALSE(nvn::register_compute_out(a + kPage, 8192, held.buffer, 0, ref));
        ASSERT_TRUE(nvn::guard_held_pages(a + kPage, 8192));
    });
    EXPECT_TRUE(nvn::overlaps_gpu_pools(a + kPage + 5000, 1));
    EXPECT_EQ(guest(a + kPage)[0], 0x5A) << "the read faults and fetches the output first";
    // The last held byte: the range starts at one page and is two pages long, so it ends just
    // before offset 3 * kPage. The checks thus cover both ends of the output and the page before
    // it.
    EXPECT_EQ(guest(a + 3 * kPage - 1)[0], 0x5A);
    EXPECT_EQ(guest(a)[0], 0) << "bytes beside the result";
    EXPECT_GE(nvn::held_output_stats().fetches, 1u);
    EXPECT_FALSE(nvn::overlaps_gpu_pools(a + kPage, 8192)) << "copied back and dropped";
    guest(a + 2 * kPage)[10] = 1; // writable again through the watch
    EXPECT_EQ(guest(a + 2 * kPage)[10], 1);

    // Registered again after its copy-back was recorded: the newer output is not dropped by the
    // next submission start.
    nvn::submit_and_wait([&](nvn::Frame& f) {
        // False again, because the guard fault above dropped the entry. After the copy-back the
        // same call gives true: the entry is still there within this submission and becomes active
        // again.
        EXPECT_FALSE(nvn::register_compute_out(a + kPage, 8192, held.buffer, 0, ref));
        EXPECT_EQ(nvn::copy_back_compute_out(f, a + kPage, 8192, "dispatch"), 8192u);
        EXPECT_TRUE(nvn::register_compute_out(a + kPage, 8192, held.buffer, 0, ref));
    });
    submission();
    EXPECT_TRUE(nvn::overlaps_gpu_pools(a + kPage, 8192)) << "still held";
    // Address 0 and size 0 name no single range, and the held output is copied back all the same.
    // The entry goes away only once a later submission has started, hence the empty one that
    // follows.
    nvn::submit_and_wait([&](nvn::Frame& f) { nvn::copy_back_compute_out(f, 0, 0, "reader"); });
    submission();
    EXPECT_FALSE(nvn::overlaps_gpu_pools(a + kPage, 8192)) << "copied back and dropped";
    // The registered output refers to this buffer, so it is freed only after the entry is gone and
    // the GPU work has finished.
    nvn::finish();
    gfx::free_buffer(*device, held);
}

// A GPU reader of held compute output needs no copy-back only where the mirror's copy is
// current: one 64 MiB block, every page current, no page holding compute output.
TEST_F(PoolMirrorTest, MirrorServesOnlyCurrentRangesOfOneBlockWithoutComputeOutput) {
    up_mirror();
    MemoryPool* p = pool(0x8000000, 80 * kMiB);
    const uint64_t a = p->gpu_address;
    std::memset(guest(a), 0x33, 4 * kPage);
    bind_and_read(a, 4 * kPage);
    bind_and_read(a, 4 * kPage); // copied and armed
    auto serves = [&](uint64_t at, uint64_t size) {
        bool r = false;
        nvn::submit_and_wait([&](nvn::Frame&) { r = nvn::mirror_serves_range(at, size); });
        return r;
    };
    EXPECT_TRUE(serves(a, 4 * kPage));
    EXPECT_FALSE(serves(a, 0));
    EXPECT_FALSE(serves(a, 64 * kMiB + kPage)) << "over 64 MiB";
    EXPECT_FALSE(serves(a + 64 * kMiB - kPage, 2 * kPage)) << "crosses a 64 MiB block";
    // Only 100 bytes are registered, but the answer goes by whole pages: page 1 counts as held, so
    // pages 0 to 3 are refused while pages 2 and 3 are still served.
    BufRef ref = nvn::buffer_at(a + kPage, 100);
    nvn::register_compute_out(a + kPage, 100, VK_NULL_HANDLE, 0, ref);
    EXPECT_FALSE(serves(a, 4 * kPage)) << "a page holds compute output";
    EXPECT_TRUE(serves(a + 2 * kPage, 2 * kPage));
    // Dropping the held range first leaves the CPU write to page 3 as the only reason for the next
    // refusal.
    nvn::drop_all_pool_ranges();
    guest(a + 3 * kPage)[1] = 1; // a CPU write makes the page stale
    EXPECT_FALSE(serves(a + 2 * kPage, 2 * kPage));
    nvn::set_mirror_allowed(false);
    // Page 0 is still current and holds no output, so only the switch can explain this answer.
    EXPECT_FALSE(serves(a, kPage)) << "mirror off for the submission";
}

TEST_F(PoolMirrorTest, ReadOnlyStorageComesFromTheCopyAndWrittenStorageStaysOnThePool) {
    up_mirror();
    MemoryPool* p = pool(0x1C000000, kMiB);
    const uint64_t a = p->gpu_address;
    // One bind is enough here: it makes the four pages wanted, and they are copied when the
    // submission below starts, before its binds are made.
    bind_and_read(a, 4 * kPage);
    BufRef pool_ref;
    nvn::BoundBuffer ro, rw;
    bool barrier = false;
    nvn::submit_and_wait([&](nvn::Frame& f) {
        auto bound = std::make_unique<nvn::BoundBuffers>();
        bound->storage[4][0] = {a, 4 * kPage};
        nvn::BufferBindingRecord rec;
        rec.source = nvn::kSrcStorageSlot;
        rec.stage = 4; // fragment
        rec.slot = 0;
        // The read-only bind has to come first. The written bind marks the same pages as
        // GPU-written, after which the copy would no longer be current for a reader.
        ro = nvn::bind_buffer(&f, *bound, rec, true);
        rec.written = 1;
        rw = nvn::bind_buffer(&f, *bound, rec, true);
        barrier = nvn::take_draw_barrier_request();
        pool_ref = nvn::buffer_at(a, 4 * kPage);
    });
    PoolMirror* m = mirror_at(a);
    ASSERT_TRUE(m);
    EXPECT_TRUE(is_chunk({ro.buffer, ro.offset, ro.range, true}, m)) << "read-only: the current copy";
    EXPECT_EQ(rw.buffer, pool_ref.buffer) << "written: the pool, never the copy";
    EXPECT_TRUE(barrier) << "the write made current pages stale";
    EXPECT_FALSE(nvn::page_valid(m->watch, 0));
}

TEST_F(PoolMirrorTest, FillMakesARangeCurrentInTheCallersCommands) {
    up_mirror();
    MemoryPool* p = pool(0x1D000000, kMiB);
    const uint64_t a = p->gpu_address;
    std::memset(guest(a), 0x3C, 8 * kPage);
    bind_and_read(a, kPage); // the mirror exists, page 0 copied next
    gfx::Buffer rb;
    ASSERT_EQ(gfx::alloc_buffer(*device, 8 * kPage, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK,
                                rb, "test readback"),
              0);
    bool first = false, again = false;
    // The second call's count starts at 1, so reading 0 afterwards proves that the call set it.
    // The reasons start at 99 in the same way.
    uint64_t bytes = 0, bytes_again = 1;
    uint32_t reason = 99, reason_again = 99;
    nvn::submit_and_wait([&](nvn::Frame& f) {
        bool barrier = false;
        first = nvn::mirror_fill(f.cmd, a, 8 * kPage, &bytes, &reason, &barrier);
        again = nvn::mirror_fill(f.cmd, a, 8 * kPage, &bytes_again, &reason_again, &barrier);
        const nvn::MirrorRef r = nvn::mirror_chunk_at(a, 8 * kPage);
        ASSERT_TRUE(r.buffer && r.current);
        // The fill's copies and the copy below are in the same command buffer, so without a
        // barrier between them the readback could read the chunk before it was written.
        gputest::host_memory_barrier(f.cmd);
        VkBufferCopy c{r.offset, 0, 8 * kPage};
        gfx::vk_entry_points.vkCmdCopyBuffer(f.cmd, r.buffer, rb.buffer, 1, &c);
        gputest::host_memory_barrier(f.cmd);
    });
    EXPECT_TRUE(first) << reason;
    // Page 0 was wanted by the earlier bind and copied when this submission started, so the fill
    // records only pages 1 to 7: 7 * 4096 = 28672 bytes.
    EXPECT_EQ(bytes, 7 * kPage) << "page 0 was current already";
    EXPECT_TRUE(again);
    EXPECT_EQ(bytes_again, 0u) << "all valid: nothing recorded";
    std::vector<uint8_t> expect(8 * kPage, 0x3C);
    EXPECT_EQ(std::memcmp(rb.mapped, expect.data(), expect.size()), 0);
    uint32_t r2 = 0;
    uint64_t b2 = 0;
    // An empty range is turned down with reason 1, even with a null command buffer and no barrier
    // flag passed.
    EXPECT_FALSE(nvn::mirror_fill(VK_NULL_HANDLE, a, 0, &b2, &r2, nullptr));
    EXPECT_EQ(r2, 1u);
    gfx::free_buffer(*device, rb);
}

} // namespace
