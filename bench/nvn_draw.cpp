// Replay CPU time per draw on a 1x1 target, with 0 %, 10 % and 100 % of the draws changing
// pipeline state (the channel mask toggles), against the same draws recorded directly: the
// Vulkan draw, vertex-buffer and pipeline binds the replay makes, in the same open pass. Both
// with the Vulkan-call worker on and off, each side through the render thread's part: with the
// worker on, the reference's calls are deferred to the worker as the replay's are (the worker's
// calls happen outside both figures); with it off, the reference calls the driver's entry
// points. The long run of a million draws fills the worker's 32 MB ring and wraps it (its
// counter "ring_full_waits" says how often the render thread waited for room: the worker keeps
// up, so it never has to).
#include <benchmark/benchmark.h>

#include "bench_device.h"

#include "core/config.h"
#include "core/metrics.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_teardown.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/support/texture_support.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/process.h"
#include "support/shader_info_kit.h"

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace zelk;
using namespace zelk::nvn;

namespace {

constexpr uint64_t kPoolBytes = 1 << 16;

using bench::device;

// The driver's entry points, taken before the first bring-up puts the worker's wrappers into
// the table (they stay for the process).
struct DriverCalls {
    PFN_vkCmdDraw draw;
    PFN_vkCmdBindPipeline bind_pipeline;
    PFN_vkCmdBindVertexBuffers2 bind_vertex_buffers;
};
const DriverCalls& driver() {
    static const DriverCalls d = [] {
        device();
        const auto& vk = gfx::vk_entry_points;
        return DriverCalls{vk.vkCmdDraw, vk.vkCmdBindPipeline, vk.vkCmdBindVertexBuffers2};
    }();
    return d;
}

struct Setup {
    uint8_t* block = nullptr;
    Ref<MemoryPool> pool;
    std::unique_ptr<ShaderInfo> vs, fs;
    Ref<Program> program;
    GuestContext c{};
    nvn_test::Storage storage{1 << 20};
    nvn_test::GameStruct& tex_pool = nvn_test::G();
    Ref<Texture> target;
    int draws;
    Setup(int replay_threads, int draw_count) : draws(draw_count) {
        driver();
        platform::set_env(env_name_for("nvn", "replay_threads").c_str(), replay_threads == 2 ? "2" : "1");
        for (const char* k : {"pipeline_cache", "pipeline_keys"})
            platform::set_env(env_name_for("nvn", k).c_str(), "");
        platform::set_env(env_name_for("nvn", "gpl").c_str(), "false");
        invalidate_setting_cache();
        nvn_test::install_procs();
        bring_up(&device(), nullptr, nullptr, false);
        set_pipe_device(&device());
        set_module_device({device().device, device().shader_float64, device().shader_atomic_float_add});
        reset_replay_statics();
        set_render_device(&device());
        set_render_jobs_running(true);
        block = static_cast<uint8_t*>(std::aligned_alloc(0x10000, kPoolBytes));
        std::memset(block, 0, kPoolBytes);
        pool = Ref<MemoryPool>::adopt(new MemoryPool);
        pool->storage = pool->gpu_address = reinterpret_cast<uint64_t>(block);
        pool->size = kPoolBytes;
        pool_registry_insert(pool.get());
        vs = qorn_test::glsl_shader_info(
            "#version 450\nlayout(location = 0) in vec2 p;\nvoid main() { gl_Position = vec4(p, 0, 1); }",
            "vert", "ee00000000000001");
        fs = qorn_test::glsl_shader_info(
            "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(1); }", "frag",
            "ff00000000000001");
        program = Ref<Program>::adopt(new Program);
        program->stage_shaders[0] = vs.get();
        program->stage_shaders[1] = fs.get();
        nvn_test::make_pool(c, tex_pool, storage, nvn_test::kUncached);
        nvn_test::Builder b(nvn_test::at(&tex_pool), 0x10000, 1, 1, 37, 1);
        nvn_test::GameStruct& t = nvn_test::G();
        nvn_test::init_texture(c, t, b);
        target = Ref<Texture>::share(nvn_test::texture_of(t));
        const float tri[6] = {-1, -1, 3, -1, -1, 3};
        std::memcpy(block, tri, sizeof tri);
    }
    ~Setup() {
        target = {};
        drain_render_jobs();
        set_render_jobs_running(false);
        set_render_device(nullptr);
        nvn_test::call(c, "nvnMemoryPoolFinalize", {nvn_test::at(&tex_pool)});
        pool_registry_remove(pool.get());
        pool = {};
        finish();
        tear_down_gpu_context();
        platform::unset_env(env_name_for("nvn", "replay_threads").c_str());
        invalidate_setting_cache();
        release_pipeline_objects();
        release_shader_modules();
        set_pipe_device(nullptr);
        std::free(block);
    }
    uint64_t base() const { return reinterpret_cast<uint64_t>(block); }
    // The bound state every draw uses and the first draw, which opens the pass.
    Ref<CmdList> head() {
        auto l = Ref<CmdList>::adopt(new CmdList());
        TargetArg t{target.get(), nullptr};
        write_set_render_targets(*l, 1, &t, TargetArg{});
        const uint8_t polygon[4] = {0, 1, 2, 0}, color[4] = {0, 3, 8, 0};
        write_bind_state(*l, kOpBindPolygon, polygon, 4);
        write_bind_state(*l, kOpBindColor, color, 4);
        write_bind_program(*l, program.get(), 3);
        const uint32_t attrib = 22;
        write_bind_vertex_attribs(*l, 1, &attrib);
        const uint64_t stream = 8;
        write_bind_vertex_streams(*l, 1, &stream);
        const BufferRange vb{base(), 24};
        write_bind_buffers(*l, 0, 0, 0, 1, &vb);
        write_draw_arrays(*l, 4, 0, 3, 0, 1);
        return l;
    }
    // The draws; every `every`-th one (0: none) toggles the channel mask first.
    Ref<CmdList> list_of_draws(int every) {
        auto l = Ref<CmdList>::adopt(new CmdList());
        for (int i = 0; i < draws; ++i) {
            if (every && i % every == 0) {
                const uint8_t mask[4] = {uint8_t((i / every) & 1 ? 0xF7 : 0xFF), 0xFF, 0xFF, 0xFF};
                write_bind_state(*l, kOpBindChannelMask, mask, 4);
            }
            write_draw_arrays(*l, 4, 0, 3, 0, 1);
        }
        return l;
    }
};

// Arguments: every how many draws the state changes (0 never), the draws per list, the
// [nvn] replay_threads mode (2: the worker on).
void BM_ReplayDraws(benchmark::State& state) {
    Setup s(int(state.range(2)), int(state.range(1)));
    const int every = int(state.range(0));
    const Ref<CmdList> head = s.head(), list = s.list_of_draws(every);
    const CmdqCounters c0 = cmdq_counters();
    for (auto _ : state) {
        uint64_t ns = 0;
        submit_and_wait([&](Frame& f) {
            ReplayState& rs = begin_replay(f);
            run_list(rs, *head, 0);
            const uint64_t t0 = now_ns();
            run_list(rs, *list, 0);
            ns = now_ns() - t0;
            replay_end_submit(replay_state(), f);
        });
        state.SetIterationTime(double(ns) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * s.draws);
    state.counters["worker"] = cmdq_running() ? 1 : 0;
    const CmdqCounters c1 = cmdq_counters();
    state.counters["ring_full_waits"] = double(c1.full_waits - c0.full_waits);
    state.counters["ring_mb_per_list"] = double(c1.bytes - c0.bytes) / double(state.iterations()) / (1 << 20);
}

// The reference: the replay's pipeline and vertex buffer bound by hand at the same changes.
// With the worker on, through the entry table, so each call is deferred as the replay's are;
// with it off (nothing is deferred then), through the driver's entry points, not the worker's
// wrappers, which stay in the table once a worker ran and pass calls through.
void BM_DirectDraws(benchmark::State& state) {
    Setup s(int(state.range(2)), int(state.range(1)));
    const int every = int(state.range(0));
    const Ref<CmdList> head = s.head();
    const bool deferred = state.range(2) == 2;
    const auto& table = gfx::vk_entry_points;
    const DriverCalls& driver_calls = driver();
    const DriverCalls vk =
        deferred ? DriverCalls{table.vkCmdDraw, table.vkCmdBindPipeline, table.vkCmdBindVertexBuffers2}
                 : driver_calls;
    for (auto _ : state) {
        uint64_t ns = 0;
        submit_and_wait([&](Frame& f) {
            ReplayState& rs = begin_replay(f);
            run_list(rs, *head, 0);
            const VkPipeline pipeline = draw_state().bound_pipeline;
            const uint64_t t0 = now_ns();
            for (int i = 0; i < s.draws; ++i) {
                if (every && i % every == 0) {
                    vk.bind_pipeline(f.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
                    const nvn::BufRef r = nvn::buffer_at(s.base(), 24);
                    const VkDeviceSize size = 24, stride = 8;
                    vk.bind_vertex_buffers(f.cmd, 0, 1, &r.buffer, &r.offset, &size, &stride);
                }
                vk.draw(f.cmd, 3, 1, 0, 0);
            }
            ns = now_ns() - t0;
            replay_end_submit(replay_state(), f);
        });
        state.SetIterationTime(double(ns) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * s.draws);
    state.counters["worker"] = cmdq_running() ? 1 : 0;
}

} // namespace

void draw_args(benchmark::internal::Benchmark* b) {
    for (int threads : {2, 1})
        for (int every : {0, 10, 1})
            b->Args({every, 1000, threads});
    b->Args({0, 1 << 20, 2});
}
BENCHMARK(BM_ReplayDraws)->Apply(draw_args)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectDraws)->Apply(draw_args)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
