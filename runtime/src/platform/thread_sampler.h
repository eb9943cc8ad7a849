#pragma once
// Another thread of this process stopped for a moment to see where it is: its registers, its
// host stack, and a few bytes it owns read while it cannot change them. One stop at a time;
// the thread runs on as soon as the sample is taken.
#include <cstddef>
#include <cstdint>

namespace zelk::platform {

inline constexpr size_t kMaxSampledFrames = 64;

struct ThreadStopSample {
    uint64_t rip = 0, rsp = 0, rbp = 0;
    size_t frame_count = 0;
    uint64_t frames[kMaxSampledFrames] = {}; // innermost first, starting at rip
};

enum class ThreadStopResult : uint8_t {
    not_stopped, // the thread is gone or did not stop in time
    no_context,  // it stopped but its registers could not be read
    sampled,
};

// Stops thread tid (a thread id of this process, not the caller), walks at most max_frames of
// its stack and, while it is stopped, copies copy_size bytes from copy_from to copy_to (both
// may be null). Waits at most timeout_ms for the thread to stop. Not signal-safe.
ThreadStopResult sample_stopped_thread(uint64_t tid, size_t max_frames, const void* copy_from, void* copy_to,
                                       size_t copy_size, uint32_t timeout_ms, ThreadStopSample* out);

} // namespace zelk::platform
