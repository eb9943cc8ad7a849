// Host threads on Windows: CreateThread, started suspended so the creator can set priority
// and affinity before the first instruction. Priorities use Windows' own levels.
// Precise sleeps wait on a high-resolution waitable timer (one per thread), falling back to
// a plain waitable timer where the system lacks the flag (Wine 8, Windows before 10 1803).
#include "platform/clock.h"
#include "platform/processor.h"
#include "platform/threads.h"
#include "platform/threads_os.h"

#include <atomic>
#include <cxxabi.h>
#include <memory>
#include <mutex>

#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace zelk::platform {

struct HostThread {
    HANDLE handle = nullptr;
    std::atomic<uint64_t> tid{0};
    HostThreadProc proc = nullptr;
    void* arg = nullptr;
};

namespace {

struct StartRecord {
    std::shared_ptr<HostThread> thread;
};

DWORD WINAPI thread_start(void* raw) {
    std::shared_ptr<HostThread> t = std::move(static_cast<StartRecord*>(raw)->thread);
    delete static_cast<StartRecord*>(raw);
    HostThreadProc proc = t->proc;
    void* arg = t->arg;
    t.reset();
    proc(arg);
    return 0;
}

// Windows' levels: idle, lowest, below normal, normal, above normal, highest, time critical.
int windows_level(int level) {
    static constexpr int kLevels[] = {THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL,
                                      THREAD_PRIORITY_NORMAL,  THREAD_PRIORITY_ABOVE_NORMAL,
                                      THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL};
    return kLevels[threads_os::clamp_priority_level(level) + 2];
}

uint64_t filetime_ns(const FILETIME& ft) {
    return ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) * 100;
}

uint64_t cpu_time_of(HANDLE h) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(h, &created, &exited, &kernel, &user)) return 0;
    return filetime_ns(kernel) + filetime_ns(user);
}

// The thread's timer: high resolution where the system has it.
HANDLE thread_timer() {
    thread_local HANDLE timer = [] {
        HANDLE h =
            CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (!h) h = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        return h;
    }();
    return timer;
}

void wait_relative_100ns(int64_t ticks) {
    if (ticks <= 0) return;
    HANDLE timer = thread_timer();
    LARGE_INTEGER due;
    due.QuadPart = -ticks;
    if (timer && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
        WaitForSingleObject(timer, INFINITE);
        return;
    }
    Sleep(static_cast<DWORD>((ticks + 9999) / 10000));
}

// mingw's thread-local variables live in blocks that a thread-exit key of the C runtime frees;
// the destructors of C++ thread_local objects run from a second key. Keys run in the order they
// were made, so when the storage key came first, destructors ran on freed memory (a crash at
// the end of the first guest thread). Registering one thread-exit destructor before any
// thread-local variable is touched makes the destructors' key the first one.
void no_op(void*) {}
int g_exit_order_anchor = 0;
__attribute__((constructor(101))) void order_thread_exit_keys() {
    __cxxabiv1::__cxa_thread_atexit(no_op, &g_exit_order_anchor, nullptr);
}

// Under Wine the first thread that ends in a process loads the host's unwinder library, under
// the host loader's lock. A process that ended at that moment (its main thread returning while
// a finished guest thread was still ending) could be left with the lock taken for good: its own
// end then waited on it until the wine server, seeing every thread gone, killed it half a
// second later (SIGKILL after a passing run). One thread that ends before the first host thread
// of ours starts takes that load out of every later thread's end.
DWORD WINAPI end_at_once(void*) {
    return 0;
}

void end_one_thread_first() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!running_under_wine()) return;
        if (HANDLE h = CreateThread(nullptr, 0, end_at_once, nullptr, 0, nullptr)) {
            WaitForSingleObject(h, INFINITE);
            CloseHandle(h);
        }
    });
}

} // namespace

// A new thread here has normal priority and the process's affinity, whoever made it.
bool new_threads_inherit_placement() {
    return false;
}

HostThread* create_host_thread(uint64_t stack_bytes, HostThreadProc proc, void* arg, int* error) {
    end_one_thread_first();
    auto t = std::make_shared<HostThread>();
    t->proc = proc;
    t->arg = arg;
    auto* start = new StartRecord{t};
    DWORD tid = 0;
    // The size is a reservation: pages are committed as the stack grows.
    HANDLE h = CreateThread(nullptr, static_cast<SIZE_T>(stack_bytes), thread_start, start,
                            CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, &tid);
    if (!h) {
        delete start;
        if (error) *error = static_cast<int>(GetLastError());
        return nullptr;
    }
    t->handle = h;
    t->tid.store(tid, std::memory_order_release);
    threads_os::keep_handle(t);
    return t.get();
}

bool start_host_thread(HostThread* thread, int* error) {
    if (thread && thread->handle && ResumeThread(thread->handle) != static_cast<DWORD>(-1)) return true;
    if (error) *error = thread && thread->handle ? static_cast<int>(GetLastError()) : ERROR_INVALID_HANDLE;
    return false;
}

HostThread* adopt_current_thread() {
    auto t = std::make_shared<HostThread>();
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &t->handle, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    t->tid.store(GetCurrentThreadId());
    threads_os::keep_handle(t);
    return t.get();
}

void threads_os::close_handle(HostThread& thread) {
    if (thread.handle) {
        CloseHandle(thread.handle);
        thread.handle = nullptr;
    }
}

void exit_current_thread() {
    ExitThread(0);
}

uint64_t host_thread_id(const HostThread* thread) {
    return thread ? thread->tid.load(std::memory_order_acquire) : 0;
}

bool set_thread_affinity(HostThread* thread, uint64_t mask) {
    if (!thread || !mask || !thread->handle) return false;
    return SetThreadAffinityMask(thread->handle, static_cast<DWORD_PTR>(mask)) != 0;
}

uint64_t thread_affinity(const HostThread* thread) {
    if (!thread || !thread->handle) return 0;
    // Windows reads a thread's mask only by setting it: set the process mask, put back the old.
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    DWORD_PTR old = SetThreadAffinityMask(thread->handle, process);
    if (old) SetThreadAffinityMask(thread->handle, old);
    return old;
}

uint64_t current_thread_affinity() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
    DWORD_PTR old = SetThreadAffinityMask(GetCurrentThread(), process);
    if (old) SetThreadAffinityMask(GetCurrentThread(), old);
    return old;
}

// Windows has no per-thread timer slack; the high-resolution timer gives the precision.
bool set_current_thread_timer_slack(uint64_t) {
    return true;
}

// No nice values on Windows: the level is the thread priority itself.
int nice_for_priority_level(int level) {
    return windows_level(level);
}

bool set_thread_priority_level(HostThread* thread, int level) {
    if (!thread || !thread->handle) return false;
    return SetThreadPriority(thread->handle, windows_level(level)) != 0;
}

uint64_t thread_cpu_time_ns(const HostThread* thread) {
    return thread && thread->handle ? cpu_time_of(thread->handle) : 0;
}

uint64_t current_thread_cpu_time_ns() {
    return cpu_time_of(GetCurrentThread());
}

bool open_current_thread_cpu_clock(uint64_t* clock) {
    HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentThreadId());
    if (!h) return false;
    *clock = reinterpret_cast<uint64_t>(h);
    return true;
}

uint64_t read_thread_cpu_clock_ns(uint64_t clock) {
    return clock ? cpu_time_of(reinterpret_cast<HANDLE>(clock)) : 0;
}

int current_processor() {
    return static_cast<int>(GetCurrentProcessorNumber());
}

void yield_processor() {
    SwitchToThread();
}

void sleep_until_perf_counter(uint64_t deadline) {
    const uint64_t freq = perf_frequency();
    for (;;) {
        uint64_t now = perf_counter();
        if (now >= deadline) return;
        const uint64_t left = deadline - now;
        wait_relative_100ns(
            static_cast<int64_t>(left / freq * 10000000ull + left % freq * 10000000ull / freq));
    }
}

void sleep_high_resolution(uint64_t ns) {
    const uint64_t freq = perf_frequency();
    sleep_until_perf_counter(perf_counter() + ns / 1000000000ull * freq +
                             ns % 1000000000ull * freq / 1000000000ull);
}

void sleep_ns(uint64_t ns) {
    sleep_high_resolution(ns);
}

} // namespace zelk::platform
