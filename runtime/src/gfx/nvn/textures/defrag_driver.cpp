/*
 * Moves texture images between pool allocations a few at a time, with one step for each call of
 * defrag_on_loading_screen. A loading screen opens a run, and a pass asks the device for moves,
 * records their copies into the current frame and then waits until that frame's serial has
 * completed before the old objects go. At most one pass is outstanding, so the next begins only
 * after end_pending_pass. All state sits in one DriverState, and the device is reached only
 * through the DefragDevice functions, which lets a test drive the same logic. A separate tick
 * moves textures in rotation for testing.
 */
#include "gfx/nvn/textures/defrag_driver.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/replay/loading_state.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/residency_ops.h"
#include "gfx/nvn/textures/residency_passes.h"
#include "gfx/nvn/textures/residency_settings.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/vulkan/vk_defrag.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace zelk::nvn {
namespace {

constexpr uint64_t kMiB = 1ull << 20;

struct DefragSettings {
    uint64_t mb_per_pass, moves_per_pass, after_load_ms, high_pct, high_mb, low_pct, passes_per_load,
        test_moves;
};

// Clamping to a range that starts at 0 or above keeps the casts to uint64_t in settings() from
// turning a negative value into a huge one.
int64_t setting(const char* key, int64_t def, int64_t lo, int64_t hi) {
    return std::clamp<int64_t>(get_int("gfx", key, def), lo, hi);
}

// The over flag outlives a run: start_run leaves it as it was, so work cut short at one loading
// screen goes on at the next without reaching the high marks again. done only stops further
// passes, while active holds until end_run.
struct DefragRun {
    bool active = false, done = false, over = false;
    uint32_t start_ms = 0, last_loading_ms = 0, last_check_ms = 0;
    uint32_t number = 0, passes = 0;
    uint64_t start_reclaimable = 0, start_total = 0;
    std::string reason;
};

// The moves are kept with the serial because end_pass needs the same list, ignore flags included,
// once the copies have completed.
struct PendingPass {
    bool pending = false;
    uint64_t serial = 0;
    std::vector<DefragMove> moves;
    DefragPendingObjects objects;
};

struct TestDriver {
    bool started = false, moves_told = false;
    uint32_t report_ms = 0;
    uint64_t tries = 0, moved = 0, bytes = 0, presents = 0;
};

// Render thread only.
struct DriverState {
    std::optional<DefragSettings> settings;
    DefragRun run;
    PendingPass pass;
    TestDriver test;
    std::optional<DefragDevice> ops;
};
// Allocated once and never deleted, so no destructor runs on it at process exit.
DriverState& driver() {
    static DriverState* s = new DriverState;
    return *s;
}

// Read from the configuration on first use and then kept, so a later change has no effect until
// reset_defrag_for_tests.
const DefragSettings& settings() {
    DriverState& d = driver();
    if (!d.settings)
        d.settings = DefragSettings{uint64_t(setting("defrag_mb_per_pass", 64, 1, 4096)),
                                    uint64_t(setting("defrag_moves_per_pass", 256, 1, 65536)),
                                    uint64_t(setting("defrag_after_load_ms", 0, 0, 600000)),
                                    uint64_t(setting("defrag_high_pct", 15, 0, 100)),
                                    uint64_t(setting("defrag_high_mb", 128, 0, 65536)),
                                    uint64_t(setting("defrag_low_pct", 5, 0, 100)),
                                    uint64_t(setting("defrag_passes_per_load", 4, 1, 100000)),
                                    uint64_t(setting("defrag_test_moves", 0, 0, 256))};
    return *d.settings;
}

DefragDevice& ops() {
    DriverState& d = driver();
    if (!d.ops) d.ops = device_defrag_ops();
    return *d.ops;
}

// Both marks must be reached. With the defaults (128 MiB, 15 %), 140 of 1000 MiB is not enough, as
// 14000 < 15000, but 128 of 800 MiB is, as 12800 >= 12000. An empty pool never counts.
bool over_high_marks(uint64_t r, uint64_t t, const DefragSettings& s) {
    return t != 0 && r >= s.high_mb * kMiB && r * 100 >= t * s.high_pct;
}
// With the default of 5 %, 40 of 1000 MiB is under the mark (4000 < 5000). Zero reclaimable bytes
// count as under it even when the setting is 0.
bool under_low_mark(uint64_t r, uint64_t t, const DefragSettings& s) {
    return r == 0 || r * 100 < t * s.low_pct;
}

void start_run(uint32_t now) {
    DefragRun& run = driver().run;
    const DefragSettings& s = settings();
    run.active = true;
    run.done = false;
    run.start_ms = now;
    run.passes = 0;
    run.reason.clear();
    ++run.number;
    uint64_t total = 0;
    const uint64_t r = defrag_measure(&total);
    run.start_reclaimable = r;
    run.start_total = total;
    bool go = false;
    // Work left over from an earlier run goes on without a look at the high marks, unless the
    // pools have no blocks now.
    if (run.over) {
        if (total == 0)
            run.over = false;
        else
            go = true;
    } else if (over_high_marks(r, total, s)) {
        run.over = true;
        go = true;
    }
    // The low mark has the last word, also when it is configured above the high one.
    if (go && under_low_mark(r, total, s)) {
        run.over = false;
        go = false;
    }
    // The run stays active though done, so that the loading screen can measure again later and
    // reopen it.
    if (!go) defrag_finish("under the marks");
    run.last_check_ms = now;
}

void end_run(uint32_t now) {
    DefragRun& run = driver().run;
    DefragDevice& o = ops();
    if (o.active()) o.stop();
    const DefragCounters c = o.take_stats();
    // A run that did nothing writes no line and skips the second measurement.
    if (c.passes || c.blocks_freed) {
        uint64_t total = 0;
        const uint64_t r = defrag_measure(&total);
        log_message(
            LOG_INFO, "nvn.tex",
            "defrag (loading screen %d): %llu textures moved (%.0f MiB) in %llu passes over %.1f s, %llu "
            "could "
            "not move; %llu blocks (%.0f MiB) given back to the driver; could give back %.0f of %.0f MiB of "
            "texture blocks before, %.0f of %.0f after (%s) ([gfx] defrag)",
            int(run.number), (unsigned long long)c.moved, double(c.bytes_moved) / kMiB,
            (unsigned long long)c.passes, double(now - run.start_ms) / 1000.0,
            (unsigned long long)c.not_moved, (unsigned long long)c.blocks_freed, double(c.bytes_freed) / kMiB,
            double(run.start_reclaimable) / kMiB, double(run.start_total) / kMiB, double(r) / kMiB,
            double(total) / kMiB, run.reason.empty() ? "the loading screen ended" : run.reason.c_str());
    }
    run.active = false;
}

// Asks for one batch of moves, records those that can be done and leaves the pass pending on this
// frame. A call that finds nothing to move still counts against the cap.
void run_pass(Frame& frame) {
    DriverState& d = driver();
    const DefragSettings& s = settings();
    DefragDevice& o = ops();
    // With the default of 4, the fifth call in a run ends it. The over flag stays set, which is
    // what makes the next run go on.
    if (d.run.passes >= s.passes_per_load) {
        defrag_finish("pass cap; goes on at the next loading screen");
        return;
    }
    ++d.run.passes;
    std::vector<DefragMove> moves;
    if (!o.begin_pass(s.mb_per_pass * kMiB, uint32_t(s.moves_per_pass), moves)) {
        defrag_finish("nothing more to move");
        return;
    }
    // A move names only the GPU object, so the textures are looked up afresh for every pass and
    // matched by that pointer.
    std::set<Texture*> textures;
    collect_pool_textures(textures);
    std::map<gpu::TexGpu*, Texture*> by_gpu;
    for (Texture* t : textures)
        if (t->gpu) by_gpu[t->gpu] = t;
    uint32_t moved = 0;
    for (DefragMove& m : moves) {
        auto it = m.owner ? by_gpu.find(m.owner) : by_gpu.end();
        // The owner is dereferenced only after it was found among the pool's textures and owns()
        // confirmed that it still holds the source allocation.
        const bool ok = it != by_gpu.end() && o.owns(m.owner, m.source) &&
                        o.move_texture(*it->second, *m.owner, frame, m, d.pass.objects);
        m.ignore = ok ? 0 : 1;
        moved += ok;
    }
    // Once a single copy is recorded, the whole list, ignored moves too, must wait for this
    // frame's serial. With none recorded the GPU has nothing to finish and the pass ends at once.
    if (moved) {
        d.pass.pending = true;
        d.pass.serial = frame.serial;
        d.pass.moves = std::move(moves);
    } else {
        o.end_pass(moves);
    }
}

} // namespace

// total must not be null: the device's function writes through it.
uint64_t defrag_measure(uint64_t* total) {
    return ops().reclaimable(total);
}

// Leaves active and over alone, so the caller decides whether the next run starts afresh or goes
// on.
void defrag_finish(const char* reason) {
    DefragRun& run = driver().run;
    ops().stop();
    run.done = true;
    run.reason = reason;
}

// Destroys the pass's old images and views and hands its places over to the moved images.
void end_pending_pass() {
    DriverState& d = driver();
    DefragDevice& o = ops();
    // The submission that copied must have completed by now, since its commands read these images.
    o.destroy_pending(d.pass.objects);
    d.pass.objects = {};
    o.end_pass(d.pass.moves);
    d.pass.moves.clear();
    d.pass.pending = false;
}

void defrag_on_loading_screen(Frame& frame) {
    DefragDevice& o = ops();
    if (!o.enabled()) return;
    DriverState& d = driver();
    DefragRun& run = d.run;
    const DefragSettings& s = settings();
    const uint32_t now = now_ms();
    const bool loading = nvn::pacing_off_for_loading();
    if (loading) {
        if (!run.active) {
            start_run(now);
        } else if (!run.over && now - run.last_check_ms >= 250) {
            // A run that began below the high marks is measured again at most every 250 ms,
            // because the pools change while the game loads. Crossing the marks reopens it with
            // new starting figures but the same pass count.
            run.last_check_ms = now;
            uint64_t total = 0;
            const uint64_t r = defrag_measure(&total);
            if (over_high_marks(r, total, s)) {
                run.over = true;
                run.done = false;
                run.reason.clear();
                run.start_reclaimable = r;
                run.start_total = total;
            }
        }
        run.last_loading_ms = now;
    }
    if (d.pass.pending) {
        // This return also holds back end_run, so a run never closes with a pass outstanding.
        if (o.completed_serial() < d.pass.serial) return;
        end_pending_pass();
        // Measured after each completed pass. Falling under the low mark clears over, and a later
        // run must then reach the high marks again.
        if (!run.done) {
            uint64_t total = 0;
            const uint64_t r = defrag_measure(&total);
            if (under_low_mark(r, total, s)) {
                run.over = false;
                defrag_finish("under the low mark");
            }
        }
    }
    if (!run.active) return;
    if (loading) {
        if (run.done) return;
    } else {
        const uint32_t elapsed = now - run.last_loading_ms;
        // The run is held open for at least 1500 ms so that a short gap in the loading state does
        // not split it. With after_load_ms at 0, a gap of 800 ms resumes the same run and one of
        // 1501 ms ends it. With 3000, passes go on up to 3000 ms.
        if (elapsed > std::max<uint64_t>(s.after_load_ms, 1500)) {
            end_run(now);
            return;
        }
        if (run.done || s.after_load_ms == 0 || elapsed > s.after_load_ms) return;
    }
    run_pass(frame);
}

// Does not compare serials, so it relies on the GPU having finished.
void end_defrag_pass_at_tear_down() {
    if (driver().pass.pending) end_pending_pass();
}

void defrag_test_moves_tick(Frame& frame) {
    const DefragSettings& s = settings();
    if (s.test_moves == 0) return;
    TestDriver& td = driver().test;
    std::set<Texture*> textures;
    collect_pool_textures(textures);
    std::vector<Texture*> candidates;
    for (Texture* t : textures)
        if (can_move(*t, t->gpu)) candidates.push_back(t);
    ++td.presents;
    if (!candidates.empty()) {
        // The set is ordered by address, so sorting by id gives the rotation a repeatable order.
        std::sort(candidates.begin(), candidates.end(),
                  [](const Texture* a, const Texture* b) { return a->id < b->id; });
        for (uint64_t i = 0; i < s.test_moves; ++i) {
            // tries carries over between presents: with 10 candidates and 4 moves a present, the
            // third present takes 8, 9, 0 and 1.
            Texture* t = candidates[td.tries++ % candidates.size()];
            // Asked again because an earlier move in this loop may have changed the answer, as
            // when 3 candidates share 8 moves and come round repeatedly.
            if (!can_move(*t, t->gpu)) continue;
            if (const uint64_t bytes = tex_move(*t, *t->gpu, frame)) {
                ++td.moved;
                td.bytes += bytes;
            }
        }
    }
    const uint32_t now = now_ms();
    // The first present that moves a texture says so at once, so that a run shows the driver at
    // work however short it is; then every 10 s.
    const bool first_moves = td.moved && !td.moves_told;
    // Starts the 10 s interval at the first tick instead of at time zero.
    if (!td.started) {
        td.started = true;
        td.report_ms = now;
    }
    if (first_moves || now - td.report_ms >= 10000) {
        td.moves_told = td.moves_told || td.moved;
        td.report_ms = now;
        log_message(
            LOG_INFO, "nvn.tex",
            "defrag test: %llu textures moved so far (%.0f MiB), %zu can move now, %llu presents ([gfx] "
            "defrag_test_moves = %d)",
            (unsigned long long)td.moved, double(td.bytes) / kMiB, candidates.size(),
            (unsigned long long)td.presents, int(s.test_moves));
    }
}

// Each function looks up the render device when called, so none keeps a stale pointer, and without
// a device they report nothing to do.
DefragDevice device_defrag_ops() {
    DefragDevice o;
    o.enabled = [] {
        gfx::Device* dev = render_device();
        return dev && dev->extras && dev->extras->defrag;
    };
    o.active = [] {
        gfx::Device* dev = render_device();
        return dev && gfx::defrag_active(*dev);
    };
    o.begin_pass = [](uint64_t max_bytes, uint32_t max_moves, std::vector<DefragMove>& out) {
        out.clear();
        gfx::Device* dev = render_device();
        std::vector<gfx::DeviceDefragMove> moves;
        if (!dev || !gfx::defrag_begin_pass(*dev, max_bytes, max_moves, moves)) return false;
        // The allocation's user data is cast back to TexGpu, so movable allocations must carry
        // that pointer.
        for (const gfx::DeviceDefragMove& m : moves)
            out.push_back({m.source, m.destination, static_cast<gpu::TexGpu*>(m.owner), m.size, 0});
        return true;
    };
    o.end_pass = [](std::vector<DefragMove>& moves) {
        gfx::Device* dev = render_device();
        if (!dev) return;
        std::vector<gfx::DeviceDefragMove> dm;
        for (const DefragMove& m : moves)
            dm.push_back({m.source, m.destination, m.owner, m.size, m.ignore});
        gfx::defrag_end_pass(*dev, dm);
    };
    o.stop = [] {
        if (gfx::Device* dev = render_device()) gfx::defrag_stop(*dev);
    };
    o.reclaimable = [](uint64_t* total) -> uint64_t {
        *total = 0;
        gfx::Device* dev = render_device();
        return dev ? gfx::defrag_reclaimable(*dev, total) : 0;
    };
    o.take_stats = [] {
        gfx::Device* dev = render_device();
        if (!dev) return DefragCounters{};
        const gfx::DeviceDefragCounts c = gfx::defrag_take_stats(*dev);
        return DefragCounters{c.moved, c.bytes_moved, c.not_moved, c.passes, c.blocks_freed, c.bytes_freed};
    };
    o.move_texture = defrag_move_texture;
    o.owns = [](const gpu::TexGpu* g, const gfx::Allocation* source) {
        // Liveness is tested first, because g may point to an object that is already gone.
        return gpu::is_live_tex_gpu(g) && g->image.allocation == source;
    };
    // Views go before the images they were made from. The lists are not emptied here;
    // end_pending_pass does that.
    o.destroy_pending = [](DefragPendingObjects& p) {
        gfx::Device* dev = render_device();
        if (!dev) return;
        for (VkImageView v : p.views) {
            gfx::vk_entry_points.vkDestroyImageView(dev->device, v, nullptr);
            gfx::vk_image_views_gauge().sub(1);
        }
        for (VkImage i : p.images)
            gfx::vk_entry_points.vkDestroyImage(dev->device, i, nullptr);
    };
    o.completed_serial = [] { return completed_serial_or_zero(); };
    return o;
}

void set_defrag_device(const DefragDevice& o) {
    driver().ops = o;
}

void reset_defrag_for_tests() {
    DriverState& d = driver();
    d.settings.reset();
    d.run = {};
    d.pass = {};
    d.test = {};
    d.ops.reset();
}

DefragRunFacts defrag_run_facts() {
    const DriverState& d = driver();
    return {d.run.active, d.run.done, d.run.over, d.pass.pending, d.run.number, d.run.passes, d.run.reason};
}

} // namespace zelk::nvn
