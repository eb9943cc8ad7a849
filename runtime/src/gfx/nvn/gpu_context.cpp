// Stand-by serials: no render thread exists yet, so submissions only advance a counter.
#include "gfx/nvn/gpu_context.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/be/cmd_list.h"

#include <atomic>

namespace zelk::nvn::be {
namespace {

// The last serial handed out. 0 means nothing was submitted yet.
std::atomic<uint64_t> g_standby_serial{0};
// Null while no source is set. The pointer is not owned here, so a source must outlive its use.
std::atomic<const SerialSource*> g_source{nullptr};

} // namespace

// The release store pairs with the acquire loads below, so a thread that sees the pointer also
// sees the source's earlier writes.
void set_serial_source(const SerialSource* source) { g_source.store(source, std::memory_order_release); }

bool bring_up(gfx::Device* device, Renderer*, play::FrameLimiter*, bool) {
    if (!device) return false;
    log_message(LOG_INFO, "nvn", "GPU context: the render thread is not built yet; submissions advance the stand-by serial");
    return true;
}

bool gpu_context_running() { return g_source.load(std::memory_order_acquire) != nullptr; }

uint64_t submit(std::vector<Ref<CmdList>>& lists) {
    (void)lists; // nothing replays them yet; the caller releases its references
    // fetch_add returns the old value, hence the + 1: the first submission gets serial 1.
    return g_standby_serial.fetch_add(1, std::memory_order_acq_rel) + 1;
}

uint64_t last_submitted_serial() { return g_standby_serial.load(std::memory_order_acquire); }

uint64_t completed_serial() {
    const SerialSource* s = g_source.load(std::memory_order_acquire);
    // Without a source, submitted work counts as completed at once.
    return s ? s->completed() : last_submitted_serial();
}

bool wait_serial_timeout(uint64_t serial, uint64_t timeout_ns) {
    const SerialSource* s = g_source.load(std::memory_order_acquire);
    // Serial 0 never blocks.
    if (!s || serial == 0 || s->completed() >= serial) return true;
    return s->wait(serial, timeout_ns);
}

void request_batch_flush(uint64_t serial) {
    if (const SerialSource* s = g_source.load(std::memory_order_acquire)) s->flush(serial);
}

uint64_t replay_clock_ns() {
    // Set on the first call, so the clock starts at about one second, not 0.
    static const uint64_t start = now_ns();
    return now_ns() - start + 1000000000ull;
}

void finish() {}

} // namespace zelk::nvn::be
