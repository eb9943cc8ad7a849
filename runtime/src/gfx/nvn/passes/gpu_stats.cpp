/*
 * Collects GPU times per frame and logs a summary after a set number of frames. frame_gpu_stats
 * adds up the times that share a key and closes the frame when the key changes; report then turns
 * the collected frames into percentiles and the global counters into rates. Counters are never
 * reset: snapshot keeps their values at the start of a period, and report subtracts them. Times
 * come in as nanoseconds and are kept as milliseconds.
 */
#include "gfx/nvn/passes/gpu_stats.h"

#include "core/log.h"
#include "gfx/nvn/passes/pass_prep.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_device.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace zelk::nvn {
namespace {

struct FrameStats {
    // Frames per report; 0 turns the collection off.
    int64_t frames = 0;
    // Frame being added up, or -1 before the first one, so callers must not use -1 as a key.
    int64_t key = -1;
    double gpu_ns = 0, busy_ns = 0;
    std::vector<float> gpu_ms, busy_ms;
    GpuCounterValues base{};
    uint64_t full_barriers_base = 0, moved_base = 0, learned_base = 0;
    std::string last_report;
};
FrameStats& stats() {
    static FrameStats s;
    return s;
}

struct Percentiles {
    double avg = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
};
// Takes a copy because it sorts. Picks the nearest sample without interpolating: of 10 values, p50
// is index 5, p90 index 8 and p99 index 9. An empty list gives zeros.
Percentiles percentiles(std::vector<float> v) {
    Percentiles p;
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    const size_t i = v.size() - 1;
    auto at = [&](double q) { return double(v[std::min(i, size_t(double(i) * q + 0.5))]); };
    double sum = 0;
    for (float x : v)
        sum += x;
    p.avg = sum / double(v.size());
    p.p50 = at(0.5);
    p.p90 = at(0.9);
    p.p99 = at(0.99);
    p.max = v.back();
    return p;
}

// One line of the report, kept for last_gpu_stats_report. Each kind of line is limited by the
// log under its own format, so a report is never cut by the budget of unrelated lines.
void line(FrameStats& s, const char* format, ...) QORN_PRINTF_FORMAT(2, 3);
// Text beyond 1023 characters is cut by vsnprintf, in the log and in the kept report alike.
void line(FrameStats& s, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_text(LOG_INFO, "nvn.gpustats", format, text);
    s.last_report += text;
    s.last_report += '\n';
}

// The per-pass GPU times the submissions' pass timestamps summed (label -> {ns, count}).
std::map<std::string, std::pair<double, uint64_t>>* pass_profile() {
    GpuContext* g = gpu_ctx();
    return g ? &g->pass_stats : nullptr;
}

// Starts a new period. It also empties the pass profile, which is a running sum with no base
// value, so report_pass_profile has to come first.
void snapshot(FrameStats& s) {
    s.base = gpu_counters();
    s.full_barriers_base = reason_table(kFullBarriers).total();
    s.moved_base = prep_ahead_moved();
    s.learned_base = prep_ahead_learned();
    if (auto* profile = pass_profile()) profile->clear();
}

void report_pass_profile(FrameStats& s, double f) {
    auto* profile = pass_profile();
    if (!profile || profile->empty()) return;
    std::vector<std::pair<double, std::pair<uint64_t, const std::string*>>> rows;
    double total = 0;
    for (const auto& [label, v] : *profile) {
        // Points at the label inside the map, which stays valid because the profile is not cleared
        // until the rows are printed.
        rows.push_back({v.first, {v.second, &label}});
        total += v.first;
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // The total covers all labels, though only the 40 most expensive are listed. A sum of
    // 24,000,000 ns over 12 presents prints as 2.00 ms/frame.
    line(s, "pass profile (timestamps drain the GPU between intervals): %.2f ms/frame in %zu labels",
         total * 1e-6 / f, rows.size());
    for (size_t i = 0; i < rows.size() && i < 40; ++i)
        line(s, "  %7.3f ms/frame %6.1f/frame  %s", rows[i].first * 1e-6 / f,
             double(rows[i].second.first) / f, rows[i].second.second->c_str());
}

void report(FrameStats& s) {
    s.last_report.clear();
    const GpuCounterValues now = gpu_counters();
    auto diff = [&](GpuCounter c) { return double(now[c] - s.base[c]); };
    // Rates are per present, not per collected frame, and at least 1 so that a period without
    // presents does not divide by zero. The percentiles and the idle average use the collected
    // frames.
    const double f = std::max(1.0, diff(kCntPresents));
    const Percentiles g = percentiles(s.gpu_ms), b = percentiles(s.busy_ms);
    const size_t n = s.gpu_ms.size();
    line(s,
         "%zu frames: GPU ms/frame avg %.2f p50 %.2f p90 %.2f p99 %.2f max %.2f | per frame: draws "
         "%.0f, passes %.1f, "
         "pass breaks %.1f, dispatches %.1f, clears %.1f, copies %.1f, submits %.1f, full barriers "
         "%.1f (game barriers "
         "%.1f, of them left out %.1f), image barriers %.1f, texture uploads %.1f, dispatch "
         "barriers left out %.1f",
         n, g.avg, g.p50, g.p90, g.p99, g.max, diff(kCntDraws) / f, diff(kCntPasses) / f,
         diff(kCntPassBreaks) / f, diff(kCntDispatches) / f, diff(kCntClears) / f, diff(kCntCopies) / f,
         diff(kCntQueueSubmits) / f, double(reason_table(kFullBarriers).total() - s.full_barriers_base) / f,
         diff(kCntGameBarriers) / f, diff(kCntGameBarriersSkipped) / f, diff(kCntImageBarriers) / f,
         diff(kCntTextureUploads) / f, diff(kCntDispatchBarriersSkipped) / f);
    double gpu_sum = 0, busy_sum = 0;
    for (float x : s.gpu_ms)
        gpu_sum += x;
    for (float x : s.busy_ms)
        busy_sum += x;
    line(s,
         "GPU busy ms/frame avg %.2f p50 %.2f p90 %.2f p99 %.2f max %.2f | idle inside submissions "
         "avg %.2f ms/frame",
         b.avg, b.p50, b.p90, b.p99, b.max, (gpu_sum - busy_sum) / double(std::max<size_t>(n, 1)));
    // Each table has its own format string, because line() passes the format to the log as the key
    // of its limit.
    static const char* const kTables[kReasonTables] = {"full barriers by caller %s", "pass ends by caller %s",
                                                       "passes reopened on the same targets by caller %s",
                                                       "narrowed barriers by caller %s"};
    for (uint32_t t = 0; t < kReasonTables; ++t) {
        std::string rates;
        reason_rates(t, f, rates);
        line(s, kTables[t], rates.c_str());
    }
    if (replay_settings().prep_ahead) {
        line(s,
             "prep ahead: %.1f textures/frame moved to their sampled layout before their pass, %llu "
             "learned from splits",
             double(prep_ahead_moved() - s.moved_base) / f,
             (unsigned long long)(prep_ahead_learned() - s.learned_base));
    }
    report_pass_profile(s, f);
    // The samples and the counter bases restart together, so the next report covers only what
    // follows. last_report stays readable until then.
    s.gpu_ms.clear();
    s.busy_ms.clear();
    snapshot(s);
}

} // namespace

// Starts over completely: samples, the open frame and the last report are dropped. Zero or a
// negative number switches the statistics off.
void set_gpu_stats_frames(int64_t frames) {
    FrameStats& s = stats();
    s = FrameStats{};
    s.frames = frames > 0 ? frames : 0;
}
int64_t gpu_stats_frames() {
    return stats().frames;
}
const std::string& last_gpu_stats_report() {
    return stats().last_report;
}

// May be called several times for a frame; calls with the same key must follow one another. Keys
// 5, 5, 6 with 3, 2 and 4 ms store a frame of 5 ms on the third call and leave 4 ms open.
void frame_gpu_stats(int64_t key, double gpu_ns, double busy_ns) {
    FrameStats& s = stats();
    if (s.frames <= 0) return;
    // The first call takes the counter bases, so work counted before it stays out of the first
    // report.
    if (s.key == -1) {
        snapshot(s);
        s.key = key;
        s.gpu_ns = gpu_ns;
        s.busy_ns = busy_ns;
        return;
    }
    if (key == s.key) {
        s.gpu_ns += gpu_ns;
        s.busy_ns += busy_ns;
        return;
    }
    // A frame without GPU time is not stored, so it neither lowers the percentiles nor counts
    // towards `frames`.
    if (s.gpu_ns > 0) {
        s.gpu_ms.push_back(float(s.gpu_ns * 1e-6));
        s.busy_ms.push_back(float(s.busy_ns * 1e-6));
    }
    s.key = key;
    s.gpu_ns = gpu_ns;
    s.busy_ns = busy_ns;
    // Checked after the new frame is opened, so its time is kept for the next period.
    if (int64_t(s.gpu_ms.size()) >= s.frames) report(s);
}

} // namespace zelk::nvn
