/*
 * Decides how many texels of GPU transcoding a present may take, from a rate in texels per ms and
 * a budget in ms. new_present starts a present and clears what was spent; fits_present then tests
 * a candidate and account charges it, in that order. The charge is an estimate that measured times
 * never correct afterwards. Those times arrive through complete_pass, which adjusts the rate for
 * later estimates and may set the disabled flag; only restart_for_tests clears it again. Apart
 * from that flag and the two counters nothing here is atomic or locked, so calls must stay on one
 * thread.
 */
#include "gfx/nvn/textures/astc_gpu_budget.h"

#include "core/config.h"
#include "core/log.h"
#include "diag/frame_time.h"
#include "gfx/nvn/textures/astc_gpu_cache_writer.h"
#include "gfx/vulkan/memory_limits.h"

#include <algorithm>
#include <string>

namespace zelk::nvn {
namespace {

constexpr uint64_t kNsPerMs = 1000000, kNsPerS = 1000000000;
// Bounds the history note_stand_in searches. A work queued before the oldest entry is timed from
// that entry, so its time comes out too short.
constexpr size_t kPresentRing = 4096;

double clamped(const char* section, const char* key, double def, double lo, double hi) {
    return std::clamp(get_double(section, key, def), lo, hi);
}

// Sorted copy of the samples (at most 32).
size_t sorted(const double* samples, size_t count, double* out) {
    // Keeps the copy inside the caller's array, which holds kSamples values.
    count = std::min(count, AstcGpuBudget::kSamples);
    std::copy(samples, samples + count, out);
    std::sort(out, out + count);
    return count;
}

} // namespace

std::atomic<uint64_t>& astc_gpu_transcodes_counter() {
    static std::atomic<uint64_t> c{0};
    return c;
}
std::atomic<uint64_t>& astc_gpu_deferred_counter() {
    static std::atomic<uint64_t> c{0};
    return c;
}

double astc_gpu_play_max_ms() {
    // Evaluated on the first call only, so later changes of the setting have no effect. Automatic
    // gives 4 ms when the memory limits are scaled and otherwise 0, which means no maximum.
    static const double v = [] {
        const std::string text = get_string("gfx", "astc_gpu_play_max_ms", "auto");
        const bool is_auto = text.empty() || text == "auto";
        const double ms = is_auto ? (gfx::limits_scaled() ? 4.0 : 0.0)
                                  : std::clamp(get_double("gfx", "astc_gpu_play_max_ms", 0), 0.0, 1000.0);
        log_message(
            LOG_INFO, "nvn.astcgpu",
            "in play the transcode budget is at most %.1f ms a present%s ([gfx] astc_gpu_play_max_ms%s)", ms,
            ms > 0 ? "" : " (no maximum)", is_auto ? " = auto" : "");
        return ms;
    }();
    return v;
}

AstcBudgetSettings read_astc_budget_settings() {
    AstcBudgetSettings s;
    s.frame_ms = clamped("gfx", "astc_gpu_ms", 8, 0.5, 1000);
    // A zero here or in load_s turns load windows off, as new_present opens one only when both are
    // positive.
    s.load_ms = clamped("gfx", "astc_gpu_load_ms", 8, 0, 1000);
    s.load_s = clamped("gfx", "astc_gpu_load_s", 3, 0, 60);
    // The lower bound of 1 keeps the divisions by this value valid and means it can only make the
    // GPU look slower.
    s.slow = clamped("nvn", "astc_gpu_slow", 1, 1, 1000);
    s.handoff_ms = clamped("gfx", "astc_gpu_handoff_ms", 10, 0, 1000);
    s.cap_ms = clamped("gfx", "astc_gpu_cap_ms", 250, 0, 10000);
    s.play_max_ms = astc_gpu_play_max_ms();
    std::string mode = get_string("gfx", "astc_gpu", "auto");
    // Lower-cased so that "AUTO" matches too. The unsigned char parameter matters because
    // std::tolower is undefined for negative values.
    std::transform(mode.begin(), mode.end(), mode.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    s.gpu_auto = mode == "auto" || mode.empty();
    // The static makes the registration happen once, however often the settings are read.
    static const bool registered = [] {
        diag::add_hitch_counter("astc_gpu_transcodes",
                                [] { return int64_t(astc_gpu_transcodes_counter().load()); });
        diag::add_hitch_counter("astc_gpu_deferred",
                                [] { return int64_t(astc_gpu_deferred_counter().load()); });
        return true;
    }();
    (void)registered;
    return s;
}

AstcGpuBudget::AstcGpuBudget(AstcBudgetSettings settings, AstcBudgetEnv env)
    : settings_(settings), env_(std::move(env)) {}

void AstcGpuBudget::new_present(uint64_t serial, uint64_t now_ns) {
    if (have_present_ && serial == serial_) return;
    if (have_present_ && serial > serial_) {
        // Divided by the serials passed, so presents not reported here do not look like one long
        // one: 100 ms over 3 serials counts as 33.3 ms. A serial that goes backwards skips the
        // measurement but still starts a fresh present.
        const double interval = double(now_ns - last_ns_) / double(kNsPerMs) / double(serial - serial_);
        // Smoothed so that one odd present moves the average little: from 33.333, an interval of
        // 50 ms gives 38.3.
        average_ms_ = std::clamp(0.7 * average_ms_ + 0.3 * interval, 1.0, 1000.0);
        // A present slower than 100 ms is taken as a sign of loading. Another one inside an open
        // window moves its end further out without counting a new window.
        if (interval > 100 && settings_.load_ms > 0 && settings_.load_s > 0) {
            if (!load_window_open(now_ns)) ++stats.load_windows;
            load_end_ns_ = now_ns + uint64_t(settings_.load_s * double(kNsPerS));
        }
    }
    have_present_ = true;
    last_ns_ = now_ns;
    serial_ = serial;
    spent_ms_ = 0;
    present_texels_ = 0;
    presents_.emplace_back(serial, now_ns);
    if (presents_.size() > kPresentRing) presents_.pop_front();
}

double AstcGpuBudget::present_budget_ms(bool work_queued) {
    // The setting is meant for a 33.333 ms interval and scales with the measured one: 8 ms becomes
    // about 4 at 16.7 ms a present.
    double base = settings_.frame_ms * average_ms_ / 33.333;
    // Inside a load window with work queued the budget can only rise, and the in-play maximum
    // below is not applied.
    if (load_end_ns_ && work_queued && last_ns_ < load_end_ns_) return std::max(settings_.load_ms, base);
    double max = settings_.play_max_ms;
    if (max > 0 && env_.settled_after_load && env_.settled_after_load()) {
        const int pressure = env_.residency_pressure ? env_.residency_pressure() : -1;
        // High residency pressure halves the maximum, for example from 4 ms to 2. The -1 for no
        // residency never gets here.
        if (pressure > 91) max /= 2;
        if (base > max) {
            base = max;
            // Counted per call, so several checks in one present each add one.
            ++stats.capped_in_play;
        }
    }
    return base;
}

double AstcGpuBudget::rate() const {
    double r = estimate_;
    // From 8 samples on, the lower of the smoothed rate and the median is used, so a few unusually
    // fast passes cannot inflate the budget.
    if (sample_count_ >= 8) r = std::min(r, median_sample(samples_, sample_count_));
    return r / settings_.slow;
}

double AstcGpuBudget::estimate_ms(uint64_t texels) const {
    // At the starting rate of 150000 texels per ms, 1.5 M texels are estimated at 10 ms.
    return double(texels) / rate();
}

bool AstcGpuBudget::over_budget(uint64_t texels) const {
    // A cap of 0 switches off both checks below, the texel limit included.
    if (settings_.cap_ms <= 0) return false;
    if (spent_ms_ + estimate_ms(texels) > settings_.cap_ms) return true;
    // While fewer than 16 passes have fed the rate, the estimate is not relied on alone. At the
    // starting rate 8388608 texels come to about 56 ms, so this limit acts well before the default
    // cap of 250 ms. The first work of a present is exempt, whatever its size.
    if (stats.rate_passes < 16 && present_texels_ > 0 && texels + present_texels_ > 8388608) return true;
    return false;
}

bool AstcGpuBudget::fits_present(uint64_t texels, bool work_queued) {
    // A work larger than the whole budget does not fit even when nothing has been spent yet.
    return spent_ms_ + estimate_ms(texels) <= present_budget_ms(work_queued) && !over_budget(texels);
}

void AstcGpuBudget::account(uint64_t texels) {
    spent_ms_ += estimate_ms(texels);
    present_texels_ += texels;
    if (present_texels_ > stats.peak_texels) {
        stats.peak_texels = present_texels_;
        // The estimated time of the present with the most texels, not the highest estimate seen.
        stats.peak_ms = spent_ms_;
    }
}

void AstcGpuBudget::restart_for_tests(const AstcBudgetSettings& settings) {
    settings_ = settings;
    serial_ = last_ns_ = load_end_ns_ = 0;
    have_present_ = false;
    average_ms_ = 33.333;
    presents_.clear();
    spent_ms_ = 0;
    present_texels_ = 0;
    estimate_ = kStartRate;
    // The old values stay in the array, but with the count at 0 nothing reads them.
    sample_count_ = sample_next_ = 0;
    slow_since_ns_ = slow_count_ = 0;
    gpu_speed_ = 0;
    disabled_ = false;
    stats = {};
}

double AstcGpuBudget::median_sample(const double* samples, size_t count) {
    double s[kSamples];
    count = sorted(samples, count, s);
    if (!count) return 0;
    // An even count averages the two middle values, which for 8 samples are those at index 3 and
    // 4.
    return count % 2 ? s[count / 2] : 0.5 * (s[count / 2 - 1] + s[count / 2]);
}

double AstcGpuBudget::slow_quartile_rate(const double* samples, size_t count) {
    // The 0 for an incomplete set reads as "not slow" in complete_pass.
    if (count < kSamples) return 0;
    double s[kSamples];
    sorted(samples, count, s);
    // The samples are rates in ascending order, so this is the slowest of the 8 fastest. A rate of
    // 100000 texels per ms becomes 10 ms per M texels.
    const double eighth_largest = s[kSamples - 8];
    return eighth_largest > 0 ? 1e6 / eighth_largest : 0;
}

void AstcGpuBudget::complete_pass(uint32_t texture_id, uint64_t texels, uint64_t start, uint64_t end,
                                  bool available, double period_ns, uint64_t now_ns, bool async) {
    // With end before start the unsigned difference would wrap to a huge time.
    if (!available || end < start) return;
    const double ms = double(end - start) * period_ns * 1e-6;
    if (ms >= 60000) return;
    ++stats.timed_passes;
    stats.timed_texels += texels;
    stats.timed_ms += ms;
    if (ms > stats.longest_pass_ms) {
        stats.longest_pass_ms = ms;
        if (ms > 4)
            log_message(LOG_INFO, "nvn.astcgpu",
                        "texture %u: %s of %.2f M texels took %.2f ms of GPU time (the longest so far)",
                        texture_id, async ? "an async pass" : "a pass", double(texels) / 1e6, ms);
    }
    // Smaller passes count in the statistics but do not feed the rate; a zero time would divide by
    // zero.
    if (ms > 0 && texels >= 65536 && !settings_.fixed_rate) {
        const double r = double(texels) / ms;
        // From 150000, a pass of 1 M texels in 4 ms (250000 per ms) moves the estimate to 170000.
        estimate_ = 0.8 * estimate_ + 0.2 * r;
        ++stats.rate_passes;
        stats.best_rate = std::max(stats.best_rate, r);
        // Stays 0 until 6 passes have been rated, then 2 for a best rate under 400000 and 1
        // otherwise. The best rate only grows, so 2 can turn into 1 but not back.
        if (stats.rate_passes >= 6) gpu_speed_ = stats.best_rate / settings_.slow < 400000 ? 2 : 1;
        samples_[sample_next_] = r;
        sample_next_ = (sample_next_ + 1) % kSamples;
        sample_count_ = std::min(sample_count_ + 1, kSamples);
    }
    if (!settings_.gpu_auto || settings_.handoff_ms <= 0 || settings_.fixed_rate || disabled_.load()) return;
    if (sample_count_ < kSamples) {
        slow_since_ns_ = slow_count_ = 0;
        return;
    }
    // The samples are raw while the setting applies to slowed times, so the limit is scaled down
    // instead: 10 ms with a factor of 2 compares as 5.
    const double limit = settings_.handoff_ms / settings_.slow;
    const double bound = slow_quartile_rate(samples_, sample_count_);
    // A single pass that brings the bound back to the limit restarts the whole observation.
    if (bound <= limit) {
        slow_since_ns_ = slow_count_ = 0;
        return;
    }
    if (!slow_since_ns_) {
        // 0 stands for "not slow at present", so a clock value of 0 is stored as 1.
        slow_since_ns_ = now_ns ? now_ns : 1;
        slow_count_ = 0;
        return;
    }
    ++slow_count_;
    // Needs both 5 s and 32 further passes without a break. The exchange comes last, so the flag
    // is set only when both hold, and the warning appears once.
    if (now_ns - slow_since_ns_ >= 5 * kNsPerS && slow_count_ >= 32 && !disabled_.exchange(true)) {
        const double median = median_sample(samples_, sample_count_);
        log_message(LOG_WARN, "nvn.astcgpu",
                    "this GPU transcodes ASTC slowly: the fastest quarter of its last %u passes took %.1f ms "
                    "per M texel and more, "
                    "the median %.1f (the limit is %.1f, [gfx] astc_gpu_handoff_ms), for %.0f s. ASTC "
                    "textures are transcoded on "
                    "the CPU from now on, as with [gfx] astc_gpu = off (on keeps the GPU)",
                    32u, bound * settings_.slow, median > 0 ? 1e6 / median * settings_.slow : 0.0,
                    settings_.handoff_ms, 5.0);
    }
}

void AstcGpuBudget::note_stand_in(uint64_t queued_serial, uint64_t now_ns) {
    double ms = 0;
    for (const auto& [serial, ns] : presents_)
        if (serial > queued_serial) {
            ms = double(now_ns - ns) / double(kNsPerMs);
            break;
        }
    ++stats.standins;
    stats.standin_total_ms += ms;
    stats.standin_longest_ms = std::max(stats.standin_longest_ms, ms);
    // The difference is unsigned, so queued_serial must not be later than the current serial.
    stats.most_presents_waited = std::max(stats.most_presents_waited, serial_ - queued_serial);
}

void AstcGpuBudget::log_stats(bool force, uint64_t now_ns, size_t waiting) {
    // Also protects the division by the texture count below. Unforced calls log only when that
    // count has changed and 10 s have passed.
    if (!stats.textures) return;
    if (!force && !(stats.textures != last_stats_textures_ && now_ns - last_stats_ns_ >= 10 * kNsPerS))
        return;
    last_stats_textures_ = stats.textures;
    last_stats_ns_ = now_ns;
    const Stats& s = stats;
    const double median = median_sample(samples_, sample_count_);
    // What the cache writer has stored so far (all of it once it has stopped, as at the end).
    const CacheWriterCounts cached = cache_writer_counts();
    log_message(LOG_INFO, "nvn.astcgpu",
                "%llu textures (%.1f M texels) transcoded on the GPU, %.0f ms of render thread time for it "
                "(%.3f ms a texture): "
                "%.1f ms of GPU time over %llu timed passes (%.1f M texels, %.2f ms per M texel, longest "
                "pass %.1f ms); "
                "%llu textures queued over the budget (their stand-ins on screen for %.0f ms on average, "
                "%.0f ms and %u presents "
                "at most; %zu waiting, %llu dropped as stale; %llu load windows; budget capped in play %llu "
                "times); %llu stored "
                "in the cache (%llu not), %llu failed; most in one present: %.1f M texels (estimated %.0f "
                "ms); last %u passes: "
                "median %.2f ms per M texel, fastest quarter %.2f",
                (unsigned long long)s.textures, double(s.texels) / 1e6, double(s.render_ns) / 1e6,
                double(s.render_ns) / 1e6 / double(s.textures), s.timed_ms,
                (unsigned long long)s.timed_passes, double(s.timed_texels) / 1e6,
                s.timed_texels ? s.timed_ms / (double(s.timed_texels) / 1e6) : 0.0, s.longest_pass_ms,
                (unsigned long long)s.queued, s.standins ? s.standin_total_ms / double(s.standins) : 0.0,
                s.standin_longest_ms, unsigned(s.most_presents_waited), waiting, (unsigned long long)s.stale,
                (unsigned long long)s.load_windows, (unsigned long long)s.capped_in_play,
                (unsigned long long)cached.written, (unsigned long long)cached.failed,
                (unsigned long long)s.failed, double(s.peak_texels) / 1e6, s.peak_ms, unsigned(sample_count_),
                median > 0 ? 1e6 / median : 0.0, slow_quartile_rate(samples_, sample_count_));
    if (s.async_passes)
        log_message(LOG_INFO, "nvn.astcgpu",
                    "of the queued passes, %llu ran on the async queue ([gfx] async_compute), %llu landed",
                    (unsigned long long)s.async_passes, (unsigned long long)s.async_landed);
}

} // namespace zelk::nvn
