#include "core/run_mode.h"

#include <atomic>

namespace zelk {
namespace {

std::atomic<bool> g_deterministic{false};

} // namespace

bool deterministic_run() { return g_deterministic.load(std::memory_order_acquire); }
void set_deterministic_run(bool on) { g_deterministic.store(on, std::memory_order_release); }

} // namespace zelk
