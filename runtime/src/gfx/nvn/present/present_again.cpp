/*
 * Remembers the window and index of the last game present and, once the game has been silent long
 * enough, puts one more present of the same picture on the GPU context's job queue. Game presents
 * refresh the shared record, a repeat reads it and counts itself as pending, and the finished job
 * lowers that count again. One mutex guards the record; it is released before the queue's mutex is
 * taken.
 */
#include "gfx/nvn/present/present_again.h"

#include "gfx/nvn/api/nvn_window.h"
#include "gfx/nvn/present/present_path.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/gpu_state.h"

#include <chrono>
#include <mutex>

namespace zelk::nvn {

namespace {

constexpr int64_t kSilentNs = 50'000'000;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct LastPresent {
    std::mutex mutex;
    Ref<Window> window;
    int32_t index = 0;
    int64_t time_ns = 0;
    int32_t pending = 0;
    int64_t (*clock)() = steady_ns;
};
LastPresent& last() {
    static LastPresent* l = new LastPresent;
    return *l;
}

} // namespace

void note_presented(Window* w, int32_t index) {
    set_teardown_release(forget_presented); // the back end's tear-down drops the window first
    LastPresent& l = last();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.window = Ref<Window>::share(w);
    l.index = index;
    l.time_ns = l.clock();
}

bool present_again() {
    GpuContext* g = gpu_ctx();
    if (!g) return false;
    LastPresent& l = last();
    Ref<Window> w;
    int32_t index;
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        // With the last game present at 100 ms, a call at 149 ms is refused and one at 150 ms may
        // queue.
        if (!l.window || l.pending > 0 || l.clock() - l.time_ns < kSilentNs) return false;
        w = l.window;
        index = l.index;
        l.pending += 1;
    }
    // The repeat does not move the last present's time: while the game stays silent, every call
    // after the previous repeat finished queues the next.
    {
        std::lock_guard<std::mutex> lock(g->queue_mutex);
        // The job owns a reference, so the window outlives a forget_presented that runs before it.
        g->jobs.emplace_back([w = std::move(w), index] {
            // A destructor lowers the count on each way out of the present, early returns
            // included; a count left above 0 would block later repeats.
            struct Done {
                ~Done() {
                    LastPresent& l = last();
                    std::lock_guard<std::mutex> lock(l.mutex);
                    l.pending -= 1;
                }
            } done;
            present_on_render_thread(w.get(), index, true);
        });
        render_queue_gauge().add(1);
    }
    g->queue_cv.notify_one();
    return true;
}

bool present_again_if_up() {
    return gpu_context_running() && present_again();
}

int32_t pending_repeats() {
    LastPresent& l = last();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.pending;
}

void forget_presented() {
    LastPresent& l = last();
    std::lock_guard<std::mutex> lock(l.mutex);
    // The pending count stays, since a job still queued will lower it itself.
    l.window = {};
    l.time_ns = 0;
}

void set_present_again_clock(int64_t (*now_ns)()) {
    LastPresent& l = last();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.clock = now_ns ? now_ns : steady_ns;
}

} // namespace zelk::nvn
