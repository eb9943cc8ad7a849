// Pool imports on lavapipe with validation and synchronization validation: plans and chunks,
// slabs sharing one VkDeviceMemory, GPU writes reaching guest memory and guest writes reaching
// the GPU, the copy-buffer fall-back with its copy-back and retries, the dummy buffer, the
// import worker against the render thread, and the mirror services beside them.
#include "gfx/support/gpu_support.h"
#include "support/text_count.h"

#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/buffer_bindings.h"
#include "gfx/nvn/memory/buffer_views.h"
#include "gfx/nvn/memory/compute_out.h"
#include "gfx/nvn/memory/compute_shadows.h"
#include "gfx/nvn/memory/const_banks.h"
#include "gfx/nvn/memory/gpu_write_notes.h"
#include "gfx/nvn/memory/pending_buffer_ops.h"
#include "gfx/nvn/memory/pool_copies.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/submit/loading_state.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/upscale/scene_temporal.h"
#include "gfx/vulkan/memory_limits.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"
#include "guest/heap.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using namespace zelk;
using nvn::BufRef;
using nvn::MemoryPool;
using nvn::PoolGpu;
using nvn::Ref;

// Tests dereference kHeap plus an offset directly, while heap_create is given only a size, so the
// guest heap has to be mapped at exactly this address.
constexpr uint64_t kHeap = 0x7800000000ull;
constexpr uint64_t kMiB = 1ull << 20;
// Pool offsets have to stay below this. The highest pool starts at 192 MiB and ends at 392 MiB,
// and the address at 496 MiB (0x1F000000) is used as heap memory that no pool covers.
constexpr uint64_t kHeapBytes = 512 * kMiB;

// The static lambda creates and commits the heap once per process, and later calls only check the
// stored result. Bytes written by one test are therefore still there in the next, so a test has to
// fill whatever it compares. A failed ASSERT here leaves only this helper, but googletest then
// skips the test body because SetUp had a fatal failure.
void ensure_heap() {
    static bool made = [] { return mem::heap_create(kHeapBytes) && mem::heap_commit(0, kHeapBytes); }();
    ASSERT_TRUE(made);
}

using qorn_test::count_of;

// Holds what a test hands to the importer: the pools, and the host memory behind those outside the
// heap. Both have to live until the GPU side that refers to them is gone, which is what the order
// in TearDown keeps.
class PoolImport : public gputest::GpuTest {
  protected:
    void SetUp() override {
        GpuTest::SetUp();
        ensure_heap();
        // Tests that want an import to fail ask for it afterwards, through the settings they pass
        // to up().
        nvn::reset_fault_injection();
    }
    // The order matters: pools leave the registry first, then the device is torn down, and only
    // then are the host blocks freed, because an imported VkDeviceMemory must not outlive the host
    // memory it was made from. After a test that already dropped its pools, the first step does
    // nothing.
    void TearDown() override {
        drop_pools();
        GpuTest::TearDown();
        for (void* p : host_blocks)
            std::free(p);
    }
    // The registry is handed raw pointers, so each pool is removed while the fixture's reference
    // still keeps it alive. Plans obtained through at() must not be used after this.
    void drop_pools() {
        for (auto& p : pools)
            nvn::pool_registry_remove(p.get());
        pools.clear();
    }
    // Registers a pool whose GPU address equals its CPU address, which is why tests can pass
    // p->storage straight to buffer_at and also read and write through it. The returned pointer
    // stays usable until drop_pools, as the fixture holds a reference.
    MemoryPool* pool(uint64_t storage, uint64_t size) {
        auto p = Ref<MemoryPool>::adopt(new MemoryPool);
        p->storage = storage;
        p->size = size;
        p->gpu_address = storage;
        nvn::pool_registry_insert(p.get());
        pools.push_back(p);
        return p.get();
    }
    // A pool in ordinary host memory, outside the guest heap.
    MemoryPool* host_pool(uint64_t size) {
        // aligned_alloc wants a size that is a multiple of the alignment, so callers pass
        // multiples of 64 KiB. The alignment also matters to Vulkan, which accepts only host
        // pointers and sizes aligned to the device's minImportedHostPointerAlignment.
        void* block = std::aligned_alloc(0x10000, size);
        std::memset(block, 0, size);
        host_blocks.push_back(block);
        return pool(reinterpret_cast<uint64_t>(block), size);
    }
    // Resolves an address outside any submission by running buffer_at on the render thread. The
    // lambda writes to locals of this function, so the call has to complete before returning.
    // Inside submit_and_wait the tests call buffer_at directly instead.
    BufRef at(uint64_t address, uint64_t length, PoolGpu** plan = nullptr) {
        BufRef r;
        EXPECT_TRUE(nvn::run_on_render_thread([&] { r = nvn::buffer_at(address, length, nullptr, plan); }));
        return r;
    }
    // Moves the present counter without presenting anything. Import retries and copy caps are
    // timed in presents, so this is how tests let that time pass.
    void presents(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i)
            nvn::count_present();
    }
    std::vector<Ref<MemoryPool>> pools;
    std::vector<void*> host_blocks;
};

TEST_F(PoolImport, PlansChunksSlabsAndOwnAddresses) {
    up();
    ASSERT_TRUE(device->external_memory_host);
    // A baseline rather than zero, since the device may already hold allocations; the last check
    // of the test comes back to it.
    const int64_t allocs = vktest::gauge("vk.memory_allocs");
    // Two 1 MiB pools in one slab (4 MiB on lavapipe's small heap) share one import.
    MemoryPool* a = pool(kHeap + 0x400000, kMiB);
    MemoryPool* b = pool(kHeap + 0x500000, kMiB);
    PoolGpu *ga = nullptr, *gb = nullptr;
    // The slab starts at 0x400000, which is also where the first pool starts, and offsets count
    // from the slab. So 16 bytes into the first pool is offset 16, and the start of the second
    // pool, 1 MiB further, is 0x100000.
    const BufRef ra = at(a->storage + 16, 64, &ga), rb = at(b->storage, 64, &gb);
    EXPECT_EQ(vktest::gauge("vk.memory_allocs") - allocs, 1);
    ASSERT_TRUE(ra.buffer);
    EXPECT_EQ(ra.buffer, rb.buffer);
    EXPECT_EQ(ra.offset, 16u);
    EXPECT_EQ(rb.offset, 0x100000u);
    EXPECT_TRUE(ra.covers);
    EXPECT_TRUE(ga->chunks[0].slab && ga->chunks[0].slab == gb->chunks[0].slab);

    struct Case {
        uint64_t offset, mib;
        size_t chunks;
    };
    // Chunks start every 64 MiB and reach 80 MiB. A 72 MiB pool fits in one reach and stays whole;
    // above that the size divided by 64 MiB is rounded up, so 81 gives 2 and 200 gives 4. The
    // pools lie at 16, 96 and 192 MiB and end at 88, 177 and 392, so they don't overlap.
    for (const Case& c : {Case{0x1000000, 72, 1}, Case{0x6000000, 81, 2}, Case{0xC000000, 200, 4}}) {
        MemoryPool* p = pool(kHeap + c.offset, c.mib * kMiB);
        PoolGpu* g = nullptr;
        const BufRef r = at(p->storage, 256, &g);
        ASSERT_TRUE(g) << c.mib;
        EXPECT_EQ(g->chunks.size(), c.chunks) << c.mib;
        EXPECT_TRUE(g->private_view);
        EXPECT_TRUE(r.buffer && r.covers) << c.mib;
        EXPECT_TRUE(g->chunks[0].view) << "imported through a private view of the heap";
    }
    // 10 bytes before a chunk boundary for 100 bytes: the lower chunk's overlap serves it.
    PoolGpu* big = nullptr;
    // The range ends 90 bytes past the 64 MiB mark, well inside the 80 MiB that chunk 0 reaches,
    // so no import of its own is needed for a range that straddles the two chunks.
    const BufRef edge = at(kHeap + 0xC000000 + 64 * kMiB - 10, 100, &big);
    EXPECT_TRUE(edge.covers);
    EXPECT_EQ(edge.buffer, big->chunks[0].buffer);
    EXPECT_EQ(edge.offset, 64 * kMiB - 10);
    EXPECT_EQ(big->chunk_len, 80 * kMiB);
    EXPECT_TRUE(big->span_chunks.empty());
    // Chunk 1 begins at 64 MiB and also holds the last 90 bytes, yet nothing tried to import it:
    // chunks are imported when a lookup needs them, not when the plan is made.
    EXPECT_FALSE(big->chunks[1].import_tried);

    // Outside the heap: imported whole at its own address.
    MemoryPool* h = host_pool(kMiB);
    PoolGpu* gh = nullptr;
    const BufRef rh = at(h->storage + 8, 8, &gh);
    ASSERT_TRUE(gh);
    EXPECT_FALSE(gh->private_view);
    EXPECT_TRUE(rh.buffer && gh->chunks[0].memory && !gh->chunks[0].view);

    // A pool without storage is not importable, and says so.
    MemoryPool* none = pool(0, 0);
    // The plan is made directly, not through a lookup, so the test destroys it itself.
    nvn::run_on_render_thread([&] {
        PoolGpu* g = nvn::plan_pool_import(none);
        EXPECT_TRUE(g->failed);
        nvn::destroy_pool_gpu_now(g);
    });
    EXPECT_NE(log_text().find("pool at (nil) size 0x0 cannot be imported (no storage)"), std::string::npos);
    // The allocation count is read only after finish, so that GPU objects whose release waits for
    // submitted work are gone as well.
    drop_pools();
    nvn::finish();
    EXPECT_EQ(vktest::gauge("vk.memory_allocs"), allocs);
}

TEST_F(PoolImport, GpuWritesReachTheGuestAndGuestWritesTheGpu) {
    up();
    MemoryPool* p = pool(kHeap + 0x800000, kMiB);
    // volatile because the GPU changes these bytes behind the compiler's back; without it an
    // earlier value could be reused for a later read.
    auto* guest = reinterpret_cast<volatile uint8_t*>(p->storage);
    gfx::Buffer readback;
    ASSERT_EQ(gfx::alloc_buffer(*device, 256, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK,
                                readback, "test readback"),
              0);
    // Since 7 is odd, the 256 values are all different (i = 36 gives 255, i = 37 wraps to 6), so a
    // copy from a wrong offset inside the range can't match.
    for (int i = 0; i < 256; ++i)
        guest[0x2000 + i] = uint8_t(i * 7 + 3);
    nvn::submit_and_wait([&](nvn::Frame& f) {
        const BufRef fill = nvn::buffer_at(p->storage + 0x1000, 256);
        const BufRef src = nvn::buffer_at(p->storage + 0x2000, 256);
        // Makes the pattern the CPU has just written visible to the copy below.
        gputest::host_memory_barrier(f.cmd);
        // All four bytes of the fill word are equal, so the check doesn't depend on byte order.
        // vkCmdFillBuffer needs an offset and a size that are multiples of 4.
        gfx::vk_entry_points.vkCmdFillBuffer(f.cmd, fill.buffer, fill.offset, 256, 0xA5A5A5A5u);
        VkBufferCopy region{src.offset, 0, 256};
        gfx::vk_entry_points.vkCmdCopyBuffer(f.cmd, src.buffer, readback.buffer, 1, &region);
        // Makes both results, the fill in guest memory and the copy in the readback buffer,
        // available to CPU reads once the submission has completed.
        gputest::host_memory_barrier(f.cmd);
    });
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(guest[0x1000 + i], 0xA5) << i;
    // Mapped memory that is not host-coherent has to be invalidated before the CPU reads what the
    // GPU wrote.
    gfx::invalidate_buffer(*device, readback);
    const auto* seen = static_cast<const uint8_t*>(readback.mapped);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(seen[i], uint8_t(i * 7 + 3)) << i;
    gfx::free_buffer(*device, readback);
}

TEST_F(PoolImport, AFailedImportRunsOnACopyThatIsCopiedBackAndRetried) {
    up({{"diag", "fail_small_pool_import", "1"}});
    MemoryPool* p = host_pool(0x10000);
    auto* guest = reinterpret_cast<volatile uint8_t*>(p->storage);
    // A copy taken before the CPU's later write holds 1 here. Copying the whole block back would
    // then put this 1 over the 0x77, which is what the check on guest[100] catches.
    guest[100] = 1;
    PoolGpu* plan = nullptr;
    nvn::submit_and_wait([&](nvn::Frame& f) {
        // The same lookup as for an imported pool: the caller gets a buffer and an offset either
        // way and records its commands without knowing that a copy stands in.
        const BufRef r = nvn::buffer_at(p->storage, 64, nullptr, &plan);
        gputest::host_memory_barrier(f.cmd);
        gfx::vk_entry_points.vkCmdFillBuffer(f.cmd, r.buffer, r.offset, 4, 0x11223344u);
        gputest::host_memory_barrier(f.cmd);
        // The CPU writes another byte of the same 4 KiB block meanwhile.
        guest[100] = 0x77;
    });
    ASSERT_TRUE(plan);
    EXPECT_EQ(nvn::copy_chunk_count(), 1u);
    EXPECT_TRUE(plan->chunks[0].copy_buffer.buffer);
    // The fill word 0x11223344 is stored little-endian, so the bytes are 44 33 22 11: byte 0 is
    // 0x44 and byte 3 is 0x11.
    EXPECT_EQ(guest[0], 0x44);
    EXPECT_EQ(guest[3], 0x11);
    EXPECT_EQ(guest[100], 0x77) << "copy-back wrote a byte the GPU never changed";
    std::string text = log_text();
    EXPECT_NE(text.find("host import skipped (diagnostic fault injection)"), std::string::npos);
    EXPECT_NE(text.find("pool import fallback: 64 KiB; submissions using copy buffers are synchronized (the "
                        "import is tried again in 600 presents)"),
              std::string::npos);

    // 600 presents later the next submission imports it and drops the copy.
    presents(600);
    // An empty submission is enough, because the retry happens as part of submitting; counting
    // presents only makes it due.
    nvn::submit_and_wait([](nvn::Frame&) {});
    EXPECT_EQ(nvn::copy_chunk_count(), 0u);
    // The retry changes the chunk in place, so the plan pointer taken before it is still the right
    // one to look at.
    EXPECT_TRUE(plan->chunks[0].memory);
    EXPECT_NE(log_text().find("imported on a retry: its copy buffer is dropped"), std::string::npos);
    const BufRef again = at(p->storage + 32, 16);
    EXPECT_EQ(again.buffer, plan->chunks[0].buffer);
    EXPECT_EQ(again.offset, 32u);
}

TEST_F(PoolImport, RepeatedRetryFailuresWaitLongerUpTo9600Presents) {
    up({{"diag", "fail_small_pool_import", "1"}});
    MemoryPool* p = host_pool(0x10000);
    PoolGpu* plan = nullptr;
    // The first import fails through the injected fault and leaves the pool on a copy buffer. From
    // here on the refusals have a different cause.
    at(p->storage, 16, &plan);
    ASSERT_TRUE(plan && plan->chunks[0].copy_buffer.buffer);
    // No allocation headroom left: every retry is refused before the driver is asked.
    const int64_t fake = int64_t(device->max_memory_allocation_count);
    // Raising the allocation gauge by the device's own limit makes it look as if no VkDeviceMemory
    // could be allocated, though nothing is.
    gfx::vk_memory_allocs_gauge().add(fake);
    // The first wait is 600 presents. Each refused retry doubles it, to 1200, 2400, 4800 and 9600,
    // and the repeated 9600 shows that it stops growing there.
    for (uint32_t want : {1200u, 2400u, 4800u, 9600u, 9600u}) {
        // Moves exactly to the present at which the retry falls due, so each pass of the loop
        // makes one attempt and the new deadline can be checked against the current count.
        presents(plan->chunks[0].retry_at - nvn::present_count());
        nvn::run_on_render_thread(nvn::retry_imports);
        EXPECT_EQ(plan->chunks[0].retry_interval, want);
        EXPECT_EQ(plan->chunks[0].retry_at, nvn::present_count() + want);
    }
    // Has to be undone before anything else allocates or compares the gauge. The checks in the
    // loop are EXPECTs, which don't return, so this line is reached even when one fails.
    gfx::vk_memory_allocs_gauge().sub(fake);
    EXPECT_EQ(nvn::copy_chunk_count(), 1u);
    // One message for each pass of the loop. The first failure, before it, is logged with the
    // fault injection text and isn't counted here.
    EXPECT_EQ(count_of(log_text(), "host import skipped (allocation headroom)"), 5u);
}

TEST_F(PoolImport, TheDummyBufferWarnsOncePerPage) {
    up();
    // The first two addresses lie in the same 4 KiB page and the third in the next, so three
    // lookups give two warnings.
    const BufRef a = at(0x123456000ull, 64), b = at(0x123456800ull, 64), c = at(0x123457000ull, 64);
    EXPECT_TRUE(a.buffer && a.buffer == b.buffer && b.buffer == c.buffer);
    EXPECT_FALSE(a.covers);
    // The dummy buffer is 64 KiB. A lookup that lands on it reports covers as false even when the
    // length asked for would fit, so callers can tell it from a real hit.
    EXPECT_EQ(a.reachable, 0x10000u);
    EXPECT_EQ(count_of(log_text(), "is not in an importable memory pool: the dummy buffer is bound"), 2u);
}

TEST_F(PoolImport, TheDummyBufferIsOneBufferEndingInTheUnitVectors) {
    up();
    const int64_t buffers = vktest::gauge("vk.buffers");
    VkBuffer seen[2] = {};
    // Two threads ask at once, so creation itself is raced. Each writes its own array element, and
    // the other thread's element is read only after the join.
    std::thread other([&] { seen[1] = nvn::dummy_buffer(); });
    seen[0] = nvn::dummy_buffer();
    other.join();
    ASSERT_TRUE(seen[0]);
    EXPECT_EQ(seen[0], seen[1]);
    // Both threads getting the same handle isn't enough: a second buffer made and then leaked by
    // the losing thread would show up here.
    EXPECT_EQ(vktest::gauge("vk.buffers"), buffers + 1);
    // The GPU reads it as a copy source (it has transfer usage): zeros, then (0,0,0,1.0) and (0,0,0,1).
    gfx::Buffer readback;
    ASSERT_EQ(gfx::alloc_buffer(*device, 64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, readback,
                                "test readback"),
              0);
    nvn::submit_and_wait([&](nvn::Frame& f) {
        gputest::host_memory_barrier(f.cmd);
        // Copies the last 64 of the 65536 bytes. In the readback, bytes 0 to 31 are zeros, 32 to
        // 47 hold the float vector and 48 to 63 the integer one.
        VkBufferCopy region{65536 - 64, 0, 64};
        gfx::vk_entry_points.vkCmdCopyBuffer(f.cmd, seen[0], readback.buffer, 1, &region);
        gputest::host_memory_barrier(f.cmd);
    });
    gfx::invalidate_buffer(*device, readback);
    const auto* bytes = static_cast<const uint8_t*>(readback.mapped);
    float f[4];
    uint32_t u[4];
    std::memcpy(f, bytes + 32, 16);
    std::memcpy(u, bytes + 48, 16);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(f[0], 0.0f);
    EXPECT_EQ(f[3], 1.0f);
    EXPECT_EQ(u[2], 0u);
    EXPECT_EQ(u[3], 1u);
    gfx::free_buffer(*device, readback);
}

TEST_F(PoolImport, IdleMirrorChunksGoBackLongestIdleFirst) {
    up();
    // The record is filled in by hand with three small buffers, so eviction can be driven without
    // any pool or real copy.
    nvn::MirrorRecord rec;
    rec.resize(3 * nvn::kMirrorChunkPages);
    for (auto& c : rec.chunks)
        ASSERT_EQ(gfx::alloc_buffer(*device, 4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_DEVICE_LOCAL,
                                    c.buffer, "test mirror"),
                  0);
    // The test allocated the buffers itself, so it also has to report their bytes.
    nvn::add_mirror_bytes(3 * 4096);
    // A fixed clock makes the idle times exact: chunk 0 has been idle for 20 s, chunk 1 for 30 s
    // and chunk 2 for 4.9 s.
    nvn::set_mirror_clock_for_test(100000);
    rec.chunks[0].last_use_ms = 100000 - 20000;
    rec.chunks[1].last_use_ms = 100000 - 30000;
    rec.chunks[2].last_use_ms = 100000 - 4900; // under the 5 s floor
    // Every bit is set first, so that the bits eviction clears can be told from those it must
    // leave alone.
    rec.tracked.assign(rec.tracked.size(), ~0ull);
    nvn::add_mirror_record(&rec);

    // One byte is asked for, but whole chunks are given back: the result is 4096, and eviction
    // stops after the first chunk because that is already enough.
    EXPECT_EQ(nvn::mirror_evict_idle(1, 1000, "for a new chunk"), 4096u);
    EXPECT_FALSE(rec.chunks[1].buffer.buffer) << "the longest idle goes first";
    EXPECT_TRUE(rec.chunks[0].buffer.buffer);
    // tracked keeps 64 pages in each word, so chunk 1's bits begin at word kMirrorChunkPages / 64.
    // Those of the evicted chunk are cleared, while chunk 0's word stays as it was.
    EXPECT_EQ(rec.tracked[nvn::kMirrorChunkPages / 64], 0u);
    EXPECT_EQ(rec.tracked[0], ~0ull);

    // Compute output not yet copied back, or a buffer still pending: skipped.
    rec.compute_out[5] = 1;
    // Although 64 MiB is asked for, nothing can go: the marked output holds chunk 0, chunk 1 has
    // already gone and chunk 2 is under the idle floor.
    EXPECT_EQ(nvn::mirror_evict_idle(64 * kMiB, 1000, "over the cap"), 0u);
    rec.compute_out[5] = 0;
    nvn::note_buffer_op(rec.chunks[0].buffer.buffer,
                        nvn::last_assigned_serial() + 1000); // work not done yet
    EXPECT_EQ(nvn::mirror_evict_idle(64 * kMiB, 1000, "over the cap"), 0u);
    nvn::reset_buffer_ops();
    // With both holds lifted, chunk 0 goes. Chunk 2 still stays, so less than the amount asked for
    // is given back.
    EXPECT_EQ(nvn::mirror_evict_idle(64 * kMiB, 1000, "over the cap"), 4096u);
    EXPECT_TRUE(rec.chunks[2].buffer.buffer);
    // The single 4096-byte chunk is shown as 0 MiB because the size is printed in whole MiB.
    EXPECT_NE(log_text().find(
                  "pool copies: gave back 1 idle chunk(s), 0 MiB (for a new chunk; unused for 5 s or more;"),
              std::string::npos);

    // The record is a local whose address was registered, so it has to be taken out before the
    // test returns. The buffer of chunk 2 was never evicted and is freed here by hand.
    nvn::remove_mirror_record(&rec);
    gfx::free_buffer(*device, rec.chunks[2].buffer);
    nvn::set_mirror_clock_for_test(0);
    nvn::finish();
}

TEST_F(PoolImport, ReplayBufferOpsArePendingUntilTheirSubmissionCompletes) {
    up();
    gfx::Buffer a, b;
    ASSERT_EQ(
        gfx::alloc_buffer(*device, 4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, a, "test a"),
        0);
    ASSERT_EQ(
        gfx::alloc_buffer(*device, 4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, b, "test b"),
        0);
    // Each flag starts at the opposite of what is expected, so the test also fails if the lambda
    // never runs.
    bool a_inside = false, b_inside = true;
    nvn::submit_and_wait([&](nvn::Frame& f) {
        gfx::vk_entry_points.vkCmdFillBuffer(f.cmd, a.buffer, 0, 4096, 1);
        nvn::note_buffer_op(a.buffer); // the submission being recorded
        // Asked while the commands are still being recorded, when their submission can't have
        // completed; the same question after submit_and_wait has to give the other answer.
        a_inside = nvn::buffer_in_pending_ops(a.buffer);
        b_inside = nvn::buffer_in_pending_ops(b.buffer);
    });
    EXPECT_TRUE(a_inside);
    EXPECT_FALSE(b_inside) << "a buffer no work named";
    EXPECT_FALSE(nvn::buffer_in_pending_ops(a.buffer)) << "its submission completed";
    gfx::free_buffer(*device, a);
    gfx::free_buffer(*device, b);
}

TEST_F(PoolImport, BufferViewsAreCachedPerRangeAndGoBeforeTheirBuffer) {
    up();
    // Counts are compared with this baseline, since views may already be cached when the test
    // starts.
    const size_t before = nvn::buffer_views_cached();
    const VkBufferView zeros = nvn::dummy_texel_view(VK_FORMAT_UNDEFINED, false);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(nvn::dummy_texel_view(VK_FORMAT_R32_SFLOAT, false), zeros)
        << "undefined reads as R32_SFLOAT, one view";
    const VkBufferView uints = nvn::dummy_texel_view(VK_FORMAT_R32_UINT, true);
    EXPECT_TRUE(uints && uints != zeros);
    EXPECT_EQ(nvn::buffer_views_cached(), before + 2);
    // A pool imported whole: a view over its buffer goes when the pool's GPU side does.
    MemoryPool* p = pool(kHeap + 0x2000000, 20 * kMiB);
    const BufRef ref = at(p->storage, 4096);
    ASSERT_TRUE(ref.covers);
    const VkBufferView v = nvn::make_buffer_view(*device, ref.buffer, VK_FORMAT_R32_UINT, ref.offset, 4096);
    ASSERT_TRUE(v);
    // The range is part of the key: the same offset and size give the same view back, while 8192
    // bytes from the same offset make a second one. With the two dummy views that is four.
    EXPECT_EQ(nvn::make_buffer_view(*device, ref.buffer, VK_FORMAT_R32_UINT, ref.offset, 4096), v);
    EXPECT_NE(nvn::make_buffer_view(*device, ref.buffer, VK_FORMAT_R32_UINT, ref.offset, 8192), v);
    EXPECT_EQ(nvn::buffer_views_cached(), before + 4);
    drop_pools();
    nvn::finish();
    // Only the two views over the pool's buffer are gone; the dummy buffer outlives the pool and
    // keeps its two.
    EXPECT_EQ(nvn::buffer_views_cached(), before + 2);
    // Views of a buffer still in use go once the work submitted so far is done (a view left
    // behind would be reported by the validation layer at the device's end).
    gfx::Buffer texels;
    ASSERT_EQ(gfx::alloc_buffer(*device, 4096, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, gfx::BUFFER_UPLOAD,
                                texels, "test texels"),
              0);
    ASSERT_TRUE(nvn::make_buffer_view(*device, texels.buffer, VK_FORMAT_R32_SFLOAT, 0, 4096));
    nvn::forget_buffer_views(texels.buffer);
    // The cache forgets the view at once, although the view itself is destroyed only when earlier
    // work is done. That is why the buffer is freed after finish and not right here.
    EXPECT_EQ(nvn::buffer_views_cached(), before + 2);
    nvn::finish();
    gfx::free_buffer(*device, texels);
}

TEST_F(PoolImport, TheSpareChunkIsMadeAheadAndStops) {
    up();
    // The first call has nothing ready and returns an empty buffer at once, but with 256 MiB of
    // room it sets off the making of a spare.
    EXPECT_FALSE(nvn::prepare_spare_mirror(256 * kMiB).buffer);
    // Waiting for either outcome keeps a failed allocation from turning into an endless loop; the
    // ASSERT after it then reports the failure.
    while (!nvn::spare_ready() && !nvn::spare_failed())
        std::this_thread::yield();
    ASSERT_TRUE(nvn::spare_ready());
    EXPECT_EQ(vktest::gauge("nvn.mirror.spare_mb"), 64);
    // Hands the finished spare to the caller, who now owns it and has to free it.
    gfx::Buffer spare = nvn::prepare_spare_mirror(0); // no room: no next one
    EXPECT_EQ(spare.size, 64 * kMiB);
    EXPECT_FALSE(nvn::spare_ready());
    gfx::free_buffer(*device, spare);
    nvn::stop_spare_thread();
    EXPECT_EQ(vktest::gauge("nvn.mirror.spare_mb"), 0);
}

TEST_F(PoolImport, CopyCapsHoldOnlyAfterLoadingHasSettled) {
    up({{"nvn", "mirror_chunks_per_present", "4"}});
    // The cap is named after the setting that holds its limit, and it keeps its own count of
    // refusals.
    nvn::CopyCap cap{"mirror_chunks_per_present"};
    nvn::set_pacing_off_for_loading(true);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(nvn::allow_pool_copy(cap)) << "no cap while loading";
    // Ending the loading phase starts a wait of 180 presents. After 179 there is still no limit,
    // and one more brings it in. Each loop asks 10 times because 4 or fewer would pass under the
    // limit as well.
    nvn::set_pacing_off_for_loading(false);
    presents(179);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(nvn::allow_pool_copy(cap)) << "no cap for 180 presents after";
    presents(1);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(nvn::allow_pool_copy(cap));
    // The fifth request in the same present is refused. It is the first refusal counted, so the 20
    // requests before the cap came in left no trace in it.
    EXPECT_FALSE(nvn::allow_pool_copy(cap));
    EXPECT_EQ(cap.refused, 1u);
    // The allowance is per present, so a single present is enough to let copies through again.
    presents(1);
    EXPECT_TRUE(nvn::allow_pool_copy(cap));
    EXPECT_NE(log_text().find("pool copies: [nvn] mirror_chunks_per_present = 4 in play"), std::string::npos);
}

TEST(MemoryLimits, TheAutoRuleAndTheTextReading) {
    constexpr uint64_t G = 1ull << 30;
    struct Case {
        uint64_t ram, video;
        bool scaled;
        int stage;
    };
    // The stage depends on the video size: 0 gives 1, a known size gives 2. Without a video size,
    // exactly 20 GiB of RAM is still scaled and one byte more is not. With one, 8 and 8.5 GiB are
    // scaled and 12 GiB is not, even with 32 GiB of RAM. A RAM size of 0 doesn't count as small.
    for (const Case& c :
         {Case{20 * G, 0, true, 1}, Case{20 * G + 1, 0, false, 1}, Case{20 * G + 1, 8 * G, true, 2},
          Case{32 * G, 12 * G, false, 2}, Case{0, 0, false, 1}, Case{32 * G, 8 * G + G / 2, true, 2}}) {
        const gfx::LimitsAnswer a = gfx::decide_limits(c.ram, c.video);
        EXPECT_EQ(a.scaled, c.scaled) << c.ram << " " << c.video;
        EXPECT_EQ(a.stage, c.stage);
    }
    gputest::ScopedSettings s{{"memory", "scale_limits", "TRUE"}};
    // The answer is kept after the first use, so it has to be reset after each change of the
    // setting for the new text to be read. The two spellings show that upper and lower case make
    // no difference.
    gfx::reset_limits_for_test();
    EXPECT_TRUE(gfx::limits_scaled());
    gputest::set_setting("memory", "scale_limits", "False");
    gfx::reset_limits_for_test();
    EXPECT_FALSE(gfx::limits_scaled());
    gfx::reset_limits_for_test();
}

} // namespace

namespace {

using nvn::BoundBuffer;
using nvn::BufferBindingRecord;

// Adds a set of bound slots and a look into the upload buffer to the pool fixture, so tests can
// tell whether a binding points at a pool or at bytes copied for the frame.
class PoolBindings : public PoolImport {
  protected:
    // Binds one record inside a submission, as the descriptor writer does.
    BoundBuffer bind(const BufferBindingRecord& rec, nvn::Frame** frame_seen = nullptr) {
        BoundBuffer out;
        nvn::submit_and_wait([&](nvn::Frame& f) {
            out = nvn::bind_buffer(&f, bound, rec, rec.source == nvn::kSrcStorageSlot);
            if (frame_seen) *frame_seen = &f;
            // A binding in the frame's upload buffer means its bytes were staged. They are copied
            // out here because the upload space belongs to the frame's slot and may be reused once
            // the submission is over. Otherwise staged is left alone, so callers clear it before
            // binding.
            if (out.buffer == f.slot->upload.buffer) {
                staged.assign(static_cast<const uint8_t*>(f.slot->upload.mapped) + out.offset,
                              static_cast<const uint8_t*>(f.slot->upload.mapped) + out.offset + out.range);
            }
        });
        return out;
    }
    nvn::BoundBuffers bound{};
    std::vector<uint8_t> staged;
};

} // namespace

// It has a suite name of its own because googletest doesn't allow TEST and TEST_F in one suite. No
// device is needed.
TEST(PoolBindingSlots, StorageSlotsComeFromTheIndexOrTheDescriptorOffset) {
    // A slot of -1 means the slot is derived from cb_offset: subtract the stage's base (272 for
    // stage 0, 1296 for stage 1, 784 for stage 5) and divide by 16. For 272 + 248 that is 15.5,
    // cut to 15. An offset below the base, such as 1000 in stage 1, gives 0, and so does stage 6.
    // An explicit slot wins over the offset, as the 4 shows.
    struct Case {
        uint32_t stage;
        int32_t slot, cb_offset;
        uint32_t want;
    } cases[] = {{1, -1, 1296 + 3 * 16, 3}, {1, -1, 1000, 0}, {0, -1, 272, 0}, {0, -1, 272 + 15 * 16 + 8, 15},
                 {5, -1, 784 + 32, 2},      {5, 4, 0, 4},     {6, -1, 5000, 0}};
    for (const Case& c : cases) {
        BufferBindingRecord r;
        r.stage = c.stage;
        r.slot = c.slot;
        r.cb_offset = c.cb_offset;
        EXPECT_EQ(nvn::storage_slot_of(r), c.want) << c.stage << " " << c.cb_offset;
    }
}

TEST_F(PoolBindings, UniformRangesClampAndMisalignedOnesComeFromStaging) {
    up();
    // A pool whose plan ends one page past the bytes: a size-0 binding near the end reaches only that far.
    MemoryPool* p = pool(kHeap + 0x1000000, 256 * 1024);
    auto* guest = reinterpret_cast<uint8_t*>(p->storage);
    for (int i = 0; i < 256 * 1024; ++i)
        guest[i] = uint8_t(i * 13 + 1);
    BufferBindingRecord rec;
    rec.source = nvn::kSrcUniformSlot;
    rec.stage = 1;
    rec.slot = 2;
    // Size 0 means up to the end of the pool, and ranges are cut to 65536 bytes. Offset 0x100 can
    // be bound in place, while 0x104 can't and is staged. The last case starts 0x1004 bytes before
    // the end, so exactly those 0x1004 bytes remain, and its offset is misaligned too.
    struct Case {
        uint64_t offset, size, want_range;
        bool staged;
    } cases[] = {{0, 0, 65536, false},
                 {0x1000, 100 * 1024, 65536, false},
                 {0x100, 64, 64, false},
                 {0x104, 64, 64, true},
                 {256 * 1024 - 0x1004, 0, 0x1004, true}};
    for (const Case& c : cases) {
        bound.uniform[1][2] = {p->storage + c.offset, c.size};
        staged.clear();
        const BoundBuffer b = bind(rec);
        EXPECT_EQ(b.range, c.want_range) << std::hex << c.offset;
        EXPECT_EQ(!staged.empty(), c.staged) << std::hex << c.offset;
        if (c.staged) {
            EXPECT_EQ(0, std::memcmp(staged.data(), guest + c.offset, b.range)) << "bytes taken at bind time";
        }
    }
    bound.uniform[1][2] = {};
    EXPECT_EQ(bind(rec).buffer, nvn::dummy_buffer()) << "an unbound slot";
    rec.slot = 16;
    EXPECT_EQ(bind(rec).range, 65536u);
}

TEST_F(PoolBindings, WrittenStorageBuffersAreNotedAndReadOnlyOnesAreNot) {
    up();
    MemoryPool* p = pool(kHeap + 0x1100000, kMiB);
    BufferBindingRecord rec;
    rec.source = nvn::kSrcStorageSlot;
    rec.stage = 1;
    rec.slot = 0;
    bound.storage[1][0] = {p->storage + 0x2000, 512};
    // Starts the notes from empty, so the counts below are those of this test's own bindings.
    nvn::gpu_write_ring().reset();
    const BoundBuffer ro = bind(rec);
    EXPECT_EQ(ro.range, 512u);
    EXPECT_EQ(nvn::gpu_write_ring().count, 0u) << "[nvn] gfx_ssbo_readonly: never written, never noted";
    rec.written = 1;
    const BoundBuffer rw = bind(rec);
    EXPECT_EQ(rw.buffer, ro.buffer) << "a written binding stays on the pool's own buffer";
    ASSERT_EQ(nvn::gpu_write_ring().count, 1u);
    // The address lies inside the noted range, 0x2000 to 0x2200 into the pool. bind waits for its
    // submission, so the write carries the serial that completed last: it counts as later than the
    // serial before that one, but not as later than its own.
    EXPECT_FALSE(nvn::gpu_write_free_since(p->storage + 0x2100, 4, nvn::completed_serial() - 1));
    EXPECT_TRUE(nvn::gpu_write_free_since(p->storage + 0x2100, 4, nvn::completed_serial()));
    // Outside every pool a written binding gets a sink of its own: the shared dummy keeps its bytes.
    bound.storage[1][0] = {kHeap + 0x1F000000, 512};
    const BoundBuffer sink = bind(rec);
    EXPECT_TRUE(sink.buffer && sink.buffer != nvn::dummy_buffer());
    // The sink is the full 64 KiB, not the 512 bytes asked for.
    EXPECT_EQ(sink.range, 65536u);
    rec.written = 0;
    EXPECT_EQ(bind(rec).buffer, nvn::dummy_buffer()) << "a binding that is only read may read the dummy";
}

TEST_F(PoolBindings, PushConstantsUploadOncePerSlotAndConstZeroIsShared) {
    up();
    BufferBindingRecord rec;
    rec.source = nvn::kSrcPushSlot;
    rec.slot = 2;
    for (int i = 0; i < 256; ++i)
        bound.push[2][i] = uint8_t(255 - i);
    BoundBuffer a, b;
    nvn::submit_and_wait([&](nvn::Frame& f) {
        // Both calls fall in one frame with the slot unchanged, which is the condition for
        // sharing; the bytes are checked inside the lambda, while the frame's upload memory still
        // belongs to it.
        a = nvn::bind_buffer(&f, bound, rec, false);
        b = nvn::bind_buffer(&f, bound, rec, false);
        EXPECT_EQ(0,
                  std::memcmp(static_cast<uint8_t*>(f.slot->upload.mapped) + a.offset, bound.push[2], 256));
    });
    EXPECT_EQ(a.offset, b.offset) << "two draws share one upload";
    EXPECT_EQ(a.range, 256u);
    EXPECT_EQ(a.offset % 256, 0u);
    rec.slot = 8;
    // A null frame will do here, as neither the dummy nor the shared zero buffer takes any upload
    // space.
    EXPECT_EQ(nvn::bind_buffer(nullptr, bound, rec, false).buffer, nvn::dummy_buffer());
    BufferBindingRecord c0;
    c0.source = nvn::kSrcConst0;
    c0.stage = 5;
    const BoundBuffer shared = nvn::bind_buffer(nullptr, bound, c0, false);
    EXPECT_TRUE(shared.buffer && shared.buffer != nvn::dummy_buffer());
    EXPECT_EQ(shared.range, 65536u);
    c0.source = 77;
    EXPECT_EQ(nvn::bind_buffer(nullptr, bound, c0, false).buffer, nvn::dummy_buffer());
}

TEST_F(PoolBindings, TheVertexCameraBlockGetsTheFramesJitterOnlyUnderATemporalMode) {
    up();
    MemoryPool* p = pool(kHeap + 0x1200000, 256 * 1024);
    // The offset of 0x100 is aligned, so a binding isn't staged for alignment. Anything that turns
    // up in staged below therefore comes from patching the camera.
    const uint64_t at = p->storage + 0x100;
    // A camera: identity view, a perspective projection (depth -1..1 from 0.5 to 300).
    float camera[gfx::upscale::kCameraFloats] = {};
    // Half the opening angle is 0.5 radians. With w = -z, the point z = -0.5 gives (0.5017 -
    // 1.0017) / 0.5 = -1 and z = -300 gives 1, the two ends of the depth range.
    const float t = float(1 / std::tan(0.5)), n = 0.5f, f = 300.0f;
    camera[0] = camera[5] = t;
    camera[10] = (f + n) / (n - f);
    camera[11] = -1;
    camera[14] = 2 * f * n / (n - f);
    // The diagonal of a 4x4 matrix that starts at float 52. Its last float is 67, so the camera
    // takes 68 floats, or 272 bytes, which is where the filler bytes begin.
    camera[52] = camera[57] = camera[62] = camera[67] = 1;
    auto* guest = reinterpret_cast<uint8_t*>(at);
    std::memcpy(guest, camera, sizeof camera);
    for (int i = 272; i < 512; ++i)
        guest[i] = uint8_t(i * 7);
    float want[gfx::upscale::kCameraFloats];
    std::memcpy(want, camera, sizeof camera);
    // The expected block is made with the same size and index that are published for each case, so
    // the staged bytes have to match it bit for bit.
    gfx::upscale::jitter_memo(want, gfx::upscale::kCameraFloats, 640, 360, 3);
    // Without this check the test could pass with a jitter that changes nothing.
    ASSERT_NE(0, std::memcmp(want, camera, sizeof camera)) << "the camera takes a jitter";

    BufferBindingRecord rec;
    rec.source = nvn::kSrcUniformSlot;
    rec.stage = 0;
    rec.slot = 0;
    gfx::OutputSettings out = gfx::output_settings();
    // Each unpatched case breaks one condition only: no active jitter, a mode that isn't temporal,
    // a block of 256 bytes where the camera needs 272, or a stage other than 0.
    struct Case {
        const char* what;
        uint8_t mode;
        bool active;
        uint64_t size;
        uint32_t stage;
        bool patched;
    } cases[] = {{"a temporal mode with its jitter", 2, true, 512, 0, true},
                 {"DLAA", 6, true, 512, 0, true},
                 {"no jitter published", 2, false, 512, 0, false},
                 {"a spatial mode", 1, true, 512, 0, false},
                 {"a block shorter than a camera", 3, true, 256, 0, false},
                 {"the fragment stage", 2, true, 512, 1, false}};
    for (const Case& c : cases) {
        out.upscale_mode = c.mode;
        gfx::apply_output_settings(out);
        gfx::upscale::publish_jitter_frame({c.active, 640, 360, 3});
        rec.stage = c.stage;
        bound.uniform[c.stage][0] = {at, c.size};
        staged.clear();
        const BoundBuffer b = bind(rec);
        // Cleared before the checks, so that the slot of one stage isn't still bound when a later
        // case uses another.
        bound.uniform[c.stage][0] = {};
        ASSERT_EQ(!staged.empty(), c.patched) << c.what;
        if (!c.patched) continue;
        ASSERT_EQ(b.range, 512u) << c.what;
        EXPECT_EQ(0, std::memcmp(staged.data(), want, sizeof want)) << c.what;
        EXPECT_EQ(0, std::memcmp(staged.data() + 272, guest + 272, 240))
            << c.what << ": the bytes past the camera as they are";
    }
    EXPECT_EQ(0, std::memcmp(guest, camera, sizeof camera)) << "guest memory is never patched";
    // The jitter and the output settings live outside the fixture, so they are put back for the
    // tests that follow.
    gfx::upscale::publish_jitter_frame({});
    out.upscale_mode = 0;
    gfx::apply_output_settings(out);
}

TEST_F(PoolBindings, EmbeddedConstantsBindOneZeroPaddedBankPerShader) {
    up();
    const int64_t banks = vktest::gauge("nvn.const_buffers");
    std::vector<uint8_t> small(20), large(300);
    // The values start at 1, so none of the 20 data bytes can be mistaken for the zero padding
    // after them.
    for (size_t i = 0; i < small.size(); ++i)
        small[i] = uint8_t(i + 1);
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = uint8_t(0xA0 ^ i);
    int shader_a = 0, shader_b = 0; // stand-ins for two shader records: only their addresses key the banks
    BufferBindingRecord rec;
    rec.source = nvn::kSrcEmbedded;
    rec.bank_source = &shader_a;
    rec.bank_bytes = small.data();
    rec.bank_size = uint32_t(small.size());
    const BoundBuffer a = bind(rec);
    ASSERT_TRUE(a.buffer && a.buffer != nvn::dummy_buffer());
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(a.range, 256u) << "at least 256 bytes";
    // Asking again with the same key finds the bank that the binding made, and also gives the
    // mapped pointer through which the padding can be read.
    const nvn::ConstBank bank = nvn::const_bank_buffer(&shader_a, small.data(), small.size());
    ASSERT_EQ(bank.buffer, a.buffer) << "made once per shader";
    const auto* bytes = static_cast<const uint8_t*>(bank.mapped);
    EXPECT_EQ(0, std::memcmp(bytes, small.data(), small.size()));
    for (size_t i = small.size(); i < 256; ++i)
        ASSERT_EQ(bytes[i], 0) << "zero padding at " << i;
    rec.bank_source = &shader_b;
    rec.bank_bytes = large.data();
    rec.bank_size = uint32_t(large.size());
    const BoundBuffer b = bind(rec);
    EXPECT_NE(b.buffer, a.buffer);
    // 300 bytes round up to the next multiple of 16, 304, which is already above the minimum of
    // 256.
    EXPECT_EQ(b.range, 304u) << "rounded up to 16";
    EXPECT_EQ(vktest::gauge("nvn.const_buffers"), banks + 2);
    // A key not used before, so an empty bank can't be answered with one made earlier.
    rec.bank_size = 0;
    rec.bank_source = &rec;
    EXPECT_EQ(bind(rec).buffer, nvn::dummy_buffer()) << "a shader without constants";
    // Every bind above has waited for its submission, so no pending work still refers to the
    // banks.
    nvn::release_const_banks();
    EXPECT_EQ(vktest::gauge("nvn.const_buffers"), 0);
    EXPECT_EQ(vktest::gauge("nvn.const_buffers.bytes"), 0);
    EXPECT_EQ(nvn::const_banks_held(), 0u);
}

namespace {

// Reads a file of 32-bit SPIR-V words. A file that can't be opened gives an empty vector, which
// the caller checks for; bytes after the last whole word are dropped.
std::vector<uint32_t> read_spirv(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// One compute pipeline over one storage buffer, on the back end's device.
struct PatternPipeline {
    // Builds all objects with EXPECT, since the ASSERT macros return from the function and can't
    // be used in a constructor.
    explicit PatternPipeline(gfx::Device& d, const char* spirv = POOL_PATTERN_SPV) : d(d) {
        auto& vk = gfx::vk_entry_points;
        VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                       nullptr};
        auto sl = gfx::vk_struct<VkDescriptorSetLayoutCreateInfo>(
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        sl.bindingCount = 1;
        sl.pBindings = &b;
        EXPECT_EQ(vk.vkCreateDescriptorSetLayout(d.device, &sl, nullptr, &set_layout), VK_SUCCESS);
        auto pl = gfx::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        pl.setLayoutCount = 1;
        pl.pSetLayouts = &set_layout;
        EXPECT_EQ(vk.vkCreatePipelineLayout(d.device, &pl, nullptr, &layout), VK_SUCCESS);
        const std::vector<uint32_t> code = read_spirv(spirv);
        EXPECT_FALSE(code.empty());
        auto mi = gfx::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        mi.codeSize = code.size() * 4;
        mi.pCode = code.data();
        VkShaderModule module = VK_NULL_HANDLE;
        EXPECT_EQ(vk.vkCreateShaderModule(d.device, &mi, nullptr, &module), VK_SUCCESS);
        auto ci = gfx::vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
        ci.stage = gfx::vk_struct<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = module;
        ci.stage.pName = "main";
        ci.layout = layout;
        EXPECT_EQ(vk.vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline),
                  VK_SUCCESS);
        // The pipeline no longer needs the module once it has been created.
        vk.vkDestroyShaderModule(d.device, module, nullptr);
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
        auto dp = gfx::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        dp.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        dp.maxSets = 1;
        dp.poolSizeCount = 1;
        dp.pPoolSizes = &size;
        EXPECT_EQ(vk.vkCreateDescriptorPool(d.device, &dp, nullptr, &pool), VK_SUCCESS);
        auto ai = gfx::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &set_layout;
        EXPECT_EQ(vk.vkAllocateDescriptorSets(d.device, &ai, &set), VK_SUCCESS);
    }
    // Destroying the descriptor pool also frees the set. No submission that uses the pipeline may
    // still be running, which holds because the tests wait for each one before leaving the scope.
    ~PatternPipeline() {
        auto& vk = gfx::vk_entry_points;
        vk.vkDestroyDescriptorPool(d.device, pool, nullptr);
        vk.vkDestroyPipeline(d.device, pipeline, nullptr);
        vk.vkDestroyPipelineLayout(d.device, layout, nullptr);
        vk.vkDestroyDescriptorSetLayout(d.device, set_layout, nullptr);
    }
    // Points the only descriptor set at the range and dispatches over it. The set is rewritten by
    // each call, so an earlier submission that used it has to be complete first. Each workgroup is
    // counted as 256 words: 18 MiB gives 18432 groups, below the 65535 that Vulkan guarantees. A
    // remainder under 1 KiB would not be processed.
    void record(VkCommandBuffer cmd, const BufRef& ref, uint64_t bytes) {
        auto& vk = gfx::vk_entry_points;
        VkDescriptorBufferInfo info{ref.buffer, ref.offset, bytes};
        auto w = gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        w.dstSet = set;
        w.descriptorCount = 1;
        w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        w.pBufferInfo = &info;
        vk.vkUpdateDescriptorSets(d.device, 1, &w, 0, nullptr);
        // Shows the shader what the CPU wrote before the submission; the barrier at the end does
        // the same for the CPU with the shader's writes.
        gputest::host_memory_barrier(cmd);
        vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        vk.vkCmdDispatch(cmd, static_cast<uint32_t>(bytes / 4 / 256), 1, 1);
        gputest::host_memory_barrier(cmd);
    }
    gfx::Device& d;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

} // namespace

TEST_F(PoolImport, AComputeShaderWritesAcrossAChunkBoundaryIntoGuestMemory) {
    up();
    // 130 MiB: three 64 MiB chunks reaching 80 MiB each; [63 MiB, 81 MiB) crosses chunk 0's end.
    MemoryPool* p = pool(kHeap + 0x8000000, 130 * kMiB);
    // Neither chunk holds the whole range: chunk 0 ends at 80 MiB, 1 MiB short of its end, and
    // chunk 1 starts at 64 MiB, 1 MiB after its start. Only an import made for the span can cover
    // it.
    const uint64_t start = p->storage + 63 * kMiB, bytes = 18 * kMiB;
    // Fills the range and 4 KiB on either side, so a write that strays over an edge changes a
    // known value.
    std::memset(reinterpret_cast<void*>(start - 4096), 0xEE, bytes + 8192);
    PatternPipeline pipe(*device);
    nvn::submit_and_wait([&](nvn::Frame& f) {
        const BufRef ref = nvn::buffer_at(start, bytes);
        ASSERT_TRUE(ref.covers);
        ASSERT_NE(ref.buffer, nvn::dummy_buffer());
        pipe.record(f.cmd, ref, bytes);
    });
    const auto* v = reinterpret_cast<const volatile uint32_t*>(start);
    // The multiplier is odd, so no two words hold the same value modulo 2^32, and a part that
    // landed at a wrong offset would be noticed.
    for (uint32_t i = 0; i < bytes / 4; ++i)
        ASSERT_EQ(v[i], i * 2654435761u + 7u) << i;
    EXPECT_EQ(reinterpret_cast<const volatile uint32_t*>(start)[-1], 0xEEEEEEEEu)
        << "nothing before the range";
    EXPECT_EQ(v[bytes / 4], 0xEEEEEEEEu) << "nothing after it";
    EXPECT_EQ(nvn::copy_chunk_count(), 0u) << "imported in place, no copy";
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "imported in 3 chunks of 80 MiB"), 1u) << log;
    EXPECT_EQ(count_of(log, "crosses a chunk boundary: span import"), 1u) << log;
}

TEST_F(PoolImport, ComputeShadowsKeepReadWriteChainsEqualToTheCpu) {
    up();
    // Written shadows stay on the GPU until the submission's end defers them to the CPU's first
    // touch (the reads below fault and fetch them).
    nvn::install_compute_out();
    MemoryPool* p = pool(kHeap + 0x12000000, 40 * kMiB);
    PatternPipeline step(*device, POOL_STEP_SPV);
    const uint64_t a = p->storage + 0x10000, n = 256 * 1024;
    auto* guest = reinterpret_cast<uint32_t*>(a);
    std::vector<uint32_t> want(n / 4);
    for (uint32_t i = 0; i < n / 4; ++i)
        guest[i] = want[i] = i ^ 0x5A5A;
    // Done before the buffer count is taken, so that the only buffer the rounds can add is the
    // shadow.
    at(a, n); // the pool's own import first
    const int64_t buffers = vktest::gauge("vk.buffers");
    // Three dispatches over one range, the CPU changing it between them: each sees the CPU's bytes
    // and its writes come back; the shadow is made once.
    for (int round = 0; round < 3; ++round) {
        nvn::submit_and_wait([&](nvn::Frame& f) {
            // The order within a submission is fixed: begin, then ask for the shadows, record the
            // dispatch with them, end, and finally hand the written ones to the end of the
            // submission.
            nvn::begin_dispatch_shadows(f.cmd, f.serial, false);
            const BufRef ref = nvn::buffer_at(a, n);
            // The range is asked for first as read-only and then as written. Both get the same
            // record, and the later request marks it written, so the result is copied back.
            const BufRef ro = nvn::shadow_of(a, n, ref, false, false);
            const BufRef rw = nvn::shadow_of(a, n, ref, true, false);
            EXPECT_EQ(ro.buffer, rw.buffer) << "one record for the range";
            EXPECT_NE(rw.buffer, ref.buffer) << "a shadow, not the pool";
            ASSERT_EQ(nvn::dispatch_shadows().size(), 1u);
            EXPECT_TRUE(nvn::dispatch_shadows()[0].written);
            step.record(f.cmd, rw, n);
            nvn::end_dispatch_shadows();
            nvn::compute_out_submit_end(f);
        });
        // Repeats the shader's step on the CPU. Word 0 starts at 0x5A5A = 23130, becomes 69390,
        // then 69401 after the CPU adds 11, and the next round makes 208203 of it. A stale shadow
        // would miss the 11.
        for (uint32_t i = 0; i < n / 4; ++i)
            want[i] = want[i] * 3u + i;
        ASSERT_EQ(0, std::memcmp(guest, want.data(), n)) << "round " << round;
        // Changes scattered words, so the next round has to pick up CPU writes from many pages and
        // not just the first one.
        for (uint32_t i = 0; i < n / 4; i += 97)
            guest[i] = want[i] = want[i] + 11u;
    }
    EXPECT_EQ(vktest::gauge("vk.buffers"), buffers + 1) << "the shadow is cached by range";
    // Overlapping bindings and ranges over 16 MiB work on the pool itself.
    nvn::submit_and_wait([&](nvn::Frame& f) {
        nvn::begin_dispatch_shadows(f.cmd, f.serial, false);
        // The second range starts in the middle of the first and runs past its end. Two separate
        // shadows would hold the shared half twice, so the later request gets the pool's buffer
        // back.
        const BufRef ref = nvn::buffer_at(a, n), half = nvn::buffer_at(a + n / 2, n);
        EXPECT_NE(nvn::shadow_of(a, n, ref, true, false).buffer, ref.buffer);
        EXPECT_EQ(nvn::shadow_of(a + n / 2, n, half, true, false).buffer, half.buffer);
        const BufRef big = nvn::buffer_at(p->storage + 20 * kMiB, 17 * kMiB);
        ASSERT_TRUE(big.covers);
        EXPECT_EQ(nvn::shadow_of(p->storage + 20 * kMiB, 17 * kMiB, big, true, false).buffer, big.buffer);
        nvn::end_dispatch_shadows();
        nvn::compute_out_submit_end(f);
    });
    // No dispatch ran in the last submission, yet its shadow was requested as written. It
    // therefore has to contain the CPU's changes from the end of the third round, or copying it
    // back would undo them.
    ASSERT_EQ(0, std::memcmp(guest, want.data(), n)) << "an unchanged shadow copied back keeps the bytes";
}
