/*
 * Maps the title's application cores onto host processors: the physical cores, the process
 * affinity and the [sched] settings yield one host mask per console core and the pool that soft
 * affinity may use. build_console_core_model tries its sources in turn: host_cpus, a slot of
 * physical cores, SMT siblings, then a slot of plain processors. Slots are named locks, so the
 * claim callback settles which group of processors this process gets. console_core_model gathers
 * the live inputs once under a mutex and keeps the claimed lock in a static, so the slot stays
 * taken while the process runs.
 */
#include "kernel/console_core_model.h"

#include "core/config.h"
#include "core/log.h"
#include "core/title_profile.h"
#include "platform/thread_sched.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zelk::kernel {
namespace {

int popcount(uint64_t v) {
    return __builtin_popcountll(v);
}
// The two's complement leaves just the lowest set bit: 0b1100 gives 0b0100, and 0 stays 0.
uint64_t lowest_bit(uint64_t v) {
    return v & (~v + 1);
}

std::string mask_list(const ConsoleCoreModel& m) {
    std::string out;
    char buf[32];
    for (int i = 0; i < m.core_count && i < 16; ++i) {
        std::snprintf(buf, sizeof buf, " %llx", static_cast<unsigned long long>(m.core_masks[i]));
        out += buf;
    }
    return out;
}

void log_model(const ConsoleCoreModel& m) {
    if (m.soft)
        log_message(LOG_INFO, "sched",
                    "console core model ON, affinity soft: ideal processors (as masks)%s for cores 0..%d, "
                    "every guest "
                    "thread may run on processors %llx (%d of them)",
                    mask_list(m).c_str(), m.core_count - 1, static_cast<unsigned long long>(m.pool),
                    popcount(m.pool));
    else
        log_message(LOG_INFO, "sched", "console core model ON, affinity strict: host masks%s for cores 0..%d",
                    mask_list(m).c_str(), m.core_count - 1);
}

// Slot s covers entries s*n to s*n+n-1 of the list, which is sorted fastest first, so the first
// process to claim gets the fastest cores. With 8 cores and n = 3 there are slots 0 and 1; the
// last two cores belong to none. A return of 0 leaves *slot untouched and sends the caller on to
// the processor slots.
uint64_t claim_core_slot(const CoreModelInputs& in, const std::vector<uint64_t>& list, size_t n,
                         int32_t* slot) {
    // With n = 0 the size test below would pass for every s, so the loop could run without end.
    if (!in.claim || n == 0) return 0;
    for (size_t s = 0;; ++s) {
        if (list.size() < (s + 1) * n) return 0;
        std::string name = core_slot_name(n, s);
        platform::NamedLockResult r = in.claim(name);
        if (r == platform::NamedLockResult::Failed) return 0;
        if (r == platform::NamedLockResult::Existed) {
            if (list.size() < (s + 2) * n) return 0;
            continue;
        }
        uint64_t m = 0;
        for (size_t i = s * n; i < s * n + n; ++i)
            m |= list[i];
        *slot = static_cast<int32_t>(s);
        log_message(
            LOG_INFO, "sched",
            "console cores: slot %zu of %zu, the %zu-th to %zu-th fastest physical cores (mask %llx); other "
            "zelk processes take other slots",
            s, list.size() / n, s * n + 1, s * n + n, static_cast<unsigned long long>(m));
        return m;
    }
}

// Cuts the pool into groups of 6 or 12 processors, counted from the highest number down, and
// claims the first free group. Pool 0xFFFF in sixes gives slot 0 = processors 15..10 (0xFC00) and
// slot 1 = 9..4 (0x3F0). With no group to claim, the whole pool comes back with slot -1, so the
// caller still has a mask to work with.
uint64_t claim_processor_slot(const CoreModelInputs& in, uint64_t pool, int32_t* slot) {
    std::vector<int> procs;
    for (int p = 63; p >= 0; --p)
        if (pool >> p & 1) procs.push_back(p);
    int c = in.newer_model ? 12 : 6;
    int slots = static_cast<int>(procs.size()) / c;
    for (int j = 0; j < slots && in.claim; ++j) {
        platform::NamedLockResult r = in.claim(processor_slot_name(j));
        if (r == platform::NamedLockResult::Failed) break;
        if (r == platform::NamedLockResult::Existed) continue;
        uint64_t m = 0;
        for (int i = j * c; i < j * c + c; ++i)
            m |= 1ull << procs[i];
        *slot = j;
        log_message(
            LOG_INFO, "sched",
            "console cores in processor slot %d of %d (mask %llx); other zelk processes take other slots", j,
            slots, static_cast<unsigned long long>(m));
        return m;
    }
    log_message(LOG_WARN, "sched",
                "every processor slot is held by other processes: sharing the top of the affinity mask");
    *slot = -1;
    return pool;
}

// One processor per sibling pair first (a taken processor skips the next lower one), then
// every processor.
void fill_from_mask(ConsoleCoreModel& model, uint64_t m) {
    // For 3 cores and mask 0xFF the first pass takes processors 7, 5 and 3. For 6 cores it finds
    // just 7, 5, 3 and 1, so the second pass takes 7 down to 2.
    int n = model.core_count;
    int filled = 0;
    for (int p = 63; p >= 0 && filled < n;) {
        if (m >> p & 1) {
            model.core_masks[filled++] = 1ull << p;
            p -= 2;
        } else {
            --p;
        }
    }
    // The second pass starts again from zero and overwrites the first pass's picks, so no
    // processor is listed twice.
    if (filled < n) {
        filled = 0;
        for (int p = 63; p >= 0 && filled < n; --p)
            if (m >> p & 1) model.core_masks[filled++] = 1ull << p;
    }
    if (filled == n) {
        model.enabled = 1;
        log_model(model);
    } else {
        // A partly filled set is wiped, so a disabled model carries no masks.
        model.enabled = 0;
        for (uint64_t& mask : model.core_masks)
            mask = 0;
        log_message(LOG_WARN, "sched",
                    "console core model NOT possible: fewer than %d usable host processors", n);
    }
}

} // namespace

// A count other than 3 is part of the name, so processes with different core counts use separate
// sets of locks: 6 cores in slot 1 end in slot6_1, 3 cores in slot_1.
std::string core_slot_name(size_t core_count, size_t slot) {
    char buf[64];
    if (core_count == 3)
        std::snprintf(buf, sizeof buf, "Local\\zelk_core_slot_%zu", slot);
    else
        std::snprintf(buf, sizeof buf, "Local\\zelk_core_slot%zu_%zu", core_count, slot);
    return buf;
}

std::string processor_slot_name(int slot) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Local\\zelk_console_cores_%d", slot);
    return buf;
}

std::vector<uint64_t> physical_cores_in(const std::vector<platform::HostCore>& cores, uint64_t mask,
                                        bool all_threads) {
    struct Entry {
        uint8_t cls;
        uint64_t bits;
    };
    std::vector<Entry> entries;
    for (const platform::HostCore& core : cores) {
        uint64_t hit = core.mask & mask;
        // Dropping cores outside the mask also keeps zero away from the __builtin_ctzll in the
        // sort, where its result is undefined.
        if (!hit) continue;
        entries.push_back({core.efficiency_class, all_threads ? hit : lowest_bit(hit)});
    }
    // A higher efficiency class value sorts first. With core 0x3 of class 0, core 0xC of class 1,
    // mask 0xE and all_threads false, the result is 0x4, then 0x2.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.cls != b.cls) return a.cls > b.cls;
        return __builtin_ctzll(a.bits) < __builtin_ctzll(b.bits);
    });
    std::vector<uint64_t> out;
    for (const Entry& e : entries)
        out.push_back(e.bits);
    return out;
}

uint64_t core_of_processor0(const std::vector<platform::HostCore>& cores) {
    for (const platform::HostCore& core : cores)
        if (core.mask & 1) return core.mask;
    return 1;
}

ConsoleCoreModel build_console_core_model(const CoreModelInputs& in) {
    ConsoleCoreModel model;
    // The upper bound is the size of core_masks, which later loops index up to this count.
    int n = std::clamp(in.core_count, 1, 16);
    model.core_count = n;
    if (!in.console_cores) {
        log_message(LOG_INFO, "sched", "console core model off ([sched] console_cores = 0)");
        return model;
    }
    std::string affinity = to_lower_ascii(in.affinity);
    if (affinity != "soft" && affinity != "strict")
        log_message(LOG_WARN, "sched", "[sched] affinity = %s is not soft or strict: soft",
                    in.affinity.c_str());
    model.soft = affinity != "strict";
    uint64_t process = in.process_mask;

    if (!in.host_cpus.empty()) {
        // Text that is not hexadecimal parses as 0. That, like a mask with no processor in common
        // with the process, falls back to the whole process mask.
        uint64_t wanted = std::strtoull(in.host_cpus.c_str(), nullptr, 16);
        model.pool = (process & wanted) ? (process & wanted) : process;
        log_message(LOG_INFO, "sched", "host_cpus %s: using processors %llx of %llx", in.host_cpus.c_str(),
                    static_cast<unsigned long long>(model.pool), static_cast<unsigned long long>(process));
        fill_from_mask(model, model.pool);
        return model;
    }

    if (!model.soft) {
        model.pool = process;
    } else {
        // Soft affinity keeps the guest off the physical core of processor 0 if enough cores
        // remain. With 8 two-thread cores and n = 3, 0xFFFF becomes 0xFFFC. With 6 such cores and
        // n = 6 just 5 would remain, so the full process mask is kept.
        uint64_t without0 = process & ~core_of_processor0(in.cores);
        model.pool =
            static_cast<int>(physical_cores_in(in.cores, without0, false).size()) >= n ? without0 : process;
    }

    if (in.pick != "top") {
        std::vector<uint64_t> list = physical_cores_in(in.cores, model.pool, false);
        size_t count = list.size();
        if (count >= static_cast<size_t>(n)) {
            int32_t slot = -1;
            uint64_t m = claim_core_slot(in, list, static_cast<size_t>(n), &slot);
            if (m) {
                // m holds one bit per physical core. Console core 0 takes the highest-numbered
                // processor, whatever the speed order within the slot.
                int filled = 0;
                for (int p = 63; p >= 0 && filled < n; --p)
                    if (m >> p & 1) model.core_masks[filled++] = 1ull << p;
                model.slot = slot;
                model.enabled = filled == n;
                if (model.enabled) log_model(model);
                return model;
            }
        } else if (model.soft && count >= 2 && static_cast<size_t>(n) <= 2 * count) {
            // Fewer physical cores than console cores: the extra console cores take the SMT
            // siblings of the first ones as their ideal processors.
            std::vector<uint64_t> singles = list;
            // One-bit masks in descending numeric order put the highest processor first, the same
            // order as in the slot branch.
            std::sort(singles.begin(), singles.end(), std::greater<uint64_t>());
            for (size_t i = 0; i < count; ++i)
                model.core_masks[i] = singles[i];
            std::vector<uint64_t> full = physical_cores_in(in.cores, model.pool, true);
            for (size_t j = count; j < static_cast<size_t>(n); ++j) {
                // Siblings are handed out from the last entry backwards. With 4 two-thread cores
                // in 0xFF and n = 6 the first four masks are 0x40, 0x10, 0x4 and 0x1; core 4 then
                // gets 0x2, the sibling of 0x1, and core 5 gets 0x8, the sibling of 0x4. Without a
                // sibling, the extra core shares processor k itself.
                uint64_t k = model.core_masks[count - 1 - ((j - count) % count)];
                uint64_t pick = k;
                for (uint64_t core : full)
                    if ((core & k) && (core & ~k)) {
                        pick = lowest_bit(core & ~k);
                        break;
                    }
                model.core_masks[j] = pick;
            }
            model.enabled = 1;
            log_message(LOG_INFO, "sched",
                        "[sched] app_cores = %d on %d physical cores: cores %d..%d have SMT siblings as "
                        "ideal processors",
                        n, static_cast<int>(count), static_cast<int>(count), n - 1);
            log_model(model);
            return model;
        }
    }

    // Reached with pick = top, when no core slot could be claimed, or when there are too few
    // physical cores for the branches above.
    int32_t slot = -1;
    uint64_t m = claim_processor_slot(in, model.pool, &slot);
    model.slot = slot;
    fill_from_mask(model, m);
    return model;
}

// Zero or less means the default of the console model, 6 or 3; larger values are capped at 16, the
// length of core_masks.
int read_app_cores(int configured, bool newer_model) {
    int d = newer_model ? 6 : 3;
    if (configured <= 0) return d;
    int v = std::min(configured, 16);
    if (v != d)
        log_message(LOG_INFO, "sched",
                    "[sched] app_cores = %d: the process is told it has %d cores (mask 0x%llx), not %d", v, v,
                    static_cast<unsigned long long>((1ull << v) - 1), d);
    return v;
}

int sched_app_core_count() {
    // The clamp comes before the narrowing to int: a setting of 4294967297 would otherwise wrap to
    // 1 instead of ending at the cap of 16.
    static const int value =
        read_app_cores(static_cast<int>(std::clamp<int64_t>(get_int("sched", "app_cores", 0), -1, 1 << 20)),
                       title_profile().newer_model == 1);
    return value;
}

namespace {
platform::NamedLock& held_slot_lock() {
    // Allocated once and never deleted, so no static destructor gives the slot up while other
    // threads still run at exit.
    static platform::NamedLock* lock = new platform::NamedLock;
    return *lock;
}
} // namespace

// The mutex makes simultaneous first callers wait for one build, so the process claims its slot
// once. Later changes to the settings or the affinity do not reach the model.
ConsoleCoreModel console_core_model() {
    static std::mutex mutex;
    static bool made = false;
    static ConsoleCoreModel model;
    std::lock_guard<std::mutex> lock(mutex);
    if (!made) {
        CoreModelInputs in;
        in.core_count = sched_app_core_count();
        in.newer_model = title_profile().newer_model == 1;
        in.console_cores = get_bool("sched", "console_cores", true);
        in.affinity = get_string("sched", "affinity", "soft");
        in.host_cpus = get_string("sched", "host_cpus", "");
        in.pick = get_string("sched", "pick", "auto");
        in.process_mask = platform::process_affinity_mask();
        in.cores = platform::read_host_cores().cores;
        in.claim = [](const std::string& name) {
            // The lock is taken into a local first, and moves to the long-lived holder just when
            // it was newly created. Any other result leaves the holder as it was.
            platform::NamedLock candidate;
            platform::NamedLockResult r = candidate.acquire(name);
            if (r == platform::NamedLockResult::Created) held_slot_lock() = std::move(candidate);
            return r;
        };
        model = build_console_core_model(in);
        made = true;
    }
    return model;
}

} // namespace zelk::kernel
