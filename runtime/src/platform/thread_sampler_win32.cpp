// SuspendThread stops the thread; its registers come from GetThreadContext and its stack is
// unwound from them while it stays stopped; then ResumeThread.
#include "platform/thread_sampler.h"

#include "platform/crash_signals.h"

#include <cstring>
#include <mutex>

#include <windows.h>

namespace zelk::platform {

ThreadStopResult sample_stopped_thread(uint64_t tid, size_t max_frames, const void* copy_from, void* copy_to,
                                       size_t copy_size, uint32_t, ThreadStopSample* out) {
    static std::mutex one_at_a_time;
    if (tid == GetCurrentThreadId()) return ThreadStopResult::not_stopped;
    HANDLE h = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                          static_cast<DWORD>(tid));
    if (!h) return ThreadStopResult::not_stopped;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    ThreadStopResult result = ThreadStopResult::not_stopped;
    if (SuspendThread(h) != static_cast<DWORD>(-1)) {
        CONTEXT ctx{};
        ctx.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        if (GetThreadContext(h, &ctx)) {
            ThreadStopSample s;
            s.rip = ctx.Rip;
            s.rsp = ctx.Rsp;
            s.rbp = ctx.Rbp;
            CrashEvent event;
            event.native = &ctx;
            s.frame_count = walk_host_stack(event, s.frames,
                                            max_frames < kMaxSampledFrames ? max_frames : kMaxSampledFrames);
            if (copy_from && copy_to && copy_size) std::memcpy(copy_to, copy_from, copy_size);
            if (out) *out = s;
            result = ThreadStopResult::sampled;
        } else {
            result = ThreadStopResult::no_context;
        }
        ResumeThread(h);
    }
    CloseHandle(h);
    return result;
}

} // namespace zelk::platform
