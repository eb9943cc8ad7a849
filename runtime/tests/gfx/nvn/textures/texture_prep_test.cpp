// The background preparation hand-off with a fake worker thread: request, take (waiting for a
// running job), a texture written while its job runs, eviction under the byte budget, taking a
// queued job back, and the wait table (also built under ThreadSanitizer).
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "gfx/nvn/textures/texture_virtual.h"
#include "gfx/support/texture_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

using namespace zelk::nvn;
using namespace nvn_test;

namespace {

// A worker that prepares "as stored": it untiles the storage and records the token it read.
class FakeWorker {
  public:
    FakeWorker() : thread_([this] { run(); }) {}
    ~FakeWorker() {
        stop_.store(true);
        thread_.join();
    }
    // Holds the next job in the running state until released.
    void hold() { held_.store(true); }
    void release() {
        std::lock_guard lock(m_);
        held_.store(false);
        cv_.notify_all();
    }
    // Waits until the worker holds a running job.
    void wait_holding() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return holding_; });
    }
    std::atomic<int> finished{0};

  private:
    void run() {
        while (!stop_.load()) {
            texprep::Job job = texprep::next_job(2000000);
            if (!job.texture) continue;
            {
                std::unique_lock lock(m_);
                holding_ = true;
                cv_.notify_all();
                cv_.wait(lock, [&] { return !held_.load(); });
                holding_ = false;
            }
            Texture* t = job.texture.get();
            const uint64_t token = texprep::storage_token(t);
            PreparedTexture p;
            const TextureLayout l = compute_texture_layout(t->desc);
            p.format = 37;
            p.data.resize(l.linear_size);
            untile_levels(l, l.levels, reinterpret_cast<const uint8_t*>(t->host_address), p.data.data());
            texprep::finish(t, std::move(p), {}, token);
            finished.fetch_add(1);
        }
    }
    std::atomic<bool> stop_{false}, held_{false};
    std::mutex m_;
    std::condition_variable cv_;
    bool holding_ = false;
    std::thread thread_;
};

class TexturePrep : public ::testing::Test {
  protected:
    void SetUp() override {
        nvn_test::install_procs();
        ASSERT_EQ(make_pool(c, pool, storage, kUncached), 1u);
        texprep::start(64 << 10, 1024);
    }
    void TearDown() override {
        texprep::stop();
        for (GameStruct* t : made)
            finalize_texture(c, *t);
        call(c, "nvnMemoryPoolFinalize", {at(&pool)});
    }
    Texture* bc1(int64_t offset) { // 64x64 BC1: 2 KiB
        GameStruct& t = G();
        EXPECT_EQ(init_texture(c, t, Builder(at(&pool), offset, 64, 64, 66)), 1u);
        made.push_back(&t);
        return texture_of(t);
    }
    GuestContext c{};
    Storage storage{4 << 20};
    GameStruct& pool = G();
    std::vector<GameStruct*> made;
};

TEST_F(TexturePrep, RequestTakeAndAStaleResult) {
    FakeWorker worker;
    Texture* t = bc1(0);
    worker.hold();
    texprep::request(t, false);
    worker.wait_holding();
    EXPECT_EQ(texprep::state_of(t), texprep::kRunning);
    // Written while its job runs: the job runs again and the first result is stale.
    reinterpret_cast<uint8_t*>(t->host_address)[10] ^= 0xFF;
    t->write_generation.fetch_add(1);
    texprep::promise(t, false, false, false);
    worker.release();
    // The second run finishes the entry for the current generation.
    while (!texprep::ready(t))
        std::this_thread::yield();
    PreparedTexture p;
    uint64_t token = 0;
    ASSERT_TRUE(texprep::take(t, p, nullptr, &token));
    EXPECT_EQ(token, texprep::storage_token(t));
    EXPECT_EQ(p.data.size(), compute_texture_layout(t->desc).linear_size);
    EXPECT_EQ(texprep::state_of(t), texprep::kNone);
    EXPECT_GE(worker.finished.load(), 2);
    EXPECT_EQ(texprep::held_bytes(), 0u);
}

TEST_F(TexturePrep, FinishedResultsAreEvictedOldestFirstUnderTheBudget) {
    FakeWorker worker;
    std::vector<Texture*> ts;
    for (int i = 0; i < 24; ++i)
        ts.push_back(bc1(int64_t(i) << 12)); // 24 x 2 KiB of a 64 KiB budget
    ASSERT_EQ(ts[0]->storage_size, 2048u);
    for (Texture* t : ts)
        texprep::request(t, false);
    for (Texture* t : ts)
        while (!texprep::ready(t))
            std::this_thread::yield();
    EXPECT_EQ(texprep::held_bytes(), 24u * 2048);
    // More than the rest of the budget: with eviction the oldest finished results go first.
    std::vector<Texture*> more;
    for (int i = 0; i < 3; ++i)
        more.push_back(bc1(int64_t(200 + i) << 12));
    texprep::promise(more[0], false, false, false);
    EXPECT_EQ(texprep::counters().refused, 0u) << "still inside the budget";
    for (int i = 0; i < 12; ++i)
        more.push_back(bc1(int64_t(300 + i) << 12));
    for (size_t i = 1; i < more.size(); ++i)
        texprep::promise(more[i], false, false, true);
    // Without eviction a request past the budget is refused.
    Texture* refused = bc1(int64_t(400) << 12);
    for (Texture* t : more)
        while (!texprep::ready(t) && texprep::state_of(t) != texprep::kNone)
            std::this_thread::yield();
    for (int i = 0; i < 40 && texprep::counters().refused == 0; ++i)
        texprep::promise(bc1(int64_t(500 + i) << 12), false, false, false);
    EXPECT_GT(texprep::counters().refused, 0u);
    (void)refused;
    EXPECT_GT(texprep::counters().evicted, 0u);
    EXPECT_EQ(texprep::state_of(ts[0]), texprep::kNone) << "the oldest finished result went first";
    EXPECT_LE(texprep::held_bytes(), 64u << 10);
}

TEST_F(TexturePrep, AQueuedJobIsTakenBackOrMovedToTheFront) {
    Texture* a = bc1(0);
    Texture* b = bc1(1 << 12);
    texprep::request(a, false);
    texprep::request(b, false);
    PreparedTexture p;
    // With stand-ins on (the default) the needed texture jumps the queue; no result now.
    EXPECT_FALSE(texprep::take(b, p, nullptr, nullptr));
    EXPECT_EQ(texprep::counters().not_ready, 1u);
    texprep::Job first = texprep::next_job(0);
    EXPECT_EQ(first.texture.get(), b);
    EXPECT_EQ(texprep::state_of(a), texprep::kQueued);
}

// Which written textures may go to background preparation (the fixture's minimum is 1 KiB).
TEST_F(TexturePrep, EligibleTextures) {
    struct Case {
        const char* what;
        int32_t format; // NVN format number
        uint64_t size;
        int32_t samples;
        bool finalised, display, storage, at_any_size, at_minimum;
    };
    constexpr uint64_t k256MiB = 0x10000000;
    const Case cases[] = {
        {"ASTC of 256 MiB", 121, k256MiB, 0, false, false, true, true, true},
        {"ASTC of 256 MiB + 1", 121, k256MiB + 1, 0, false, false, true, false, false},
        {"BC below the minimum", 66, 512, 0, false, false, true, true, false},
        {"BC at the minimum", 66, 1024, 1, false, false, true, true, true},
        {"multisample BC", 66, 4096, 4, false, false, true, false, false},
        {"depth", 52, 4096, 0, false, false, true, false, false},
        {"uncompressed", 37, 4096, 0, false, false, true, false, false},
        {"finalised", 66, 4096, 0, true, false, true, false, false},
        {"a display texture", 66, 4096, 0, false, true, true, false, false},
        {"no guest storage", 66, 4096, 0, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        auto t = Ref<Texture>::adopt(new Texture);
        t->format_row = nvn_format_info(c.format);
        t->storage_size = c.size;
        t->desc.samples = c.samples;
        t->finalized.store(c.finalised);
        t->display = c.display;
        t->host_address = c.storage ? 0x10000 : 0;
        EXPECT_EQ(texprep::eligible(t.get(), true), c.at_any_size) << c.what;
        EXPECT_EQ(texprep::eligible(t.get(), false), c.at_minimum) << c.what;
    }
}

// The render side's re-request of a kept stand-in and its note after a new stand-in, and the
// output format a job reports, through every job state (jobs are moved by hand here).
TEST_F(TexturePrep, RerequestRewriteAndFormatFollowTheJobsState) {
    Texture* a = bc1(0);
    uint32_t format = 0;
    EXPECT_FALSE(prepared_format(a, &format)) << "no job";
    const uint64_t kept = standins_kept();
    texprep_rerequest(a);
    EXPECT_EQ(texprep::state_of(a), texprep::kQueued) << "no job: queued";
    texprep_rerequest(a);
    EXPECT_EQ(standins_kept(), kept + 2);
    texprep::Job job = texprep::next_job(0);
    ASSERT_EQ(job.texture.get(), a);
    EXPECT_EQ(texprep::next_job(0).texture.get(), nullptr) << "a queued job is left alone: queued once";

    // Running for the current content: left alone; a new stand-in makes it run again.
    texprep_rerequest(a);
    EXPECT_EQ(texprep::state_of(a), texprep::kRunning);
    texprep::report_format(a, 131);
    ASSERT_TRUE(prepared_format(a, &format));
    EXPECT_EQ(format, 131u);
    note_cpu_rewrite(a);
    EXPECT_EQ(a->standin_mark.load(), a->write_generation.load() | 0x80000000u);
    PreparedTexture p;
    p.format = 37;
    texprep::finish(a, std::move(p), {}, texprep::storage_token(a));
    EXPECT_EQ(texprep::state_of(a), texprep::kQueued) << "the rewrite asked for a second run";

    // Done for the current content: handed to the render thread, not prepared again.
    job = texprep::next_job(0);
    ASSERT_EQ(job.texture.get(), a);
    PreparedTexture q;
    q.format = 37;
    texprep::finish(a, std::move(q), {}, texprep::storage_token(a));
    ASSERT_TRUE(texprep_ready(a));
    ASSERT_TRUE(prepared_format(a, &format));
    EXPECT_EQ(format, 37u);
    a->dirty.store(0);
    const uint64_t appends = revisit_appends();
    texprep_rerequest(a);
    EXPECT_EQ(texprep::state_of(a), texprep::kFinished);
    EXPECT_EQ(a->dirty.load(), 1);
    EXPECT_EQ(revisit_appends(), appends + 1);

    // BC7 is not among the formats a done job answers; an older write is re-queued at the front.
    Texture* b = bc1(1 << 12);
    texprep::promise(b, false, true, false);
    ASSERT_EQ(texprep::next_job(0).texture.get(), b);
    PreparedTexture r;
    r.format = 145;
    texprep::finish(b, std::move(r), {}, texprep::storage_token(b));
    EXPECT_FALSE(prepared_format(b, &format));
    b->write_generation.fetch_add(1);
    texprep_rerequest(b);
    EXPECT_EQ(texprep::state_of(b), texprep::kQueued);
}

// Storage in a virtual pool: two physical pools back parts of it; a mapping running past its
// pool is skipped; the hash follows the bytes; one piece at offset 0 is read in place.
TEST(VirtualStorage, PiecesReadsHashesAndTheContiguousCase) {
    std::vector<uint8_t> a(64 << 10), b(64 << 10);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = uint8_t(i * 7), b[i] = uint8_t(i * 13 + 1);
    auto physical = [](std::vector<uint8_t>& bytes) {
        Ref<MemoryPool> p = Ref<MemoryPool>::adopt(new MemoryPool);
        p->storage = reinterpret_cast<uint64_t>(bytes.data());
        p->size = bytes.size();
        return p;
    };
    Ref<MemoryPool> pa = physical(a), pb = physical(b);
    Ref<MemoryPool> v = Ref<MemoryPool>::adopt(new MemoryPool);
    v->is_virtual = 1;
    // Texture at virtual offset 0x10000, 0x8000 bytes: [0, 0x2000) from a, [0x4000, 0x6000) from b
    // at 0x100, and a mapping of b that runs past b's end.
    v->mappings = {{0x10000, 0x2000, pa, 0x800}, {0x14000, 0x2000, pb, 0x100}, {0x16000, 0x2000, pb, 0xF000}};
    Ref<Texture> t = Ref<Texture>::adopt(new Texture);
    t->virtual_pool = v;
    t->virtual_offset = 0x10000;
    t->storage_size = 0x8000;
    std::vector<StoragePiece> pieces;
    ASSERT_TRUE(virtual_storage_pieces(*t, pieces));
    ASSERT_EQ(pieces.size(), 2u) << "the mapping past its pool is skipped";
    EXPECT_EQ(pieces[1].offset, 0x4000u);
    EXPECT_EQ(pieces[1].host, b.data() + 0x100);
    std::vector<uint8_t> got(0x8000, 0xEE);
    EXPECT_FALSE(read_virtual_storage(*t, 0, got.size(), got.data())) << "not all of it is mapped";
    EXPECT_TRUE(std::equal(a.begin() + 0x800, a.begin() + 0x2800, got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + 0x2000, got.begin() + 0x4000, [](uint8_t x) { return x == 0; }));
    EXPECT_TRUE(read_virtual_storage(*t, 0x4100, 0x100, got.data())) << "a mapped range";
    std::vector<uint8_t> gathered;
    ASSERT_TRUE(gather_pool_storage(*t, gathered));
    EXPECT_TRUE(std::equal(b.begin() + 0x100, b.begin() + 0x2100, gathered.begin() + 0x4000));
    EXPECT_EQ(contiguous_virtual_storage(*t, nullptr), nullptr) << "two pieces";
    uint64_t h1 = 0, h2 = 0;
    ASSERT_TRUE(virtual_storage_hash(*t, &h1));
    b[0x200] ^= 1;
    ASSERT_TRUE(virtual_storage_hash(*t, &h2));
    EXPECT_NE(h1, h2);

    v->mappings = {{0x10000, 0x8000, pa, 0}};
    Ref<MemoryPool> held;
    EXPECT_EQ(contiguous_virtual_storage(*t, &held), a.data());
    EXPECT_EQ(held.get(), pa.get());
    std::vector<uint8_t> scratch;
    EXPECT_EQ(texture_storage_bytes(*t, scratch, nullptr), a.data());
    ASSERT_TRUE(texture_content_hash(*t, &h1));
    ASSERT_TRUE(virtual_storage_hash(*t, &h2));
    EXPECT_EQ(h1, h2) << "no host copy: the pieces' hash";
    v->mappings.clear();
    EXPECT_FALSE(virtual_storage_hash(*t, &h1)) << "no pieces";
    EXPECT_FALSE(texture_content_hash(*t, &h1));
    // A host copy: XXH64 of its bytes (the same as the cache's source hash, which xxhsum checks).
    t->host_address = reinterpret_cast<uint64_t>(b.data());
    AstcSource source;
    source.data = b.data();
    source.size = 0x8000;
    ASSERT_TRUE(texture_content_hash(*t, &h1));
    ASSERT_TRUE(source_content_hash(source, &h2));
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(texprep::storage_token(t.get()), h1);
    t->host_address = 0;
    t->virtual_pool.reset();
    EXPECT_FALSE(virtual_storage_pieces(*t, pieces));
}

// Writes of a virtual-pool texture promise its preparation a little later; another write moves
// the start, so a burst of writes prepares once.
TEST_F(TexturePrep, PromisesStartWhenDueAndOnceForABurst) {
    Texture* a = bc1(0);
    texprep::request_again(a, 3600ull * 1000000000ull);
    EXPECT_EQ(texprep::state_of(a), texprep::kScheduled);
    EXPECT_EQ(texprep::next_job(0).texture.get(), nullptr) << "not due for an hour";
    texprep::request_again(a, 0);
    texprep::request_again(a, 0);
    texprep::Job job = texprep::next_job(1000000000ull);
    EXPECT_EQ(job.texture.get(), a);
    EXPECT_EQ(texprep::next_job(0).texture.get(), nullptr) << "one job for the burst";
    texprep::request_again(a, 0);
    PreparedTexture p;
    p.format = 37;
    texprep::finish(a, std::move(p), {}, texprep::storage_token(a));
    EXPECT_EQ(texprep::state_of(a), texprep::kQueued) << "written while running: prepared again";
}

TEST(TexturePrepWait, BudgetTable) {
    struct Row {
        int64_t ms;
        bool configured, standins;
        uint64_t ns;
    };
    const Row rows[] = {{0, false, true, 2000000},          {0, false, false, 5000000000ull},
                        {99999, true, true, 5000000000ull}, {-5, true, true, 0},
                        {9000, true, false, 5000000000ull}, {7, true, true, 7000000}};
    for (const Row& r : rows)
        EXPECT_EQ(tex_prep_wait_for(r.ms, r.configured, r.standins), r.ns) << r.ms;
    EXPECT_EQ(tex_prep_wait(), 2000000u);
}

} // namespace
