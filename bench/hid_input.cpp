// Input: one hid update pass with every ring active against a memcpy of the bytes it writes,
// the update thread's measured period (5 ms + the pass + the host's sleep granularity), and a
// parse, and a parse and write, of the factory controls.ini against Python's configparser doing
// the same to the same text.
#include "core/title_profile.h"
#include "hid/input_source.h"
#include "hid/play_settings_parser.h"
#include "hid/play_settings_tables.h"
#include "port/title_profile.h"
#include "services/hid/hid_lifo.h"
#include "services/hid/hid_shared_memory.h"
#include "services/hid/hid_state.h"
#include "support/run_command.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

using namespace zelk::hid;

namespace {

InputState every_pad() {
    InputState in;
    for (int i = 0; i < kPadCount; ++i) {
        in.pads[i].connected = 1;
        in.pads[i].style = static_cast<uint8_t>(1 + i % 5);
        in.pads[i].buttons = 0x1234;
        in.pads[i].left_x = 20000;
    }
    in.touch_count = 16;
    in.mouse.connected = 1;
    return in;
}

HidState& active_state() {
    static HidState* st = [] {
        auto* s = new HidState();
        s->npad_active = s->debug_pad_active = s->touch_active = s->mouse_active = s->keyboard_active = true;
        s->supported_npads = 0x3FF;
        return s;
    }();
    return *st;
}

// Bytes one pass writes: 10 entries x (7 state + 6 six-axis entries) and the four small rings.
constexpr size_t kPassBytes = 10 * (7 * kNpadStateEntry + 6 * kNpadSixAxisEntry) + kDebugPadEntry +
                              kTouchEntry + kMouseEntry + kKeyboardEntry;

void BM_HidPassEveryRing(benchmark::State& state) {
    HidState& st = active_state();
    const InputState in = every_pad();
    for (auto _ : state) {
        write_hid_pass(st, in, false);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPassBytes));
}
BENCHMARK(BM_HidPassEveryRing);

void BM_MemcpyOfPassBytes(benchmark::State& state) {
    std::vector<uint8_t> from(kPassBytes, 1), to(kHidSharedMemorySize);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kPassBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPassBytes));
}
BENCHMARK(BM_MemcpyOfPassBytes);

// The thread's period: samples of one ring over a second of running.
void BM_UpdateThreadPeriod(benchmark::State& state) {
    HidState& st = *new HidState(); // the thread is stopped, never joined: the record stays
    st.npad_active = true;
    st.applet_resources = 1;
    std::thread thread(hid_update_thread, &st);
    uint8_t* ring = nullptr;
    double period_ms = 0;
    for (auto _ : state) {
        while (!ring) {
            std::lock_guard<std::mutex> lock(st.lock);
            if (st.shared_memory)
                ring = npad_entry(reinterpret_cast<uint8_t*>(st.shared_memory->address), 0) + kNpadStateRings;
        }
        uint64_t e[kNpadStateEntry / 8];
        while (!lifo_read_newest(ring, kNpadStateEntry, e))
            std::this_thread::yield();
        const uint64_t first = e[1];
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        lifo_read_newest(ring, kNpadStateEntry, e);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        period_ms = ms / static_cast<double>(e[1] - first);
    }
    st.stop = true;
    thread.join();
    state.counters["period_ms"] = period_ms;
    state.counters["over_5ms"] = period_ms / 5.0;
}
BENCHMARK(BM_UpdateThreadPeriod)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string factory_text() {
    zelk::load_title_profile();
    PlaySettings s;
    factory_play_settings(s);
    return write_play_settings_text(s);
}

void BM_ParseFactoryControls(benchmark::State& state) {
    const std::string text = factory_text();
    for (auto _ : state) {
        PlaySettings s;
        std::string error;
        benchmark::DoNotOptimize(parse_play_settings(text, s, error));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ParseFactoryControls)->Unit(benchmark::kMicrosecond);

void BM_ParseAndWriteFactoryControls(benchmark::State& state) {
    const std::string text = factory_text();
    for (auto _ : state) {
        PlaySettings s;
        std::string error;
        parse_play_settings(text, s, error);
        benchmark::DoNotOptimize(write_play_settings_text(s));
    }
}
BENCHMARK(BM_ParseAndWriteFactoryControls)->Unit(benchmark::kMicrosecond);

// The references: configparser's read of the same text (against the parse), and its read then
// write to a string (against the parse and write), timed by Python itself (microseconds each).
void BM_PythonConfigparserReference(benchmark::State& state) {
    const std::string path = "/tmp/qorn_bench_controls.ini";
    std::ofstream(path, std::ios::binary) << factory_text();
    double read_us = 0, read_write_us = 0;
    for (auto _ : state) {
        const std::string out = qorn_test::run(
            "python3 -c \"import configparser,io,timeit;t=open('" + path +
            "').read()\n"
            "def r():\n "
            "p=configparser.ConfigParser(strict=False,interpolation=None,delimiters=('=',));p.read_string(t)"
            "\n "
            "return p\n"
            "def rw():\n r().write(io.StringIO())\n"
            "n=2000;print(timeit.timeit(r,number=n)/n*1e6,timeit.timeit(rw,number=n)/n*1e6)\"");
        char* end = nullptr;
        read_us = std::strtod(out.c_str(), &end);
        read_write_us = std::strtod(end, nullptr);
    }
    std::remove(path.c_str());
    state.counters["configparser_us"] = read_us;
    state.counters["configparser_rw_us"] = read_write_us;
}
BENCHMARK(BM_PythonConfigparserReference)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
