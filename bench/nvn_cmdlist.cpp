// Recording and handle lookups beside references in the same run: a frame's mix of binds,
// draws and 256-byte uniform updates recorded into a command list (charged to game memory)
// against std::vector<uint8_t> appends of the same records, on 1 and 8 threads; lookup_handle
// against std::unordered_map::find under an uncontended std::mutex.
#include "gfx/nvn/api/command_handles.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/record/command_buffer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

using namespace zelk::nvn;

namespace {

struct Program : Obj {
    Program() : Obj(kTypeProgram) {}
};
Program g_program;
const uint8_t g_data[256] = {1, 2, 3};
// Must agree with record_mix: 1 program bind, 1 texture bind, 4 draws, 1 update and 1 dispatch
// make 8. Both mix benchmarks multiply their iterations by it to report items.
constexpr int kCommandsPerMix = 8;

// 2 binds, 4 draws, 1 uniform update of 256 bytes, 1 dispatch.
void record_mix(CmdList& l) {
    const uint64_t textures[2] = {0x100001, 0x100002};
    write_bind_program(l, &g_program, 0x11);
    write_bind_textures(l, kOpBindTextures, 4, 0, 2, textures);
    for (int i = 0; i < 4; ++i)
        write_draw_elements(l, 4, 2, 6, 1, 0, 0, 0x20000);
    write_update_uniform_buffer(l, 0x30000, 0x1000, 0, sizeof g_data, g_data);
    write_dispatch(l, 8, 8, 1);
}

// The same records appended to a plain vector one by one.
struct Piece {
    // Offsets rather than pointers, so they stay good for the copied bytes after the list they
    // were measured in is gone.
    size_t at, size;
};
// Each record gets its own insert, with its own size check and copy, as each write call has on the
// recording side. One insert of the whole mix would be a cheaper and unequal reference.
void append_mix(std::vector<uint8_t>& v, const std::vector<uint8_t>& mix, const std::vector<Piece>& pieces) {
    for (const Piece& p : pieces)
        v.insert(v.end(), mix.begin() + static_cast<std::ptrdiff_t>(p.at),
                 mix.begin() + static_cast<std::ptrdiff_t>(p.at + p.size));
}

// Stands in for the game's command buffer structure: its address is the handle that initialize,
// handle_obj and finalize are given, so it must stay in place between them.
struct alignas(16) Struct {
    uint8_t bytes[64] = {};
};

void BM_RecordMix(benchmark::State& state) {
    Struct s;
    initialize_command_buffer(reinterpret_cast<uint64_t>(&s), 0);
    CommandBuffer& cb = *handle_obj<CommandBuffer>(reinterpret_cast<uint64_t>(&s));
    int frames = 0;
    // Thread regions start 4 GiB apart and are 2 GiB long, so they cannot overlap: thread 0 starts
    // at 0x7000000000 and thread 1 at 0x7100000000.
    add_command_memory(cb, 0x7000000000ull + (uint64_t(state.thread_index()) << 32), 0, 1ull << 31);
    begin_recording(cb);
    for (auto _ : state) {
        // The lock is taken once per mix and is part of the measured cost. Each thread has its own
        // command buffer, so nobody competes for it.
        SpinGuard g(cb.lock);
        record_mix(*cb.list);
        if (++frames == 512) { // a frame's list ends and the next begins
            frames = 0;
            cb.list->bytes.clear();
            cb.list->refs.clear();
            cb.command_used = 0;
        }
    }
    end_recording(cb);
    finalize_command_buffer(reinterpret_cast<uint64_t>(&s));
    state.SetItemsProcessed(state.iterations() * kCommandsPerMix);
}
BENCHMARK(BM_RecordMix)->Threads(1)->Threads(8)->UseRealTime();

void BM_VectorAppendMix(benchmark::State& state) {
    std::vector<uint8_t> mix;
    std::vector<Piece> pieces;
    {
        auto l = Ref<CmdList>::adopt(new CmdList());
        record_mix(*l);
        mix.assign(l->bytes.begin(), l->bytes.end());
        // The visitor gets a pointer into the list's bytes, and subtracting their start gives the
        // offset. The same offset is valid in mix, which is a copy of those bytes.
        for_each_record(*l, [&](const RecordHeader& h, const uint8_t* r) {
            pieces.push_back({static_cast<size_t>(r - l->bytes.data()), h.size});
        });
    }
    std::vector<uint8_t> v;
    // Room for 512 mixes, the same count after which the loop clears the vector. Clearing keeps
    // the capacity, so the appends never reallocate; change both numbers together.
    v.reserve(mix.size() * 512);
    int frames = 0;
    for (auto _ : state) {
        append_mix(v, mix, pieces);
        benchmark::DoNotOptimize(v.data());
        if (++frames == 512) {
            frames = 0;
            v.clear();
        }
    }
    state.SetItemsProcessed(state.iterations() * kCommandsPerMix);
}
BENCHMARK(BM_VectorAppendMix)->Threads(1)->Threads(8)->UseRealTime();

// Registered once and shared by both lookup benchmarks, so they search for the same keys. The
// count must stay 1024 because the callers wrap their index with & 1023, which takes 1024 back to
// 0.
std::vector<uint64_t>& registered() {
    static std::vector<uint64_t> handles = [] {
        std::vector<uint64_t> h;
        for (int i = 0; i < 1024; ++i)
            h.push_back(register_handle(Ref<CmdList>::adopt(new CmdList())));
        return h;
    }();
    return handles;
}

void BM_LookupHandle(benchmark::State& state) {
    const std::vector<uint64_t>& h = registered();
    size_t i = 0;
    for (auto _ : state) {
        Ref<CmdList> l = lookup_handle(h[i++ & 1023]);
        benchmark::DoNotOptimize(l.get());
    }
}
BENCHMARK(BM_LookupHandle);

void BM_UnorderedMapFindUnderMutex(benchmark::State& state) {
    const std::vector<uint64_t>& h = registered();
    std::unordered_map<uint64_t, Ref<CmdList>> map;
    for (uint64_t k : h)
        map.emplace(k, Ref<CmdList>::adopt(new CmdList()));
    std::mutex m;
    size_t i = 0;
    for (auto _ : state) {
        // The lock is declared before the reference, so it is released last: the find, the copy of
        // the reference and its drop all happen under the mutex. Every key was inserted above, so
        // the iterator needs no end test.
        std::lock_guard<std::mutex> lock(m);
        auto it = map.find(h[i++ & 1023]);
        Ref<CmdList> l = it->second;
        benchmark::DoNotOptimize(l.get());
    }
}
BENCHMARK(BM_UnorderedMapFindUnderMutex);

} // namespace

BENCHMARK_MAIN();
