/*
 * Holds two independent process-wide flags, both off at start; each setter's release store pairs
 * with its getter's acquire load, so earlier writes are visible with the flag.
 */
#include "core/run_mode.h"

#include <atomic>

namespace zelk {
namespace {

std::atomic<bool> g_deterministic{false};
std::atomic<bool> g_frame_driven{false};

} // namespace

bool deterministic_run() {
    return g_deterministic.load(std::memory_order_acquire);
}
void set_deterministic_run(bool on) {
    g_deterministic.store(on, std::memory_order_release);
}
bool frame_driven_input() {
    return g_frame_driven.load(std::memory_order_acquire);
}
void set_frame_driven_input(bool on) {
    g_frame_driven.store(on, std::memory_order_release);
}

} // namespace zelk
