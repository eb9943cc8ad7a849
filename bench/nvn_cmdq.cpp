// The Vulkan-call worker: ring records per second (a producer writing 48-byte argument areas,
// the worker running them) against memcpy of the same bytes (the reference, same run); and the
// replay wall time of one recorded frame with [nvn] replay_threads 2 against 1 (the render
// thread's time until its command buffer is complete, the worker's calls included).
#include <benchmark/benchmark.h>

#include "bench_device.h"

#include "core/config.h"
#include "core/metrics.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/process.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace zelk;
using namespace zelk::nvn;

namespace {

constexpr int kRecords = 4096;
constexpr size_t kArgBytes = 48;

// Written by the worker thread through consume. A plain integer is enough because one worker runs
// at a time and is joined before the next starts.
uint64_t g_sink = 0;
void consume(void* args) {
    g_sink += *static_cast<uint64_t*>(args);
}

void BM_RingRecords(benchmark::State& state) {
    // Static because the library may call this function several times: the ring's memory is set up
    // once and then reused. That is why the positions and the stop flag are reset on each call.
    static CmdRing ring;
    if (!ring.ready() && !ring.init()) {
        state.SkipWithError("no ring memory");
        return;
    }
    // These resets come before the thread starts. The previous run ended with a stop request, and
    // a worker that still saw it would leave its loop.
    ring.reset_positions();
    ring.clear_stop();
    ring.set_batch_limit(16);
    ring.set_submission_active(true);
    std::thread worker([] { ring.worker_loop(); });
    uint64_t value = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRecords; ++i) {
            // alloc pairs the function with room for its arguments, and commit hands the record
            // over, so all six words must be written between the two. The worker reads the first
            // of them in consume.
            auto* p = static_cast<uint64_t*>(ring.alloc(&consume, kArgBytes));
            for (size_t w = 0; w < kArgBytes / 8; ++w)
                p[w] = ++value;
            ring.commit();
        }
        // Draining inside the loop makes an iteration cover the worker's run of all 4096 records,
        // not just the producer's writes.
        ring.drain();
    }
    // The stop request has to come before the join, which would otherwise wait for a loop that has
    // no reason to end.
    ring.request_stop();
    worker.join();
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * kRecords * int64_t(cmdq_record_size(kArgBytes)));
}

// The reference: the same bytes written with memcpy into a buffer of the ring's size.
void BM_MemcpySameBytes(benchmark::State& state) {
    static std::vector<uint8_t> dst(kCmdqRingBytes);
    // Six argument words and two more give 64 bytes. The copy below reads cmdq_record_size(48)
    // bytes from here, so that size must not grow past this array.
    uint64_t src[kArgBytes / 8 + 2] = {};
    size_t at = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRecords; ++i) {
            src[0] = uint64_t(i);
            const size_t n = cmdq_record_size(kArgBytes);
            // A record that would cross the end starts again at 0, leaving the tail unused, so
            // each copy is one unbroken memcpy.
            if (at + n > dst.size()) at = 0;
            std::memcpy(dst.data() + at, src, n);
            at += n;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
    state.SetBytesProcessed(state.iterations() * kRecords * int64_t(cmdq_record_size(kArgBytes)));
}

using bench::device;

// One frame of clears, copies and uniform updates over a pool in host memory.
void BM_ReplayFrame(benchmark::State& state, const char* threads) {
    // The variable is set and the cached settings dropped before bring_up, so that the back end
    // starts with this run's thread count.
    platform::set_env(env_name_for("nvn", "replay_threads").c_str(), threads);
    invalidate_setting_cache();
    constexpr uint64_t kPoolBytes = 1 << 20;
    bring_up(&device(), nullptr, nullptr, false);
    reset_replay_statics();
    auto* block = static_cast<uint8_t*>(std::aligned_alloc(0x10000, kPoolBytes));
    std::memset(block, 0, kPoolBytes);
    auto pool = Ref<MemoryPool>::adopt(new MemoryPool);
    // Storage and GPU address are both the host pointer itself, so the list below can form its
    // addresses straight from block.
    pool->storage = pool->gpu_address = reinterpret_cast<uint64_t>(block);
    pool->size = kPoolBytes;
    pool_registry_insert(pool.get());
    auto list = Ref<CmdList>::adopt(new CmdList());
    const uint8_t data[64] = {1, 2, 3};
    for (int g = 0; g < 200; ++g) {
        // Each group has its own 4 KiB: the clear at +0, its copy at +0x400 and the uniform update
        // at +0x800. The last group starts at 199 * 4096 = 815104, so all 200 fit in the 1 MiB
        // pool.
        const uint64_t at = reinterpret_cast<uint64_t>(block) + 0x1000 * uint64_t(g);
        write_clear_buffer(*list, at, 256, 0x01010101u * uint32_t(g));
        write_copy_buffer_to_buffer(*list, at, at + 0x400, 256, 0);
        write_update_uniform_buffer(*list, at + 0x800, 0x100, 0, 64, data);
        write_barrier(*list, 0);
    }
    // The counters run on across benchmarks, so the figures per frame come from the difference
    // between two readings.
    const CmdqCounters c0 = cmdq_counters();
    for (auto _ : state) {
        uint64_t ns = 0;
        submit_and_wait([&](Frame& f) {
            const uint64_t t0 = now_ns();
            ReplayState& rs = begin_replay(f);
            run_list(rs, *list, 0);
            replay_end_submit(replay_state(), f);
            cmdq_drain(); // the worker's share is part of the frame's time
            // Time is taken inside the callback, so the submission and the wait for the GPU that
            // follow it are left out of the manual time.
            ns = now_ns() - t0;
        });
        state.SetIterationTime(double(ns) / 1e9);
    }
    state.counters["worker"] = cmdq_running() ? 1 : 0;
    const CmdqCounters c1 = cmdq_counters();
    const double frames = double(state.iterations());
    state.counters["records_per_frame"] = double(c1.records - c0.records) / frames;
    state.counters["waits_per_frame"] = double(c1.drain_waits - c0.drain_waits) / frames;
    state.counters["direct_per_frame"] = double(c1.direct_calls - c0.direct_calls) / frames;
    // Order matters: the work is finished first, then the pool leaves the registry and the context
    // goes down, and the block is freed last because all of them refer to its memory.
    finish();
    pool_registry_remove(pool.get());
    pool = {};
    tear_down_gpu_context();
    std::free(block);
    platform::unset_env(env_name_for("nvn", "replay_threads").c_str());
    invalidate_setting_cache();
}

} // namespace

BENCHMARK(BM_RingRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReplayFrame, threads1, "1")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReplayFrame, threads2, "2")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
