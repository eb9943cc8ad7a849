#pragma once
// The hook registry: host callbacks at the guest addresses where the recompiled code calls
// nx_site_inline, nx_site_midhook or nx_hook_entry. Registration rebuilds immutable lookup
// tables and publishes them with a release store; the exports read them without a lock. Hooks
// and every table ever published live until the process ends.
#include <velorecomp/ctx>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelk {

enum HookKind : uint8_t { kHookInline = 0, kHookMid = 1, kHookEntry = 2 };
inline constexpr int kHookKindCount = 3;
inline constexpr int kHookShards = 32;

// Kind 0: reads and changes guest registers. Kinds 1 and 2: non-zero says the callback did
// the site's work (mid-function) or took the function's place (entry).
using InlineHookFn = void (*)(GuestContext* ctx, uint64_t site, void* user);
using HookFn = int32_t (*)(GuestContext* ctx, uint64_t site, void* user);

struct alignas(64) HookCounterLine {
    std::atomic<uint64_t> value{0};
};

struct alignas(64) Hook {
    uint32_t id = 0;
    uint8_t kind = 0;
    uint64_t address = 0;
    InlineHookFn inline_callback = nullptr;
    HookFn callback = nullptr;
    void* user = nullptr;
    HookCounterLine hits[kHookShards];
};

struct HookSlot {
    uint64_t address = 0;
    Hook* first = nullptr; // null: empty slot
    uint32_t first_extra = 0;
    uint32_t extra_count = 0;
};

struct HookKindTable {
    std::vector<HookSlot> slots;
    uint64_t mask = 0; // slot count - 1; 0 when empty
};

struct HookTables {
    HookKindTable kinds[kHookKindCount];
    std::vector<Hook*> extras;               // second and later hooks of an address, grouped
    std::vector<std::shared_ptr<Hook>> keep; // every hook the tables point at
};

// Returns the registration id (1, 2, ... never reused), or 0 when the kind's callback is null.
uint32_t add_hook(uint8_t kind, uint64_t address, InlineHookFn inline_callback, HookFn callback, void* user);
uint32_t add_inline_hook(uint64_t address, InlineHookFn callback, void* user);
uint32_t add_midhook(uint64_t address, HookFn callback, void* user);
uint32_t add_entry_hook(uint64_t address, HookFn callback, void* user);
bool remove_hook(uint32_t id);
const HookTables* hook_site_tables();

// The slot a site address probes first.
inline uint64_t hook_site_hash(uint64_t address) {
    uint64_t h = ((address >> 35) ^ (address >> 2)) * 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

// For the run-state summary: hooks in the registry, and calls of one kind's export (the sum of
// the 32 shards); hits of one hook (0 for an unknown id).
size_t hook_count();
uint64_t hook_site_calls(uint8_t kind);
uint64_t hook_hits(uint32_t id);

// The site trace callback (a mid-function hook whose user data is a uint32_t hit count). The
// diagnostics give it the parsed [diag] trace_peek list.
struct TracePeekItem {
    int32_t reg = 0; // 0..30, or 31 for SP
    int64_t offset = 0;
};
using TracePeekSource = const std::vector<TracePeekItem>& (*)();
void set_trace_peek_source(TracePeekSource source);
int32_t trace_site_callback(GuestContext* ctx, uint64_t site, void* count);
// Whether a guest word may be peeked for the trace line: a multiple of 8 in the guest window
// that the memory map says is readable.
bool trace_peekable(uint64_t address);

} // namespace zelk

// The exports the recompiled code calls at its hook sites.
extern "C" {
void nx_site_inline(GuestContext* ctx, uint64_t site);
int32_t nx_site_midhook(GuestContext* ctx, uint64_t site);
int32_t nx_hook_entry(GuestContext* ctx, uint64_t site);
}
