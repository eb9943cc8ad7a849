// Frame-rate hooks of the game code; guest memory is written through host-write scopes.
#include "port/frame_rate_hooks.h"

#include "core/log.h"
#include "diag/run_summary.h"
#include "gfx/present/fps_limit.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"
#include "platform/process.h"

#include <atomic>
#include <cstring>

namespace zelk::port {

namespace {

std::atomic<int32_t> g_gameplay_fps{30};
// The last target logged. It starts at 0, which is no valid target, so the first run of the hook
// logs and later ones only after a change.
std::atomic<int32_t> g_remembered{0};
// A count above 0 tells live_frame_rate that the game has passed the gameplay target site.
std::atomic<uint64_t> g_runs{0};
constexpr uint64_t kRateField = 0x1D8, kIntervalField = 0x1E0;

// The a >= object test rejects an offset that wraps past the end of the address space.
bool field_mapped(uint64_t object, uint64_t offset) {
    const uint64_t a = object + offset;
    return a != 0 && a >= object && mem::guest_range_mapped(a, 4);
}

// Reads the address directly, so the caller must have checked that it is mapped.
int32_t load32(uint64_t address) {
    int32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void*>(address), 4);
    return v;
}

template <typename T> void store(uint64_t address, T value) {
    // The scope must stay open across the memcpy, as it covers the host's write to guest memory.
    mem::HostWriteScope scope(address, sizeof(T));
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof(T));
}

} // namespace

void set_gameplay_frame_rate(int32_t fps) {
    g_gameplay_fps.store(fps);
}
uint64_t gameplay_hook_runs() {
    return g_runs.load();
}

// Replaces the target in x9 just before the game stores it; x8 holds the display object.
void gameplay_rate_hook(GuestContext* ctx) {
    const int32_t target = g_gameplay_fps.load();
    g_runs.fetch_add(1);
    if (g_remembered.exchange(target) != target)
        log_message(LOG_INFO, "qorn", "gameplay frame rate target: %d", target);
    if (target == 30) return;
    if (target >= 120) {
        scale_display_rate(ctx->x[8], target);
        gfx::set_game_rate(target);
    }
    ctx->x[9] = static_cast<uint64_t>(static_cast<int64_t>(target));
}

void scale_display_rate(uint64_t object, int32_t target) {
    // Both fields are checked before either is written, so the rate and the interval never change
    // apart.
    if (!field_mapped(object, kRateField) || !field_mapped(object, kIntervalField)) return;
    const int32_t rate = load32(object + kRateField);
    if (rate <= 0 || rate == target) return;
    const int32_t interval = load32(object + kIntervalField);
    // Keeps the interval's length in time: 2 at rate 60 becomes 4 at 120. The product is taken in
    // 64 bits so that it cannot overflow before the division.
    const int32_t scaled = static_cast<int32_t>(static_cast<int64_t>(interval) * target / rate);
    store(object + kIntervalField, scaled);
    store(object + kRateField, target);
    log_message(LOG_INFO, "qorn", "display rate %d -> %d, longest present interval %d -> %d (fps%d)", rate,
                target, interval, scaled, target);
}

void movie_cpu_buffers_hook(GuestContext* ctx) {
    static std::atomic<bool> logged{false};
    ctx->x[21] = 1;
    if (!logged.exchange(true))
        log_message(LOG_INFO, "qorn", "movie player: frames in CPU buffers (host decoder)");
}

// While the 32-bit state at +0xC10 is 1, puts 4 in the 64-bit slot at +0xFF8; in other states, or
// with unmapped memory, it does nothing.
void movie_state_hook(GuestContext* ctx) {
    const uint64_t p = ctx->x[19];
    const uint64_t state = p + 0xC10, slot = p + 0xFF8;
    if (state < p || slot < p || !mem::guest_range_mapped(state, 4) || load32(state) != 1) return;
    if (!mem::guest_range_mapped(slot, 8)) return;
    store<uint64_t>(slot, 4);
}

void profile_exit_hook(int32_t code) {
    // Counters and log go out first, because nothing runs after exit_process_now.
    write_profile_counters();
    flush_log_now();
    platform::exit_process_now(code);
}

} // namespace zelk::port
