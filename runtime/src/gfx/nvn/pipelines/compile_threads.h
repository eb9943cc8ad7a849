#pragma once
// Pipeline libraries on or off, and the background threads that compile their parts: six
// queues taken in a fixed order by "nvn-gpl" threads (every queue) and "nvn-gpl-burst" threads
// (urgent, compute and hot work only), and "nvn-gpl-up" threads for upgrades.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zelk::nvn {

bool gpl_enabled();
void gpl_shutdown();
void gpl_finish();
// Builds waiting or running on the compile and upgrade threads.
int32_t pending_builds();
// True when urgent, compute or hot work waits, or unpaced credit is left (pacing skips then).
bool urgent_work_waiting();
// Queues a compute pipeline built ahead; false when libraries are off or shut down.
bool queue_compute_job(std::function<void()> job);

// The tables behind the set-up and the threads.
int default_compile_threads(int hardware_threads);
bool cold_mode_for(const std::string& text, int hardware_threads);
int upgrade_mode_for(const std::string& text);

enum class QueueKind { urgent, compute, hot, prebuild, cold, none };
struct QueueLengths {
    size_t urgent = 0, compute = 0, hot = 0, prebuild = 0, cold = 0;
};
// The queue a compile thread takes from next.
QueueKind next_queue(const QueueLengths& lengths, bool burst, bool cold_mode);
// The A/B pause: whether compile threads work in the window of this present.
bool ab_pause_working(uint64_t present, int64_t window);

} // namespace zelk::nvn
