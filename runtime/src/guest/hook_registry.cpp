// The hook registry and the three hook-site exports.
#include "guest/hook_registry.h"

#include "core/config.h"
#include "core/export.h"
#include "core/log.h"
#include "guest/memory_regions.h"
#include "platform/thread_slot.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zelk {
namespace {

// Three 8-byte counters take 24 bytes, and the alignment pads them to a 64-byte line, so threads
// on different shards do not contend for one line.
struct alignas(64) SiteCallLine {
    std::atomic<uint64_t> kinds[kHookKindCount];
};

SiteCallLine g_site_calls[kHookShards];
std::atomic<uint32_t> g_next_shard{0};
// The thread's shard + 1 (0: not chosen yet), in a thread slot: read at every export call.
inline int thread_shard() {
    auto s = reinterpret_cast<uintptr_t>(platform::thread_slot(platform::ThreadSlot::hook_shard));
    if (!s) {
        s = 1 + (g_next_shard.fetch_add(1, std::memory_order_relaxed) & (kHookShards - 1));
        platform::set_thread_slot(platform::ThreadSlot::hook_shard, reinterpret_cast<void*>(s));
    }
    return static_cast<int>(s - 1);
}

// The registry and every table it published. Never destroyed: a guest thread may still be
// dispatching while the process runs its exit-time destructors.
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<Hook>> hooks;
    // Starts at 1 because add_hook returns 0 for a refused registration.
    uint32_t next_id = 1;
    // Holds the current table as well as the earlier ones. Nothing is removed from it, because a
    // dispatching thread takes no reference to the table it reads.
    std::vector<std::unique_ptr<HookTables>> retired;
};

Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

std::atomic<const HookTables*> g_published{nullptr};

// Caller holds the registry mutex.
void rebuild_tables(Registry& r) {
    auto tables = std::make_unique<HookTables>();
    // Copying the shared pointers keeps each hook alive for as long as this table, even after
    // remove_hook drops it from the registry.
    tables->keep = r.hooks;
    for (int k = 0; k < kHookKindCount; ++k) {
        // Hooks are visited in registration order, so the list of an address keeps that order and
        // dispatch runs them in it.
        std::unordered_map<uint64_t, std::vector<Hook*>> groups;
        for (const std::shared_ptr<Hook>& h : r.hooks)
            if (h->kind == k) groups[h->address].push_back(h.get());
        HookKindTable& t = tables->kinds[k];
        if (groups.empty()) continue;
        // The slot count is a power of two, at least 16 and at least twice the number of
        // addresses. Eight addresses keep 16 slots, while nine need 18 and get 32. At least half
        // the slots therefore stay empty, which is what ends the probe in find_slot.
        uint64_t d = 16;
        while (d < 2 * groups.size())
            d *= 2;
        t.slots.assign(d, HookSlot{});
        t.mask = d - 1;
        for (auto& [address, list] : groups) {
            // On a collision the entry moves to the next free slot and wraps at the end. find_slot
            // must walk the same way.
            uint64_t i = hook_site_hash(address) & t.mask;
            while (t.slots[i].first)
                i = (i + 1) & t.mask;
            HookSlot& slot = t.slots[i];
            slot.address = address;
            slot.first = list[0];
            // The first hook sits in the slot, so the usual single hook needs no second lookup.
            // The others form one run in extras: with three hooks and 5 entries already there,
            // first_extra is 5 and extra_count is 2.
            if (list.size() > 1) {
                slot.first_extra = static_cast<uint32_t>(tables->extras.size());
                slot.extra_count = static_cast<uint32_t>(list.size() - 1);
                tables->extras.insert(tables->extras.end(), list.begin() + 1, list.end());
            }
        }
    }
    // Taken before the move below empties the unique_ptr. The release store comes last, so a
    // reader that sees the pointer sees a finished table.
    const HookTables* published = tables.get();
    r.retired.push_back(std::move(tables));
    g_published.store(published, std::memory_order_release);
}

inline const HookSlot* find_slot(const HookKindTable& t, uint64_t address) {
    // A kind without hooks has no slots, and its mask of 0 would index into an empty vector.
    if (t.slots.empty()) return nullptr;
    uint64_t i = hook_site_hash(address) & t.mask;
    for (;;) {
        const HookSlot& s = t.slots[i];
        if (!s.first) return nullptr;
        if (s.address == address) return &s;
        i = (i + 1) & t.mask;
    }
}

// Runs the hooks of one site in order and returns 1 as soon as a callback returns non-zero, which
// skips the later hooks there. Inline hooks have no result, so they all run and the answer is 0.
// The site call is counted even when no hook matches.
inline int32_t dispatch(GuestContext* ctx, uint64_t address, int kind) {
    int s = thread_shard();
    g_site_calls[s].kinds[kind].fetch_add(1, std::memory_order_relaxed);
    // One load serves the whole call. A table published meanwhile takes effect at the next call,
    // and the old one remains readable.
    const HookTables* tables = g_published.load(std::memory_order_acquire);
    if (!tables) return 0;
    const HookSlot* slot = find_slot(tables->kinds[kind], address);
    if (!slot) return 0;
    Hook* h = slot->first;
    for (uint32_t j = 0;; ++j) {
        h->hits[s].value.fetch_add(1, std::memory_order_relaxed);
        if (kind == kHookInline) {
            h->inline_callback(ctx, address, h->user);
        } else if (h->callback(ctx, address, h->user) != 0) {
            return 1;
        }
        // With extra_count 2, j = 0 and j = 1 move on to the two extras, and j = 2 returns after
        // the last has run.
        if (j >= slot->extra_count) return 0;
        h = tables->extras[slot->first_extra + j];
    }
}

std::atomic<TracePeekSource> g_peek_source{nullptr};

uint64_t peek(uint64_t address) {
    // An address that may not be read shows as 0 in the trace, the same as a word that holds 0.
    return trace_peekable(address) ? *reinterpret_cast<const uint64_t*>(address) : 0;
}

} // namespace

uint32_t add_hook(uint8_t kind, uint64_t address, InlineHookFn inline_callback, HookFn callback, void* user) {
    if (kind >= kHookKindCount) return 0;
    // Each kind needs its own callback type, since dispatch calls it without a null test.
    if (kind == kHookInline ? !inline_callback : !callback) return 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto hook = std::make_shared<Hook>();
    hook->id = r.next_id++;
    hook->kind = kind;
    hook->address = address;
    hook->inline_callback = inline_callback;
    hook->callback = callback;
    hook->user = user;
    r.hooks.push_back(hook);
    // Each add or remove builds and keeps a complete new table, so the cost grows with the number
    // of hooks.
    rebuild_tables(r);
    return hook->id;
}

uint32_t add_inline_hook(uint64_t address, InlineHookFn callback, void* user) {
    return add_hook(kHookInline, address, callback, nullptr, user);
}
uint32_t add_midhook(uint64_t address, HookFn callback, void* user) {
    return add_hook(kHookMid, address, nullptr, callback, user);
}
uint32_t add_entry_hook(uint64_t address, HookFn callback, void* user) {
    return add_hook(kHookEntry, address, nullptr, callback, user);
}

// A thread that loaded the previous table can still call the hook after this returns, so its user
// data must stay valid. An unknown id publishes nothing.
bool remove_hook(uint32_t id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = std::find_if(r.hooks.begin(), r.hooks.end(), [id](const auto& h) { return h->id == id; });
    if (it == r.hooks.end()) return false;
    r.hooks.erase(it);
    rebuild_tables(r);
    return true;
}

const HookTables* hook_site_tables() {
    return g_published.load(std::memory_order_acquire);
}

size_t hook_count() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.hooks.size();
}

uint64_t hook_site_calls(uint8_t kind) {
    if (kind >= kHookKindCount) return 0;
    uint64_t sum = 0;
    for (const SiteCallLine& line : g_site_calls)
        sum += line.kinds[kind].load(std::memory_order_relaxed);
    return sum;
}

uint64_t hook_hits(uint32_t id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Removed hooks stay in the tables' keep lists; look there too.
    for (auto it = r.retired.rbegin(); it != r.retired.rend(); ++it)
        for (const std::shared_ptr<Hook>& h : (*it)->keep)
            if (h->id == id) {
                // Tables share the Hook object, so the first match holds the full count, and
                // searching from the newest table finds a live hook at once.
                uint64_t sum = 0;
                for (const HookCounterLine& line : h->hits)
                    sum += line.value.load(std::memory_order_relaxed);
                return sum;
            }
    return 0;
}

void set_trace_peek_source(TracePeekSource source) {
    g_peek_source.store(source, std::memory_order_release);
}

bool trace_peekable(uint64_t address) {
    // One mask tests window and alignment: the address must lie in 0x7000000000 to 0x7FFFFFFFFF
    // with its low three bits clear. 0x7800000010 passes, while 0x7800000014 and 0x8000000000
    // fail.
    if ((address & 0xFFFFFFF000000007ull) != 0x7000000000ull) return false;
    // The window test alone would let a stray pointer into an unmapped part of the window
    // fault inside the trace callback.
    return mem::guest_range_mapped(address, 8);
}

int32_t trace_site_callback(GuestContext* ctx, uint64_t site, void* count_ptr) {
    static const int64_t limit = get_int("diag", "trace_limit", 50);
    auto* count = static_cast<uint32_t*>(count_ptr);
    uint32_t n = *count + 1;
    *count = n;
    // Past the limit only hit counts that are powers of two are logged. With the default of 50,
    // hits 51 to 63 are silent and the next lines come at 64 and 128. The callback returns 0 on
    // all paths, so the site's own work goes on.
    if (static_cast<int64_t>(n) > limit && !std::has_single_bit(n)) return 0;
    const uint64_t* x = ctx->x;
    log_message(
        LOG_INFO, "trace",
        "site %llx #%u: x0 %llx [x0] %llx [x0+38] %llx x1 %llx x2 %llx x3 %llx x19 %llx x20 %llx "
        "[x20] %llx %llx %llx lr %llx sp %llx",
        static_cast<unsigned long long>(site), n, static_cast<unsigned long long>(x[0]),
        static_cast<unsigned long long>(peek(x[0])), static_cast<unsigned long long>(peek(x[0] + 0x38)),
        static_cast<unsigned long long>(x[1]), static_cast<unsigned long long>(x[2]),
        static_cast<unsigned long long>(x[3]), static_cast<unsigned long long>(x[19]),
        static_cast<unsigned long long>(x[20]), static_cast<unsigned long long>(peek(x[20])),
        static_cast<unsigned long long>(peek(x[20] + 8)), static_cast<unsigned long long>(peek(x[20] + 16)),
        static_cast<unsigned long long>(x[30]), static_cast<unsigned long long>(ctx->sp));
    TracePeekSource source = g_peek_source.load(std::memory_order_acquire);
    if (!source) return 0;
    const std::vector<TracePeekItem>& items = source();
    if (items.empty()) return 0;
    std::string text;
    for (const TracePeekItem& item : items) {
        bool sp = item.reg == 31;
        uint64_t base = sp ? ctx->sp : x[item.reg & 31];
        // The cast lets a negative offset work by unsigned wraparound: adding -8 subtracts 8.
        uint64_t value = peek(base + static_cast<uint64_t>(item.offset));
        char part[96];
        std::snprintf(part, sizeof part, " %s%d%+lld=%llx", sp ? "sp" : "x", sp ? 0 : item.reg,
                      static_cast<long long>(item.offset), static_cast<unsigned long long>(value));
        text += part;
    }
    log_message(LOG_INFO, "trace", "site %llx #%u peek:%s", static_cast<unsigned long long>(site), n,
                text.c_str());
    return 0;
}

} // namespace zelk

extern "C" {
QORN_EXPORT void nx_site_inline(GuestContext* ctx, uint64_t site) {
    // The result is dropped because dispatch returns 0 for inline hooks.
    zelk::dispatch(ctx, site, zelk::kHookInline);
}
QORN_EXPORT int32_t nx_site_midhook(GuestContext* ctx, uint64_t site) {
    return zelk::dispatch(ctx, site, zelk::kHookMid);
}
QORN_EXPORT int32_t nx_hook_entry(GuestContext* ctx, uint64_t site) {
    return zelk::dispatch(ctx, site, zelk::kHookEntry);
}
}
