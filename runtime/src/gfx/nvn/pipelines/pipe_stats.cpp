/*
 * Holds the pipeline counters and turns them into log text. Single counters are function-local
 * statics made on first use, while the sizes of the layout and module caches are read through
 * callbacks registered by a PipelineGauges object. The two progress reports take a snapshot,
 * reduce its counters to one weighted sum and log only when that differs from the sum kept in the
 * caller's ProgressReport.
 */
#include "gfx/nvn/pipelines/pipe_stats.h"

#include <cstdio>
#include <mutex>

#include "core/log.h"
#include "gfx/nvn/pipelines/compile_pacing.h"
#include "gfx/nvn/pipelines/compute_pipelines.h"
#include "gfx/nvn/pipelines/gpl_state.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/fragment_variants.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"

namespace zelk::nvn {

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

const char* const PipelineGauges::kNames[kCount] = {
    "nvn.pipeline_layouts",        "nvn.shared_layouts",          "nvn.shader_modules",
    "nvn.shader_modules.variants", "nvn.shader_modules.dual_src", "nvn.shader_modules.no_out",
    "nvn.shader_modules.xfb",      "nvn.gpl.pred_cache",
};

// Names and size functions pair up by index, so a new gauge needs the same place in both lists and
// a larger kCount. Each callback captures its function pointer by value because the sizes array is
// gone once the constructor returns.
PipelineGauges::PipelineGauges() {
    size_t (*const sizes[kCount])() = {program_layout_count, shared_layout_count,  plain_module_count,
                                       variant_module_count, dual_source_count,    no_output_count,
                                       xfb_module_count,     predicted_input_count};
    for (size_t i = 0; i < kCount; ++i)
        register_gauge(kNames[i], [f = sizes[i]] { return int64_t(f()); });
}

PipelineGauges::~PipelineGauges() {
    for (const char* name : kNames)
        unregister_gauge(name);
}

// The buffer bounds the text: snprintf cuts what would pass 511 characters instead of overrunning.
std::string library_counts_text(const GplStats& st) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "%llu pipelines linked (%.1f ms in all), parts built ahead %llu (%.0f ms on workers), at "
                  "the draw %llu (%.1f ms), waited for %llu (%.1f ms), ready %llu, %llu link failures; "
                  "upgrades queued %llu, built %llu (%.0f ms), taken %llu, failed %llu",
                  (unsigned long long)st.linked, st.link_ms, (unsigned long long)st.parts_ahead, st.ahead_ms,
                  (unsigned long long)st.parts_at_draw, st.at_draw_ms, (unsigned long long)st.waits,
                  st.wait_ms, (unsigned long long)st.ready, (unsigned long long)st.link_failures,
                  (unsigned long long)st.upgrades_queued, (unsigned long long)st.upgrades_built,
                  st.upgrade_ms, (unsigned long long)st.upgrades_taken,
                  (unsigned long long)st.upgrades_failed);
    return text;
}

// Counters 2 and 1 with weights 3 and 5 give 2 * 3 + 1 * 5 = 11. While counters only grow, a step
// in one raises the sum, so an equal sum means no change; if they could fall, a drop of 5 in the
// first would hide a rise of 3 in the second.
uint64_t change_sum(const uint64_t* counters, const uint64_t* weights, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += counters[i] * weights[i];
    return sum;
}

void gpl_progress_report(ProgressReport& last) {
    GplState& s = gpl_state();
    GplStats st;
    {
        // The numbers are copied under the lock, so the formatting and logging below do not hold
        // up other users of the state.
        std::lock_guard<std::mutex> g(s.mutex);
        if (!s.initialised || !s.switched_on) return;
        st = s.stats;
    }
    // The ready, queued-upgrade and failed-upgrade counts are printed but not summed, so a change
    // in those alone logs nothing.
    static constexpr uint64_t kWeights[7] = {3, 5, 7, 11, 13, 17, 19};
    const uint64_t counters[7] = {st.linked,        st.parts_ahead,    st.parts_at_draw, st.waits,
                                  st.link_failures, st.upgrades_built, st.upgrades_taken};
    const uint64_t sum = change_sum(counters, kWeights, 7);
    if (sum == last.gpl_sum) return;
    last.gpl_sum = sum;
    log_message(LOG_INFO, "nvn.gpl", "libraries so far: %s", library_counts_text(st).c_str());
    const PacingCounts pacing = pacing_counts();
    // Reached only after a libraries line, so a change in pacing alone waits until the library
    // counters move.
    if (pacing.step_asides != last.step_asides || pacing.skips != last.skips) {
        last.step_asides = pacing.step_asides;
        last.skips = pacing.skips;
        log_message(LOG_INFO, "nvn.gpl",
                    "compile threads stepped aside for late frames: %llu times, %llu ms in all; not while "
                    "urgent work was queued: %llu times",
                    (unsigned long long)pacing.step_asides, (unsigned long long)pacing.ms,
                    (unsigned long long)pacing.skips);
    }
}

// All six counts are summed and the kept sum starts at zero, so nothing is logged until a count
// moves. The build and wait times are only printed.
void compute_progress_report(ProgressReport& last) {
    const ComputeAhead a = compute_ahead();
    static constexpr uint64_t kWeights[6] = {1, 3, 5, 7, 11, 13};
    const uint64_t counters[6] = {a.queued, a.built, a.taken, a.waited, a.built_by_dispatch, a.skipped};
    const uint64_t sum = change_sum(counters, kWeights, 6);
    if (sum == last.compute_sum) return;
    last.compute_sum = sum;
    log_message(
        LOG_INFO, "nvn.pipe",
        "compute pipelines ahead: %llu queued, %llu built (%.0f ms on workers), %llu taken by dispatches "
        "(%llu waited %.1f ms), %llu built by the dispatch itself, %llu dispatches skipped while building",
        (unsigned long long)a.queued, (unsigned long long)a.built, a.build_ms, (unsigned long long)a.taken,
        (unsigned long long)a.waited, a.wait_ms, (unsigned long long)a.built_by_dispatch,
        (unsigned long long)a.skipped);
}

} // namespace zelk::nvn
