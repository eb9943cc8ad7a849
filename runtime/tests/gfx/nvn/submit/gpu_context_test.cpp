// The GPU back end on lavapipe: bring-up and tear-down, the render thread, serials, batching,
// failures, deferred destroys and fence waits. Validation (synchronization on) must stay silent.
#include "gfx/support/gpu_support.h"

#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

#include <map>
#include <stdexcept>
#include <thread>

using namespace gputest;

namespace {

// The harness sees synchronization hazards: two unsynchronised copies into one range.
TEST(NvnGpuHarness, CanarySeesWriteAfterWrite) {
    auto log = vktest::open_test_log();
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    gfx::Buffer a, b;
    const VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    ASSERT_EQ(gfx::alloc_buffer(*device, 256, usage, gfx::BUFFER_DEVICE_LOCAL, a, "canary a"), 0);
    ASSERT_EQ(gfx::alloc_buffer(*device, 256, usage, gfx::BUFFER_DEVICE_LOCAL, b, "canary b"), 0);
    // Both copies go into one command buffer with no barrier between them, so the second writes
    // the same 256 bytes of b while the first may still be writing them.
    ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
        VkBufferCopy region{0, 0, 256};
        gfx::vk_entry_points.vkCmdCopyBuffer(cmd, a.buffer, b.buffer, 1, &region);
        gfx::vk_entry_points.vkCmdCopyBuffer(cmd, a.buffer, b.buffer, 1, &region);
    }));
    // The stats are read from the device itself, since this test wants an error where the others
    // want silence. They are read before the release, while the device still exists.
    const gfx::ValidationStats v = gfx::validation_stats(*device);
    EXPECT_GE(v.errors, 1u);
    EXPECT_NE(v.first_error.find("SYNC-HAZARD-WRITE-AFTER-WRITE"), std::string::npos) << v.first_error;
    gfx::free_buffer(*device, a);
    gfx::free_buffer(*device, b);
    vktest::release(device);
}

// Each row is one setting text with the Wine flag, followed by the parsed fields it must give.
// Numbers end up between 1 and 18: "0" becomes 1 and "40" becomes 18, while the note keeps the
// text as given. Text that is no number, such as "abc", falls back to 1. "auto" turns into frame
// mode under Wine and into 1 elsewhere, and frame mode carries the limit 18.
TEST(NvnGpuBatch, SubmitBatchTable) {
    struct Case {
        const char* text;
        bool wine;
        uint32_t limit;
        bool frame;
        const char* shown;
        const char* note;
    };
    for (const Case& c :
         {Case{"0", false, 1, false, "1", "0"}, Case{"1", false, 1, false, "1", "1"},
          Case{"abc", false, 1, false, "1", "abc"}, Case{"4", false, 4, false, "4", "4"},
          Case{"40", false, 18, false, "18", "40"}, Case{"auto", false, 1, false, "1", "auto, not Wine"},
          Case{"auto", true, 18, true, "frame", "auto, Wine"},
          Case{"frame", false, 18, true, "frame", "frame"}}) {
        const BatchSettings b = parse_submit_batch(c.text, c.wine);
        EXPECT_EQ(b.limit, c.limit) << c.text;
        EXPECT_EQ(b.frame_mode, c.frame) << c.text;
        EXPECT_EQ(b.shown, c.shown) << c.text;
        EXPECT_EQ(b.note, c.note) << c.text;
    }
}

TEST(NvnGpuDown, NothingRunsWithoutABackEnd) {
    bool ran = false;
    // The two calls differ on purpose: a render job is refused and dropped with false, while a
    // destroy job must still run, or its object would leak. The waits below answer at once, as no
    // render thread exists that could ever complete a serial.
    EXPECT_FALSE(run_on_render_thread([&] { ran = true; }));
    EXPECT_FALSE(ran) << "no context: the function does not run";
    defer_destroy([&] { ran = true; });
    EXPECT_TRUE(ran) << "without a context a destroy job runs at once";
    EXPECT_EQ(sync_wait_result(5, 1000), 0u);
    EXPECT_TRUE(wait_serial(7));
    EXPECT_EQ(describe_unsupported(), "");
}

// A sync wait left by an exception still ends its count: the state report would otherwise show
// a game thread waiting forever.
TEST(NvnGpuDown, ASyncWaitLeftByAnExceptionEndsItsCount) {
    const SyncWaitFacts before = sync_wait_facts();
    try {
        // The guard needs a name: an unnamed temporary would end its count at the semicolon,
        // before the check below. The throw then ends the count through its destructor during
        // unwinding.
        const SyncWaitCount counted;
        EXPECT_EQ(sync_wait_facts().waiting, before.waiting + 1);
        throw std::runtime_error("lost");
    } catch (const std::runtime_error&) {
    }
    const SyncWaitFacts after = sync_wait_facts();
    EXPECT_EQ(after.waiting, before.waiting);
    EXPECT_EQ(after.begun, before.begun + 1);
    EXPECT_EQ(after.done, before.done + 1);
}

class NvnGpu : public GpuTest {};

TEST_F(NvnGpu, BringUpTwiceAndRenderThreadJobs) {
    device = vktest::make_device();
    // The baseline is taken after the device is made and before the back end comes up, so the
    // comparison at the end covers just what the back end creates and must free.
    const char* kGauges[] = {"vk.semaphores", "vk.command_pools", "vk.command_buffers", "vk.query_pools",
                             "vk.fences"};
    std::map<std::string, int64_t> before;
    for (const char* g : kGauges)
        before[g] = vktest::gauge(g);
    up();
    EXPECT_TRUE(bring_up(device.get(), nullptr, nullptr, false)) << "same device: up";
    // This is an empty Device with no Vulkan handles, so the refusal has to come before anything
    // is done with it.
    gfx::Device other;
    EXPECT_FALSE(bring_up(&other, nullptr, nullptr, false)) << "another device: refused";
    EXPECT_NE(log_text().find("submit_batch 1 (auto, not Wine)"), std::string::npos);

    bool nested = false, inline_run = false;
    // The outer call returns after its function has run, which is why the locals can be captured
    // by reference and read right below. The inner call is already on the render thread; queueing
    // it and waiting there would deadlock.
    EXPECT_TRUE(run_on_render_thread([&] {
        EXPECT_TRUE(on_render_thread());
        inline_run = run_on_render_thread([&] { nested = true; });
    }));
    EXPECT_TRUE(inline_run && nested) << "a nested call runs inline";
    EXPECT_FALSE(on_render_thread());

    // The exception must stay inside the render thread's loop: the thread has to survive it and
    // take the next job.
    run_on_render_thread([] { throw std::runtime_error("boom"); });
    run_on_render_thread([] {}); // jobs run in order: the throw's handler has logged by now
    EXPECT_NE(log_text().find("render job threw: boom"), std::string::npos);

    // "b op" is noted first but reported last, so the report does not follow the order of the
    // notes. Repeated notes of one name add up on a single line.
    note_unimplemented("b op");
    for (int i = 0; i < 3; ++i)
        note_unimplemented("a op");
    EXPECT_EQ(describe_unsupported(), "a op: 3\nb op: 1\n");

    // Queued jobs still run when the back end stops.
    std::atomic<int> ran{0};
    // Nothing waits for these 20 jobs, so some may still be queued when the tear-down starts. The
    // count of 20 holds only if the tear-down drains the queue before it stops the thread.
    for (int i = 0; i < 20; ++i)
        queue_submit([&](Frame&) { ran.fetch_add(1); }, false, false);
    tear_down_gpu_context();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_FALSE(gpu_context_running());
    for (const char* g : kGauges)
        EXPECT_EQ(vktest::gauge(g), before[g]) << g;
}

// Counters are kept per thread and summed when read: counts of live threads, of threads that
// ended and of the render thread's replay all arrive; a new context starts from zero.
TEST_F(NvnGpu, CountersOfEveryThreadAreSummedAndANewContextStartsAtZero) {
    up();
    // Bring-up may already have counted something, so the sum below is compared as a difference
    // from this value.
    const uint64_t draws0 = gpu_counters()[kCntDraws];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i)
                count(kCntDraws);
        });
    for (std::thread& t : threads)
        t.join(); // their blocks are gone, their counts stay
    // The flags keep one counting thread alive across the read: it adds 7, reports that through
    // counted, then spins until done. The sum therefore has to include a block whose thread has
    // not ended.
    std::atomic<bool> go{false}, counted{false}, done{false};
    std::thread live([&] {
        while (!go.load())
            std::this_thread::yield();
        count(kCntDraws, 7);
        counted.store(true);
        while (!done.load())
            std::this_thread::yield();
    });
    go.store(true);
    while (!counted.load())
        std::this_thread::yield();
    run_on_render_thread([] { count(kCntDraws, 3); });
    count(kCntClears, 2);
    // The difference is 4 x 1000 from the ended threads, 7 from the live one and 3 from the render
    // thread, 4010 in all. The live thread is let go only after this read.
    const GpuCounterValues v = gpu_counters();
    EXPECT_EQ(v[kCntDraws] - draws0, 4000u + 7 + 3);
    EXPECT_GE(v[kCntClears], 2u);
    done.store(true);
    live.join();

    tear_down_gpu_context();
    EXPECT_EQ(gpu_counters()[kCntDraws], 0u) << "no context: nothing counts";
    count(kCntDraws, 5); // dropped: no context
    up();
    EXPECT_EQ(gpu_counters()[kCntDraws], 0u) << "a new context counts from zero";
    count(kCntDraws);
    EXPECT_EQ(gpu_counters()[kCntDraws], 1u);
}

TEST_F(NvnGpu, NoTimelineSemaphoresNoContext) {
    device = vktest::make_device();
    // The flag is cleared on a working device, so this one missing feature is what makes bring-up
    // fail. It is set again at the end, leaving the device as it was made.
    device->timeline_semaphore = false;
    EXPECT_FALSE(bring_up(device.get(), nullptr, nullptr, false));
    EXPECT_FALSE(gpu_context_running());
    EXPECT_NE(log_text().find("the GPU has no timeline semaphores: the NVN back end cannot run"),
              std::string::npos);
    device->timeline_semaphore = true;
}

TEST_F(NvnGpu, DirectSubmissionWhileOthersAreQueuedRunsUnsignalled) {
    up();
    // Hold the render thread inside a job while another thread queues a submission.
    std::mutex m;
    std::condition_variable cv;
    bool queued = false;
    uint64_t direct = 0, queued_serial = 0;
    std::thread other;
    // The job holds the render thread until the other thread's submission is in the queue. That
    // submission cannot be recorded meanwhile, so no serial has ended when the direct one is made.
    run_on_render_thread([&] {
        other = std::thread([&] {
            queued_serial = queue_submit(fill_job(1), false, false);
            std::lock_guard<std::mutex> l(m);
            queued = true;
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> l(m);
            // The predicate covers a notification that comes before this wait starts: queued is
            // set under the same mutex, so it is seen either way.
            cv.wait(l, [&] { return queued; });
        }
        // Called on the render thread itself, this runs at once, ahead of the submission already
        // queued. It gets no serial of its own and returns the last one ended, here 0.
        direct = queue_submit(fill_job(2), false, false);
    });
    // The join comes before queued_serial is read, because the other thread writes it without a
    // lock.
    other.join();
    EXPECT_EQ(direct, 0u) << "nothing ended yet: the direct submission took the last ended serial";
    EXPECT_TRUE(wait_serial(queued_serial));
    EXPECT_GE(completed_serial(), queued_serial);
    finish();
}

TEST_F(NvnGpu, DestroysWaitForTheirSubmissionAndTheReaper) {
    up();
    std::atomic<int> early{0}, ran{0};
    for (int i = 0; i < 50; ++i) {
        queue_submit(
            [&](Frame& f) {
                fill(f.cmd, target().buffer, f.serial);
                // The serial is copied because the job runs later, when the Frame it came from may
                // be gone. Odd serials go through defer_destroy and even ones through
                // defer_retire, so both paths take about half of the 50 jobs.
                const uint64_t n = f.serial;
                auto job = [&, n] {
                    if (completed_serial() < n) early.fetch_add(1);
                    ran.fetch_add(1);
                };
                if (n % 2)
                    defer_destroy(job);
                else
                    defer_retire(job);
            },
            false, false);
    }
    // The order matters: finish completes the GPU work, the render thread then passes on the
    // destroys that have become due, and the drain waits for the reaper's share. Reading ran any
    // earlier could find fewer than 50.
    finish();
    run_on_render_thread([] { run_deferred_destroys(); });
    reaper_drain();
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(ran.load(), 50);
    EXPECT_TRUE(reaper_running());
    EXPECT_NE(log_text().find("reaper: Vulkan objects past their last submission"), std::string::npos);
    tear_down_gpu_context();
    EXPECT_FALSE(reaper_running()) << "the tear-down stops the reaper";
}

TEST_F(NvnGpu, ReaperOffRunsEverythingOnTheRenderThread) {
    up({{"nvn", "reaper", "false"}});
    // A job adds 1 only when it runs away from the render thread, so 0 at the end means none did.
    // The count is read after the tear-down, which is the last point where a retired job could
    // run.
    std::atomic<int> off_thread{0};
    for (int i = 0; i < 10; ++i)
        queue_submit([&](Frame&) { defer_retire([&] { off_thread += on_render_thread() ? 0 : 1; }); }, false,
                     false);
    finish();
    tear_down_gpu_context();
    EXPECT_EQ(off_thread.load(), 0);
    EXPECT_FALSE(reaper_running());
    EXPECT_EQ(log_text().find("reaper:"), std::string::npos);
}

TEST_F(NvnGpu, RecordingThrowsEveryThirdSubmissionAndItsSerialStillCompletes) {
    up({{"nvn", "test_throw_every", "3"}});
    uint64_t last = 0;
    for (int i = 0; i < 9; ++i)
        last = queue_submit(fill_job(i), false, false);
    // The last serial is 9, which is itself one of the throwing submissions. With no time limit,
    // this wait would hang if a failed recording left its serial open.
    EXPECT_TRUE(sync_wait(last, UINT64_MAX));
    const std::string text = log_text();
    for (uint64_t s : {3, 6, 9})
        EXPECT_NE(text.find("submission " + std::to_string(s) + ": recording threw (std::bad_alloc)"),
                  std::string::npos)
            << s;
    EXPECT_EQ(text.find("submission 4: recording threw"), std::string::npos);
}

// These are globals because a Vulkan entry point takes no user pointer through which the test
// could pass its state.
std::atomic<int> g_submit_calls{0};
std::atomic<int> g_fail_at{0};
VKAPI_ATTR VkResult VKAPI_CALL failing_submit2(VkQueue q, uint32_t n, const VkSubmitInfo2* s, VkFence f) {
    // Submits with no batches (n of 0) are passed on uncounted. fetch_add returns the old value,
    // so the + 1 makes the count start at one: with g_fail_at 3, the third real submit fails, and
    // as the test is for equality, the later ones go through.
    if (n > 0 && g_submit_calls.fetch_add(1) + 1 == g_fail_at.load()) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    // The real function is looked up among the loaded entries; going through the overridden one
    // would call this function again.
    return reinterpret_cast<PFN_vkQueueSubmit2>(gfx::loaded_vk_entry("vkQueueSubmit2"))(q, n, s, f);
}

TEST_F(NvnGpu, AFailedBatchSubmitReleasesEveryWaiter) {
    up({{"nvn", "submit_batch", "4"}});
    g_submit_calls = 0;
    g_fail_at = 3;
    // The override is installed after bring-up and before the first submission, so the count
    // covers the test's own work from its start.
    gfx::override_vk_entry("vkQueueSubmit2", reinterpret_cast<PFN_vkVoidFunction>(failing_submit2));
    std::atomic<int> early{0};
    std::vector<uint64_t> serials;
    for (int i = 0; i < 24; ++i)
        serials.push_back(queue_submit(
            [&](Frame& f) {
                fill(f.cmd, target().buffer, f.serial);
                defer_destroy([&, n = f.serial] { early += completed_serial() < n ? 1 : 0; });
            },
            false, false));
    std::vector<std::thread> waiters;
    std::atomic<int> returned{0};
    // Each waiter takes every fourth serial from its own offset: waiter 1 waits for indices 1, 5,
    // 9, 13, 17 and 21. Four waiters with six waits each give the 24 returns expected below,
    // including those for serials in the lost batch.
    for (size_t w = 0; w < 4; ++w)
        waiters.emplace_back([&, w] {
            for (size_t i = w; i < serials.size(); i += 4)
                returned += sync_wait(serials[i], UINT64_MAX) ? 1 : 0;
        });
    for (auto& t : waiters)
        t.join();
    // All work has to be through before the override is removed, as the render thread may still be
    // submitting until then.
    finish();
    gfx::override_vk_entry("vkQueueSubmit2", nullptr);
    EXPECT_EQ(returned.load(), 24);
    EXPECT_EQ(early.load(), 0);
    EXPECT_GE(completed_serial(), serials.back());
    const std::string text = log_text();
    EXPECT_NE(text.find("vkQueueSubmit2 failed (-2): the device is lost or out of memory"),
              std::string::npos);
    EXPECT_NE(text.find("are lost (1 lost so far)"), std::string::npos);
}

TEST_F(NvnGpu, SyncWaitAnswersAndFrameModeFlushesForAWaiter) {
    up({{"nvn", "submit_batch", "frame"}});
    // Submissions held back on the GPU by an event the test sets from the host. Not a semaphore
    // signalled from the host: this validation layer records such a signal after the driver took
    // it, and a waiter that reads the timeline meanwhile (the work it held has completed) waits
    // for that record while the record waits for the waiter's, both for the layer's 10 s.
    const VkEventCreateInfo eci = gfx::vk_struct<VkEventCreateInfo>(VK_STRUCTURE_TYPE_EVENT_CREATE_INFO);
    VkEvent gate = VK_NULL_HANDLE;
    ASSERT_EQ(gfx::vk_entry_points.vkCreateEvent(device->device, &eci, nullptr, &gate), VK_SUCCESS);

    EXPECT_EQ(sync_wait_result(0, 1000), 0u) << "never fenced";
    // Rounds of hold, look, wait and release, as a game's frames come: each release races the
    // waiter's reads of the timeline.
    for (uint32_t round = 1; round <= 300; ++round) {
        // The event can be reset here because the previous round's submission, which waited on it,
        // has completed. Without the reset, the new submission would pass straight through.
        gfx::vk_entry_points.vkResetEvent(device->device, gate);
        const uint64_t held = queue_submit(
            [&](Frame& f) {
                // The source stage is HOST because the event is set with vkSetEvent; the wait has
                // to name the stage that signals it.
                gfx::vk_entry_points.vkCmdWaitEvents(f.cmd, 1, &gate, VK_PIPELINE_STAGE_HOST_BIT,
                                                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, nullptr, 0,
                                                     nullptr, 0, nullptr);
                fill(f.cmd, target().buffer, round);
                EXPECT_FALSE(f.submit_split()) << "no splits in frame mode";
            },
            true, false);
        // The answers seen in this test are 0 for nothing left to wait for, 1 for signalled during
        // the wait and 2 for timed out. The event is still unset, so 2 is the only right answer
        // here.
        ASSERT_EQ(sync_wait_result(held, 0), 2u) << "time-out 0 on a pending fence, round " << round;
        // No present ever comes: the waiter's announcement makes the render thread flush. The
        // event is set once the wait without a limit has begun, so that it has to wait.
        const uint64_t begun = sync_wait_facts().begun;
        std::thread signaller([&] {
            // Both conditions are needed: the held submission must have been flushed with no
            // present, and the main thread must have begun its wait. Setting the event earlier
            // could let the wait return 0 instead of 1.
            while (last_flushed_serial() < held || sync_wait_facts().begun == begun)
                std::this_thread::yield();
            gfx::vk_entry_points.vkSetEvent(device->device, gate);
        });
        EXPECT_EQ(sync_wait_result(held, UINT64_MAX), 1u) << "round " << round;
        signaller.join();
        ASSERT_EQ(sync_wait_result(held, 1000), 0u) << "already signalled, round " << round;
    }
    // No command buffer may still refer to the event when it is destroyed.
    finish();
    gfx::vk_entry_points.vkDestroyEvent(device->device, gate, nullptr);
}

TEST_F(NvnGpu, SplitsAreRefusedWithABatchOrACopyBackAndWorkWithLimitOne) {
    for (const char* batch : {"1", "2"}) {
        up({{"nvn", "submit_batch", batch}});
        bool split = false, split_with_copy = true;
        const uint64_t before = split_submits();
        const uint64_t s = queue_submit(
            [&](Frame& f) {
                fill(f.cmd, target().buffer, 1);
                // With limit 1 the first fill is submitted on its own and recording goes on in the
                // same job. With limit 2 the split is refused and both fills stay in one
                // submission.
                split = f.submit_split();
                fill(f.cmd, target().buffer, 2);
                // From here a split is refused under either limit, so the count rises by 1 for
                // batch "1" and by 0 for batch "2".
                set_copy_buffer_used();
                split_with_copy = f.submit_split();
            },
            true, false);
        EXPECT_TRUE(wait_serial(s));
        EXPECT_EQ(split, std::string(batch) == "1") << batch;
        EXPECT_FALSE(split_with_copy) << "a copy-back is pending";
        EXPECT_EQ(split_submits() - before, split ? 1u : 0u);
        finish();
        // The setting is read at bring-up, so each batch value needs a fresh context.
        tear_down_gpu_context();
    }
}

TEST_F(NvnGpu, SoakCsvTimesSubmissionsWithoutPassTimestamps) {
    device = vktest::make_device();
    // The device is made first so that its own pools, if it has any, fall into the baseline.
    const int64_t pools_before = vktest::gauge("vk.query_pools");
    up({{"diag", "soak_csv", "soak.csv"}});
    const uint64_t start = now_ns();
    uint64_t last = 0;
    // This is two full rounds of the slots plus two submissions, so slots are reused and their
    // earlier timings are read back.
    for (uint32_t i = 0; i < 2 * kSubmitSlots + 2; ++i)
        last = queue_submit(fill_job(i), false, false);
    EXPECT_TRUE(wait_serial(last));
    finish();
    // The gauge counts microseconds and now_ns nanoseconds, hence the factor: 250 us becomes
    // 250000 ns.
    const uint64_t busy = static_cast<uint64_t>(vktest::gauge("nvn.cnt.gpu_us")) * 1000;
    EXPECT_GT(busy, 0u) << "the slots read back their submissions' GPU time";
    // The union of the submissions' GPU intervals lies inside the time they were submitted in.
    EXPECT_LE(busy, now_ns() - start);
    EXPECT_EQ(vktest::gauge("vk.query_pools") - pools_before, 1) << "only the submission pool, no pass pool";
}

} // namespace
