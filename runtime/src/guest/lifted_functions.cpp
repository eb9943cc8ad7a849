// The lifted-function hash and the flat table. Readers (call_indirect, host_import) take no
// lock: a new slot's function is stored before its address (release), tables are published with
// release stores, and every table ever made stays allocated until the process ends.
#include "guest/lifted_functions.h"

#include "core/export.h"
#include "guest/address_space.h"
#include "platform/process.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// Defined inside a linkage block (QORN_EXPORT_DATA carries `extern`, which would make an
// initialised definition warn); same visibility as every export.
#if defined(_WIN32)
#define QORN_DATA_DEF __declspec(dllexport)
#else
#define QORN_DATA_DEF __attribute__((visibility("default")))
#endif
extern "C" {
// Entries are 32-bit offsets from nx_fn_flat_host, with 0 meaning no entry. nx_fn_flat_n stays 0
// until the table is allocated.
QORN_DATA_DEF uint32_t* nx_fn_flat = nullptr;
QORN_DATA_DEF uint64_t nx_fn_flat_n = 0;
QORN_DATA_DEF uint64_t nx_fn_flat_host = 0;
}

namespace zelk {
namespace {

// Each owner sits in its own heap block, so growth of the owners vector does not move a table that
// readers still point at.
struct TableOwner {
    LiftedTable table;
    std::unique_ptr<LiftedSlot[]> slots;
};

// registered counts newly added addresses and generation counts replacements, so one registration
// raises just one of them.
struct LiftedState {
    std::mutex mutex; // writers only
    std::atomic<LiftedTable*> current{nullptr};
    std::vector<std::unique_ptr<TableOwner>> owners;
    std::atomic<uint64_t> registered{0};
    std::atomic<uint32_t> generation{0};
};

LiftedState& state() {
    static LiftedState* s = new LiftedState; // outlives every static destructor that may call in
    return *s;
}

struct ReverseMap {
    std::mutex mutex;
    std::vector<std::pair<uintptr_t, uint64_t>> pairs;
    // No real count equals this start value, so the first lookup builds the list.
    uint64_t built_at = ~0ull;
};

ReverseMap& reverse_map() {
    static ReverseMap* m = new ReverseMap;
    return *m;
}

// Runs under the state mutex, which makes the one-time allocation race-free. If calloc fails, the
// function is still found through the hash.
void set_flat_entry(uint64_t guest, GuestFn fn) {
    if (!nx_fn_flat) {
        void* mem = std::calloc(kFlatEntries, sizeof(uint32_t)); // lazily backed zero pages
        if (!mem) return;
        // The base must be in place before the pointer is published, because an entry means
        // nothing without it.
        nx_fn_flat_host = platform::executable_image_base();
        __atomic_store_n(&nx_fn_flat, static_cast<uint32_t*>(mem), __ATOMIC_RELEASE);
        __atomic_store_n(&nx_fn_flat_n, kFlatEntries, __ATOMIC_RELEASE);
    }
    uint64_t i = flat_index(guest);
    // One test rejects three cases. 0x7100000010 gives index 4; an address below the base wraps to
    // a huge value; a misaligned one such as 0x7100000002 has its low bits rotated to the top and
    // becomes huge too.
    if (i >= kFlatEntries) return;
    uint64_t f = reinterpret_cast<uintptr_t>(fn);
    uint32_t entry = 0;
    // With the base at 0x400000, a function at 0x401230 is stored as 0x1230. One that does not fit
    // in 32 bits stores 0, which also clears the entry of a function it replaces.
    if (f > nx_fn_flat_host && f - nx_fn_flat_host < (1ull << 32))
        entry = static_cast<uint32_t>(f - nx_fn_flat_host);
    __atomic_store_n(&nx_fn_flat[i], entry, __ATOMIC_RELEASE);
}

// Sorted host addresses of every registered function: the unmapped-access handler's view of
// which host code is recompiled.
mem::LiftedStarts lifted_host_starts() {
    mem::LiftedStarts out;
    if (const LiftedTable* t = state().current.load(std::memory_order_acquire)) {
        out.reserve(t->count);
        for (uint64_t i = 0; i <= t->mask; ++i) {
            uint64_t g = t->slots[i].guest.load(std::memory_order_acquire);
            uint64_t f = t->slots[i].host.load(std::memory_order_acquire);
            if (g && f) out.push_back(f);
        }
    }
    std::sort(out.begin(), out.end());
    // Several guest addresses may share one host function, so duplicates are removed.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The slot count must be a power of two for the mask to work. Slots start zeroed, and a zero guest
// address marks a free one.
LiftedTable* make_table(LiftedState& s, uint64_t slots) {
    auto owner = std::make_unique<TableOwner>();
    owner->slots.reset(new LiftedSlot[slots]());
    owner->table.mask = slots - 1;
    owner->table.slots = owner->slots.get();
    LiftedTable* t = &owner->table;
    s.owners.push_back(std::move(owner));
    return t;
}

// Returns the slot holding the address, or the free slot where it belongs. The loop ends because
// tables are kept at most about half full. Relaxed loads are enough since the callers hold the
// writers' mutex.
LiftedSlot* probe(LiftedTable* t, uint64_t guest) {
    uint64_t h = lifted_hash(guest);
    for (;;) {
        LiftedSlot* slot = &t->slots[h & t->mask];
        uint64_t key = slot->guest.load(std::memory_order_relaxed);
        if (key == guest || key == 0) return slot;
        ++h;
    }
}

} // namespace

void register_lifted_function(uint64_t guest, GuestFn host) {
    if (guest == 0 || host == nullptr) return;
    LiftedState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    LiftedTable* t = s.current.load(std::memory_order_relaxed);
    if (!t) {
        t = make_table(s, 4096);
        s.current.store(t, std::memory_order_release);
        mem::set_lifted_starts_source(lifted_host_starts);
    }
    // With 4096 slots the table still accepts the 2048th address; the next call, even a
    // replacement, first doubles it to 8192.
    if (t->mask + 1 < 2 * t->count + 2) {
        LiftedTable* bigger = make_table(s, (t->mask + 1) * 2);
        for (uint64_t i = 0; i <= t->mask; ++i) {
            uint64_t key = t->slots[i].guest.load(std::memory_order_relaxed);
            if (!key) continue;
            LiftedSlot* slot = probe(bigger, key);
            // Relaxed stores suffice here, as no reader can see the bigger table before the
            // release store below.
            slot->host.store(t->slots[i].host.load(std::memory_order_relaxed), std::memory_order_relaxed);
            slot->guest.store(key, std::memory_order_relaxed);
        }
        bigger->count = t->count;
        s.current.store(bigger, std::memory_order_release); // the old table stays allocated
        t = bigger;
    }
    LiftedSlot* slot = probe(t, guest);
    uint64_t f = reinterpret_cast<uintptr_t>(host);
    if (slot->guest.load(std::memory_order_relaxed) == guest) {
        slot->host.store(f, std::memory_order_release);
        set_flat_entry(guest, host);
        // Raised after the new function is stored, so a thread that sees the new number and clears
        // its cache reads the new function.
        s.generation.fetch_add(1, std::memory_order_release);
        return;
    }
    slot->host.store(f, std::memory_order_relaxed);
    slot->guest.store(guest, std::memory_order_release);
    set_flat_entry(guest, host);
    ++t->count;
    s.registered.fetch_add(1, std::memory_order_release);
}

// A zero key ends the search. This holds because slots are never emptied, so no gap can open in a
// chain of collisions.
GuestFn find_lifted_function(uint64_t guest) {
    const LiftedTable* t = state().current.load(std::memory_order_acquire);
    if (!t || guest == 0) return nullptr;
    for (uint64_t h = lifted_hash(guest);; ++h) {
        const LiftedSlot& slot = t->slots[h & t->mask];
        uint64_t key = slot.guest.load(std::memory_order_acquire);
        if (key == guest) return reinterpret_cast<GuestFn>(slot.host.load(std::memory_order_acquire));
        if (key == 0) return nullptr;
    }
}

const LiftedTable* lifted_function_table() {
    return state().current.load(std::memory_order_acquire);
}

// Finds the last function starting at or below p. With starts at 0x1000 and 0x5000, 0x4fff belongs
// to the first and 0x5000 to the second. The list is sorted by host address and rebuilt when the
// count of registered functions has changed.
uint64_t guest_function_at(uintptr_t p) {
    ReverseMap& m = reverse_map();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Read before the scan: a function added while scanning leaves the stored count behind, so the
    // next call rebuilds.
    uint64_t now = state().registered.load(std::memory_order_acquire);
    if (now != m.built_at) {
        m.pairs.clear();
        if (const LiftedTable* t = lifted_function_table()) {
            for (uint64_t i = 0; i <= t->mask; ++i) {
                uint64_t g = t->slots[i].guest.load(std::memory_order_acquire);
                uint64_t f = t->slots[i].host.load(std::memory_order_acquire);
                if (g && f) m.pairs.emplace_back(f, g);
            }
        }
        std::sort(m.pairs.begin(), m.pairs.end());
        m.built_at = now;
    }
    auto it =
        std::upper_bound(m.pairs.begin(), m.pairs.end(), p,
                         [](uintptr_t v, const std::pair<uintptr_t, uint64_t>& e) { return v < e.first; });
    if (it == m.pairs.begin()) return 0;
    --it;
    // Function ends are not recorded, so an address more than 4 MiB past the nearest start counts
    // as outside lifted code.
    if (p - it->first > 0x400000) return 0;
    return it->second;
}

std::atomic<uint32_t>& lifted_generation() {
    return state().generation;
}
uint64_t lifted_functions_registered() {
    return state().registered.load(std::memory_order_acquire);
}
uint64_t flat_table_host_base() {
    return nx_fn_flat ? nx_fn_flat_host : platform::executable_image_base();
}

} // namespace zelk
