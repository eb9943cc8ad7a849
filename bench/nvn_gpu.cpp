// Submissions per second from four threads through the back end (submit_batch 1, 18 and
// frame) against raw vkQueueSubmit2 of empty command buffers on the same queue, and the
// wake-up of a fence wait against a direct vkWaitSemaphores on a timeline.
#include <benchmark/benchmark.h>

#include "bench_device.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/process.h"

#include <memory>
#include <thread>
#include <vector>

using namespace zelk;
using namespace zelk::nvn;

namespace {

// Four threads of 250 make 1000 submissions per iteration, in the back end's benchmark and in the
// raw one alike, so their item rates compare directly.
constexpr int kThreads = 4;
constexpr int kPerThread = 250;

using bench::device;

// The type structure is chained into the create info and must live until the create call returns.
// Callers signal with ++value, so the first signal is 1 and each later one is higher, as a
// timeline requires. The caller owns the semaphore and destroys it.
VkSemaphore make_timeline(gfx::Device& d) {
    VkSemaphoreTypeCreateInfo type =
        gfx::vk_struct<VkSemaphoreTypeCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO);
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo sci =
        gfx::vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type);
    VkSemaphore timeline = VK_NULL_HANDLE;
    gfx::vk_entry_points.vkCreateSemaphore(d.device, &sci, nullptr, &timeline);
    return timeline;
}

// Returns once the counter has reached value or gone past it, so waiting for the last value covers
// all the earlier ones. With UINT64_MAX as the timeout, it blocks for as long as that takes.
void wait_timeline(gfx::Device& d, VkSemaphore timeline, uint64_t value) {
    VkSemaphoreWaitInfo wi = gfx::vk_struct<VkSemaphoreWaitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO);
    wi.semaphoreCount = 1;
    wi.pSemaphores = &timeline;
    wi.pValues = &value;
    gfx::vk_entry_points.vkWaitSemaphores(d.device, &wi, UINT64_MAX);
}

// The setting is read through a cache, so the cache is dropped between setting the variable and
// bringing the back end up. Each caller pairs this with tear_down_gpu_context, so the next
// benchmark can come up with another batch mode.
void up(const char* batch) {
    platform::set_env(env_name_for("nvn", "submit_batch").c_str(), batch);
    invalidate_setting_cache();
    bring_up(&device(), nullptr, nullptr, false);
}

void BM_BackEndSubmits(benchmark::State& state, const char* batch) {
    up(batch);
    for (auto _ : state) {
        std::vector<std::thread> t;
        // The threads are started and joined within the timed loop. BM_RawSubmits does the same,
        // so this cost weighs on both sides equally.
        for (int i = 0; i < kThreads; ++i)
            t.emplace_back([] {
                for (int k = 0; k < kPerThread; ++k)
                    queue_submit([](Frame&) {}, false, false);
            });
        for (auto& th : t)
            th.join();
        // Part of the measured time, to match the raw version's wait for its last timeline value.
        // Without it, a batching mode could be credited for submissions it had merely queued.
        finish();
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
    tear_down_gpu_context();
}

// The reference: each thread records nothing into its own command buffers and submits them
// one at a time under the queue mutex, signalling a timeline, then waits for the last value.
void BM_RawSubmits(benchmark::State& state) {
    gfx::Device& d = device();
    auto& vk = gfx::vk_entry_points;
    VkSemaphore timeline = make_timeline(d);
    VkCommandPoolCreateInfo pci =
        gfx::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pci.queueFamilyIndex = d.queue_family;
    // One pool and one command buffer per thread. The buffers are begun and ended here, before any
    // thread runs, so the loop measures submission and no recording.
    std::vector<VkCommandPool> pools(kThreads);
    std::vector<VkCommandBuffer> cmds(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        vk.vkCreateCommandPool(d.device, &pci, nullptr, &pools[i]);
        VkCommandBufferAllocateInfo ai =
            gfx::vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        ai.commandPool = pools[i];
        ai.commandBufferCount = 1;
        vk.vkAllocateCommandBuffers(d.device, &ai, &cmds[i]);
        VkCommandBufferBeginInfo bi =
            gfx::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        vk.vkBeginCommandBuffer(cmds[i], &bi);
        vk.vkEndCommandBuffer(cmds[i]);
    }
    uint64_t value = 0;
    for (auto _ : state) {
        std::vector<std::thread> t;
        for (int i = 0; i < kThreads; ++i)
            t.emplace_back([&, i] {
                for (int k = 0; k < kPerThread; ++k) {
                    VkCommandBufferSubmitInfo c = gfx::vk_struct<VkCommandBufferSubmitInfo>(
                        VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
                    c.commandBuffer = cmds[i];
                    VkSemaphoreSubmitInfo s =
                        gfx::vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
                    s.semaphore = timeline;
                    s.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
                    VkSubmitInfo2 si = gfx::vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
                    si.commandBufferInfoCount = 1;
                    si.pCommandBufferInfos = &c;
                    si.signalSemaphoreInfoCount = 1;
                    si.pSignalSemaphoreInfos = &s;
                    // The value is chosen and submitted under one lock, which is held to the end
                    // of the loop body. Were the increment outside it, a thread holding 6 could
                    // submit before the one holding 5, and the timeline would be signalled out of
                    // order.
                    std::lock_guard<std::mutex> l(d.queue_mutex);
                    // Set after si was filled in, which works because si holds a pointer to s and
                    // the driver reads it during the submit call.
                    s.value = ++value;
                    vk.vkQueueSubmit2(d.queue, 1, &si, VK_NULL_HANDLE);
                }
            });
        for (auto& th : t)
            th.join();
        // All threads are joined, so value can be read without the lock. It carries on across
        // iterations: the first waits for 1000, the second for 2000.
        wait_timeline(d, timeline, value);
    }
    state.SetItemsProcessed(state.iterations() * kThreads * kPerThread);
    // The command buffers and the semaphore must be out of use before they are destroyed.
    // Destroying a pool also frees the command buffer allocated from it.
    gfx::wait_idle(d);
    for (VkCommandPool p : pools)
        vk.vkDestroyCommandPool(d.device, p, nullptr);
    vk.vkDestroySemaphore(d.device, timeline, nullptr);
}

// One submission, then its fence waited for through the back end.
void BM_FenceWait(benchmark::State& state) {
    // A batch of 1, so that the measured wake-up does not include time spent holding a submission
    // back for others to join it.
    up("1");
    for (auto _ : state)
        sync_wait(queue_submit([](Frame&) {}, false, false), UINT64_MAX);
    tear_down_gpu_context();
}

// The reference: a direct timeline signal from the queue and vkWaitSemaphores on it.
void BM_DirectTimelineWait(benchmark::State& state) {
    gfx::Device& d = device();
    auto& vk = gfx::vk_entry_points;
    VkSemaphore timeline = make_timeline(d);
    uint64_t value = 0;
    for (auto _ : state) {
        // A submission with no command buffers, just the signal, so the round trip through the
        // queue is nearly all that is timed. Each iteration waits for the value it has just
        // signalled.
        VkSemaphoreSubmitInfo s =
            gfx::vk_struct<VkSemaphoreSubmitInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO);
        s.semaphore = timeline;
        s.value = ++value;
        s.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        VkSubmitInfo2 si = gfx::vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
        si.signalSemaphoreInfoCount = 1;
        si.pSignalSemaphoreInfos = &s;
        {
            // The inner block releases the queue mutex before the wait. Holding it there would
            // keep other users of the queue out for the whole wait.
            std::lock_guard<std::mutex> l(d.queue_mutex);
            vk.vkQueueSubmit2(d.queue, 1, &si, VK_NULL_HANDLE);
        }
        wait_timeline(d, timeline, value);
    }
    vk.vkDestroySemaphore(d.device, timeline, nullptr);
}

} // namespace

// Real time is used throughout because the work is done on other threads or spent blocked, and the
// main thread's CPU time would show little of either.
BENCHMARK(BM_RawSubmits)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BackEndSubmits, batch_1, "1")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BackEndSubmits, batch_18, "18")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BackEndSubmits, frame, "frame")->UseRealTime()->Unit(benchmark::kMillisecond);
// These two make one submission per iteration instead of 1000, hence microseconds where the
// throughput runs use milliseconds.
BENCHMARK(BM_DirectTimelineWait)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FenceWait)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
