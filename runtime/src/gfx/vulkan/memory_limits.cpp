/*
 * Decides whether memory limits shrink for a small host and picks defaults to match. limits_scaled
 * reads the setting once into a cache; a fixed text answers from there, while "auto" runs
 * decide_limits again on each call, because the video memory may become known later. The largest
 * video heap counts first and the noted budget stands in while that is 0. scaled_default then
 * chooses among three values by RAM.
 */
#include "gfx/vulkan/memory_limits.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/vulkan/vk_device.h"
#include "guest/heap.h"

#include <atomic>
#include <mutex>
#include <string>

namespace zelk::gfx {
namespace {

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kSmallRam = 20 * kGiB;
constexpr uint64_t kSmallVideo = 8 * kGiB + kGiB / 2;
std::atomic<uint64_t> g_budget{0};

struct LimitsCache {
    std::once_flag once;
    std::string text;
    bool fixed = false; // text is not "auto"
    bool value = false;
    std::atomic<int> logged_stage{0};
};
// Held by pointer because a once_flag cannot be rearmed: the reset for tests swaps in a fresh
// record.
LimitsCache* g_cache = new LimitsCache;

void read_once(LimitsCache& c) {
    std::call_once(c.once, [&c] {
        c.text = mem::read_scale_limits();
        c.fixed = !(c.text == "auto" || c.text.empty());
        if (c.fixed) {
            c.value = get_bool("memory", "scale_limits", false);
            log_message(LOG_INFO, "mem", "memory limits: %s ([memory] scale_limits = %s; RAM %.1f GiB)",
                        c.value ? "scaled to this PC" : "the fixed defaults", c.text.c_str(),
                        double(host_ram_bytes()) / double(kGiB));
        }
    });
}

uint64_t video_memory() {
    const uint64_t heap = largest_vram_heap();
    return heap ? heap : g_budget.load(std::memory_order_relaxed);
}

} // namespace

LimitsAnswer decide_limits(uint64_t ram, uint64_t video) {
    LimitsAnswer a;
    a.ram_small = ram >= 1 && ram <= kSmallRam;
    a.video_small = video >= 1 && video <= kSmallVideo;
    a.scaled = a.ram_small || a.video_small;
    // Moves to 2 once the video memory is known, which lets limits_scaled log its answer a second
    // time.
    a.stage = video ? 2 : 1;
    return a;
}

uint64_t host_ram_bytes() {
    static const uint64_t ram = mem::read_host_ram();
    return ram;
}

void note_video_memory_budget(uint64_t bytes) {
    g_budget.store(bytes, std::memory_order_relaxed);
}

bool limits_scaled() {
    LimitsCache& c = *g_cache;
    read_once(c);
    if (c.fixed) return c.value;
    const uint64_t ram = host_ram_bytes(), video = video_memory();
    const LimitsAnswer a = decide_limits(ram, video);
    int last = c.logged_stage.load();
    // Threads race to raise the logged stage. The winner leaves with the old value in last and
    // logs; a loser gets the raised value loaded into last and stays quiet.
    while (a.stage > last && !c.logged_stage.compare_exchange_weak(last, a.stage)) {
    }
    if (a.stage > last)
        log_message(LOG_INFO, "mem",
                    "memory limits: %s ([memory] scale_limits = auto; RAM %.1f GiB%s, video memory %s)",
                    a.scaled ? "scaled to this PC" : "the fixed defaults", double(ram) / double(kGiB),
                    a.ram_small ? " (20 GiB or less)" : "",
                    video == 0      ? "not known yet"
                    : a.video_small ? "8.5 GiB or less"
                                    : "over 8.5 GiB");
    return a.scaled;
}

void reset_limits_for_test() {
    g_cache = new LimitsCache;
} // the old record may still be read

uint64_t scaled_default(uint64_t a, uint64_t b, uint64_t c) {
    if (!limits_scaled()) return a;
    const uint64_t ram = host_ram_bytes();
    if (ram == 0) return a;
    if (ram <= 10 * kGiB) return c;
    if (ram <= 20 * kGiB) return b;
    return a;
}

} // namespace zelk::gfx
