/*
 * Hands out process-wide gauges, using the enum value directly as an array index.
 */
#include "services/audren/Server/renderer_gauges.h"

namespace zelk::audren {

GaugeCounter& renderer_gauge(RendererGauge which) {
    // Built once on first use; entries must keep RendererGauge's order.
    static GaugeCounter gauges[] = {
        GaugeCounter("audren.renderers"),          GaugeCounter("audren.voices_in_use"),
        GaugeCounter("audren.wavebuffers_queued"), GaugeCounter("audren.memory_pools"),
        GaugeCounter("audren.frames_rendered"),
    };
    return gauges[static_cast<int>(which)];
}

} // namespace zelk::audren
