// Frame-step site hooks: each registered callback forwards to the port layer's body, loaded
// atomically, so the sites are hooked at start-up whether or not the bodies are there yet.
#include "port/hook_frame_steps.h"

#include <atomic>

namespace zelk::port {
namespace {

// Indexes both g_bodies and the forward instances. kBodyCount stays last because it sizes the
// array.
enum BodyIndex { kFrameStep, kStepUse, kRenderTimings, kMovieRealTime, kStuckTracker, kBodyCount };
std::atomic<HookFn> g_bodies[kBodyCount];

// One instance per index gives each kind of site its own plain function pointer and leaves user
// free for the hook's data. The acquire load pairs with the release stores in
// set_frame_step_hook_bodies, so whatever a body's owner set up before the store is visible when
// the body runs.
template <int I> int32_t forward(GuestContext* ctx, uint64_t site, void* user) {
    HookFn body = g_bodies[I].load(std::memory_order_acquire);
    return body ? body(ctx, site, user) : 0;
}

// Drops id 0, so the count that the installer returns covers only hooks that got an id.
void add(std::vector<uint32_t>& ids, uint32_t id) {
    if (id) ids.push_back(id);
}

} // namespace

void set_frame_step_hook_bodies(const FrameStepHookBodies& b) {
    g_bodies[kFrameStep].store(b.frame_step, std::memory_order_release);
    g_bodies[kStepUse].store(b.step_use, std::memory_order_release);
    g_bodies[kRenderTimings].store(b.render_timings, std::memory_order_release);
    g_bodies[kMovieRealTime].store(b.movie_real_time, std::memory_order_release);
    g_bodies[kStuckTracker].store(b.stuck_tracker, std::memory_order_release);
}

// The frame-step offset decides for the whole set: when it is 0 nothing is hooked, even if other
// offsets are given.
size_t install_frame_step_site_hooks(const FrameStepSites& sites, uint64_t base, std::vector<uint32_t>& ids) {
    size_t before = ids.size();
    if (sites.frame_step == 0) return 0;
    add(ids, add_entry_hook(base + sites.frame_step, forward<kFrameStep>, nullptr));
    // Each hook keeps a pointer into the step_uses table itself, so that table must live as long
    // as the hooks.
    for (uint64_t i = 0; sites.step_uses && i < sites.step_use_count; ++i)
        add(ids, add_midhook(base + sites.step_uses[i].offset, forward<kStepUse>,
                             const_cast<StepUseSite*>(&sites.step_uses[i])));
    if (sites.render_timings)
        add(ids, add_entry_hook(base + sites.render_timings, forward<kRenderTimings>, nullptr));
    if (sites.movie_real_time)
        add(ids, add_entry_hook(base + sites.movie_real_time, forward<kMovieRealTime>, nullptr));
    if (sites.stuck_tracker)
        add(ids, add_entry_hook(base + sites.stuck_tracker, forward<kStuckTracker>, nullptr));
    return ids.size() - before;
}

} // namespace zelk::port
