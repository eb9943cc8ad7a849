// The guest clock, sleeping, and the process, information and debug system calls.
#include "kernel/process_svc.h"

#include "core/config.h"
#include "core/log.h"
#include "core/run_mode.h"
#include "core/title_profile.h"
#include "diag/run_summary.h"
#include "guest/address_space.h"
#include "guest/guest_interface.h"
#include "guest/memory_regions.h"
#include "guest/memory_svc.h"
#include "guest/module_loader.h"
#include "guest/title_info.h"
#include "kernel/handle_table.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"
#include "kernel/virtual_waits.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/thread_info.h"
#include "platform/threads.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace zelk::kernel {
namespace {

constexpr uint32_t kResultOutOfMemory = 0xD001;
constexpr uint32_t kResultBadHandle = 0xE401;
constexpr uint32_t kResultUnreadable = 0xE601;
constexpr uint32_t kResultBadInfo = 0xE801;

// Seed for GetInfo type 11 when [process] entropy_seed is not set.
constexpr uint64_t kDefaultEntropySeed = 0x7A656C6B2D726E67ull; // fixed: runs differ only when asked
constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;
// 10 ms: how long a sleeping thread with a wait pump goes at most between two calls of the pump.
constexpr int64_t kPumpSliceNs = 10000000;
constexpr uint64_t kAnyCore = ~0ull;

// Counts guest ticks in deterministic runs only; guest_ticks() adds one per read and
// harness_sleep() adds the slept time.
std::atomic<uint64_t> g_virtual_clock{0};
// Host thread id that harness_sleep() compares with the caller; 0 lets whichever thread sleeps
// move the clock itself.
std::atomic<uint64_t> g_clock_driver{0};

// Ticks at frequency f from a count at frequency q, without overflow.
uint64_t convert(uint64_t count, uint64_t q, uint64_t f) {
    // Whole seconds and the rest are scaled apart, because count * f could pass 64 bits. With q =
    // 1000000000, f = 19200000 and count = 2500000000 this is 2 * 19200000 + 500000000 * 19200000
    // / 1000000000 = 48000000. The result rounds down, and q must not be 0.
    return f * (count / q) + f * (count % q) / q;
}

// GetInfo's fixed answers.
struct InfoRow {
    uint32_t type;
    uint64_t value;
};
// svc_get_info() searches this table before its switch, so a type listed here needs no case there.
// Neither the handle nor the sub-type is checked for these rows.
constexpr InfoRow kFixedInfo[] = {
    {1, 0xFFFFFFFF0000000ull},
    {2, 0x6000000000ull},
    {3, 0x200000000ull},
    {4, 0x7800000000ull},
    {5, 0x300000000ull},
    {8, 0},
    {9, 0},
    {10, 0},
    {12, 0x8000000ull},
    {13, 0x7FF8000000ull},
    {14, 0x7C00000000ull},
    {15, 0x100000000ull},
    {17, 0},
    {23, 1},
    {31, 0},
    {32, 0},
    {33, 0x1000},
    {36, 0x8000000000ull},
    {37, 0},
    {38, 0},
};
// Types whose sub-type must be 0.
constexpr InfoRow kSubZeroInfo[] = {{28, 0}, {29, 0x7200000000ull}, {30, 0x100000000ull}};

uint64_t program_id() {
    // A [process] program_id wins as soon as it is set, even to 0; otherwise [title] program_id
    // applies, with the title's own id as its default.
    if (has_setting("process", "program_id"))
        return static_cast<uint64_t>(get_int("process", "program_id", 0));
    return static_cast<uint64_t>(
        get_int("title", "program_id", static_cast<int64_t>(title_info().program_id)));
}

// Types 25 and 0xF0000002: the thread's CPU time in guest ticks.
uint32_t thread_cpu_time(uint32_t handle, uint64_t sub, uint64_t* out) {
    // A handle that names nothing is an error, while an object that is not a thread passes this
    // test and ends below as success with *out untouched.
    if (handle != kCurrentThreadHandle && !lookup_kobject(handle)) return kResultBadHandle;
    // The sub-type is a core number from 0 to 7, or all ones for the time on all cores together.
    if (sub != kAnyCore && sub > 7) return kResultBadInfo;
    std::shared_ptr<KThread> thread = lookup_kthread(handle);
    // The whole CPU time is booked on the ideal core. For a thread with ideal core 1, sub-types 1
    // and all ones give the full time; core 0 succeeds and leaves the 0 that svc_get_info()
    // preset.
    if (!thread ||
        (sub != kAnyCore && sub != static_cast<uint64_t>(thread->ideal_core.load(std::memory_order_relaxed))))
        return 0;
    uint64_t ns = handle == kCurrentThreadHandle ? platform::current_thread_cpu_time_ns()
                                                 : platform::thread_cpu_time_ns(thread->host_thread);
    *out = convert(ns, 1000000000ull, guest_tick_frequency());
    return 0;
}

// Last step of svc_break() and svc_return_from_exception(). The attribute is a promise:
// raise_guest_exception() must not return, since leaving a noreturn function is undefined
// behaviour.
[[noreturn]] void end_after_guest_fatal() {
    raise_guest_exception(kGuestBreakException, 2);
}

// Deterministic runs: the slept time moves the virtual clock (at the title's frequency).
void harness_sleep(int64_t n) {
    // A sleep shorter than one tick rounds down to 0 ticks and only yields: at 19.2 MHz, n = 50
    // gives 0.96, so 0.
    uint64_t ticks = convert(static_cast<uint64_t>(n), 1000000000ull, guest_tick_frequency());
    uint64_t driver = g_clock_driver.load(std::memory_order_relaxed);
    if (ticks > 0 && driver) {
        if (driver == platform::current_thread_id()) {
            // The clock moves first, so that the waits this sleep makes due are already due when
            // they are looked for.
            g_virtual_clock.fetch_add(ticks);
            wake_due_virtual_waits();
        } else {
            // A thread that is not the driver must not move the clock here; it waits until the
            // others have moved it by ticks.
            uint64_t start_clock = g_virtual_clock.load();
            uint64_t start = platform::perf_counter();
            uint64_t freq = platform::perf_frequency();
            // Listed as blocked: when the other guest threads wait too, the clock moves on.
            VirtualSleep listed(start_clock + ticks, real_due_in(n));
            // Three things end this wait: the virtual clock has advanced far enough, n nanoseconds
            // of real time have passed, or the run is no longer deterministic. The real-time limit
            // keeps a sleeper from hanging when nothing moves the clock.
            while (g_virtual_clock.load() - start_clock < ticks && deterministic_run()) {
                int64_t elapsed =
                    static_cast<int64_t>(convert(platform::perf_counter() - start, freq, 1000000000ull));
                int64_t left = n - elapsed;
                if (left <= 0) return;
                // With 2 ms or more left a 1 ms sleep fits with room for a late wake-up; closer to
                // the end it yields instead.
                if (left >= 2000000)
                    platform::sleep_high_resolution(1000000);
                else
                    platform::yield_processor();
            }
            return;
        }
    } else if (ticks > 0) {
        // Without a driver the sleeper advances the clock itself and does not wait at all.
        g_virtual_clock.fetch_add(ticks);
        wake_due_virtual_waits();
    }
    platform::yield_processor();
}

} // namespace

uint64_t guest_ticks() {
    // fetch_add returns the old count, so the + 1 gives the value this read made; two threads
    // reading at once get different ticks.
    if (deterministic_run()) return g_virtual_clock.fetch_add(1) + 1;
    // Read once, on the first call, and kept for the rest of the run.
    static const uint64_t q = platform::perf_frequency();
    return convert(platform::perf_counter(), q, guest_tick_frequency());
}

// Moving the clock through this reference wakes nothing by itself; harness_sleep() follows its own
// advances with wake_due_virtual_waits().
std::atomic<uint64_t>& guest_virtual_clock() {
    return g_virtual_clock;
}
void set_clock_driving_thread(uint64_t host_thread_id) {
    g_clock_driver.store(host_thread_id);
}

void yield_thread() {
    KThread* t = current_kthread();
    // The starvation guard sets and clears this flag from its own thread. A caller without a guest
    // thread takes the yield branch.
    if (t && t->boosted.load(std::memory_order_relaxed))
        __builtin_ia32_pause();
    else
        platform::yield_processor();
}

namespace {

// How late this thread's timed sleeps end, as a moving average in nanoseconds. A precise sleep
// wakes this much (plus a little) before its deadline and yields the rest.
struct SleepLateness {
    bool slack_set = false;
    // The starting guess: it makes the first margin 50000 * 3 / 2 + 2000 = 77000 ns, until
    // measured wake-ups replace it.
    int64_t average_ns = 50000;
};
// One record per thread, so sleep_precise() updates it without a lock.
thread_local SleepLateness t_lateness;

constexpr int64_t kMinMarginNs = 5000, kMaxMarginNs = 100000;

int64_t wake_margin_ns() {
    // Half as much again as the average, plus 2 us. An average of 10 us gives 17 us; an average of
    // 0 is raised to the 5 us minimum, and from about 65.3 us on the 100 us cap holds, which
    // limits how long the tail of a sleep can spin.
    return std::clamp(t_lateness.average_ns * 3 / 2 + 2000, kMinMarginNs, kMaxMarginNs);
}

} // namespace

void sleep_precise(int64_t n) {
    if (n <= 0) {
        yield_thread();
        return;
    }
    SleepLateness& late = t_lateness;
    // The slack belongs to the host thread and stays set, so one call per thread is enough.
    if (!late.slack_set) {
        // The default 50 us slack lets the system end every timed sleep that much later.
        platform::set_current_thread_timer_slack(1);
        late.slack_set = true;
    }
    uint64_t freq = platform::perf_frequency();
    uint64_t start = platform::perf_counter();
    uint64_t deadline = start + static_cast<uint64_t>(n) * freq / 1000000000ull;
    // Taken before sleeping, so this sleep uses what earlier ones taught; its own lateness counts
    // from the next one on.
    int64_t margin = wake_margin_ns();
    if (n <= margin) {
        // Shorter than the timer's lateness: the timer alone, never a spin for the whole sleep.
        platform::sleep_until_perf_counter(deadline);
        return;
    }
    // Cannot fall before start, because n is greater than margin here.
    uint64_t wake_at = deadline - static_cast<uint64_t>(margin) * freq / 1000000000ull;
    platform::sleep_until_perf_counter(wake_at);
    uint64_t woke = platform::perf_counter();
    // A wake-up at or before wake_at counts as 0; the unsigned difference would wrap to a huge
    // value otherwise.
    int64_t lateness = woke > wake_at ? static_cast<int64_t>((woke - wake_at) * 1000000000ull / freq) : 0;
    // Moves an eighth of the way to the new value: an average of 50000 and a lateness of 90000
    // give 55000. The cap at 400 us means that one long preemption raises the average by at most
    // 50 us.
    late.average_ns += (std::min<int64_t>(lateness, 4 * kMaxMarginNs) - late.average_ns) / 8;
    // Covers the margin that the timer left over. For a boosted thread yield_thread() is only a
    // pause hint, so this part then keeps the processor busy.
    while (platform::perf_counter() < deadline)
        yield_thread();
}

// Adds the span of the loaded images, the guest heap and a fixed 64 MiB. svc_get_system_info()
// uses the same sum for type 1, sub-type 0, so both calls agree.
uint64_t used_memory_bytes() {
    uint64_t sum = 0;
    for (const GuestImage* image : snapshot_images())
        sum += image->span;
    return sum + mem::guest_heap_size() + 0x4000000ull;
}

void svc_sleep_thread(GuestContext* ctx) {
    // Read as signed: a register of all ones is -1 and yields once, where an unsigned reading
    // would sleep for centuries.
    int64_t n = static_cast<int64_t>(ctx->x[0]);
    if (n <= 0) {
        yield_thread();
        return;
    }
    // Has to come before the real sleeps below, which would let time pass without moving the
    // virtual clock.
    if (deterministic_run()) {
        harness_sleep(n);
        return;
    }
    // A sleep of one slice or less skips the pump lookup.
    if (n > kPumpSliceNs) {
        if (WaitPump pump = wait_pump_for_caller()) {
            uint64_t end = platform::perf_counter() +
                           static_cast<uint64_t>(n) * platform::perf_frequency() / 1000000000ull;
            auto remaining = [&] {
                uint64_t now = platform::perf_counter();
                // The pump may run past the end, and end - now is unsigned, so that case is
                // answered with 0 first.
                return now >= end ? int64_t{0}
                                  : static_cast<int64_t>(
                                        convert(end - now, platform::perf_frequency(), 1000000000ull));
            };
            // The time left is measured against a fixed end, so time spent in pump() comes off the
            // sleep. A 25 ms sleep runs two slices of 10 ms with a pump after each, and the last 5
            // ms or less go to sleep_precise() below.
            while ((n = remaining()) > kPumpSliceNs) {
                sleep_precise(kPumpSliceNs);
                pump();
            }
            if (n <= 0) return;
        }
    }
    sleep_precise(n);
}

void svc_get_system_tick(GuestContext* ctx) {
    ctx->x[0] = guest_ticks();
}

void svc_get_process_id(GuestContext* ctx) {
    // x1 carries the handle in and the id out, so it is read before it is cleared; a bad handle
    // then leaves 0 there.
    uint32_t handle = static_cast<uint32_t>(ctx->x[1]);
    ctx->x[1] = 0;
    if (handle != kCurrentProcessHandle) {
        ctx->x[0] = kResultBadHandle;
        return;
    }
    ctx->x[1] = static_cast<uint64_t>(get_int("process", "pid", 81));
    ctx->x[0] = 0;
}

void svc_get_info(GuestContext* ctx) {
    // The arguments are copied first because x1 is both the type and the place of the answer.
    uint32_t type = static_cast<uint32_t>(ctx->x[1]);
    uint32_t handle = static_cast<uint32_t>(ctx->x[2]);
    uint64_t sub = ctx->x[3];
    uint64_t value = 0;
    uint32_t result = 0;
    ctx->x[1] = 0;
    bool known = false;
    for (const InfoRow& row : kFixedInfo)
        if (row.type == type) {
            value = row.value;
            known = true;
        }
    for (const InfoRow& row : kSubZeroInfo)
        if (row.type == type) {
            known = true;
            if (sub != 0)
                result = kResultBadInfo;
            else
                value = row.value;
        }
    if (!known) {
        // Assume a match; only the default case takes it back.
        known = true;
        switch (type) {
        case 0:
            // One bit per core from bit 0: 4 cores give 0xF. The count must stay below 64, or the
            // shift is undefined.
            value = (1ull << app_core_count()) - 1;
            break;
        case 6:
        case 21:
            value = mem::app_memory_size();
            break;
        case 7:
        case 22:
            value = used_memory_bytes();
            break;
        case 11:
            // Sub-type 0 returns the seed itself. The factor is odd, so the products for 1 to 7
            // all differ and the eight words are distinct, yet the same in each run with the same
            // seed.
            if (sub > 7)
                result = kResultBadInfo;
            else
                value = static_cast<uint64_t>(
                            get_int("process", "entropy_seed", static_cast<int64_t>(kDefaultEntropySeed))) ^
                        (sub * kGoldenRatio);
            break;
        case 16:
            value = static_cast<uint64_t>(get_int("process", "system_resource_size",
                                                  static_cast<int64_t>(title_info().system_resource_size)));
            break;
        case 18:
            value = program_id();
            break;
        case 20:
            value = mem::user_exception_page();
            if (!value) result = kResultOutOfMemory;
            break;
        case 25:
        case 0xF0000002u:
            // May succeed without writing value, which then stays 0.
            result = thread_cpu_time(handle, sub, &value);
            break;
        default:
            known = false;
        }
    }
    // Only an unknown type is logged; a known type with a bad sub-type fails silently with the
    // same result code.
    if (!known) {
        log_message(LOG_WARN, "svc", "svcGetInfo: unknown type %u sub %llu", type,
                    static_cast<unsigned long long>(sub));
        result = kResultBadInfo;
    }
    // On failure x1 keeps the 0 stored at the start, so the guest gets no half-made value.
    if (result == 0) ctx->x[1] = value;
    ctx->x[0] = result;
}

void svc_get_resource_limit_limit_value(GuestContext* ctx) {
    static constexpr InfoRow kLimits[] = {{1, 512}, {2, 1536}, {3, 128}, {4, 128}};
    uint32_t resource = static_cast<uint32_t>(ctx->x[2]);
    ctx->x[1] = 0;
    // Resource 0 follows the configured memory size, so it cannot sit in the constant table.
    if (resource == 0) {
        ctx->x[1] = mem::app_memory_size();
        ctx->x[0] = 0;
        return;
    }
    for (const InfoRow& row : kLimits)
        if (row.type == resource) {
            ctx->x[1] = row.value;
            ctx->x[0] = 0;
            return;
        }
    ctx->x[0] = kResultBadInfo;
}

void svc_get_resource_limit_current_value(GuestContext* ctx) {
    uint32_t resource = static_cast<uint32_t>(ctx->x[2]);
    ctx->x[1] = 0;
    // Resources 2 to 4 match no branch below and keep these values: success with a count of 0.
    ctx->x[0] = 0;
    if (resource == 0)
        ctx->x[1] = mem::guest_heap_size();
    else if (resource == 1)
        ctx->x[1] = std::max<uint64_t>(1, live_guest_threads());
    else if (resource > 4)
        ctx->x[0] = kResultBadInfo;
}

void svc_get_system_info(GuestContext* ctx) {
    uint32_t type = static_cast<uint32_t>(ctx->x[1]);
    uint64_t sub = ctx->x[3];
    ctx->x[1] = 0;
    static constexpr uint64_t kPoolSizes[] = {0x100000000ull, 0x20000000ull, 0x10000000ull, 0x10000000ull};
    uint32_t result = 0;
    // The sub <= 3 test also keeps the index inside kPoolSizes. For type 1, pool 0 reports all
    // used memory and the other three report 0.
    if (type == 0 && sub <= 3)
        ctx->x[1] = kPoolSizes[sub];
    else if (type == 1 && sub <= 3)
        ctx->x[1] = sub == 0 ? used_memory_bytes() : 0;
    else if (type == 2 && sub <= 1)
        ctx->x[1] = 81;
    else
        result = kResultBadInfo;
    ctx->x[0] = result;
}

void svc_get_process_info(GuestContext* ctx) {
    uint32_t type = static_cast<uint32_t>(ctx->x[2]);
    ctx->x[1] = 0;
    if (type != 0) {
        ctx->x[0] = kResultBadInfo;
        return;
    }
    ctx->x[1] = 2;
    ctx->x[0] = 0;
}

void svc_output_debug_string(GuestContext* ctx) {
    uint64_t address = ctx->x[0];
    uint64_t size = ctx->x[1];
    std::string text;
    // A size of 0 is valid: the address is not looked at and an empty line is logged.
    if (size > 0) {
        // Clipped before the mapping check, so a huge size fails only if its first 1024 bytes are
        // not mapped.
        uint64_t length = size > 1024 ? 1024 : size;
        if (!mem::guest_range_mapped(address, length)) {
            ctx->x[0] = kResultUnreadable;
            return;
        }
        text.assign(reinterpret_cast<const char*>(address), length);
        while (!text.empty() && (text.back() == 0 || text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // Cuts at the first zero byte inside the text: "ab", a zero, "cd" and a newline first lose
        // the newline, then become "ab".
        text.resize(std::strlen(text.c_str()));
    }
    // A format of its own: the log's repeat limit counts lines per format, and the game's lines
    // must not share one budget with every other "%s" message of the runtime.
    log_message(LOG_INFO, "guest", "%.1024s", text.c_str());
    ctx->x[0] = 0;
}

void svc_break(GuestContext* ctx) {
    uint32_t reason = static_cast<uint32_t>(ctx->x[0]);
    uint64_t arg = ctx->x[1], size = ctx->x[2];
    char suffix[128] = "";
    // The argument is read only if it is exactly 4 mapped bytes; otherwise the suffix stays empty
    // and the log line still appears.
    if (size == 4 && arg != 0 && mem::guest_range_mapped(arg, 4)) {
        uint32_t v;
        std::memcpy(&v, reinterpret_cast<const void*>(arg), 4);
        // The low 9 bits are the module and the next 13 the description: 0xE401 prints as module
        // 1, description 114.
        std::snprintf(suffix, sizeof suffix, " (4-byte argument 0x%x: as a Result module %u, description %u)",
                      v, v & 0x1FF, (v >> 9) & 0x1FFF);
    }
    log_message(LOG_ERROR, "svc", "svcBreak reason 0x%x arg 0x%llx size 0x%llx%s lr=0x%llx in f_%llx", reason,
                static_cast<unsigned long long>(arg), static_cast<unsigned long long>(size), suffix,
                static_cast<unsigned long long>(ctx->x[30]),
                static_cast<unsigned long long>(ctx->current_function));
    if (reason & 0x80000000u) return; // a notification: the guest goes on
    // Written before the exception is raised, because control does not come back from there.
    log_lines(LOG_INFO, "runtime", "state at svcBreak:", "state at svcBreak:", describe_run_state());
    end_after_guest_fatal();
}

void svc_return_from_exception(GuestContext* ctx) {
    log_message(LOG_ERROR, "svc",
                "svcReturnFromException(0x%llx): guest exception handlers are not supported",
                static_cast<unsigned long long>(ctx->x[0]));
    end_after_guest_fatal();
}

namespace {
std::atomic<ExitProcessHook> g_exit_process_hook{nullptr};
} // namespace

void set_exit_process_hook(ExitProcessHook hook) {
    // Release here pairs with the acquire in svc_exit_process(), so the hook sees what its owner
    // wrote before setting it.
    g_exit_process_hook.store(hook, std::memory_order_release);
}

void svc_exit_process(GuestContext* ctx) {
    KThread* self = current_kthread();
    log_message(LOG_INFO, "svc", "svcExitProcess from thread %s", self ? self->name.c_str() : "?");
    char part[40];
    std::snprintf(part, sizeof part, "lr=0x%llx", static_cast<unsigned long long>(ctx->x[30]));
    std::string chain = part;
    // Frame records {previous frame, return address}, each checked before it is read.
    uint64_t frame = ctx->x[29];
    // At most 24 frames, so a long chain cannot hold up the exit. The 16 checked bytes cover both
    // words of the record.
    for (int i = 0; i < 24 && frame && mem::guest_range_mapped(frame, 16); ++i) {
        uint64_t record[2];
        std::memcpy(record, reinterpret_cast<const void*>(frame), sizeof record);
        if (record[1]) {
            std::snprintf(part, sizeof part, " <- 0x%llx", static_cast<unsigned long long>(record[1]));
            chain += part;
        }
        // The stack grows down, so a caller's record lies higher. A link to the same or a lower
        // address is a loop or no frame at all and ends the walk.
        if (record[0] <= frame) break;
        frame = record[0];
    }
    log_message(LOG_INFO, "svc", "svcExitProcess caller chain: %s", chain.c_str());
    log_lines(LOG_INFO, "runtime",
              "state at svcExitProcess:", "state at svcExitProcess:", describe_run_state());
    // The hook runs first, so that lines it logs are still covered by flush_log_now();
    // fflush(nullptr) then writes out the open C output streams before the process ends.
    if (ExitProcessHook hook = g_exit_process_hook.load(std::memory_order_acquire)) hook(0);
    flush_log_now();
    write_profile_counters();
    std::fflush(nullptr);
    platform::exit_process_now(0);
}

} // namespace zelk::kernel
