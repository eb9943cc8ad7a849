// The cost of the entry-point layer: a draw and a texture bind recorded through their guest
// thunks (argument reads, handle check, lock, end-of-call check) against the command-list
// writer appending the same record under the same lock, on 1 and 8 threads.
#include "gfx/nvn/api/nvn_back_end.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/record/command_buffer.h"

#include <benchmark/benchmark.h>

#include <velorecomp/ctx>

using namespace zelk::nvn;

namespace {

struct alignas(16) Struct {
    uint8_t bytes[256] = {};
};
constexpr int kPerList = 4096;

// One command buffer per thread with plenty of memory; the list starts again every 4096 records.
struct Recording {
    Struct s;
    CommandBuffer* cb;
    explicit Recording(int thread) {
        zelk::nvn::install_nvn_shell();
        zelk::nvn::register_nvn_procs();
        initialize_command_buffer(reinterpret_cast<uint64_t>(&s), 0);
        cb = handle_obj<CommandBuffer>(reinterpret_cast<uint64_t>(&s));
        add_command_memory(*cb, 0x7000000000ull + (uint64_t(thread) << 32), 0, 1ull << 31);
        begin_recording(*cb);
    }
    ~Recording() {
        end_recording(*cb);
        finalize_command_buffer(reinterpret_cast<uint64_t>(&s));
    }
    void next(int& n) {
        if (++n < kPerList) return;
        n = 0;
        SpinGuard g(cb->lock);
        cb->list->bytes.clear();
        cb->command_used = 0;
    }
};

void BM_DrawThroughThunk(benchmark::State& state) {
    Recording r(state.thread_index());
    const uint64_t fn = zelk::nvn::nvn_proc_address("nvnCommandBufferDrawElements");
    GuestContext c{};
    int n = 0;
    for (auto _ : state) {
        c.x[0] = reinterpret_cast<uint64_t>(&r.s);
        c.x[1] = 4, c.x[2] = 2, c.x[3] = 6, c.x[4] = 0x20000;
        call_indirect(&c, fn);
        r.next(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawThroughThunk)->Threads(1)->Threads(8)->UseRealTime();

void BM_DrawAppend(benchmark::State& state) {
    Recording r(state.thread_index());
    int n = 0;
    for (auto _ : state) {
        {
            SpinGuard g(r.cb->lock);
            write_draw_elements(*r.cb->list, 4, 2, 6, 1, 0, 0, 0x20000);
        }
        r.next(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawAppend)->Threads(1)->Threads(8)->UseRealTime();

void BM_BindThroughThunk(benchmark::State& state) {
    Recording r(state.thread_index());
    const uint64_t fn = zelk::nvn::nvn_proc_address("nvnCommandBufferBindTexture");
    GuestContext c{};
    int n = 0;
    for (auto _ : state) {
        c.x[0] = reinterpret_cast<uint64_t>(&r.s);
        c.x[1] = 4, c.x[2] = 1, c.x[3] = 0x100001;
        call_indirect(&c, fn);
        r.next(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BindThroughThunk)->Threads(1)->Threads(8)->UseRealTime();

void BM_BindAppend(benchmark::State& state) {
    Recording r(state.thread_index());
    const uint64_t handle = 0x100001;
    int n = 0;
    for (auto _ : state) {
        {
            SpinGuard g(r.cb->lock);
            write_bind_textures(*r.cb->list, kOpBindTextures, 4, 1, 1, &handle);
        }
        r.next(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BindAppend)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
