// Texture objects made and finalized over builder structs the way the game fills them:
// placement in the pool and the host-backed way out, refusals with their reasons, re-initialising
// a struct, ids, the storage registry's overlap walk, and the hand-back of the GPU side.
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/support/nvn_support.h"
#include "gfx/support/texture_support.h"
#include "support/gauges.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

using namespace zelk::nvn;
using nvn_test::at;
using nvn_test::call;
using nvn_test::GameStruct;
using qorn_test::gauge;

using namespace nvn_test;

namespace {

// Gives each test its own guest context and short names for the guest calls. The struct passed to
// init and finalize plays the game's part: the texture hangs off it and is reached again through
// texture_of.
class Textures : public ::testing::Test {
  protected:
    void SetUp() override { nvn_test::install_procs(); }
    void make_pool(GameStruct& pool, const Storage& s, uint32_t flags = kUncached) {
        // The qualified name is needed because this method hides the helper of the same name. The
        // assertion returns from this method alone, so a test carries on after a failed pool.
        ASSERT_EQ(nvn_test::make_pool(c, pool, s, flags), 1u);
    }
    uint64_t init(GameStruct& t, const Builder& b) { return init_texture(c, t, b); }
    void finalize(GameStruct& t) { finalize_texture(c, t); }
    GuestContext c{};
};

// Follows one texture from creation to finalization in a pool the CPU can access, checking the
// object, the gauges, the epoch and the storage registry at both ends.
TEST_F(Textures, InitialiseInThePoolThenFinalize) {
    Storage s(1 << 20);
    GameStruct& pool = G();
    GameStruct& tex = G();
    make_pool(pool, s);
    const int64_t live = gauge("nvn.textures", 0), created = gauge("nvn.textures_created", 0);
    const uint64_t epoch = texture_epoch();
    Builder b(at(&pool), 0x10000, 256, 256);
    b.put(BuilderOffsets::levels, 3);
    ASSERT_EQ(init(tex, b), 1u);
    Texture* t = texture_of(tex);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->host_address, at(s.bytes) + 0x10000);
    // At 4 bytes a texel the three levels take 262144, 65536 and 16384 bytes, together 344064.
    EXPECT_EQ(t->storage_size, 344064u);
    EXPECT_EQ(t->block_height, 16u);
    EXPECT_EQ(t->level_count, 3u);
    EXPECT_TRUE(t->block_linear);
    // The CPU can write this pool, so the storage is watched for writes, and the texture starts
    // dirty so that its first use uploads it.
    EXPECT_TRUE(t->write_watched);
    EXPECT_TRUE(t->dirty.load());
    EXPECT_GT(texture_epoch(), epoch);
    EXPECT_EQ(gauge("nvn.textures"), live + 1);
    EXPECT_EQ(gauge("nvn.textures_created"), created + 1);
    int found = 0;
    // The range is one byte wide and covers the last byte of the storage, so a registry entry that
    // was even one byte short would be missed.
    for_each_texture_overlapping(at(s.bytes) + 0x10000 + 344063, at(s.bytes) + 0x10000 + 344064,
                                 [&](Texture& x) { found += &x == t; });
    EXPECT_EQ(found, 1);

    finalize(tex);
    // Finalizing unhooks the texture and clears the tag, which leaves the struct reading as one
    // that holds no texture.
    EXPECT_EQ(texture_of(tex), nullptr);
    EXPECT_EQ(reinterpret_cast<NvnHandle*>(&tex)->tag, 0u);
    EXPECT_EQ(gauge("nvn.textures"), live);
    found = 0;
    for_each_texture_overlapping(at(s.bytes), at(s.bytes) + s.size, [&](Texture&) { ++found; });
    EXPECT_EQ(found, 0);
    finalize(tex); // a struct without a texture: nothing
    call(c, "nvnMemoryPoolFinalize", {at(&pool)});
}

TEST_F(Textures, RefusalsNameTheirReasonAndLeaveTheStructAlone) {
    Storage s(1 << 16), s2(1 << 16);
    GameStruct& cpu_pool = G();
    GameStruct& dark_pool = G();
    GameStruct& not_a_pool = G();
    make_pool(cpu_pool, s);
    make_pool(dark_pool, s2, kNoAccess);
    struct Case {
        const char* name;
        Builder builder;
        std::vector<const char*> lines;
    };
    // Both pools are 65536 bytes. A 64x64 texture of 4 bytes a texel takes 16384, so at 61440 it
    // would end at 77824; the CPU pool then logs two lines, first why host backing is ruled out,
    // then the failure itself. The buffer case starts at 131072, past the end of a pool that would
    // allow host backing for an ordinary texture, but its target 10 rules that out.
    Case cases[] = {
        {"no layout", Builder(at(&cpu_pool), 0, 16, 16, 25), {"no layout for this target/format/size"}},
        {"not our pool", Builder(at(&not_a_pool), 0, 16, 16), {"no pool, or a pool that is not ours"}},
        {"CPU pool overflow",
         Builder(at(&cpu_pool), 0xF000, 64, 64),
         {"not host-backed: the CPU can access the pool, so the storage must be the game's memory",
          "storage does not fit in the pool (target 1, format 37, 64x64x1, offset 61440): texture not "
          "created"}},
        {"buffer past a no-access pool",
         Builder(at(&dark_pool), 0x20000, 64, 1, 37, 10),
         {"not host-backed: a buffer texture reads its texels from the pool's memory"}},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new capture for each case keeps a line logged by an earlier one from satisfying this
        // one.
        qorn_test::LogCapture log;
        GameStruct& tex = G();
        // The fill pattern shows whether a refused call wrote to the struct: the first and
        // sixteenth bytes must still hold it.
        std::memset(tex.bytes, 0xAB, sizeof tex.bytes);
        EXPECT_EQ(init(tex, k.builder), 0u);
        EXPECT_EQ(tex.bytes[0], 0xAB);
        EXPECT_EQ(tex.bytes[15], 0xAB);
        for (const char* line : k.lines)
            EXPECT_TRUE(log.has(line)) << log.text();
    }
    {
        qorn_test::LogCapture log;
        GameStruct& tex = G();
        Builder b(at(&cpu_pool), 0, 16, 16);
        EXPECT_EQ(call(c, "nvnTextureInitialize", {0, at(guest_copy(b))}), 0u);
        EXPECT_EQ(call(c, "nvnTextureInitialize", {at(&tex), 0}), 0u);
        // This check has to come before the unmapped builder is tried, because that call does log
        // and shares the same capture.
        EXPECT_FALSE(log.has("nvnTextureInitialize")); // missing pointers: no log
        // A builder in memory nobody mapped fails with a reason instead of a fault.
        EXPECT_EQ(call(c, "nvnTextureInitialize", {at(&tex), 0x1000}), 0u);
        EXPECT_TRUE(log.has("the texture builder is not mapped guest memory"));
    }
    call(c, "nvnMemoryPoolFinalize", {at(&cpu_pool)});
    call(c, "nvnMemoryPoolFinalize", {at(&dark_pool)});
}

// The pool holds 65536 bytes and the texture starts at 131072. As the CPU has no access to the
// pool, the texture may live in host memory alone, where the CPU pool of the previous test led to
// a refusal.
TEST_F(Textures, PastTheEndOfANoAccessPoolIsHostBacked) {
    Storage s(1 << 16);
    GameStruct& pool = G();
    GameStruct& tex = G();
    make_pool(pool, s, kNoAccess);
    const int64_t n = gauge("nvn.textures_overflow", 0), bytes = gauge("nvn.textures_overflow.bytes", 0);
    qorn_test::LogCapture log;
    Builder b(at(&pool), 0x20000, 64, 64);
    ASSERT_EQ(init(tex, b), 1u);
    Texture* t = texture_of(tex);
    EXPECT_TRUE(t->host_backed);
    // There is no guest address to read texels from, so nothing waits for upload either; the
    // offset the game asked for is kept in backing_offset.
    EXPECT_EQ(t->host_address, 0u);
    EXPECT_EQ(t->backing_offset, 0x20000);
    EXPECT_FALSE(t->dirty.load());
    EXPECT_EQ(gauge("nvn.textures_overflow"), n + 1);
    EXPECT_EQ(gauge("nvn.textures_overflow.bytes"), bytes + int64_t(t->storage_size));
    EXPECT_TRUE(log.has("past the end of its pool (0x10000 bytes, flags 0x1): host-backed"));
    finalize(tex);
    EXPECT_EQ(gauge("nvn.textures_overflow"), n);
    EXPECT_EQ(gauge("nvn.textures_overflow.bytes"), bytes);
    call(c, "nvnMemoryPoolFinalize", {at(&pool)});
}

// Compares two textures of one no-access pool, placed 64 KiB apart so that their 16 KiB storages
// do not meet.
TEST_F(Textures, NoAccessPoolsUploadOnlyTexturesThatAreNotTargets) {
    Storage s(1 << 20);
    GameStruct& pool = G();
    GameStruct& target = G();
    GameStruct& sampled = G();
    make_pool(pool, s, kNoAccess);
    qorn_test::LogCapture log;
    Builder rt(at(&pool), 0, 64, 64);
    // This flag is what makes the first texture count as a render target. Its contents are to come
    // from the GPU, so it starts without a pending upload.
    rt.put(BuilderOffsets::flags, kTexCompressible);
    ASSERT_EQ(init(target, rt), 1u);
    EXPECT_TRUE(texture_of(target)->no_access);
    EXPECT_FALSE(texture_of(target)->dirty.load());
    Builder plain(at(&pool), 0x10000, 64, 64);
    ASSERT_EQ(init(sampled, plain), 1u);
    EXPECT_FALSE(texture_of(sampled)->no_access);
    // Without the flag the texels must come from the pool: the texture starts dirty for one
    // upload, but its memory is not watched for later writes.
    EXPECT_TRUE(texture_of(sampled)->dirty.load());
    EXPECT_FALSE(texture_of(sampled)->write_watched);
    EXPECT_TRUE(log.has("in a CPU_NO_ACCESS pool is not a render target: uploaded from the pool"));
    finalize(target);
    finalize(sampled);
    call(c, "nvnMemoryPoolFinalize", {at(&pool)});
}

TEST_F(Textures, ReinitialisingFinalizesTheOldTextureAndDeviceIdsCountFromOne) {
    Storage s(1 << 20);
    GameStruct& pool = G();
    GameStruct& tex = G();
    GameStruct& other = G();
    GameStruct& device_struct = G();
    make_pool(pool, s);
    // A device struct as nvnDeviceInitialize leaves it.
    attach_obj(at(&device_struct), new Device(0));
    Builder b(at(&pool), 0, 32, 32);
    b.put(BuilderOffsets::device, at(&device_struct));
    const int64_t live = gauge("nvn.textures", 0);
    ASSERT_EQ(init(tex, b), 1u);
    // The extra reference keeps the first texture readable after its struct has been given a new
    // one.
    Ref<Texture> old = Ref<Texture>::share(texture_of(tex));
    EXPECT_EQ(old->id, 1u);
    // The second init on the same struct finalizes what it held, so the live gauge stays at one
    // more than before instead of two. The new texture gets id 2: ids are not handed out again.
    ASSERT_EQ(init(tex, b), 1u);
    EXPECT_NE(texture_of(tex), old.get());
    EXPECT_EQ(texture_of(tex)->id, 2u);
    EXPECT_TRUE(old->finalized.load());
    EXPECT_EQ(gauge("nvn.textures"), live + 1);
    // Counts textures that are finalized but still referenced. Dropping the last reference to the
    // old one must lower it by exactly one.
    const int64_t alive = gauge("nvn.textures.finalized_alive");
    old.reset();
    EXPECT_EQ(gauge("nvn.textures.finalized_alive"), alive - 1);
    // Without a device the process counter names the texture.
    Builder nodev(at(&pool), 0x1000, 8, 8);
    ASSERT_EQ(init(other, nodev), 1u);
    // Other tests in the process may have moved this counter, so just its lower bound is certain.
    EXPECT_GE(texture_of(other)->id, 1u);
    finalize(tex);
    finalize(other);
    EXPECT_EQ(gauge("nvn.textures"), live);
    detach_obj(at(&device_struct));
    call(c, "nvnMemoryPoolFinalize", {at(&pool)});
}

// A write deep inside a large texture finds it even when it starts far below (the walk reaches
// back by the largest registered storage, not by a fixed distance).
TEST_F(Textures, TheOverlapWalkFindsALargeTextureHoldingSmallerOnes) {
    // The large texture takes 8192 * 3200 * 4 bytes, exactly 100 MiB, and the small one sits at 90
    // MiB inside it. A 4-byte write just past that point lies in both, although the large one
    // starts 90 MiB lower.
    Storage s(112ull << 20);
    GameStruct& pool = G();
    GameStruct& big = G();
    GameStruct& small = G();
    make_pool(pool, s);
    Builder b(at(&pool), 0, 8192, 3200); // RGBA8: 100 MiB
    ASSERT_EQ(init(big, b), 1u);
    ASSERT_GE(texture_of(big)->storage_size, 100ull << 20);
    Builder sb(at(&pool), 90ll << 20, 64, 64);
    ASSERT_EQ(init(small, sb), 1u);
    EXPECT_EQ(largest_registered_storage(), texture_of(big)->storage_size);
    std::vector<Texture*> hits;
    const uint64_t at_write = at(s.bytes) + (90ull << 20) + 100;
    for_each_texture_overlapping(at_write, at_write + 4, [&](Texture& t) { hits.push_back(&t); });
    // The order matters in this comparison: the walk reports the texture with the lower start
    // first.
    EXPECT_EQ(hits, (std::vector<Texture*>{texture_of(big), texture_of(small)}));
    finalize(big);
    finalize(small);
    // The registry serves the whole process, so this holds just when earlier tests have finalized
    // their textures too. A maximum that never shrank would fail here.
    EXPECT_EQ(largest_registered_storage(), 0u);
    call(c, "nvnMemoryPoolFinalize", {at(&pool)});
}

TEST_F(Textures, TheLastOwnersHandBackTakesTheImageFromItsBorrowers) {
    Storage s(1 << 20);
    GameStruct& pool = G();
    GameStruct& a = G();
    GameStruct& b2 = G();
    GameStruct& borrower = G();
    make_pool(pool, s);
    Builder b(at(&pool), 0, 64, 64);
    ASSERT_EQ(init(a, b), 1u);
    ASSERT_EQ(init(b2, b), 1u);
    ASSERT_EQ(init(borrower, b), 1u);
    // Two owners and one borrower share one record.
    const size_t live_before = gpu::live_tex_gpu_count();
    gpu::TexGpu* g = gpu::new_tex_gpu();
    // The borrower counts in refs but not in holders, so the record can tell when its last owner
    // leaves while references remain.
    g->refs = 3;
    g->holders = 2;
    texture_of(a)->gpu = g;
    texture_of(b2)->gpu = g;
    texture_of(borrower)->gpu = g;
    g->borrowers.push_back(Ref<Texture>::share(texture_of(borrower)));
    // Lets the test look at the borrower's GPU pointer independently of the borrowers list, which
    // holds a reference of its own.
    Ref<Texture> keep = Ref<Texture>::share(texture_of(borrower));

    // While render jobs run, finalize queues the hand-back instead of doing it on the spot, so
    // each step takes effect at the drain that follows.
    set_render_jobs_running(true);
    qorn_test::LogCapture log;
    finalize(a);
    // The hand-back; the drop of its reference it defers runs at once (no GPU back end is up).
    EXPECT_EQ(drain_render_jobs(), 1u);
    // One owner is left, so the borrower keeps the shared record and the record stays alive.
    EXPECT_EQ(keep->gpu, g);
    EXPECT_EQ(gpu::live_tex_gpu_count(), live_before + 1);
    // With the second owner gone no holder remains: the borrower's pointer is cleared, its
    // reference goes too, and the record is freed.
    finalize(b2);
    drain_render_jobs();
    EXPECT_EQ(keep->gpu, nullptr);
    EXPECT_EQ(gpu::live_tex_gpu_count(), live_before);
    EXPECT_TRUE(log.has("borrowed image given back with its last owner's (1 so far)"));
    // Turned off before the last finalize, so that nothing is left in the queue when the test
    // ends.
    set_render_jobs_running(false);
    finalize(borrower);
    keep.reset();
    call(c, "nvnMemoryPoolFinalize", {at(&pool)});
}

TEST_F(Textures, ThreadsInitialiseAndFinalizeAtOnce) {
    Storage s(8 << 20);
    GameStruct& pool = G();
    make_pool(pool, s);
    const int64_t live = gauge("nvn.textures", 0);
    std::vector<std::thread> threads;
    // Each thread has a 1 MiB slice of the 8 MiB pool to itself, with four slots 64 KiB apart for
    // its 16 KiB textures. The threads therefore meet in the registry and the gauges, not in guest
    // memory. The index k is captured by value because the loop goes on changing it.
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&, k] {
            GuestContext tc{};
            GameStruct* structs[4] = {&G(), &G(), &G(), &G()};
            for (int round = 0; round < 200; ++round) {
                GameStruct& t = *structs[round % 4];
                Builder b(at(&pool), int64_t(k) << 20 | (round % 4) << 16, 64, 64);
                call(tc, "nvnTextureInitialize", {at(&t), at(guest_copy(b))});
                // Finalizing in one round of three leaves the other slots occupied, so later
                // rounds also go through the re-initialising path.
                if (round % 3 == 0) call(tc, "nvnTextureFinalize", {at(&t)});
                uint64_t n = 0;
                // Walks the whole pool while other threads add and remove textures; the count
                // varies from run to run, so it is not checked.
                for_each_texture_overlapping(at(s.bytes), at(s.bytes) + s.size, [&](Texture&) { ++n; });
            }
            // Some slots are already empty here: round 198 finalizes slot 2 and round 199 does not
            // refill it. Finalizing such a struct does nothing.
            for (GameStruct* t : structs)
                call(tc, "nvnTextureFinalize", {at(t)});
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(gauge("nvn.textures"), live);
    EXPECT_EQ(largest_registered_storage(), 0u);
    call(c, "nvnMemoryPoolFinalize", {at(&pool)});
}

} // namespace
