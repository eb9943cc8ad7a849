// The guest frame-record walk reads only records that guest_range_mapped accepts: frame chains
// often end in garbage, and an unreadable record ends the walk.
#include "gfx/nvn/record/draw_probe.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/memory_regions.h"

#include <atomic>
#include <cstring>

namespace zelk::nvn {
namespace {

// The count starts at 0, which no accepted draw can have, so the first matching draw always passes
// the repeat check.
std::atomic<uint32_t> g_last_instances{0};
std::atomic<uint32_t> g_lines{0};
std::atomic<uint64_t> g_textbox{0};
std::atomic<uint64_t> g_buffer{0};
std::atomic<uint32_t> g_instances{0};

// On failure *out is left untouched, so callers start from zero.
bool read_u64(uint64_t address, uint64_t* out) {
    if (!mem::guest_range_mapped(address, 8)) return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), 8);
    return true;
}

} // namespace

void probe_draw(GuestContext* ctx, uint32_t count, uint32_t instances) {
    static const bool enabled = get_bool("nvn", "draw_bt", false);
    probe_draw_with(enabled, ctx, count, instances);
}

void probe_draw_with(bool enabled, GuestContext* ctx, uint32_t count, uint32_t instances) {
    if (!enabled || count != 6 || instances < 2 || instances > 400) return;
    // Only a change in the instance count gets through: counts 20, 20, 35, 20 pass on the first,
    // third and fourth draw.
    if (g_last_instances.exchange(instances, std::memory_order_relaxed) == instances || !ctx) return;

    // Frame records {previous frame pointer, return address}, each above the one before.
    uint64_t lr[5] = {};
    uint64_t frames[5] = {};
    uint64_t fp = ctx->x[29];
    // Walks at most five records from x29, the AArch64 frame pointer. A null or misaligned pointer
    // ends the walk, leaving the remaining entries zero.
    for (int i = 0; i < 5 && fp && fp % 8 == 0; ++i) {
        uint64_t next = 0, ret = 0;
        if (!read_u64(fp, &next) || !read_u64(fp + 8, &ret)) break;
        frames[i] = fp;
        lr[i] = ret;
        // Callers' frames lie higher on the stack, so a link that does not go up ends the walk;
        // this also rules out loops. The current record is already stored.
        if (next <= fp) break;
        fp = next;
    }
    uint64_t textbox = 0, buffer = 0;
    if (lr[1] == kTextBoxDrawSite) {
        if (read_u64(frames[1] + kTextBoxFrameOffset, &textbox) && textbox)
            if (!read_u64(textbox + kTextBoxBufferOffset, &buffer)) buffer = 0;
        // Smaller draws leave the previous snapshot in place. This runs before the line limit, so
        // snapshots keep updating after logging has stopped.
        if (instances > 12 && buffer) {
            g_textbox.store(textbox, std::memory_order_relaxed);
            g_buffer.store(buffer, std::memory_order_relaxed);
            g_instances.store(instances, std::memory_order_relaxed);
        }
    }
    // The plain load keeps the counter from growing forever, and the fetch_add settles which
    // racing threads get the last lines.
    if (g_lines.load(std::memory_order_relaxed) >= kProbeLineLimit ||
        g_lines.fetch_add(1, std::memory_order_relaxed) >= kProbeLineLimit)
        return;
    log_message(LOG_INFO, "nvn.drawbt",
                "instances %d: lr %llx %llx %llx %llx %llx %llx | textbox %llx buffer %llx",
                static_cast<int>(instances), static_cast<unsigned long long>(ctx->x[30]),
                static_cast<unsigned long long>(lr[0]), static_cast<unsigned long long>(lr[1]),
                static_cast<unsigned long long>(lr[2]), static_cast<unsigned long long>(lr[3]),
                static_cast<unsigned long long>(lr[4]), static_cast<unsigned long long>(textbox),
                static_cast<unsigned long long>(buffer));
}

TextBoxSnapshot textbox_snapshot() {
    return {g_textbox.load(std::memory_order_relaxed), g_buffer.load(std::memory_order_relaxed),
            g_instances.load(std::memory_order_relaxed)};
}

uint32_t probe_lines_logged() {
    const uint32_t n = g_lines.load(std::memory_order_relaxed);
    // Racing threads can push the counter slightly past the limit, so the result is capped.
    return n < kProbeLineLimit ? n : kProbeLineLimit;
}

} // namespace zelk::nvn
