/*
 * Each metric lives in a function-local static, built at its first call under the language's
 * thread-safe initialisation, so code running during static initialisation can already use it.
 */
#include "gfx/nvn/pipe/pipe_stats.h"

namespace zelk::nvn::be {

GaugeCounter& pipelines_gauge() {
    static GaugeCounter g("nvn.pipelines");
    return g;
}
GaugeCounter& pipeline_keys_gauge() {
    static GaugeCounter g("nvn.pipeline_keys");
    return g;
}
GaugeCounter& pipelines_created_gauge() {
    static GaugeCounter g("nvn.pipelines_created");
    return g;
}
GaugeCounter& compute_keys_gauge() {
    static GaugeCounter g("nvn.compute_pipeline_keys");
    return g;
}
std::atomic<uint64_t>& built_at_draw() {
    static std::atomic<uint64_t> n{0};
    return n;
}

} // namespace zelk::nvn::be
