/*
 * Keeps one process-wide atomic count that starts at zero and is bumped and read without a lock.
 */
#include "diag/progress_counter.h"

#include <atomic>

namespace zelk {
namespace {
std::atomic<uint64_t> g_progress{0};
}

uint64_t note_progress() {
    return g_progress.fetch_add(1, std::memory_order_seq_cst);
}
uint64_t progress_count() {
    return g_progress.load(std::memory_order_seq_cst);
}

} // namespace zelk
