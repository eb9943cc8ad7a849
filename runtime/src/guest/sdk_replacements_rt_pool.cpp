// The render-target pool extension: the allocator replacements and the room past the pool.
#include "guest/sdk_replacements_rt_pool.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/guest_interface.h"
#include "guest/hle_thunks.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"
#include "guest/module_loader.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace zelk {
namespace {

constexpr uint32_t kNvnTag = 0x4E585433; // "NXT3"
// Object type expected at offset 12 of the pool object, next to the tag at offset 8.
constexpr uint32_t kNvnMemoryPool = 4;
// Byte size of the pool, equal to kRtPoolUnits * 256: 0x3F0000 units are 1008 MiB.
constexpr uint64_t kRtPoolBytes = 0x3F000000;

// Indexes kSymbols, kBodies and Extension::sdk, so a new entry must take the same place in all of
// them.
enum AllocatorFn { kAddRange, kAllocateAligned, kAllocate, kFree, kFinalize, kFnCount };
constexpr const char* kSymbols[kFnCount] = {
    "_ZN2nn3mem19NumberLineAllocator8AddRangeEii",  "_ZN2nn3mem19NumberLineAllocator8AllocateEPiii",
    "_ZN2nn3mem19NumberLineAllocator8AllocateEPii", "_ZN2nn3mem19NumberLineAllocator4FreeEi",
    "_ZN2nn3mem19NumberLineAllocator8FinalizeEv",
};
constexpr GuestFn kBodies[kFnCount] = {rt_pool_add_range, rt_pool_allocate_aligned, rt_pool_allocate,
                                       rt_pool_free, rt_pool_finalize};

// The mutex guards pools; the other members are atomics used without it. pools is keyed by the
// guest address of the allocator, and overflow is counted in 256-byte units.
struct Extension {
    std::mutex mutex; // not recursive; SDK calls are made outside it
    std::map<uint64_t, RtPoolState> pools;
    std::atomic<uint64_t> overflow{0};
    std::atomic<bool> installed{false}, pool_logged{false}, other_logged{false}, full_logged{false};
    std::atomic<uint32_t> placements{0};
    std::atomic<uint64_t> sdk[kFnCount] = {};
    std::atomic<RtPoolProbe> probe{nullptr};
};

// Never freed, so guest threads can still use it during process exit.
Extension& ext() {
    static auto* e = new Extension();
    return *e;
}

// Runs the SDK's function in place of the replacement that was entered. The address is cached only
// after it has passed the check.
void call_sdk_preserving(AllocatorFn fn, GuestContext* ctx) {
    Extension& e = ext();
    uint64_t address = e.sdk[fn].load(std::memory_order_acquire);
    if (address == 0) {
        address = find_guest_symbol(kSymbols[fn]);
        if (address == 0 || is_hle_stub(address))
            raise_guest_trap("nn::mem::NumberLineAllocator: the SDK's own function is not found", address);
        e.sdk[fn].store(address, std::memory_order_release);
    }
    // The nested call changes the link register and the current function; both are put back so the
    // replacement still returns to its own guest caller. X0 keeps the SDK's result.
    uint64_t lr = ctx->x[30], current = ctx->current_function;
    call_indirect(ctx, address);
    ctx->x[30] = lr;
    ctx->current_function = current;
}

// The SDK's allocator goes first, and the room is tried only after it fails. The arguments are
// saved beforehand because the call may overwrite their registers.
void allocate_with(GuestContext* ctx, AllocatorFn fn, uint64_t alignment) {
    uint64_t allocator = ctx->x[0], out = ctx->x[1];
    int32_t count = static_cast<int32_t>(static_cast<uint32_t>(ctx->x[2]));
    call_sdk_preserving(fn, ctx);
    if ((ctx->x[0] & 1) || count <= 0 || out == 0) return;
    Extension& e = ext();
    std::optional<uint64_t> placed;
    int64_t in_use = 0;
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        auto it = e.pools.find(allocator);
        // Not a tracked render-target pool: the SDK's failure stands as the answer.
        if (it == e.pools.end()) return;
        placed = it->second.allocate(static_cast<uint64_t>(count), alignment);
        // An output that cannot be written gives its units straight back, under the same lock, so
        // no allocation is left that the guest does not know of.
        if (placed && !mem::guest_range_mapped(out, 4)) {
            it->second.release(*placed);
            placed.reset();
        }
        // Copied while the lock is held, for the log lines after it. 4096 units make one MiB.
        in_use = it->second.units_in_use();
    }
    if (!placed) {
        if (!e.full_logged.exchange(true))
            log_message(LOG_WARN, "qorn",
                        "render-target pool: %lld KiB do not fit in the pool or the room past it (%lld of "
                        "%lld MiB in "
                        "use): the game's allocator fails, as it did before",
                        static_cast<long long>(count) * 256 / 1024, static_cast<long long>(in_use / 4096),
                        static_cast<long long>(e.overflow.load() / 4096));
        return;
    }
    {
        mem::HostWriteScope write(out, 4, true);
        // Fits in 32 bits: with the room capped at 3072 MiB, units end at 0x400000 + 0xC00000 =
        // 0x1000000.
        uint32_t v = static_cast<uint32_t>(*placed);
        std::memcpy(reinterpret_cast<void*>(out), &v, 4);
    }
    // Turns the SDK's failure into success, now that the offset has been stored.
    ctx->x[0] = 1;
    if (e.placements.fetch_add(1) < 24)
        log_message(LOG_INFO, "qorn",
                    "render-target pool full: %lld KiB placed past it at offset 0x%llx (%lld MiB past the "
                    "pool in use)",
                    static_cast<long long>(count) * 256 / 1024,
                    static_cast<unsigned long long>(*placed * 256), static_cast<long long>(in_use / 4096));
}

} // namespace

// Forgets every allocation. With zero units there is no free range, so each later allocate of a
// non-zero count fails.
void RtPoolState::reset(uint64_t overflow_units) {
    free_.clear();
    allocations_.clear();
    in_use_ = 0;
    if (overflow_units) free_[kRtRoomStart] = overflow_units;
}

// With 0x1000 units free at 0x400000, a request for 0x100 aligned to 0x300 starts at 0x400200. The
// 0x200 units before it and the 0xD00 from 0x400300 stay free.
std::optional<uint64_t> RtPoolState::allocate(uint64_t count, uint64_t alignment) {
    if (alignment < 2) alignment = 1;
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        uint64_t s = it->first, len = it->second;
        // Rounds by division, so the alignment need not be a power of two.
        uint64_t m = (s + alignment - 1) / alignment * alignment;
        // Compares end points rather than remaining length, which would wrap when rounding moves m
        // past the end of the range.
        if (s + len < m + count) continue;
        free_.erase(it);
        if (m > s) free_[s] = m - s;
        if (s + len > m + count) free_[m + count] = s + len - m - count;
        allocations_[m] = count;
        in_use_ += static_cast<int64_t>(count);
        return m;
    }
    return std::nullopt;
}

// Merges the freed range with its free neighbours, so no two free ranges ever touch. In the
// example at allocate, releasing 0x400200 joins both sides into 0x1000 units at 0x400000 again.
bool RtPoolState::release(uint64_t start) {
    auto it = allocations_.find(start);
    if (it == allocations_.end()) return false;
    uint64_t begin = start, end = start + it->second;
    in_use_ -= static_cast<int64_t>(it->second);
    allocations_.erase(it);
    auto after = free_.find(end);
    if (after != free_.end()) {
        end += after->second;
        free_.erase(after);
    }
    // The freed range is not in the map, so lower_bound finds the next free range after it and one
    // step back gives the one before.
    auto before = free_.lower_bound(begin);
    if (before != free_.begin()) {
        --before;
        if (before->first + before->second == begin) {
            begin = before->first;
            free_.erase(before);
        }
    }
    free_[begin] = end - begin;
    return true;
}

// Set this before the game creates its pool: without a probe rt_pool_add_range recognizes no pool.
void set_rt_pool_probe(RtPoolProbe probe) {
    ext().probe.store(probe, std::memory_order_release);
}
uint64_t rt_pool_overflow_units() {
    return ext().overflow.load(std::memory_order_acquire);
}

void install_rt_pool_overflow() {
    Extension& e = ext();
    // Later calls do nothing, even when the first found the room turned off.
    if (e.installed.exchange(true)) return;
    int64_t mb = get_int("qorn", "rt_pool_overflow_mb", 3072);
    if (mb <= 0) {
        log_message(LOG_INFO, "qorn", "render-target pool: no room past it ([qorn] rt_pool_overflow_mb = 0)");
        return;
    }
    // Converts MiB to units, capped at 3072. It is stored before the replacements are registered,
    // so they never run with the room still at 0.
    e.overflow.store(static_cast<uint64_t>(std::min<int64_t>(mb, 3072)) * 4096, std::memory_order_release);
    for (int fn = 0; fn < kFnCount; ++fn) {
        register_hle_function(kSymbols[fn], kBodies[fn]);
        prefer_host_symbol(kSymbols[fn]);
    }
}

// Lets the SDK add the range, then decides whether the allocator belongs to the render-target
// pool. Cheap checks on the arguments come first, then the pool object's tag and type, and last
// the probe.
void rt_pool_add_range(GuestContext* ctx) {
    uint64_t allocator = ctx->x[0];
    int32_t start = static_cast<int32_t>(static_cast<uint32_t>(ctx->x[1]));
    uint32_t count = static_cast<uint32_t>(ctx->x[2]);
    call_sdk_preserving(kAddRange, ctx);
    Extension& e = ext();
    uint64_t overflow = e.overflow.load(std::memory_order_acquire);
    // The lower bound on allocator keeps the subtraction below from wrapping.
    if (!overflow || start != 0 || static_cast<int32_t>(count) <= 0 || (count & 0x7FFFFFFF) != kRtPoolUnits ||
        allocator < 0x108)
        return;
    uint64_t pool = allocator - 0x100;
    if (!mem::guest_range_mapped(pool, 16)) return;
    uint32_t tag = 0, type = 0;
    std::memcpy(&tag, reinterpret_cast<const void*>(pool + 8), 4);
    std::memcpy(&type, reinterpret_cast<const void*>(pool + 12), 4);
    uint64_t size = 0;
    uint32_t flags = 0;
    RtPoolProbe probe = e.probe.load(std::memory_order_acquire);
    if (tag != kNvnTag || type != kNvnMemoryPool || !probe || !probe(pool, &size, &flags)) return;
    if (size == kRtPoolBytes && (flags & 1)) {
        {
            std::lock_guard<std::mutex> lock(e.mutex);
            // Adding the full range again starts the room afresh and drops whatever was placed in
            // it.
            e.pools[allocator].reset(overflow);
        }
        if (!e.pool_logged.exchange(true))
            log_message(
                LOG_INFO, "qorn",
                "render-target pool (%llu MiB, flags 0x%x): what its allocator cannot place goes to offsets "
                "%llu to %llu MiB, with GPU memory of its own ([qorn] rt_pool_overflow_mb = %lld)",
                1008ull, flags, 1024ull, 1024 + static_cast<unsigned long long>(overflow / 4096),
                static_cast<long long>(overflow / 4096));
    } else if (!e.other_logged.exchange(true)) {
        log_message(
            LOG_WARN, "qorn",
            "an allocator over 0x%llx bytes is not the render-target pool's (pool 0x%llx, size 0x%llx, flags "
            "0x%x): no room past it",
            static_cast<unsigned long long>(kRtPoolBytes), static_cast<unsigned long long>(pool),
            static_cast<unsigned long long>(size), flags);
    }
}

void rt_pool_allocate_aligned(GuestContext* ctx) {
    uint32_t alignment = static_cast<uint32_t>(ctx->x[3]);
    // The signed comparison treats zero and negative alignments as 1 instead of as huge unsigned
    // values.
    allocate_with(ctx, kAllocateAligned, static_cast<int32_t>(alignment) < 2 ? 1 : alignment);
}

void rt_pool_allocate(GuestContext* ctx) {
    allocate_with(ctx, kAllocate, 1);
}

void rt_pool_free(GuestContext* ctx) {
    uint64_t allocator = ctx->x[0];
    uint32_t offset = static_cast<uint32_t>(ctx->x[1]);
    // The pool ends at unit 0x3F0000 and the room starts at 0x400000, so an offset tells which
    // side it came from. One that the room does not know still goes to the SDK.
    if (offset >= kRtRoomStart) {
        Extension& e = ext();
        std::lock_guard<std::mutex> lock(e.mutex);
        auto it = e.pools.find(allocator);
        if (it != e.pools.end() && it->second.release(offset)) return;
    }
    call_sdk_preserving(kFree, ctx);
}

void rt_pool_finalize(GuestContext* ctx) {
    Extension& e = ext();
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        // Dropped first, so a new allocator at the same address does not inherit old placements.
        e.pools.erase(ctx->x[0]);
    }
    call_sdk_preserving(kFinalize, ctx);
}

} // namespace zelk
