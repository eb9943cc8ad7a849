/*
 * Holds small helpers for texture binding: two filters that keep repeated problems from flooding
 * the log, and a read of the newest completed submission serial.
 */
#include "gfx/nvn/textures/view_support.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <unordered_set>

namespace zelk::nvn {
namespace {

constexpr size_t kSightingKeys = 4096;

} // namespace

bool first_sighting(uint32_t kind, uint64_t a, uint64_t b, uint64_t c) {
    static std::unordered_set<uint64_t> keys;
    // The cap bounds the memory and, once reached, silences new keys as well.
    if (keys.size() >= kSightingKeys) return false;
    // Only the 64-bit mix of the four values is stored, so two keys that collide count as one. The
    // values are mixed in order, so swapping a and b gives another key.
    uint64_t h = 0x14650fb0739d0383ull;
    for (uint64_t v : {uint64_t(kind), a, b, c}) {
        h ^= v;
        h *= 0x100000001b3ull;
    }
    return keys.insert(h).second;
}

void log_view_not_possible(const Texture& t, const char* reason) {
    static std::set<std::string> keys;
    if (!keys.insert("view " + std::to_string(t.id) + " " + reason).second) return;
    log_message(LOG_WARN, "nvn.tex",
                "texture %u (%s, target %d, %dx%dx%d, %u layers): view not possible (%s): the binding gets "
                "the dummy view",
                t.id, t.format_row ? t.format_row->name : "?", t.desc.target, t.desc.width, t.desc.height,
                t.desc.depth, t.layer_count, reason);
}

uint64_t last_completed_serial() {
    GpuContext* g = gpu_ctx();
    // The acquire load makes writes published before the serial was stored visible to the caller.
    return g ? g->completed.load(std::memory_order_acquire) : 0;
}

} // namespace zelk::nvn
