// Buffers named by transfer work that has not completed.
#include "gfx/nvn/memory/pending_buffer_ops.h"

#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/gpu_state.h"

#include <mutex>
#include <unordered_map>

namespace zelk::nvn {
namespace {

constexpr size_t kPruneAbove = 256;

struct Ops {
    std::mutex mutex;
    std::unordered_map<VkBuffer, uint64_t> last_serial;
};
Ops& ops() {
    static Ops o;
    return o;
}

} // namespace

// Without a serial and without a context the serial stays 0 and nothing is noted.
void note_buffer_op(VkBuffer buffer, uint64_t serial) {
    if (!serial)
        if (const GpuContext* g = gpu_ctx()) serial = g->being_recorded;
    if (!buffer || !serial) return;
    Ops& o = ops();
    std::lock_guard<std::mutex> lock(o.mutex);
    uint64_t& s = o.last_serial[buffer];
    // Keeps the highest serial, so a late note for an older submission can't shorten the wait.
    if (serial > s) s = serial;
    // Drops completed entries only; the map may stay above 256 while more buffers are pending.
    if (o.last_serial.size() > kPruneAbove) {
        const uint64_t done = completed_serial_or_zero();
        std::erase_if(o.last_serial, [done](const auto& e) { return e.second <= done; });
    }
}

bool buffer_in_replay_ops(VkBuffer buffer) {
    Ops& o = ops();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.last_serial.empty()) return false;
    auto it = o.last_serial.find(buffer);
    if (it == o.last_serial.end()) return false;
    // A completed entry is erased on lookup, so the next query for that buffer ends at the find.
    if (it->second > completed_serial_or_zero()) return true;
    o.last_serial.erase(it);
    return false;
}

void reset_buffer_ops() {
    Ops& o = ops();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.last_serial.clear();
}

} // namespace zelk::nvn
