#include "platform/threads.h"

#include "platform/faults.h"
#include "platform/thread_info.h"
#include "platform/threads_os.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace zelk::platform {

// The fault chain's, when it is linked in (a program of the threads alone has none).
void release_fault_stack() __attribute__((weak));

struct HostThread {
    pthread_t thread{};
    std::atomic<uint64_t> tid{0}; // published by the thread itself as it starts
    HostThreadProc proc = nullptr;
    void* arg = nullptr;
    std::atomic<bool> started{false}; // start_host_thread made the system thread
    void* stack_base = nullptr;       // the stack taken at creation, until the thread starts
    size_t stack_bytes = 0;
    std::weak_ptr<HostThread> self;
    ~HostThread();
};

namespace {

// Thread stacks are ours and reused: the C library keeps no stack larger than its small cache,
// so each thread with a big stack would map, protect and unmap one (the process's memory map
// lock, contended). A thread notes its stack as it ends; the next creation joins it (it has
// then left the stack) and takes the stack for the new thread.
struct Stack {
    void* base = nullptr; // the guard page, then the usable range
    size_t bytes = 0;     // usable bytes
};
constexpr size_t kGuard = 0x10000;
constexpr size_t kKeptStacks = 4;

// Never destroyed: threads may still end while the process's destructors run.
struct Stacks {
    std::mutex mutex;
    std::vector<std::pair<pthread_t, Stack>> ended; // noted by ending threads, not joined yet
    std::vector<Stack> free;
    bool exiting = false; // the process exits: ending threads detach themselves
};
Stacks& g_stacks = *new Stacks;
std::mutex& g_stacks_mutex = g_stacks.mutex;
std::vector<std::pair<pthread_t, Stack>>& g_ended = g_stacks.ended;
std::vector<Stack>& g_free_stacks = g_stacks.free;

void unmap_stack(const Stack& s) {
    munmap(s.base, s.bytes + kGuard);
}

// Joins the ended threads that have left their stacks, without waiting for the others (those
// stay listed), and keeps the stacks (up to kKeptStacks).
void reap_ended_threads() {
    std::lock_guard<std::mutex> lock(g_stacks_mutex);
    for (size_t i = 0; i < g_ended.size();) {
        auto [thread, stack] = g_ended[i];
        if (pthread_tryjoin_np(thread, nullptr) != 0) {
            ++i;
            continue;
        }
        g_ended[i] = g_ended.back();
        g_ended.pop_back();
        if (g_free_stacks.size() < kKeptStacks)
            g_free_stacks.push_back(stack);
        else
            unmap_stack(stack);
    }
}

// At exit nothing reaps any more: the listed threads are detached, as are those ending later.
void detach_ended_threads() {
    std::lock_guard<std::mutex> lock(g_stacks_mutex);
    g_stacks.exiting = true;
    for (auto& ended : g_ended)
        pthread_detach(ended.first);
    g_ended.clear();
}

bool take_stack(size_t bytes, Stack* out) {
    static const bool exit_hook = [] {
        std::atexit(detach_ended_threads);
        return true;
    }();
    (void)exit_hook;
    {
        std::lock_guard<std::mutex> lock(g_stacks_mutex);
        for (size_t i = 0; i < g_free_stacks.size(); ++i) {
            if (g_free_stacks[i].bytes != bytes) continue;
            *out = g_free_stacks[i];
            g_free_stacks.erase(g_free_stacks.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    // A reservation: pages are committed as the thread touches them.
    void* base = mmap(nullptr, bytes + kGuard, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return false;
    if (mprotect(base, kGuard, PROT_NONE) != 0) {
        munmap(base, bytes + kGuard);
        return false;
    }
    *out = Stack{base, bytes};
    return true;
}

// Notes the thread's stack for reuse when the thread ends, however it ends (its procedure
// returns or it exits): the last thread-local object of the thread to be destroyed.
struct EndNote {
    Stack stack;
    ~EndNote() {
        if (!stack.base) return;
        if (release_fault_stack) release_fault_stack();
        std::lock_guard<std::mutex> lock(g_stacks_mutex);
        if (g_stacks.exiting)
            pthread_detach(pthread_self());
        else
            g_ended.emplace_back(pthread_self(), stack);
    }
};
thread_local EndNote t_end_note;

// Both the creator's handle and the running thread hold the record.
struct StartRecord {
    std::shared_ptr<HostThread> thread;
    Stack stack;
};

// No start handshake: the thread runs as soon as it exists, and whatever must be set before its
// work is set by its procedure (placement needs the thread's own id, which only it knows here).
void* thread_start(void* raw) {
    auto* record = static_cast<StartRecord*>(raw);
    std::shared_ptr<HostThread> t = std::move(record->thread);
    t_end_note.stack = record->stack;
    delete record;
    // Read once: the thread's own later reads (its placement, its registration) take the cached id.
    t->tid.store(current_thread_id(), std::memory_order_release);
    HostThreadProc proc = t->proc;
    void* arg = t->arg;
    t.reset();
    proc(arg);
    return nullptr;
}

} // namespace

HostThread::~HostThread() {
    // A thread that was never started leaves its stack for the next one.
    if (!stack_base) return;
    std::lock_guard<std::mutex> lock(g_stacks_mutex);
    if (g_free_stacks.size() < kKeptStacks)
        g_free_stacks.push_back(Stack{stack_base, stack_bytes});
    else
        unmap_stack(Stack{stack_base, stack_bytes});
}

HostThread* create_host_thread(uint64_t stack_bytes, HostThreadProc proc, void* arg, int* error) {
    const uint64_t min_stack = static_cast<uint64_t>(PTHREAD_STACK_MIN);
    if (stack_bytes < min_stack) stack_bytes = min_stack;
    const size_t page = 0x1000;
    size_t bytes = static_cast<size_t>((stack_bytes + page - 1) & ~(page - 1));
    reap_ended_threads();
    Stack stack;
    if (!take_stack(bytes, &stack)) {
        if (error) *error = ENOMEM;
        return nullptr;
    }
    auto t = std::make_shared<HostThread>();
    t->proc = proc;
    t->arg = arg;
    t->stack_base = stack.base;
    t->stack_bytes = stack.bytes;
    t->self = t;
    threads_os::keep_handle(t);
    return t.get();
}

bool start_host_thread(HostThread* thread, int* error) {
    if (!thread || thread->started) {
        if (error) *error = EINVAL;
        return false;
    }
    std::shared_ptr<HostThread> ref = thread->self.lock();
    if (!ref) {
        if (error) *error = EINVAL;
        return false;
    }
    const Stack stack{thread->stack_base, thread->stack_bytes};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstack(&attr, static_cast<char*>(stack.base) + kGuard, stack.bytes);
    auto* start = new StartRecord{ref, stack};
    if (rc == 0) rc = pthread_create(&thread->thread, &attr, thread_start, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        if (error) *error = rc;
        return false;
    }
    thread->started = true;
    thread->stack_base = nullptr; // the thread's now; it notes it for reuse as it ends
    return true;
}

// A thread here is a clone of its creator in these respects.
bool new_threads_inherit_placement() {
    return true;
}

HostThread* adopt_current_thread() {
    auto t = std::make_shared<HostThread>();
    t->thread = pthread_self();
    t->tid.store(current_thread_id());
    t->started = true;
    threads_os::keep_handle(t);
    return t.get();
}

// A thread here is named by its pthread_t and its id, neither of which needs closing.
void threads_os::close_handle(HostThread&) {}

void exit_current_thread() {
    pthread_exit(nullptr);
}

uint64_t host_thread_id(const HostThread* thread) {
    return thread ? thread->tid.load(std::memory_order_acquire) : 0;
}

// The calls below name a thread by its id: 0 (a thread that has not published it yet) would
// name the caller.
bool set_thread_affinity(HostThread* thread, uint64_t mask) {
    if (!thread || !mask || !host_thread_id(thread)) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 64; ++i)
        if (mask >> i & 1) CPU_SET(i, &set);
    return sched_setaffinity(static_cast<pid_t>(host_thread_id(thread)), sizeof set, &set) == 0;
}

uint64_t thread_affinity(const HostThread* thread) {
    if (!thread || !host_thread_id(thread)) return 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(static_cast<pid_t>(host_thread_id(thread)), sizeof set, &set) != 0) return 0;
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        if (CPU_ISSET(i, &set)) mask |= 1ull << i;
    return mask;
}

uint64_t current_thread_affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        if (CPU_ISSET(i, &set)) mask |= 1ull << i;
    return mask;
}

bool set_current_thread_timer_slack(uint64_t ns) {
    return prctl(PR_SET_TIMERSLACK, ns ? ns : 1, 0, 0, 0) == 0;
}

int nice_for_priority_level(int level) {
    // Windows' levels step by one; nice steps are weaker, so each level moves five of them.
    static constexpr int kNice[] = {10, 5, 0, -5, -10, -15};
    return kNice[threads_os::clamp_priority_level(level) + 2];
}

bool set_thread_priority_level(HostThread* thread, int level) {
    if (!thread || !host_thread_id(thread)) return false;
    // On Linux every thread has its own nice value, set through its thread id.
    return setpriority(PRIO_PROCESS, static_cast<id_t>(host_thread_id(thread)),
                       nice_for_priority_level(level)) == 0;
}

uint64_t thread_cpu_time_ns(const HostThread* thread) {
    if (!thread || !thread->started) return 0;
    clockid_t clock;
    if (pthread_getcpuclockid(thread->thread, &clock) != 0) return 0;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t current_thread_cpu_time_ns() {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool open_current_thread_cpu_clock(uint64_t* clock) {
    clockid_t id;
    if (pthread_getcpuclockid(pthread_self(), &id) != 0) return false;
    *clock = static_cast<uint64_t>(static_cast<int64_t>(id)); // thread CPU clock ids are negative
    return true;
}

uint64_t read_thread_cpu_clock_ns(uint64_t clock) {
    timespec ts{};
    if (clock_gettime(static_cast<clockid_t>(static_cast<int64_t>(clock)), &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int current_processor() {
    return sched_getcpu();
}

void yield_processor() {
    sched_yield();
}

void sleep_until_perf_counter(uint64_t deadline) {
    // perf_counter counts nanoseconds of CLOCK_MONOTONIC here.
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline / 1000000000ull);
    at.tv_nsec = static_cast<long>(deadline % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

void sleep_high_resolution(uint64_t ns) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t total = static_cast<uint64_t>(now.tv_nsec) + ns;
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(total / 1000000000ull);
    deadline.tv_nsec = static_cast<long>(total % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace zelk::platform
