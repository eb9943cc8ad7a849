#include "diag/load_status.h"

#include <chrono>
#include <mutex>

namespace zelk::diag {
namespace {

std::mutex g_mutex;
LoadStatus g_status;
uint32_t g_running = 0; // loads may overlap: loading stays on until the last one ends

} // namespace

uint64_t load_clock_ms() {
    using namespace std::chrono;
    // Never 0, so that a tick of 0 can mean "none".
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count()) + 1;
}

LoadStatus load_status() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_status;
}

void note_load_begin() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_running += 1;
    g_status.loading = true;
    g_status.loads_begun += 1;
    g_status.last_begin_ms = load_clock_ms();
}

void note_load_end() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_running == 0) return; // an end without a begin changes nothing
    g_running -= 1;
    g_status.loading = g_running != 0;
    g_status.last_end_ms = load_clock_ms();
}

void note_frame_draws(uint32_t draws) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_status.draws_per_frame = draws;
}

} // namespace zelk::diag
