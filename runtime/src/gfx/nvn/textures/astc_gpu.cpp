/*
 * Turns ASTC texture levels into RGBA or BC data with GPU passes, spread over presents by a time
 * budget. transcode cuts a texture into chunks and either records them at once or queues the work;
 * pump, effective once per present, lands finished asynchronous passes and then advances the queue
 * from its front. Nothing is transcoded until setup has decided for the GPU, which astc_gpu_ready
 * triggers, on a background thread unless asked to wait. Timing samples of finished passes go back
 * to the budget. reset_astc_gpu blocks further set-ups until rearm_astc_gpu.
 */
#include "gfx/nvn/textures/astc_gpu.h"
#include "gfx/nvn/textures/residency_settings.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/astc_gpu_cache_writer.h"
#include "gfx/nvn/textures/astc_gpu_pipelines.h"
#include "gfx/nvn/textures/astc_gpu_verdict.h"
#include "gfx/nvn/textures/astc_probe.h"
#include "gfx/nvn/textures/astc_self_test.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "platform/thread_info.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>

namespace zelk::nvn {
namespace {

// Bounds the decoded RGBA of one group of chunks, and so how many layers of a small level share a
// chunk.
constexpr uint64_t kGroupRgbaLimit = 32ull << 20;

uint32_t div_up(uint32_t a, uint32_t b) {
    return (a + b - 1) / b;
}

std::string lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives 2 for auto or an empty value, otherwise 1 or 0 as get_bool reads the same key, with off as
// its default. The text is fetched first because a plain boolean could not tell auto from off.
int cache_mode_of(const char* key) {
    const std::string v = lower(get_string("gfx", key, "auto"));
    if (v == "auto" || v.empty()) return 2;
    return get_bool("gfx", key, false) ? 1 : 0;
}

} // namespace

// The kind selects the output size used throughout: 0 is 4 bytes per texel, 1 is 16 bytes per 4x4
// block and 2 is 8 bytes per 4x4 block. The sRGB and linear formats of a row share a kind. Other
// formats give -1, which transcode refuses.
int astc_gpu_kind_for(uint32_t f) {
    struct Row {
        uint32_t unorm, srgb;
        int kind;
    };
    static const Row kRows[] = {{37, 43, 0}, {145, 146, 1}, {131, 132, 2}};
    for (const Row& r : kRows)
        if (f == r.unorm || f == r.srgb) return r.kind;
    return -1;
}

// Cuts the levels into chunks small enough to spread over presents and returns the texels planned.
// A level above the texel budget is split into bands of rows, layer by layer; a smaller one stays
// whole and packs several layers into a chunk. Chunk levels are counted from first_level, not from
// the job's level 0.
uint64_t plan_astc_chunks(const AstcGpuJob& job, uint32_t first_level, uint32_t image_levels,
                          size_t source_size, double rate, std::vector<AstcChunk>& chunks) {
    chunks.clear();
    // Rate 1,000,000 gives a budget of 2,000,000 texels. A 2048x2048 level with 8x8 blocks exceeds
    // it, so its bands are 2000000 / 2048 = 976 rows, starting at rows 0, 976 and 1952, the last
    // 96 rows high.
    const double budget = std::clamp(rate * 2.0, 65536.0, 4194304.0);
    const uint32_t bw = job.block_width, bh = job.block_height;
    // The least common multiple of the ASTC block height and 4: 20 rows for height 5, 12 for 6, 8
    // for 8. A band has to start on a block boundary of both the source and the 4x4 output, or two
    // bands would share a block.
    const uint32_t row_step = bh * 4 / std::gcd(bh, 4u);
    uint64_t total = 0;
    for (uint32_t li = first_level; li < job.levels.size() && li - first_level < image_levels; ++li) {
        const AstcGpuJob::Level& l = job.levels[li];
        const uint32_t across = div_up(l.width, bw), down = div_up(l.height, bh);
        const uint64_t per_layer = uint64_t(across) * 16 * down;
        // Planning ends at the first level that is not 2D, not tightly packed over its layers, or
        // outside the source. Levels already planned stay in the list and in the total; if the
        // first one fails, the list is empty and transcode refuses the job.
        if (l.depth != 1 || l.size != per_layer * job.layers || l.offset + l.size > source_size) break;
        const uint32_t level = li - first_level;
        const uint64_t texels = uint64_t(l.width) * l.height;
        if (double(texels) > budget) {
            uint32_t rows = uint32_t(budget / l.width) / row_step * row_step;
            // On a very wide level the budget can hold less than one step and round down to 0
            // rows, which would keep the loop below from advancing.
            rows = std::max(rows, row_step);
            for (uint32_t layer = 0; layer < job.layers; ++layer)
                for (uint32_t row = 0; row < l.height; row += rows)
                    chunks.push_back({level, layer, 1, l.width, std::min(rows, l.height - row), row,
                                      l.offset + layer * per_layer + uint64_t(row / bh) * across * 16});
        } else {
            // A 1024x1024 layer decodes to 4 MiB, so 8 layers fit in one chunk. The inner maximum
            // avoids a division by zero for an empty level, the outer one keeps at least one layer
            // per chunk.
            const uint32_t per_chunk =
                uint32_t(std::max<uint64_t>(1, kGroupRgbaLimit / std::max<uint64_t>(1, texels * 4)));
            for (uint32_t layer = 0; layer < job.layers; layer += per_chunk)
                chunks.push_back({level, layer, std::min(per_chunk, job.layers - layer), l.width, l.height, 0,
                                  l.offset + layer * per_layer});
        }
        total += texels * job.layers;
    }
    return total;
}

// Packs consecutive chunks of [first, end) into groups whose decoded RGBA stays within the limit,
// and sums the bytes each group needs. Order is kept and no chunk is split. For kind 0 out_bytes
// stays 0, since the RGBA counted in rgba_bytes is itself the result.
std::vector<AstcGroup> group_astc_chunks(const std::vector<AstcChunk>& chunks, size_t first, size_t end,
                                         int kind, uint32_t bw, uint32_t bh) {
    std::vector<AstcGroup> groups;
    for (size_t i = first; i < end;) {
        AstcGroup g{i, i, 0, 0, 0};
        while (g.end < end) {
            const AstcChunk& c = chunks[g.end];
            const uint64_t rgba = uint64_t(c.layers) * c.width * c.rows * 4;
            // The limit is not applied to a group's first chunk: an oversized chunk gets a group
            // of its own, and every group holds at least one, so the outer loop moves on.
            if (g.end > g.first && g.rgba_bytes + rgba > kGroupRgbaLimit) break;
            g.rgba_bytes += rgba;
            g.astc_bytes += uint64_t(div_up(c.width, bw)) * div_up(c.rows, bh) * 16 * c.layers;
            g.out_bytes += kind == 0 ? 0
                                     : uint64_t(c.layers) * div_up(c.width, 4) * div_up(c.rows, 4) *
                                           (kind == 2 ? 8 : 16);
            ++g.end;
        }
        groups.push_back(g);
        i = g.end;
    }
    return groups;
}

namespace {

// The self-test on a device of its own when the back end can make one: on a single queue the
// game's submissions would wait behind each of the test's runs, and behind the compile of each
// pipeline that a driver does at its first dispatch (lavapipe: seconds, on the queue). The CPU
// transcodes meanwhile; the verdict stands for the GPU, driver and shaders either way.
bool run_self_test(AstcGpuBackend& backend, std::string* error, bool* conclusive, bool* aside) {
    *aside = false;
    // Declared outside the branch so that the separate device lives until the self-test in the
    // return statement has finished.
    std::unique_ptr<AstcGpuBackend> own;
    if (!get_bool("nvn", "astc_gpu_fail_test", false)) { // refused before any GPU work otherwise
        std::string why;
        own = backend.self_test_backend(&why);
        if (own)
            log_message(
                LOG_INFO, "nvn.astcgpu",
                "GPU ASTC self-test: runs on a device of its own on %s, beside the game's queue; ASTC "
                "textures are transcoded on the CPU until its verdict",
                backend.gpu_name().c_str());
        else
            log_message(LOG_INFO, "nvn.astcgpu",
                        "GPU ASTC self-test: runs on the game's queue (no device of its own: %s)",
                        why.c_str());
    }
    *aside = own != nullptr;
    return astc_gpu_self_test(own ? *own : backend, error, conclusive);
}

// The self-test, or its verdict from an earlier start with this GPU, driver and runtime. A
// verdict the test reached is remembered; one it could not reach (a run that could not be made,
// [nvn] astc_gpu_fail_test) is not.
bool self_test_or_verdict(AstcGpuBackend& backend, std::string* error, bool* remembered, bool* aside) {
    *remembered = *aside = false;
    // A forced failure leaves the path empty, and with it the GPU identity, which switches off
    // both the lookup and the write below. A back end with an empty identity is likewise tested on
    // every start.
    const bool forced_failure = get_bool("nvn", "astc_gpu_fail_test", false);
    const std::string path = forced_failure ? std::string() : astc_verdict_path();
    const std::string gpu = path.empty() ? std::string() : backend.identity();
    if (!gpu.empty()) {
        const AstcVerdict v = read_astc_verdict(path, gpu);
        if (v.known) {
            log_message(LOG_INFO, "nvn.astcgpu",
                        "GPU ASTC self-test: the verdict of an earlier start on this GPU, driver and runtime "
                        "is taken from %s (%s; delete the file to test again)",
                        path.c_str(), v.passed ? "passed" : "failed");
            *remembered = true;
            *error = v.reason;
            return v.passed;
        }
    }
    // The test clears this when it could not reach a verdict; such a result counts for this start
    // but is not stored.
    bool conclusive = true;
    const bool passed = run_self_test(backend, error, &conclusive, aside);
    if (!gpu.empty() && conclusive && !write_astc_verdict(path, gpu, passed, *error))
        log_message(LOG_WARN, "nvn.astcgpu",
                    "GPU ASTC self-test: its verdict could not be written to %s: the next start tests again",
                    path.c_str());
    return passed;
}

} // namespace

// Decides between running in the current present and queueing. Work estimated at 1.5 ms or less
// runs now while the budget allows it, even past a waiting queue. Kind 0 runs now whatever it
// costs. Anything else needs an empty queue and room in the present.
bool astc_gpu_run_now(AstcGpuBudget& budget, uint64_t texels, int kind, bool queue_empty) {
    if (budget.estimate_ms(texels) <= 1.5 && !budget.over_budget(texels)) return true;
    if (kind == 0) return true;
    return queue_empty && budget.fits_present(texels, false);
}

// Returns -1 when all slots are taken. That is no failure: run and run_async pass the -1 on and
// the pass simply goes untimed.
int TimestampSlots::take() {
    for (int s = 0; s < kSlots; ++s)
        if (!used_[s]) {
            used_[s] = 1;
            return s;
        }
    return -1;
}
// Ignores -1, so callers can hand back whatever take returned without a check.
void TimestampSlots::free(int slot) {
    if (slot >= 0 && slot < kSlots) used_[slot] = 0;
}
int TimestampSlots::busy() const {
    return int(std::count(used_, used_ + kSlots, uint8_t(1)));
}

AstcGpuTranscoder::AstcGpuTranscoder(AstcBudgetSettings settings, AstcBudgetEnv env)
    : budget_(settings, std::move(env)) {}

// Settles decision_: 1 for the GPU, 2 for the CPU, with 0 meaning not decided yet. The cheap
// refusals come first (setting, back end, formats, integrated GPU), then the pipelines are built
// and self-tested. A refusal holds until reset, so a failed set-up is not repeated at each upload.
void AstcGpuTranscoder::setup(AstcGpuBackend* backend, const std::string& raw_mode) {
    backend_ = backend;
    std::string mode = lower(raw_mode);
    if (mode.empty()) mode = "auto";
    static const char* const kKnown[] = {"auto", "on", "off", "1", "0", "true", "false"};
    if (std::find(std::begin(kKnown), std::end(kKnown), mode) == std::end(kKnown)) {
        log_message(LOG_WARN, "nvn.astcgpu", "[gfx] astc_gpu '%s' is not auto, on or off: using auto",
                    raw_mode.c_str());
        mode = "auto";
    }
    if (mode == "off" || mode == "0" || mode == "false") {
        log_message(LOG_INFO, "nvn.astcgpu",
                    "ASTC textures are transcoded on the CPU ([gfx] astc_gpu = off)");
        decision_ = 2;
        return;
    }
    if (!backend) {
        log_message(LOG_INFO, "nvn.astcgpu",
                    "ASTC textures are transcoded on the CPU: this build has no GPU transcode pipelines");
        decision_ = 2;
        return;
    }
    // A GPU that samples ASTC itself needs no transcode, and one without BC has no compressed
    // target.
    if (backend->samples_astc() ||
        !backend->has_bc()) { // silently: nothing to transcode, or nothing to transcode to
        decision_ = 2;
        return;
    }
    // Only auto gives way here; on, 1 and true go ahead on an integrated GPU.
    if (mode == "auto" && backend->integrated()) {
        log_message(LOG_INFO, "nvn.astcgpu",
                    "ASTC textures are transcoded on the CPU on this integrated GPU ([gfx] astc_gpu = auto; "
                    "on uses the GPU)");
        decision_ = 2;
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    bool ok = backend->build_pipelines(&error);
    const auto built = std::chrono::steady_clock::now();
    bool remembered = false, aside = false;
    // The short circuit keeps the self-test from running on pipelines that failed to build, and
    // leaves the build's error for the warning below.
    ok = ok && self_test_or_verdict(*backend, &error, &remembered, &aside);
    if (!ok) {
        log_message(LOG_WARN, "nvn.astcgpu",
                    "GPU ASTC transcode is not used on %s: %s. ASTC textures are transcoded on the CPU, as "
                    "with [gfx] astc_gpu = off",
                    backend->gpu_name().c_str(), error.c_str());
        decision_ = 2;
        return;
    }
    using ms = std::chrono::duration<double, std::milli>;
    const AstcBudgetSettings& b = budget_.settings();
    const int cache = cache_mode_ = cache_mode_of("astc_gpu_cache");
    const bool upgrade = upgrade_ = get_bool("gfx", "astc_gpu_upgrade", false);
    log_message(LOG_INFO, "nvn.astcgpu",
                "ASTC textures are decoded and encoded on the GPU ([gfx] astc_gpu = %s): pipelines built in "
                "%.0f ms, self-test %s, set-up done after %.0f ms; up to %.1f ms of GPU time per present, "
                "at least %.1f ms for %.1f s after a load frame, results %s, CPU re-encode %s",
                mode.c_str(), ms(built - start).count(),
                remembered ? "passed on an earlier start (not run again)"
                : aside    ? "passed on a device of its own"
                           : "passed",
                ms(std::chrono::steady_clock::now() - start).count(), b.frame_ms, b.load_ms, b.load_s,
                cache == 1   ? "stored in [nvn] bc7_cache"
                : cache == 2 ? "stored in [nvn] bc7_cache only if this GPU turns out slow"
                             : "not cached",
                upgrade ? "on ([gfx] astc_gpu_upgrade)" : "off");
    const int cache_read = cache_read_mode_ = cache_mode_of("astc_gpu_cache_read");
    log_message(LOG_INFO, "nvn.astcgpu",
                "BC7/BC1 entries of [nvn] bc7_cache are %s ([gfx] astc_gpu_cache_read = %s)",
                cache_read == 1         ? "read"
                : cache_read == 0       ? "not read: the GPU transcodes again"
                : cache == 1 || upgrade ? "read"
                                        : "not read while this GPU is fast",
                cache_read == 1   ? "on"
                : cache_read == 0 ? "off"
                                  : "auto");
    if (b.gpu_auto && b.handoff_ms > 0)
        log_message(LOG_INFO, "nvn.astcgpu",
                    "slow GPUs: ASTC goes back to the CPU when the fastest quarter of the last %u passes "
                    "stays slower than %.1f ms per M "
                    "texel for %.0f s and a window more ([gfx] astc_gpu_handoff_ms); at most %.0f ms of "
                    "estimated GPU time per present "
                    "([gfx] astc_gpu_cap_ms, 0: no cap)",
                    32u, b.handoff_ms, 5.0, b.cap_ms);
    else
        log_message(LOG_INFO, "nvn.astcgpu",
                    "slow GPUs: kept on the GPU (%s); at most %.0f ms of estimated GPU time per present "
                    "([gfx] astc_gpu_cap_ms, 0: no cap)",
                    b.gpu_auto ? "[gfx] astc_gpu_handoff_ms = 0" : "[gfx] astc_gpu = on", b.cap_ms);
    const std::string probe = get_string("nvn", "astc_gpu_probe", "");
    if (!probe.empty()) astc_probe(*backend, probe);
    // Set last: astc_gpu_ready looks at the decision without the set-up's mutex, so the cache
    // modes and the upgrade flag have to be in place before it leaves 0.
    decision_ = 1;
}

// Back to undecided, so that a later set-up can choose again. Queued work is dropped, neither
// finished nor sent to the CPU, and has to be released while backend_ is still set.
void AstcGpuTranscoder::reset() {
    decision_ = 0;
    if (backend_)
        for (AstcGpuWork& w : queue_)
            backend_->release_work(w);
    queue_.clear();
    // -1 means not tried, so the next pump with a frame asks the back end again.
    async_mode_ = -1;
    async_held_ = scratch_held_ = false;
    backend_ = nullptr;
    pumped_ = false;
}

// Returns the end of the run of chunks, starting at work.progress, that may go in this pass, and
// their texels. Without a budget that is everything left. With one, the estimate covers the whole
// pass: if one, two and three chunks are estimated at 0.8, 1.6 and 2.4 ms with 2.0 ms left, two
// are taken.
size_t AstcGpuTranscoder::take_chunks(const AstcGpuWork& work, bool budgeted, uint64_t* texels) {
    double left = 0;
    if (budgeted) {
        double budget = budget_.present_budget_ms(!queue_.empty());
        // A cap of 0 means no cap, so it must not enter the minimum.
        if (budget_.settings().cap_ms > 0) budget = std::min(budget, budget_.settings().cap_ms);
        left = budget - budget_.spent_ms();
    }
    const size_t first = work.progress;
    size_t end = first;
    *texels = 0;
    while (end < work.chunks.size()) {
        const AstcChunk& c = work.chunks[end];
        const uint64_t t = uint64_t(c.width) * c.rows * c.layers;
        // The first chunk of a present that has spent nothing goes whatever its estimate.
        // Otherwise a chunk larger than the whole budget would hold up the queue forever.
        const bool first_free = end == first && budget_.spent_ms() == 0;
        if (budgeted && !first_free &&
            (budget_.estimate_ms(*texels + t) > left || budget_.over_budget(*texels + t)))
            break;
        *texels += t;
        ++end;
    }
    return end;
}

// Counts a texture whose last chunk was recorded by run. Asynchronous work is counted in land
// instead, when its results arrive.
void AstcGpuTranscoder::finish_work(AstcGpuWork& work) {
    ++budget_.stats.textures;
    budget_.stats.texels += work.total_texels;
    astc_gpu_transcodes_counter().fetch_add(1);
    budget_.log_stats(false, steady_now_ns(), queue_.size());
}

// Explicit on or off wins. Under auto, entries are read when GPU results are always stored, when
// the CPU re-encode is on, or when gpu_speed() reports 2.
bool AstcGpuTranscoder::reads_gpu_cache() const {
    if (!ready() || cache_read_mode_ == 0) return false;
    return cache_read_mode_ == 1 || cache_mode_ == 1 || upgrade_ || budget_.gpu_speed() == 2;
}

// Output bytes of the chunks [first, end), with end clipped to the list. Partial blocks count
// whole: a 100x50 chunk of one layer has 25 x 13 blocks, so 5200 bytes for kind 1 and 2600 for
// kind 2, against 20000 for kind 0.
uint64_t astc_chunk_out_bytes(const AstcGpuWork& work, size_t first, size_t end) {
    uint64_t bytes = 0;
    for (size_t i = first; i < end && i < work.chunks.size(); ++i) {
        const AstcChunk& c = work.chunks[i];
        bytes += work.kind == 0 ? uint64_t(c.width) * c.rows * 4 * c.layers
                                : uint64_t(div_up(c.width, 4)) * div_up(c.rows, 4) *
                                      (work.kind == 2 ? 8 : 16) * c.layers;
    }
    return bytes;
}

// Records the next chunks through the back end's record. kPassMore means chunks remain, also when
// the budget allowed none; kPassFailed leaves progress where it was. An unbudgeted call takes
// every remaining chunk, so it ends in done or failed.
AstcPass AstcGpuTranscoder::run(AstcGpuWork& work, bool budgeted) {
    uint64_t texels = 0;
    const size_t first = work.progress, end = take_chunks(work, budgeted, &texels);
    if (end == first) return kPassMore;
    const int slot = slots_.take();
    if (!backend_ || !backend_->record(work, first, end, slot)) {
        slots_.free(slot);
        return kPassFailed;
    }
    work.progress = end;
    budget_.account(texels);
    scratch_held_ = true;
    last_run_serial_ = budget_.present_serial();
    // A back end whose passes complete within the run gives their timing sample at once (after
    // the accounting: the present's spending is what the choice of chunks estimated).
    uint64_t stamp0 = 0, stamp1 = 0;
    double tick_ns = 1;
    if (slot >= 0 && backend_->pass_times(slot, &stamp0, &stamp1, &tick_ns)) {
        budget_.complete_pass(work.texture_id, texels, stamp0, stamp1, true, tick_ns, steady_now_ns());
        slots_.free(slot);
    }
    if (work.progress < work.chunks.size()) return kPassMore;
    finish_work(work);
    return kPassDone;
}

// Like run, but through submit_async, and within the budget. kPassDone here means that everything
// was submitted, not that the texture is ready: land sees the results in a later pump.
AstcPass AstcGpuTranscoder::run_async(AstcGpuWork& work) {
    uint64_t texels = 0;
    const size_t first = work.progress, end = take_chunks(work, true, &texels);
    if (end == first) return kPassMore;
    const int slot = slots_.take();
    // 0 is submitted, 1 is no free submission, 2 is a failure and 3 is a failure that also ends
    // asynchronous use. In the last three no pass carries the timestamp slot, so it is freed at
    // once.
    const int r = backend_ ? backend_->submit_async(work, first, end, slot) : 2;
    if (r != 0) {
        slots_.free(slot);
        if (r == 1) return kPassMore; // every submission slot is in flight
        if (r == 3) async_mode_ = 0;  // later work runs on the frame's queue
        return kPassFailed;
    }
    work.progress = end;
    budget_.account(texels);
    ++budget_.stats.async_passes;
    last_async_serial_ = budget_.present_serial();
    async_held_ = true;
    return work.progress < work.chunks.size() ? kPassMore : kPassDone; // the texture counts when it lands
}

// Collects what the back end reports about asynchronous passes. Landing and finishing are separate
// outcomes: the first counts textures and texels, the second brings the timing sample and returns
// the timestamp slot.
void AstcGpuTranscoder::land(Frame& frame) {
    std::vector<AstcAsyncOutcome> outcomes;
    backend_->land_async(frame, outcomes);
    for (const AstcAsyncOutcome& o : outcomes) {
        switch (o.kind) {
        case AstcAsyncOutcome::kLanded:
            // Leaves the switch but not the loop body: the texels of a partial landing are still
            // added below, while the texture counts once, with its final part.
            if (!o.final_part) break;
            ++budget_.stats.async_landed;
            ++budget_.stats.textures;
            astc_gpu_transcodes_counter().fetch_add(1);
            break;
        case AstcAsyncOutcome::kStale:
            ++budget_.stats.stale;
            break;
        case AstcAsyncOutcome::kFallback:
            ++budget_.stats.failed;
            break;
        case AstcAsyncOutcome::kFinished: {
            uint64_t stamp0 = 0, stamp1 = 0;
            double tick_ns = 1;
            if (o.timestamp_slot >= 0 && backend_->pass_times(o.timestamp_slot, &stamp0, &stamp1, &tick_ns))
                budget_.complete_pass(o.texture_id, o.texels, stamp0, stamp1, true, tick_ns, steady_now_ns(),
                                      true);
            // Freed even when the times could not be read, or failed reads would use up the slots.
            slots_.free(o.timestamp_slot);
            break;
        }
        }
        budget_.stats.texels += o.kind == AstcAsyncOutcome::kLanded ? o.texels : 0;
    }
}

// Returns 0 when the texture was recorded in full, 1 when it was queued for pump, and 2 when the
// GPU does not take it. On 0 and 2 the work has not been moved from; on 1 it belongs to the queue.
int AstcGpuTranscoder::transcode(AstcGpuWork&& work, uint32_t first_level, uint32_t image_levels,
                                 uint64_t now_ns, uint64_t serial) {
    const AstcGpuJob& job = work.job;
    if (!ready() || !job.for_gpu) return 2;
    const auto start = std::chrono::steady_clock::now();
    work.kind = astc_gpu_kind_for(job.format);
    if (work.kind < 0 || job.block_width < 4 || job.block_width > 12 || job.block_height < 4 ||
        job.block_height > 12 || job.levels.empty() || !job.layers)
        return 2;
    budget_.new_present(serial, now_ns);
    work.total_texels =
        plan_astc_chunks(job, first_level, image_levels, job.data.size(), budget_.rate(), work.chunks);
    if (work.chunks.empty()) return 2;
    // Results are read back for the cache only if they are block-compressed and cover the whole
    // level chain from level 0; a partial chain would make an incomplete entry.
    work.read_back = stores_gpu_results() && work.kind != 0 && first_level == 0 && !job.cache_name.empty() &&
                     image_levels >= job.levels.size();
    int result;
    if (astc_gpu_run_now(budget_, work.total_texels, work.kind, queue_.empty())) {
        // With no budget all chunks go in one pass, so any answer other than done is a failure.
        result = run(work, false) == kPassDone ? 0 : 2;
        if (result == 2) ++budget_.stats.failed;
    } else {
        work.queued_serial = serial;
        // job refers into work, so nothing may read it after this move.
        queue_.push_back(std::move(work));
        ++budget_.stats.queued;
        astc_gpu_deferred_counter().fetch_add(1);
        result = 1;
    }
    budget_.stats.render_ns +=
        uint64_t(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    return result;
}

// Advances the queue for one present; further calls with the same serial return at once. The front
// entry alone is worked on until it is done, stale or failed, so textures finish submission in the
// order they were queued. Without a frame no asynchronous work is started or landed, and passes go
// through run.
void AstcGpuTranscoder::pump(uint64_t serial, uint64_t now_ns, Frame* frame) {
    if (pumped_ && pumped_serial_ == serial) return; // once a present
    pumped_ = true;
    pumped_serial_ = serial;
    const auto start = std::chrono::steady_clock::now();
    budget_.new_present(serial, now_ns);
    if (async_mode_ < 0 && frame && backend_) async_mode_ = backend_->start_async() ? 1 : 0;
    if (frame && async_held_) land(*frame); // finished results first (also after the queue went off)
    while (!queue_.empty()) {
        AstcGpuWork& w = queue_.front();
        // Checked before any pass, so that work no longer wanted costs no GPU time.
        if (backend_ && backend_->stale(w)) {
            ++budget_.stats.stale;
        } else if (budget_.disabled()) {
            ++budget_.stats.failed;
            if (backend_) backend_->to_cpu(w);
        } else {
            const AstcPass r = async_mode_ == 1 && frame ? run_async(w) : run(w, true);
            // Out of budget or of submission slots. The entry stays in front with its progress,
            // and the next present goes on from that chunk.
            if (r == kPassMore) break;
            if (r == kPassFailed) {
                ++budget_.stats.failed;
                if (backend_) backend_->to_cpu(w);
            } else {
                budget_.note_stand_in(w.queued_serial, now_ns);
            }
        }
        // Reached by every outcome except more. w refers to the front entry, so it has to be
        // released before the pop.
        if (backend_) backend_->release_work(w);
        queue_.pop_front();
    }
    // Submission slots, and the scratch of the runs on the frame's queue, idle for 600 presents
    // are given back.
    if (frame && async_held_ && serial - last_async_serial_ > 600 && backend_->async_idle(*frame)) {
        backend_->release_async(*frame);
        async_held_ = false;
    }
    if (queue_.empty() && scratch_held_ && serial - last_run_serial_ > 600 && backend_) {
        backend_->release_scratch();
        scratch_held_ = false;
        budget_.log_stats(true, now_ns, 0);
    }
    budget_.stats.render_ns +=
        uint64_t(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
}

namespace {
// The set-up's mutex is held while the set-up builds its pipelines and runs the self-test (a
// second and more on a cold start): the state and the blocked flag are read without it, so that
// nothing of the game (the render thread asks for the state at every upload and present) waits
// on the set-up.
struct Global {
    std::mutex mutex;
    AstcGpuBackend* backend = nullptr; // a test's; else the pipelines on the render device
    std::once_flag made;
    std::atomic<AstcGpuTranscoder*> state{nullptr};
    std::atomic<bool> blocked{false}; // after a reset, until the next rearm
};
Global& global() {
    // Allocated and not deleted, so it stays valid for a detached set-up thread that is still
    // running at process exit.
    static Global* g = new Global;
    return *g;
}
} // namespace

// Creates the one transcoder on first use, with its budget settings read at that moment. It is not
// replaced later: reset_astc_gpu clears its state but keeps the object, so references to it stay
// valid.
AstcGpuTranscoder& astc_gpu_state() {
    Global& g = global();
    std::call_once(g.made, [&g] {
        AstcBudgetEnv env;
        env.residency_pressure = [] { return residency_pressure_if_enabled(); };
        g.state = new AstcGpuTranscoder(read_astc_budget_settings(), std::move(env));
    });
    return *g.state.load();
}

// Read by the next set-up only; a transcoder that has already decided keeps its back end until it
// is reset.
void astc_gpu_set_backend(AstcGpuBackend* backend) {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    g.backend = backend;
}

// Whether the GPU transcodes right now, triggering the set-up if nothing is decided. With wait the
// caller runs the set-up itself, or blocks on the mutex until a running one ends. Without it the
// answer is immediate and normally false until the background thread has finished. Lacking a
// render device leaves the decision open, so a later call can try again.
bool astc_gpu_ready(bool wait) {
    AstcGpuTranscoder& s = astc_gpu_state();
    if (s.budget().disabled()) return false;
    if (s.decision() != 0) return s.ready();
    if (!render_device()) return false;
    Global& g = global();
    if (wait) {
        std::lock_guard lock(g.mutex);
        // Checked again under the mutex: another thread may have completed the set-up, or a reset
        // may have blocked it, while this one waited.
        if (s.decision() == 0 && !g.blocked)
            s.setup(g.backend ? g.backend : astc_gpu_pipelines(), get_string("gfx", "astc_gpu", "auto"));
        return s.ready();
    }
    if (g.blocked) return false;
    // The set-up runs in the background; the answer is the current one meanwhile.
    static std::atomic<bool> starting{false};
    // The exchange lets one caller through, so frequent polling does not start a thread per call.
    // The flag is cleared at the end, which allows another set-up after a reset and rearm.
    if (!starting.exchange(true))
        std::thread([] {
            platform::set_current_thread_name("nvn-astcgpu-init");
            astc_gpu_ready(true);
            starting = false;
        }).detach();
    return s.ready();
}

// Transcodes a whole texture synchronously, outside the queue and the budget. Blocks are appended
// level by level, with the layers of a level in sequence, and offsets receives the start of each
// level. On false both outputs may hold a partial result.
bool astc_levels_to_bc_gpu(AstcGpuBackend& backend, const TextureLayout& layout,
                           const std::vector<uint8_t>& data, bool srgb, int kind, std::vector<uint8_t>& out,
                           std::vector<uint64_t>& offsets) {
    out.clear();
    offsets.clear();
    for (const LevelLayout& l : layout.levels) {
        offsets.push_back(out.size());
        for (uint32_t layer = 0; layer < layout.layer_count; ++layer) {
            // linear_size is one layer here, unlike the size of a job's level, which spans all
            // layers: with offset 4096 and size 1024, layer 1 starts at 5120.
            const uint64_t at = l.linear_offset + uint64_t(layer) * l.linear_size;
            if (l.depth != 1 || at + l.linear_size > data.size()) return false;
            AstcGpuBackend::SyncResult r;
            if (!backend.run_sync(data.data() + at, nullptr, l.width, l.height, layout.block_width,
                                  layout.block_height, srgb, kind, r))
                return false;
            out.insert(out.end(), r.blocks.begin(), r.blocks.end());
        }
    }
    return true;
}

void rearm_astc_gpu() {
    {
        // The lock ends with this scope because astc_gpu_ready may take the same mutex on this
        // thread, which would deadlock.
        Global& g = global();
        std::lock_guard lock(g.mutex);
        g.blocked = false;
    }
    // The probe ends the process before the game starts, so its set-up runs here and now.
    astc_gpu_ready(!get_string("nvn", "astc_gpu_probe", "").empty());
}

// Waits on the mutex for a running set-up to end, then sets blocked so that one still waiting for
// it, or started later, does nothing until the next rearm. Must not be called with that mutex
// held.
void reset_astc_gpu() {
    stop_cache_writer(); // what is queued is written first
    Global& g = global();
    std::lock_guard lock(g.mutex);
    g.blocked = true;
    if (AstcGpuTranscoder* state = g.state.load()) {
        // Statistics are logged before the reset clears the decision and the queue they are
        // reported with.
        if (state->decision() != 0) state->budget().log_stats(true, steady_now_ns(), state->queued());
        state->reset();
    }
    // Comes after the state's reset, which releases queued work through the back end and needs it
    // intact.
    if (AstcGpuPipelines* p = astc_gpu_pipelines()) p->destroy();
}

} // namespace zelk::nvn
