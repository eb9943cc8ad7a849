/*
 * Raises the calling thread's priority through the platform layer and keeps one process-wide count
 * of timer holders. Both parts work from any thread, since the shared state is atomic.
 */
#include "audio/audio_threads.h"

#include "core/log.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"

#include <atomic>

namespace zelk::audio {
namespace {

constexpr int kHighestPriority = 2;
std::atomic<uint32_t> g_timer_holders{0};
std::atomic<bool> g_refusal_logged{false};

} // namespace

void raise_audio_thread_priority() {
    const int error = platform::set_thread_priority(platform::current_thread_id(), kHighestPriority);
    // The exchange runs only after a failure, and its old value lets one thread log even when
    // several are refused together.
    if (error != 0 && !g_refusal_logged.exchange(true))
        log_message(LOG_INFO, "audio",
                    "audio threads: the system refused a higher priority (error %d): they run at "
                    "normal priority",
                    error);
}

void hold_timer_resolution() {
    g_timer_holders.fetch_add(1);
}
void release_timer_resolution() {
    g_timer_holders.fetch_sub(1);
}
uint32_t timer_resolution_holders() {
    return g_timer_holders.load();
}

} // namespace zelk::audio
