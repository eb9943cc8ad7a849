/*
 * Keeps the page slots in one function-local static, built on first use; the readers return
 * defaults while a slot is empty.
 */
#include "ui/page_sources.h"

namespace zelk::ui {

PageSources& page_sources() {
    static PageSources s;
    return s;
}

LiveRenderState read_live_render_state() {
    auto& fn = page_sources().live_render_state;
    return fn ? fn() : LiveRenderState{};
}

bool read_latency_stats(LatencyStats* out) {
    *out = LatencyStats{};
    auto& fn = page_sources().latency_stats;
    return fn && fn(out);
}

} // namespace zelk::ui
