#pragma once
// The renderer's process-wide gauges, totals over all renderers.
#include "core/metrics.h"

namespace zelk::audren {

enum class RendererGauge { kRenderers, kVoicesInUse, kWaveBuffersQueued, kMemoryPools, kFramesRendered };
GaugeCounter& renderer_gauge(RendererGauge which);

} // namespace zelk::audren
