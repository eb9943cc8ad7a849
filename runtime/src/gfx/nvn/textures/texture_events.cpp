/*
 * Logs events of textures of one fixed shape when a setting is on. The setting is read at the
 * first event and kept in an atomic until reset_tex_events puts back -1.
 */
#include "gfx/nvn/textures/texture_events.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/textures/texture.h"

#include <atomic>

namespace zelk::nvn {
namespace {

// -1 until read.
std::atomic<int> g_tex_events{-1};

} // namespace

void trace_tex_event(const Texture* t, const char* event, uint64_t a, uint64_t b) {
    int on = g_tex_events.load(std::memory_order_acquire);
    if (on < 0) {
        // Two threads may both see -1 and read the setting; each stores its own 0 or 1, so no lock
        // is needed.
        on = get_int("nvn", "trace_tex_events", 0) != 0 ? 1 : 0;
        g_tex_events.store(on, std::memory_order_release);
    }
    if (!on || !t || !t->format_row || t->desc.width != 128 || t->level_count != 8 || t->layer_count != 6)
        return;
    log_message(LOG_INFO, "nvn.tev", "t%u %s mem %p size %llu: %llx %llx", t->id, event,
                reinterpret_cast<void*>(t->host_address), (unsigned long long)t->storage_size,
                (unsigned long long)a, (unsigned long long)b);
}

void reset_tex_events() {
    g_tex_events.store(-1, std::memory_order_relaxed);
}

} // namespace zelk::nvn
