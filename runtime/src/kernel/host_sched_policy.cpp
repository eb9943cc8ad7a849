/*
 * Decides where guest threads run on the host and at what priority, and applies the process-wide
 * [sched] settings. A thread's guest priority, core mask and ideal core go through
 * plan_thread_placement, which only computes, and apply_thread_placement, which calls the platform
 * and stores what the host accepted. Each thread's placement_lock keeps placements, inheritance
 * and thread end from overlapping. Ideal processors are recorded in a map here and not passed to
 * the host. install_sched_hooks is the start-up entry: it settles the console core model, then
 * provides the hook bodies, then installs the hooks that need them.
 */
#include "kernel/host_sched_policy.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/hle_thunks.h"
#include "guest/module_loader.h"
#include "kernel/kthread.h"
#include "kernel/occupancy_reports.h"
#include "kernel/thread_hooks.h"
#include "kernel/wait_reports.h"
#include "platform/clock.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"
#include "platform/threads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace zelk::kernel {
namespace {

// Rows are in rising order of last, and the first row that reaches the guest priority wins. Guest
// 30 gives 15 with the model on and 2 with it off; guest 44 gives 0 in both cases.
struct PriorityRow {
    int32_t last; // guest priorities up to this one
    int model_on;
    int model_off;
};
constexpr PriorityRow kPriorityMap[] = {
    {32, 15, 2}, {36, 2, 1}, {43, 1, 1}, {44, 0, 0}, {45, -1, -1}, {55, -2, -1}, {63, -2, -2},
};

struct PriorityNameRow {
    int priority;
    const char* name;
};
constexpr PriorityNameRow kPriorityNames[] = {
    {-2, "lowest"},      {-1, "below normal"}, {0, "normal"},
    {1, "above normal"}, {2, "highest"},       {15, "time critical"},
};

int lowest_processor(uint64_t mask) {
    // __builtin_ctzll is undefined for 0, so an empty mask gets -1, which record_ideal takes as
    // none.
    return mask ? __builtin_ctzll(mask) : -1;
}

std::atomic<bool> g_refused_logged{false};

// Returns the error in all cases, but logs just the first permission refusal of the process, since
// each later thread is likely to meet the same limit.
int set_priority_logged(uint64_t tid, int windows_priority, const char* who) {
    int err = platform::set_thread_priority(tid, windows_priority);
    if ((err == EPERM || err == EACCES) && !g_refused_logged.exchange(true))
        log_message(
            LOG_WARN, "sched",
            "the system refused Windows priority %d (nice %d) for %s (tid %llu): guest threads keep the "
            "priorities the system allows",
            windows_priority, platform::nice_for_priority(windows_priority), who,
            static_cast<unsigned long long>(tid));
    return err;
}

std::mutex g_ideal_mutex;
// The caller holds g_ideal_mutex. The map is never destroyed, so threads that end during exit can
// still remove their entries.
std::unordered_map<uint64_t, int>& ideal_map() {
    static auto* m = new std::unordered_map<uint64_t, int>;
    return *m;
}

// A negative processor removes the entry, so a missing key and -1 mean the same to
// recorded_ideal_processor.
void record_ideal(uint64_t tid, int ideal) {
    std::lock_guard<std::mutex> lock(g_ideal_mutex);
    if (ideal < 0)
        ideal_map().erase(tid);
    else
        ideal_map()[tid] = ideal;
}

// active is stored after the two counts, so a reader that sees it set also sees the counts of the
// limit.
struct CpuLimitState {
    std::atomic<bool> active{false};
    std::atomic<int> hardware_threads{0};
    std::atomic<int> cores{0};
};
CpuLimitState g_limit;

std::mutex g_hooks_mutex;
// Indexed by the ThreadHook value and guarded by g_hooks_mutex. An empty entry makes
// install_thread_hooks leave the guest's own function in place.
GuestFn g_hook_bodies[5] = {};
std::atomic<bool> g_thread_log{false};
std::atomic<bool> g_core_number_set{false};
std::atomic<uint64_t> g_core_number_address{0};
std::atomic<int> g_core_number_answer{0};

} // namespace

int host_thread_priority(int32_t guest_priority, bool model_on) {
    int32_t p = std::clamp<int32_t>(guest_priority, 0, 63);
    for (const PriorityRow& row : kPriorityMap)
        if (p <= row.last) return model_on ? row.model_on : row.model_off;
    return -2;
}

int host_thread_priority(int32_t guest_priority) {
    return host_thread_priority(guest_priority, console_core_model().enabled != 0);
}

const char* priority_name(int windows_priority) {
    for (const PriorityNameRow& row : kPriorityNames)
        if (row.priority == windows_priority) return row.name;
    return "?";
}

// With the model off just the priority is planned. Soft affinity gives each thread the whole pool
// plus an ideal processor; strict affinity confines it to the masks of the console cores it may
// use.
Placement plan_thread_placement(const ConsoleCoreModel& model, const PlacementTarget& target) {
    Placement out;
    int n = std::max(1, model.core_count);
    if (model.enabled && model.soft) {
        int i = 0;
        // The ideal core counts only if the thread's own mask allows it; otherwise the lowest
        // allowed core is used, or core 0 for an empty mask. Ideal core 0 with mask 0b0110 gives
        // core 1.
        if (target.ideal_core >= 0 && target.ideal_core < 64 && (target.core_mask >> target.ideal_core & 1))
            i = target.ideal_core;
        else if (target.core_mask)
            i = __builtin_ctzll(target.core_mask);
        out.set_affinity = true;
        out.affinity = model.pool;
        out.ideal_processor = lowest_processor(model.core_masks[i % n]);
    } else if (model.enabled) {
        // Strict affinity is the union of the allowed cores' masks: guest mask 0b11 over host
        // masks 0x80 and 0x20 gives 0xA0. Cores past the count wrap round by the modulo.
        uint64_t mask = 0;
        for (int i = 0; i < 16; ++i)
            if (target.core_mask >> i & 1) mask |= model.core_masks[i % n];
        out.set_affinity = true;
        // No thread can run with an empty affinity, so a guest mask without usable cores falls
        // back to console core 0.
        out.affinity = mask ? mask : model.core_masks[0];
    }
    out.windows_priority = host_thread_priority(target.priority, model.enabled != 0);
    return out;
}

// The two atomics may be null. They are updated just after a successful call, so they describe
// what the host accepted, and a refused value is tried again at the next placement.
Placement apply_thread_placement(const PlacementTarget& target, std::atomic<uint64_t>* host_affinity,
                                 std::atomic<int32_t>* host_priority) {
    if (!target.host_tid) return {};
    Placement plan = plan_thread_placement(console_core_model(), target);
    if (plan.set_affinity && plan.affinity) {
        // An affinity already in force counts as success without a system call.
        int err = plan.affinity == target.current_affinity
                      ? 0
                      : platform::set_thread_affinity(target.host_tid, plan.affinity);
        if (err)
            log_message(LOG_DEBUG, "sched", "affinity %llx for tid %llu refused (error %d)",
                        static_cast<unsigned long long>(plan.affinity),
                        static_cast<unsigned long long>(target.host_tid), err);
        else if (host_affinity)
            host_affinity->store(plan.affinity, std::memory_order_relaxed);
    }
    // Recorded even if the affinity was refused, because the entry describes the plan and not the
    // host's state.
    if (plan.set_affinity) record_ideal(target.host_tid, plan.ideal_processor);
    if (plan.windows_priority != target.current_priority &&
        set_priority_logged(target.host_tid, plan.windows_priority, "a guest thread") == 0 && host_priority)
        host_priority->store(plan.windows_priority, std::memory_order_relaxed);
    return plan;
}

void place_kthread(KThread& thread) {
    // One at a time, each with the fields as they are now, so that the last to run applies the
    // latest values (the thread's own at its start, and the creator's or another thread's
    // changes meanwhile). Until the thread has its id, only its own placement applies; once it
    // has ended, none does.
    std::lock_guard<std::mutex> lock(thread.placement_lock);
    PlacementTarget target;
    // end_thread_placement clears this id under the same lock, so a nonzero value belongs to a
    // thread that has not passed that point yet.
    target.host_tid = thread.host_thread_id.load(std::memory_order_acquire);
    if (!target.host_tid) return;
    target.priority = thread.priority.load(std::memory_order_relaxed);
    target.core_mask = thread.core_mask.load(std::memory_order_relaxed);
    target.ideal_core = thread.ideal_core.load(std::memory_order_relaxed);
    target.current_affinity = thread.host_affinity.load(std::memory_order_relaxed);
    target.current_priority = thread.host_priority.load(std::memory_order_relaxed);
    apply_thread_placement(target, &thread.host_affinity, &thread.host_priority);
}

// A new Linux thread starts with its creator's affinity and nice value. Copying the recorded
// values lets the first placement skip calls that would change nothing. Just the new thread's lock
// is taken; the creator's fields are atomics.
void inherit_placement(KThread& thread, const KThread& creator) {
    std::lock_guard<std::mutex> lock(thread.placement_lock);
    thread.host_affinity.store(creator.host_affinity.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
    thread.host_priority.store(creator.host_priority.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
}

// Setting the id to 0 makes later placements return early. The ideal entry goes too, since the
// host may give the same id to a new thread.
void end_thread_placement(KThread& thread) {
    std::lock_guard<std::mutex> lock(thread.placement_lock);
    uint64_t tid = thread.host_thread_id.exchange(0, std::memory_order_acq_rel);
    if (tid) record_ideal(tid, -1);
}

// Runs f only if the thread still has this host id, and holds the lock meanwhile, so the thread
// cannot pass end_thread_placement until f returns. The mutex is not recursive: f must not place
// or end the same thread.
bool while_placed(KThread& thread, uint64_t tid, const std::function<void()>& f) {
    std::lock_guard<std::mutex> lock(thread.placement_lock);
    if (!tid || thread.host_thread_id.load(std::memory_order_acquire) != tid) return false;
    f();
    return true;
}

int recorded_ideal_processor(uint64_t host_tid) {
    std::lock_guard<std::mutex> lock(g_ideal_mutex);
    auto it = ideal_map().find(host_tid);
    return it == ideal_map().end() ? -1 : it->second;
}

int processor_number_for(const ConsoleCoreModel& model, bool has_thread, int32_t ideal_core,
                         uint64_t core_mask, int host_processor) {
    // A soft thread may run anywhere in the pool, so the host processor says nothing about its
    // console core. The answer comes from the guest's own fields, by the same choice as in
    // plan_thread_placement.
    if (model.enabled && model.soft) {
        if (!has_thread) return 0;
        if (ideal_core >= 0 && ideal_core < 64 && (core_mask >> ideal_core & 1)) return ideal_core;
        return core_mask ? __builtin_ctzll(core_mask) : 0;
    }
    // Strict affinity can map the host processor back: with masks 0x80, 0x20 and 0x8, processor 5
    // is core 1. A processor outside the masks falls through to the ideal core.
    if (model.enabled && host_processor >= 0 && host_processor < 64) {
        for (int i = 0; i < model.core_count && i < 16; ++i)
            if (model.core_masks[i] >> host_processor & 1) return i;
    }
    return has_thread && ideal_core > 0 ? ideal_core : 0;
}

int current_processor_number() {
    KThread* t = current_kthread();
    return processor_number_for(
        console_core_model(), t != nullptr, t ? t->ideal_core.load(std::memory_order_relaxed) : 0,
        t ? t->core_mask.load(std::memory_order_relaxed) : 0, platform::current_processor());
}

// Picks the cores that cpu_limit keeps and leaves applying them to the caller. Each early return
// hands back a plan that does not ask to be applied.
CpuLimitPlan plan_cpu_limit(int64_t limit, const std::string& order, bool smt,
                            const std::vector<platform::HostCore>& cores, uint64_t process_mask) {
    CpuLimitPlan plan;
    if (limit < 1) return plan;
    std::string text = to_lower_ascii(order);
    if (text != "fast" && text != "slow")
        log_message(LOG_WARN, "sched", "[sched] cpu_limit_cores = %s is not fast or slow: fast",
                    order.c_str());
    plan.slowest_first = text == "slow";
    std::vector<platform::HostCore> kept;
    // Each core is copied so that its mask can be cut down to the process affinity; a core with
    // nothing left does not count towards the limit.
    for (platform::HostCore core : cores) {
        core.mask &= process_mask;
        if (core.mask) kept.push_back(core);
    }
    if (kept.empty()) {
        log_message(LOG_WARN, "sched",
                    "[sched] cpu_limit = %lld: the processor list is not available, no limit",
                    static_cast<long long>(limit));
        return plan;
    }
    // The stable sort keeps the host's order among cores of equal class.
    std::stable_sort(kept.begin(), kept.end(), [&](const platform::HostCore& a, const platform::HostCore& b) {
        return plan.slowest_first ? a.efficiency_class < b.efficiency_class
                                  : a.efficiency_class > b.efficiency_class;
    });
    plan.cores = kept.size();
    plan.kept = std::min<size_t>(static_cast<size_t>(limit), kept.size());
    // The bounds start at opposite extremes so that the first kept core sets both. kept is at
    // least 1 here, so they do get set.
    plan.low_class = 255;
    plan.high_class = 0;
    for (size_t i = 0; i < plan.kept; ++i) {
        // Without SMT just the lowest processor of each core stays: 0xC adds 0x4.
        plan.mask |= smt ? kept[i].mask : (kept[i].mask & (~kept[i].mask + 1));
        plan.low_class = std::min<int>(plan.low_class, kept[i].efficiency_class);
        plan.high_class = std::max<int>(plan.high_class, kept[i].efficiency_class);
    }
    plan.apply = true;
    return plan;
}

void apply_cpu_limit_with(int64_t limit, const std::string& order, bool smt,
                          const platform::HostCoreList& cores, uint64_t process_mask,
                          const std::function<int(uint64_t)>& set_mask) {
    CpuLimitPlan plan = plan_cpu_limit(limit, order, smt, cores.cores, process_mask);
    if (!plan.apply) return;
    // The counts are published only after the mask was accepted. After an error hardware_threads
    // keeps asking the platform.
    int err = set_mask(plan.mask);
    if (err) {
        log_message(LOG_WARN, "sched",
                    "[sched] cpu_limit = %lld: SetProcessAffinityMask(%llx) failed (%lu), no limit",
                    static_cast<long long>(limit), static_cast<unsigned long long>(plan.mask),
                    static_cast<unsigned long>(err));
        return;
    }
    int threads = __builtin_popcountll(plan.mask);
    g_limit.hardware_threads.store(threads);
    g_limit.cores.store(static_cast<int>(plan.kept));
    g_limit.active.store(true);
    log_message(
        LOG_INFO, "sched",
        "[sched] cpu_limit = %lld (potato mode): %zu of %zu physical cores (%s, efficiency class %d-%d), %d "
        "hardware threads, processors %llx of %llx%s",
        static_cast<long long>(limit), plan.kept, plan.cores,
        plan.slowest_first ? "slowest first" : "fastest first", plan.low_class, plan.high_class, threads,
        static_cast<unsigned long long>(plan.mask), static_cast<unsigned long long>(process_mask),
        cores.cores_elsewhere > 0 ? " (processor group 0 only)" : "");
}

// The console core model reads the process affinity once, when it is first built, so a limit has
// to be set before that to shape the model.
void apply_cpu_limit() {
    int64_t limit = get_int("sched", "cpu_limit", 0);
    if (limit < 1) return;
    std::string order = get_string("sched", "cpu_limit_cores", "fast");
    bool smt = get_bool("sched", "cpu_limit_smt", true);
    apply_cpu_limit_with(limit, order, smt, list_processor_cores(), platform::process_affinity_mask(),
                         [](uint64_t mask) { return platform::set_process_affinity_mask(mask); });
}

bool cpu_limit_active() {
    return g_limit.active.load();
}

int cpu_limit_cores() {
    return g_limit.active.load() ? g_limit.cores.load() : 0;
}

// With a limit in force the count comes from its mask, so 2 cores kept with both threads answer 4.
int hardware_threads() {
    if (g_limit.active.load()) return std::max(1, g_limit.hardware_threads.load());
    return platform::usable_processor_count();
}

platform::HostCoreList list_processor_cores() {
    return platform::read_host_cores();
}

bool high_qos_enabled() {
    static const bool on = get_bool("sched", "high_qos", false);
    return on;
}

void apply_high_qos() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!get_bool("sched", "high_qos", false)) return;
        // Linux has no per-process power throttling to switch off; the energy preference of
        // the processor is a system-wide setting that a game should not change.
        log_message(
            LOG_INFO, "sched",
            "[sched] high_qos: this system has no per-process power throttling: nothing to switch off");
    });
}

// Works out which class the setting asks for and logs it; no thread or process priority changes
// here. auto without a window returns silently.
void apply_priority_class(bool play_has_window) {
    apply_high_qos();
    std::string raw = get_string("sched", "priority_class", "auto");
    std::string text = to_lower_ascii(raw);
    const char* name = nullptr;
    if (text == "high")
        name = "high";
    else if (text == "above_normal" || text == "above")
        name = "above normal";
    else if (text == "normal")
        name = "normal";
    else if (text == "auto")
        name = play_has_window ? "high" : nullptr;
    else {
        log_message(LOG_WARN, "sched",
                    "[sched] priority_class = %s is not auto, high, above_normal or normal: left alone",
                    raw.c_str());
        return;
    }
    if (!name) return;
    log_message(LOG_INFO, "sched", "process priority class: %s", name);
    // No priority classes here: the thread priorities of the placement carry the bands.
    log_message(LOG_DEBUG, "sched", "process priority class: recorded only, this system has none");
}

// Has to run before install_thread_hooks, which reads each body once and skips empty ones.
void set_thread_hook_body(ThreadHook which, GuestFn body) {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    g_hook_bodies[static_cast<int>(which)] = body;
}

// False means no address was configured, and the outputs are then left alone. Either pointer may
// be null.
bool core_number_answer(uint64_t* address, int* answer) {
    if (!g_core_number_set.load()) return false;
    if (address) *address = g_core_number_address.load();
    if (answer) *answer = g_core_number_answer.load();
    return true;
}

bool thread_log_enabled() {
    return g_thread_log.load();
}

// Reads the settings, starts the occupancy and wait reports, then registers host bodies for the
// guest thread functions that those settings need.
void install_thread_hooks() {
    bool thread_log = get_bool("kernel", "thread_log", false);
    g_thread_log.store(thread_log);
    // These settings need the creation and naming hooks even without thread_log, so they keep the
    // early return below from firing.
    bool spin_lists = get_int("kernel", "wait_stats", 0) >= 1 ||
                      !get_string("kernel", "spin_threads", "").empty() ||
                      !get_string("kernel", "lock_spin_threads", "").empty();
    bool sampler = occupancy_enabled();
    if (sampler) start_occupancy_sampler();
    // The kernel's wait statistics keep running totals; their periodic report lives here.
    start_waits_report(get_int("kernel", "wait_stats", 0));

    std::string at = get_string("sched", "core_number_at", "");
    if (!at.empty()) {
        // The setting is a hexadecimal address with an optional answer: 71001234:2 gives address
        // 0x71001234 and answer 2. Without a colon the whole text is the address and the answer is
        // 0.
        size_t colon = at.find(':');
        g_core_number_address.store(std::strtoull(at.substr(0, colon).c_str(), nullptr, 16));
        g_core_number_answer.store(colon == std::string::npos ? 0 : std::atoi(at.c_str() + colon + 1));
        // Set last, so core_number_answer does not report true before the address and the answer
        // are in place.
        g_core_number_set.store(true);
    }
    if (!thread_log && at.empty() && !sampler && !spin_lists) return;

    struct HookRow {
        const char* symbol;
        ThreadHook body;
        int when; // 0 always, 1 thread_log, 2 thread_log or an answer address
    };
    static constexpr HookRow kHooks[] = {
        {"_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi", ThreadHook::CreateThread, 0},
        {"_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mii", ThreadHook::CreateThread, 0},
        {"_ZN2nn2os13SetThreadNameEPNS0_10ThreadTypeEPKc", ThreadHook::SetThreadName, 0},
        {"_ZN2nn2os20SetThreadNamePointerEPNS0_10ThreadTypeEPKc", ThreadHook::SetThreadName, 0},
        {"_ZN2nn2os17SetThreadCoreMaskEPNS0_10ThreadTypeEim", ThreadHook::SetThreadCoreMaskLog, 1},
        {"_ZN2nn2os26GetThreadAvailableCoreMaskEv", ThreadHook::AvailableCoreMaskLog, 1},
        {"_ZN2nn2os20GetCurrentCoreNumberEv", ThreadHook::CoreNumber, 2},
    };
    for (const HookRow& row : kHooks) {
        // With an answer address but no thread_log, the rows marked 0 and 2 are installed and
        // those marked 1 are skipped.
        bool wanted = row.when == 0 || thread_log || (row.when == 2 && !at.empty());
        if (!wanted) continue;
        GuestFn body;
        {
            // The body is copied out in a short locked block, so registration runs without
            // g_hooks_mutex.
            std::lock_guard<std::mutex> lock(g_hooks_mutex);
            body = g_hook_bodies[static_cast<int>(row.body)];
        }
        if (!body) {
            log_message(LOG_DEBUG, "sched", "thread hook %s: no host body yet, the guest's own code runs",
                        row.symbol);
            continue;
        }
        register_hle_function(row.symbol, body);
        prefer_host_symbol(row.symbol);
    }
    if (thread_log)
        log_message(LOG_INFO, "threads",
                    "[kernel] thread_log: nn::os thread creation, names and core queries are logged with "
                    "their callers");
}

// Steps 0 to 63 pause the processor, 64 to 19999 yield it, and from 20000 on each step sleeps 1
// ms.
int busy_wait_step_kind(uint64_t i) {
    return i < 64 ? 0 : i < 20000 ? 1 : 2;
}

// Host version of the guest's spin lock on the 32-bit word at offset 0x10 of the object: 0 is free
// and 1 is held. The guest address is used directly as a host pointer. After taking the lock it
// also raises a 16-bit counter in the guest's thread-local area, if that area exists.
void lock_busy_mutex(GuestContext* ctx) {
    auto* word = reinterpret_cast<std::atomic<uint32_t>*>(static_cast<uintptr_t>(ctx->x[0] + 0x10));
    uint16_t* tls_count =
        ctx->tpidrro ? reinterpret_cast<uint16_t*>(static_cast<uintptr_t>(ctx->tpidrro + 0x100)) : nullptr;
    uint16_t before = tls_count ? *tls_count : 0;
    for (uint64_t i = 0;; ++i) {
        // Set again on each round because a failed exchange overwrites it with the value found.
        uint32_t expected = 0;
        // The plain load comes first so that waiters mostly read the word; an exchange on each
        // round would keep pulling the cache line away from the holder.
        if (word->load(std::memory_order_relaxed) == 0 &&
            word->compare_exchange_strong(expected, 1, std::memory_order_acquire))
            break;
        switch (busy_wait_step_kind(i)) {
        case 0:
            platform::cpu_relax();
            break;
        case 1: {
            // A boosted thread keeps its processor: yielding would hand it back to its starver.
            KThread* self = current_kthread();
            if (self && self->boosted.load(std::memory_order_relaxed))
                platform::cpu_relax();
            else
                platform::yield_processor();
            break;
        }
        default:
            // After this many rounds the holder probably lacks a processor, and sleeping frees one
            // even where yielding does not.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            break;
        }
    }
    if (tls_count) *tls_count = static_cast<uint16_t>(before + 1);
}

void log_spin_yield() {
    if (get_bool("sched", "spin_yield", true))
        log_message(
            LOG_INFO, "sched",
            "the guest's WFE and YIELD hand the host processor to another ready thread (debug note 420)");
    else
        log_message(LOG_INFO, "sched",
                    "[sched] spin_yield = 0: the guest's WFE and YIELD only pause the host core");
}

// Turns the render_place text into an affinity and an ideal processor. core5 and apart are
// computed from the model; other text is read as a hexadecimal mask whose lowest processor is the
// ideal. Text that does not parse gives mask 0 and so false.
bool render_place_mask(const std::string& text, const ConsoleCoreModel& model,
                       const std::vector<platform::HostCore>& cores, uint64_t* affinity, int* ideal) {
    uint64_t mask = 0;
    int want = -1;
    if (text == "core5" || text == "apart") {
        mask = model.pool;
        // The last console core, but at most the sixth: 3 cores give index 2, and 6 or more give
        // index 5.
        int last = std::min(model.core_count, 6) - 1;
        want = lowest_processor(model.core_masks[std::max(last, 0)]);
        if (text == "apart") {
            int first = lowest_processor(model.core_masks[0]);
            // apart removes the whole physical core behind console core 0. With pool 0xFF, ideal
            // processor 6 and core mask 0xC0, 0x3F remains. If the topology does not list that
            // processor, its single bit is removed.
            uint64_t core = first >= 0 ? 1ull << first : 0;
            for (const platform::HostCore& c : cores)
                if (first >= 0 && (c.mask >> first & 1)) core = c.mask;
            mask &= ~core;
        }
    } else {
        mask = std::strtoull(text.c_str(), nullptr, 16);
        want = lowest_processor(mask);
    }
    *affinity = mask;
    *ideal = want;
    return mask != 0 && want >= 0;
}

namespace {

void apply_render_place(const HostThreadSlot& slot, const std::string& text, const ConsoleCoreModel& model) {
    uint64_t affinity = 0;
    int ideal = -1;
    std::vector<platform::HostCore> cores = platform::read_host_cores().cores;
    if (!render_place_mask(text, model, cores, &affinity, &ideal)) {
        log_message(LOG_WARN, "sched", "render_place = %s: nothing to apply", text.c_str());
        return;
    }
    // Read before the change so that the log can show the old and the new ideal processor.
    int before = recorded_ideal_processor(slot.thread_id);
    int err = platform::set_thread_affinity(slot.thread_id, affinity);
    if (err) {
        log_message(LOG_WARN, "sched", "render_place: cannot open %s (tid %u): error %lu", slot.name.c_str(),
                    static_cast<unsigned>(slot.thread_id), static_cast<unsigned long>(err));
        return;
    }
    record_ideal(slot.thread_id, ideal);
    log_message(LOG_INFO, "sched", "render_place = %s: %s (tid %u) ideal processor %d -> %d, affinity %llx",
                text.c_str(), slot.name.c_str(), static_cast<unsigned>(slot.thread_id), before,
                recorded_ideal_processor(slot.thread_id), static_cast<unsigned long long>(affinity));
}

// Looks at the host threads every 2 seconds, for at most 60 rounds or about two minutes, because
// the render thread may start long after the hooks are installed.
void render_placement_main(std::string text, bool place_log) {
    set_current_thread_name("sched-place");
    register_host_thread("sched-place", nullptr, 0);
    std::set<uint64_t> placed;
    bool logged = false;
    for (int round = 1; round <= 60; ++round) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ConsoleCoreModel model = console_core_model();
        // A disabled model has no masks to place by, so the thread ends here, without the
        // place_log line too.
        if (!model.enabled) return;
        std::vector<HostThreadSlot> threads = list_host_threads();
        if (text != "off") {
            for (const HostThreadSlot& slot : threads) {
                if (slot.thread_id == 0 || slot.name != "nvn-render" || placed.count(slot.thread_id))
                    continue;
                apply_render_place(slot, text, model);
                // Entered whether or not the placement worked, so a refused thread is not tried
                // and logged again in each round.
                placed.insert(slot.thread_id);
            }
        }
        // From round 14, about 28 seconds in, the list is logged once, when start-up threads have
        // had time to appear.
        if (place_log && !logged && round >= 14) {
            std::string line;
            char buf[128];
            for (const HostThreadSlot& slot : threads) {
                if (slot.thread_id == 0 || platform::os_thread_name(slot.thread_id).empty()) continue;
                int prio = platform::thread_priority(slot.thread_id);
                char prio_text[16];
                // Priority 0 prints as n, so a thread with ideal processor 5 and normal priority
                // ends in =5/n.
                if (prio == 0)
                    std::snprintf(prio_text, sizeof prio_text, "n");
                else
                    std::snprintf(prio_text, sizeof prio_text, "%d", prio);
                std::snprintf(buf, sizeof buf, " %s=%d/%s", slot.name.c_str(),
                              recorded_ideal_processor(slot.thread_id), prio_text);
                line += buf;
            }
            log_message(LOG_INFO, "sched", "host threads (name=ideal processor/priority):%s", line.c_str());
            logged = true;
        }
        // With placement off the log line is the one job left. Otherwise the loop ends once a
        // render thread was handled and the requested log is out; a render thread that first
        // appears later is not placed.
        if (text == "off" && (!place_log || logged)) return;
        if (!placed.empty() && (!place_log || logged)) return;
    }
}

} // namespace

void start_render_placement() {
    std::string text = to_lower_ascii(get_string("sched", "render_place", "off"));
    bool place_log = get_bool("sched", "place_log", false);
    if (!place_log && text == "off") return;
    // The detached thread gets its own copies of the arguments, so it does not depend on this
    // call's locals.
    std::thread(render_placement_main, text, place_log).detach();
}

void install_sched_hooks() {
    // The model (and this process's core slot) is settled before any guest thread is placed,
    // so its log lines sit with the start-up's.
    console_core_model();
    // The bodies have to be in place before the next call, since a hook without one is skipped and
    // not tried again there.
    provide_thread_hook_bodies();
    install_thread_hooks();
    start_render_placement();
    // On by default and registered separately, because install_thread_hooks may return early with
    // no hooks at all.
    if (get_bool("sched", "busy_mutex_hle", true)) {
        const char* symbol = "_ZN2nn2os13LockBusyMutexEPNS0_13BusyMutexTypeE";
        register_hle_function(symbol, lock_busy_mutex);
        prefer_host_symbol(symbol);
        log_message(LOG_INFO, "sched",
                    "nn::os::LockBusyMutex runs as host code that yields while waiting (debug note 240)");
    } else {
        log_message(LOG_INFO, "sched",
                    "[sched] busy_mutex_hle = 0: nn::os::LockBusyMutex stays the SDK's spin loop");
    }
}

} // namespace zelk::kernel
