#include "gfx/nvn/textures/texture_prep_worker.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "diag/frame_time.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "kernel/host_sched_policy.h"
#include "platform/fault_guard.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::nvn {
namespace {

struct Workers {
    std::mutex mutex;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};
    int state = -1; // -1 not started, 0 off, 1 running
    std::mutex hold_mutex;
    std::condition_variable hold_cv;
    bool hold = false;
    uint64_t stage_bytes = 0;
};
// Never freed, so workers still running at process exit are not joined by a destructor.
Workers& workers() {
    static Workers* w = new Workers;
    return *w;
}

// The staged-bytes total, as a gauge (nvn.texprep.staged_bytes_total) and the hitch line's KiB.
zelk::GaugeCounter& staged_total() {
    static auto* c = new zelk::GaugeCounter("nvn.texprep.staged_bytes_total");
    return *c;
}

// Moves a large result into a mapped buffer the render thread copies into the image from, so
// it is not copied again through the staging ring. Empty when no buffer could be had.
gfx::Buffer stage_result(PreparedTexture& result) {
    gfx::Device* device = render_device();
    gfx::Buffer b;
    if (!device) return b;
    if (gfx::alloc_buffer(*device, result.data.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gfx::BUFFER_UPLOAD,
                          b, "nvn staging (prepared)") != VK_SUCCESS ||
        !b.mapped) {
        if (b.buffer) gfx::free_buffer(*device, b);
        return gfx::Buffer{};
    }
    std::memcpy(b.mapped, result.data.data(), result.data.size());
    gfx::flush_buffer(*device, b);
    staged_total().add(int64_t(result.data.size()));
    std::vector<uint8_t>().swap(result.data);
    return b;
}

void worker_loop() {
    platform::set_current_thread_name("nvn-texprep");
    // Transcodes are long: below normal, so the game's threads keep their time.
    platform::set_thread_priority(platform::current_thread_id(), -1);
    Workers& w = workers();
    while (!w.stop.load(std::memory_order_acquire)) {
        {
            std::unique_lock lock(w.hold_mutex);
            w.hold_cv.wait(lock, [&] { return !w.hold || w.stop.load(std::memory_order_acquire); });
        }
        texprep::Job job = texprep::next_job(50'000'000);
        if (!job.texture) continue;
        Texture* t = job.texture.get();
        uint64_t token = 0;
        // Every read of the storage is guarded like the preparation: storage that faults fails
        // this job only.
        bool crashed = !platform::run_fault_guarded([&] { token = texprep::storage_token(t); }, nullptr);
        PreparedTexture result;
        uint32_t image_format = t->image_format.load(std::memory_order_acquire);
        if (!crashed && !image_format && t->format_row && t->format_row->astc) {
            // No image yet: the preparation chooses its storage, and image creation may wait for it.
            crashed = !platform::run_fault_guarded([&] { image_format = astc_storage_format(*t); }, nullptr);
            if (!crashed) texprep::report_format(t, image_format);
        }
        if (crashed) {
            result.error = "the storage cannot be read";
            result.crashed = true;
        } else if (t->finalized.load(std::memory_order_acquire)) {
            result.error = "finalized";
        } else if (!t->prepare(image_format, result, PrepPass{true}, &crashed) && !crashed &&
                   result.error == kNoCacheEntry && !t->finalized.load(std::memory_order_acquire)) {
            // The first pass only reads the cache; encoding is long, so nobody waits for it, and
            // the upgrade workers hold off meanwhile.
            texprep::mark_long(t);
            pause_upgrades();
            result = PreparedTexture{};
            if (t->prepare(image_format, result, PrepPass{}, &crashed)) texprep::count_transcode();
            resume_upgrades();
        }
        // The content changed under the run: nothing usable was made.
        uint64_t after = 0;
        if (result.error.empty() &&
            (!platform::run_fault_guarded([&] { after = texprep::storage_token(t); }, nullptr) ||
             after != token))
            result.error = "the storage changed";
        gfx::Buffer staged;
        if (result.error.empty() && w.stage_bytes && result.data.size() >= w.stage_bytes &&
            texprep::staging_allowed())
            staged = stage_result(result);
        texprep::finish(t, std::move(result), staged, token);
        texprep::log_summary(false);
        // A stand-in is shown for exactly this content: the next use uploads the result.
        if (t->standin_mark.load(std::memory_order_acquire) == (job.generation | 0x80000000u))
            t->dirty.store(1, std::memory_order_release);
    }
}

} // namespace

int texprep_worker_count(int64_t configured, unsigned h) {
    if (configured >= 1) return int(std::min<int64_t>(configured, 1024));
    if (h > 26) return 8;
    if (h >= 6) return int(h / 3);
    return 2;
}

TexprepSettings read_texprep_settings(unsigned hardware_threads) {
    TexprepSettings s;
    s.on = get_bool("nvn", "tex_prep", true);
    const int64_t mb = get_int("nvn", "tex_prep_mb", 1024);
    s.budget_bytes = uint64_t(mb < 17 ? 16 : mb) << 20;
    const int64_t kb = get_int("nvn", "tex_prep_min_kb", 8);
    s.min_bytes = uint64_t(kb < 1 ? 0 : kb) << 10;
    s.threads = texprep_worker_count(get_int("nvn", "tex_prep_threads", 0), hardware_threads);
    s.verify = get_bool("nvn", "tex_prep_verify", false);
    const int64_t stage_kb = get_int("nvn", "tex_prep_stage_kb", 1024);
    s.stage_bytes = uint64_t(stage_kb < 1 ? 0 : stage_kb) << 10;
    return s;
}

bool texprep_init() {
    Workers& w = workers();
    std::lock_guard lock(w.mutex);
    if (w.state >= 0) return w.state == 1;
    const TexprepSettings s = read_texprep_settings(static_cast<unsigned>(kernel::hardware_threads()));
    if (!s.on) {
        w.state = 0;
        log_message(LOG_INFO, "nvn.texprep", "background texture preparation is off");
        return false;
    }
    texprep::start(s.budget_bytes, s.min_bytes, s.verify);
    texprep::register_gauges();
    static const bool counted = [] {
        diag::add_hitch_counter("texprep_transcodes", [] { return int64_t(texprep::counters().transcodes); });
        diag::add_hitch_counter("texprep_staged_kb", [] { return staged_total().load() >> 10; });
        return true;
    }();
    (void)counted;
    w.stop.store(false, std::memory_order_release);
    w.stage_bytes = s.stage_bytes;
    for (int i = 0; i < s.threads; ++i)
        w.threads.emplace_back(worker_loop);
    w.state = 1;
    log_message(LOG_INFO, "nvn.texprep",
                "background texture preparation: %d threads, budget %llu MB, textures from %llu KB%s",
                s.threads, static_cast<unsigned long long>(s.budget_bytes >> 20),
                static_cast<unsigned long long>(s.min_bytes >> 10),
                s.verify ? ", verifying every result" : "");
    return true;
}

uint64_t texprep_staged_bytes() {
    return uint64_t(staged_total().load());
}

void texprep_hold_workers(bool hold) {
    Workers& w = workers();
    {
        std::lock_guard lock(w.hold_mutex);
        w.hold = hold;
    }
    w.hold_cv.notify_all();
}

void texprep_shutdown() {
    Workers& w = workers();
    std::lock_guard lock(w.mutex);
    {
        std::lock_guard hold(w.hold_mutex);
        w.stop.store(true, std::memory_order_release);
    }
    w.hold_cv.notify_all();
    texprep::stop(); // wakes the waiting workers
    for (std::thread& t : w.threads)
        t.join();
    w.threads.clear();
    texprep::stop(); // and drops what finished meanwhile
    w.state = -1;
}

} // namespace zelk::nvn
