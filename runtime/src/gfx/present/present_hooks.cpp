/*
 * Holds the four present-path callbacks as separate atomics, so they can be set on one thread and
 * read on others without a lock. Setting stores each one in turn, and reading gathers them into a
 * fresh PresentHooks.
 */
#include "gfx/present/present_hooks.h"

#include <atomic>

namespace zelk::gfx {

namespace {

// Each hook read on its own: the present path and the pacing read them on their threads.
std::atomic<double (*)(double, bool, double)> g_frame_rate_target{nullptr};
std::atomic<bool (*)()> g_pacing_off{nullptr};
std::atomic<void (*)()> g_after_present{nullptr};
std::atomic<void (*)()> g_before_new_images{nullptr};

} // namespace

void set_present_hooks(const PresentHooks& hooks) {
    g_frame_rate_target.store(hooks.frame_rate_target, std::memory_order_release);
    g_pacing_off.store(hooks.pacing_off, std::memory_order_release);
    g_after_present.store(hooks.after_present, std::memory_order_release);
    g_before_new_images.store(hooks.before_new_images, std::memory_order_release);
}

// The copy is not one snapshot: a read during set_present_hooks can mix old and new hooks. Each
// may be null, so check before calling.
PresentHooks present_hooks() {
    PresentHooks h;
    h.frame_rate_target = g_frame_rate_target.load(std::memory_order_acquire);
    h.pacing_off = g_pacing_off.load(std::memory_order_acquire);
    h.after_present = g_after_present.load(std::memory_order_acquire);
    h.before_new_images = g_before_new_images.load(std::memory_order_acquire);
    return h;
}

} // namespace zelk::gfx
