// A real-time signal stops the thread: its handler runs on the thread itself, reads the
// interrupted registers from the signal frame, walks the stack and copies the asked bytes, then
// returns, and the thread goes on. The caller waits for the handler's answer, bounded.
#include "platform/thread_sampler.h"

#include "platform/crash_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace zelk::platform {
namespace {

// The handler and the caller meet here. A late handler of an abandoned request finds the slot
// no longer pending (or pending for the same thread again) and does no harm.
enum SlotState : uint32_t { kIdle, kPending, kWorking, kDone, kAbandoned };

struct Slot {
    std::atomic<uint32_t> state{kIdle};
    uint64_t tid = 0;
    size_t max_frames = 0;
    const void* copy_from = nullptr;
    size_t copy_size = 0;
    unsigned char copied[256] = {};
    bool has_context = false;
    ThreadStopSample sample;
    uint64_t scratch[160] = {};
};
Slot g_slot;
std::mutex g_one_at_a_time;
std::once_flag g_installed;
int g_signal = 0;

void on_sample_signal(int, siginfo_t*, void* native) {
    int saved_errno = errno;
    uint32_t expected = kPending;
    if (static_cast<uint64_t>(syscall(SYS_gettid)) == g_slot.tid &&
        g_slot.state.compare_exchange_strong(expected, kWorking, std::memory_order_acq_rel)) {
        const auto* uc = static_cast<const ucontext_t*>(native);
        ThreadStopSample& s = g_slot.sample;
        g_slot.has_context = uc != nullptr;
        if (uc) {
            s.rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
            s.rsp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
            s.rbp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
            CrashEvent event;
            event.native = native;
            size_t cap = g_slot.max_frames < kMaxSampledFrames ? g_slot.max_frames : kMaxSampledFrames;
            s.frame_count = walk_host_stack_with(
                event, g_slot.scratch, sizeof g_slot.scratch / sizeof g_slot.scratch[0], s.frames, cap);
        }
        if (g_slot.copy_from && g_slot.copy_size)
            std::memcpy(g_slot.copied, g_slot.copy_from, g_slot.copy_size);
        g_slot.state.store(kDone, std::memory_order_release);
    }
    errno = saved_errno;
}

bool install() {
    std::call_once(g_installed, [] {
        // Above glibc's own real-time signals and clear of the ones the rest of the runtime uses.
        int sig = SIGRTMIN + 6;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_sample_signal;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (sigaction(sig, &sa, nullptr) == 0) g_signal = sig;
    });
    return g_signal != 0;
}

void pause_briefly() {
    struct timespec ts {
        0, 100000
    }; // 0.1 ms
    nanosleep(&ts, nullptr);
}

uint64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

} // namespace

ThreadStopResult sample_stopped_thread(uint64_t tid, size_t max_frames, const void* copy_from, void* copy_to,
                                       size_t copy_size, uint32_t timeout_ms, ThreadStopSample* out) {
    if (!install() || copy_size > sizeof g_slot.copied || tid == static_cast<uint64_t>(syscall(SYS_gettid)))
        return ThreadStopResult::not_stopped;
    std::lock_guard<std::mutex> lock(g_one_at_a_time);
    // A handler of an abandoned request may still be finishing.
    for (uint32_t st = g_slot.state.load(std::memory_order_acquire); st == kWorking;
         st = g_slot.state.load(std::memory_order_acquire))
        pause_briefly();
    g_slot.tid = tid;
    g_slot.max_frames = max_frames;
    g_slot.copy_from = copy_from;
    g_slot.copy_size = copy_from && copy_to ? copy_size : 0;
    g_slot.sample = ThreadStopSample{};
    g_slot.has_context = false;
    g_slot.state.store(kPending, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), static_cast<pid_t>(tid), g_signal) != 0) {
        g_slot.state.store(kIdle, std::memory_order_release);
        return ThreadStopResult::not_stopped;
    }
    uint64_t give_up = monotonic_ms() + timeout_ms;
    for (;;) {
        uint32_t st = g_slot.state.load(std::memory_order_acquire);
        if (st == kDone) break;
        if (st == kPending && monotonic_ms() >= give_up) {
            uint32_t expected = kPending;
            if (g_slot.state.compare_exchange_strong(expected, kAbandoned, std::memory_order_acq_rel))
                return ThreadStopResult::not_stopped;
            continue; // the handler took it just now: wait for its answer
        }
        pause_briefly();
    }
    if (out) *out = g_slot.sample;
    if (g_slot.copy_size) std::memcpy(copy_to, g_slot.copied, g_slot.copy_size);
    bool had = g_slot.has_context;
    g_slot.state.store(kIdle, std::memory_order_release);
    return had ? ThreadStopResult::sampled : ThreadStopResult::no_context;
}

} // namespace zelk::platform
