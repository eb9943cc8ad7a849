/*
 * Decides once whether memory limits shrink for a small host, then picks among three defaults by
 * RAM size.
 */
#include "gfx/memory_limits.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/heap.h"

#include <atomic>
#include <string>

namespace zelk::gfx {
namespace {

constexpr uint64_t kGiB = 1ull << 30;
std::atomic<uint64_t> g_budget{0};

} // namespace

uint64_t host_ram_bytes() { return mem::read_host_ram(); }

void note_video_memory_budget(uint64_t bytes) { g_budget.store(bytes, std::memory_order_relaxed); }

bool limits_scaled() {
    // The static runs its initialiser once, even with several threads asking, so a budget noted
    // after the first call changes nothing.
    static const bool scaled = [] {
        const std::string v = mem::read_scale_limits();
        const uint64_t ram = host_ram_bytes(), budget = g_budget.load(std::memory_order_relaxed);
        bool on;
        if (v == "auto" || v.empty())
            on = (ram && ram <= 20 * kGiB) || (budget && budget <= 8 * kGiB + kGiB / 2);
        else
            on = get_bool("memory", "scale_limits", false);
        log_message(LOG_INFO, "memory", "[memory] scale_limits = %s: limits %s (host RAM %.1f GiB, video memory budget %.1f GiB)",
                    v.c_str(), on ? "scaled down" : "not scaled", double(ram) / double(kGiB), double(budget) / double(kGiB));
        return on;
    }();
    return scaled;
}

uint64_t scaled_default(uint64_t a, uint64_t b, uint64_t c) {
    // Scaling triggered by a small video budget alone still yields a on a host with 64 GiB of RAM.
    // Once scaled, 8 GiB gives c and 16 GiB gives b.
    if (!limits_scaled()) return a;
    const uint64_t ram = host_ram_bytes();
    if (ram == 0) return a;
    if (ram <= 10 * kGiB) return c;
    if (ram <= 20 * kGiB) return b;
    return a;
}

} // namespace zelk::gfx
