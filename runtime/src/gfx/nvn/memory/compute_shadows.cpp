// Compute shadows over the pool buffers.
#include "gfx/nvn/memory/compute_shadows.h"
#include "gfx/nvn/memory/buffer_views.h"
#include "gfx/vulkan/gpu_vendor.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/memory/buffer_bindings.h"
#include "gfx/nvn/memory/compute_out.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/held_output.h"
#include "gfx/nvn/memory/pool_mirror.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <unordered_map>

namespace zelk::nvn {
namespace {

// Gives the storage ranges of a compute dispatch buffers of their own, so that the shader need not
// work on pool memory directly. The calls go in order: begin_dispatch_shadows resets the
// per-dispatch state, shadow_of picks a buffer for each range and records any fill, and
// end_dispatch_shadows copies written ranges back or registers them as held output. Filled buffers
// stay in a cache keyed by address and size, and are retired after long disuse. All of this shares
// one State without a lock; only the held-output list is read under a mutex.
constexpr uint64_t kLargest = 16ull << 20;
constexpr VkBufferUsageFlags kShadowUsage = 0x2F; // transfer src/dst, uniform/storage texel, storage

// Read once, at the first call of settings(), so later configuration changes have no effect.
// Negative sizes are raised to 0, which turns the rule concerned off.
struct Settings {
    bool active = get_bool("nvn", "compute_shadows", true);
    bool ssbo_readonly = get_bool("nvn", "cs_ssbo_readonly", false);
    bool lazy = compute_out_lazy_on();
    int64_t min_bytes = std::max<int64_t>(0, get_int("nvn", "compute_shadow_min_bytes", 0));
    int64_t hot_host =
        std::max<int64_t>(0, get_int("nvn", "compute_hot_host", gfx::gpu_vendor() == 0x10DE ? 4096 : 0));
};
const Settings& settings() {
    static const Settings s;
    return s;
}

struct ShadowSlot {
    gfx::Buffer buffer;
    uint64_t bytes = 0;
    uint64_t serial = 0;
};

struct KeyHash {
    size_t operator()(uint64_t k) const {
        uint64_t h = 1469598103934665603ull;
        for (int i = 0; i < 8; ++i)
            h = (h ^ ((k >> (8 * i)) & 0xFF)) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};

// The list and the flags describe the current dispatch, while the cache and the statistics carry
// over from one dispatch to the next.
struct State {
    std::vector<ShadowBinding> list;
    std::unordered_map<uint64_t, ShadowSlot, KeyHash> cache;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    uint64_t serial = 0;
    bool active = false;
    bool barrier_done = false;
    bool uses_atomics = false;
    ShadowStats stats;
    uint64_t last_print = 0; // serial of the last statistics step
};
State& state() {
    static State s;
    return s;
}

// Folds size and address into one key. The last term keeps the size bits that the shift by 40
// pushes out: for 16 MiB (1 << 24) the shift leaves 0 and n >> 24 gives 1. Equal keys do not prove
// equal sizes, so shadow_of also compares slot.bytes.
uint64_t key_of(uint64_t a, uint64_t n) {
    return ((n << 40) ^ a) ^ (n >> 24);
}

// Leaves the range on the pool but still lists it, so that later bindings of the dispatch are
// checked against it. With in_pool set, the end of the dispatch has nothing to copy for it.
nvn::BufRef in_place(State& s, uint64_t a, uint64_t n, const nvn::BufRef& src) {
    ShadowBinding r;
    r.address = a;
    r.size = n;
    r.pool_ref = src;
    r.buffer = src.buffer;
    r.offset = src.offset;
    r.in_pool = 1;
    s.list.push_back(r);
    return src;
}

nvn::BufRef bound_to(const nvn::BufRef& src, VkBuffer buffer, uint64_t offset, uint64_t n) {
    nvn::BufRef r = src;
    r.buffer = buffer;
    r.offset = offset;
    r.reachable = n;
    return r;
}

// Held output of exactly this range, as {buffer, offset}; false when none.
bool held_output(uint64_t a, uint64_t n, VkBuffer* buffer, uint64_t* offset) {
    std::lock_guard<std::mutex> lock(compute_out_mutex());
    // A row counts while it is active or has no copy-back recorded; after that the pool copy is
    // the one to read. The range must match exactly, and the outputs stay untouched when nothing
    // does.
    for (const GpuRange& e : gpu_ranges())
        if (e.address == a && e.size == n && e.src_buffer && (e.active || !e.copyback_serial)) {
            *buffer = e.src_buffer;
            *offset = e.src_offset;
            return true;
        }
    return false;
}

// A shadow buffer that still holds compute output (a held row's source) cannot go yet.
bool holds_output(VkBuffer buffer) {
    std::lock_guard<std::mutex> lock(compute_out_mutex());
    for (const GpuRange& e : gpu_ranges())
        if (e.src_buffer == buffer) return true;
    return false;
}

uint64_t mib(uint64_t bytes) {
    return bytes >> 20;
}

void print_shadow_statistics(const ShadowStats& st) {
    using ull = unsigned long long;
    const Settings& set = settings();
    const CopyBackCounters cb = copy_back_counters();
    const uint64_t out = cb.submit_end_bytes + cb.other_bytes + cb.touch_bytes + cb.invalidate_bytes;
    // Each direct binding is counted in bound too, so 10 bound with 3 direct means 7 filled from
    // the pool. Bindings left in place are in neither count.
    const uint64_t filled = st.bound - st.direct; // shadows of their own: this design binds no pool copy
    log_message(LOG_INFO, "nvn.replay",
                "compute shadows: %llu bound (%llu from the pool copy, %llu with no copy), in from the copy "
                "%llu MiB, in from "
                "the pool %llu MiB, out %llu MiB; direct to the pool copy %llu (%llu after filling pages, in "
                "%llu MiB, out %llu "
                "MiB in %llu flushes, %llu writes merged)",
                ull(st.bound), 0ull, ull(filled), 0ull, ull(mib(st.filled_bytes)),
                ull(mib(st.copied_back_bytes)), ull(st.direct), 0ull, 0ull, ull(mib(out)), ull(cb.flushes),
                0ull);
    log_message(LOG_INFO, "nvn.replay",
                "compute shadows by reason (a binding copied in and out instead of using the pool copy): hot "
                "CPU data %llu, "
                "page with another view %llu, arm budget %llu, range over a chunk or too long %llu, no pool "
                "copy %llu, no chunk "
                "%llu, no source %llu, not current after the fill %llu, mirrors off %llu, no span %llu, "
                "compute_direct off %llu, "
                "other %llu",
                0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, 0ull, ull(filled), 0ull);
    if (set.hot_host > 0)
        log_message(LOG_INFO, "nvn.replay",
                    "compute shadows: %llu small hot bindings bound in the pool instead ([nvn] "
                    "compute_hot_host = %llu bytes)",
                    ull(st.in_place_hot), ull(set.hot_host));
    if (set.min_bytes > 0 || set.ssbo_readonly)
        log_message(LOG_INFO, "nvn.replay",
                    "compute shadows: %llu small bindings bound in the pool ([nvn] compute_shadow_min_bytes "
                    "= %llu), %llu read-only "
                    "storage buffers ([nvn] cs_ssbo_readonly), %llu fills with no barrier and %llu "
                    "copy-backs to the pool copy "
                    "skipped ([nvn] shadow_lean)",
                    ull(st.in_place_small), ull(set.min_bytes), ull(st.read_only), 0ull, 0ull);
}

// Shadow buffers unused for 601 submissions or more go once the work recorded so far is done.
void retire_idle_shadows(State& s) {
    for (auto it = s.cache.begin(); it != s.cache.end();) {
        ShadowSlot& slot = it->second;
        // A shadow last used at serial 1000 can go from serial 1601 on. Adding to the slot's
        // serial, rather than subtracting it, avoids an unsigned wrap should the current serial be
        // the lower one.
        if (s.serial < slot.serial + 601 || holds_output(slot.buffer.buffer)) {
            ++it;
            continue;
        }
        gfx::Buffer old = slot.buffer;
        nvn::forget_buffer_views(old.buffer);
        // The lambda holds its own copy of the buffer because the slot is erased right away, while
        // the free waits for recorded work that may still use it.
        defer_retire([old]() mutable {
            if (gfx::Device* dev = gpu_device()) gfx::free_buffer(*dev, old);
        });
        ++s.stats.retired;
        it = s.cache.erase(it);
    }
}

// Every 600 submissions: the statistics lines and the retirement of idle shadows.
void statistics_step(State& s) {
    // With last_print at 0 the first step runs at serial 601, and further dispatches of the same
    // submission then return here.
    if (s.serial <= s.last_print + 600) return;
    s.last_print = s.serial;
    print_shadow_statistics(s.stats);
    retire_idle_shadows(s);
}

} // namespace

void begin_dispatch_shadows(VkCommandBuffer cmd, uint64_t serial, bool uses_atomics) {
    State& s = state();
    s.list.clear();
    s.cmd = cmd;
    s.serial = serial;
    // Without a command buffer no copy can be recorded, so shadow_of then hands every source back
    // unchanged.
    s.active = settings().active && cmd;
    s.barrier_done = false;
    s.uses_atomics = uses_atomics;
}

bool shadows_active() {
    return state().active;
}
// True once a fill has been recorded for this dispatch; bindings in place or on held output do not
// set it.
bool shadows_copied_in() {
    return state().barrier_done;
}

// Returns the buffer the shader should bind for [a, a + n). The checks run from cheapest to
// dearest: a range already listed, held output of the same range, the reasons to stay in the pool,
// and last a filled shadow. Every failure falls back to the pool, so the result can be bound in
// each case.
nvn::BufRef shadow_of(uint64_t a, uint64_t n, const nvn::BufRef& src, bool w, bool shadow_always) {
    State& s = state();
    if (!s.active || n == 0 || !src.covers) return src;
    if (!w && settings().ssbo_readonly) ++s.stats.read_only;
    for (ShadowBinding& r : s.list) {
        if (r.address == a && r.size == n) {
            if (r.in_pool) return src;
            // The flag only ever gets set: a range bound first for reading and then for writing
            // must still go back at the end.
            r.written |= w;
            return bound_to(src, r.buffer, r.offset, n);
        }
        // The ranges are half-open, so 0x1000 + 0x100 and a binding starting at 0x1100 do not
        // overlap.
        if (r.address < a + n && a < r.address + r.size) {
            // Two views of one range would disagree: both work on the pool itself.
            s.stats.overlapping++;
            guard_compute_out(a, n, false, 3);
            return in_place(s, a, n, src);
        }
    }
    VkBuffer held = VK_NULL_HANDLE;
    uint64_t held_offset = 0;
    // Looked up ahead of the guards below, which would send the held row back to the pool. A match
    // continues on the same buffer, with no copy in either direction.
    if (held_output(a, n, &held, &held_offset)) {
        ShadowBinding r;
        r.address = a;
        r.size = n;
        r.pool_ref = src;
        r.buffer = held;
        r.offset = held_offset;
        r.written = w;
        r.direct = 1;
        s.list.push_back(r);
        s.stats.bound++;
        s.stats.direct++;
        return bound_to(src, held, held_offset, n);
    }
    const Settings& set = settings();
    if (!set.lazy) guard_compute_out(a, n, false, 3);
    // Exactly 16 MiB still gets a shadow; one byte more stays in the pool.
    if (n > kLargest) {
        guard_compute_out(a, n, false, 3);
        s.stats.in_place_large++;
        return in_place(s, a, n, src);
    }
    // Held output that overlaps this range without matching it must reach the pool first, or the
    // fill below would copy stale bytes.
    guard_compute_out(a, n, false, 3);
    // shadow_always lifts only this size rule; the large and the CPU-hot ranges stay in the pool
    // regardless.
    if (set.min_bytes > 0 && !shadow_always && n < uint64_t(set.min_bytes)) {
        s.stats.in_place_small++;
        return in_place(s, a, n, src);
    }
    // Small data the CPU keeps rewriting would only be copied back and forth: bound in place.
    if (set.hot_host > 0 && n <= uint64_t(set.hot_host) && range_is_cpu_hot(a, n)) {
        s.stats.in_place_hot++;
        return in_place(s, a, n, src);
    }
    // The shadow is a buffer of its own, filled from the pool now (held output never lives in
    // a mirror chunk, so the mirror's copy is not bound directly).
    gfx::Device* d = gpu_device();
    // Creates an empty slot when the key is new, which is why a failed allocation has to erase it
    // again.
    ShadowSlot& slot = s.cache[key_of(a, n)];
    // A different range with the same key left a buffer of another size. Recorded work may still
    // use it, so it is retired rather than freed, and the emptied slot gets a new allocation.
    if (slot.buffer.buffer && slot.bytes != n) {
        gfx::Buffer old = slot.buffer;
        nvn::forget_buffer_views(old.buffer);
        defer_retire([old]() mutable {
            if (gfx::Device* dev = gpu_device()) gfx::free_buffer(*dev, old);
        });
        slot.buffer = {};
    }
    if (!slot.buffer.buffer && (!d || gfx::alloc_buffer(*d, n, kShadowUsage, gfx::BUFFER_DEVICE_LOCAL,
                                                        slot.buffer, "nvn compute shadow") != 0)) {
        s.cache.erase(key_of(a, n));
        s.stats.alloc_failed++;
        return in_place(s, a, n, src);
    }
    slot.bytes = n;
    slot.serial = s.serial;
    // One barrier ahead of the first fill serves all fills of the dispatch.
    if (!s.barrier_done) {
        record_full_barrier(s.cmd);
        s.barrier_done = true;
    }
    // Ranges that are only written are filled too: the whole range goes back later, so bytes the
    // shader skips must already hold the pool's values.
    VkBufferCopy region{src.offset, 0, n};
    gfx::vk_entry_points.vkCmdCopyBuffer(s.cmd, src.buffer, slot.buffer.buffer, 1, &region);
    s.stats.filled_bytes += n;
    ShadowBinding r;
    r.address = a;
    r.size = n;
    r.pool_ref = src;
    r.buffer = slot.buffer.buffer;
    r.written = w;
    s.list.push_back(r);
    s.stats.bound++;
    return bound_to(src, slot.buffer.buffer, 0, n);
}

void end_dispatch_shadows() {
    State& s = state();
    if (!s.active) return;
    bool barrier = false;
    for (const ShadowBinding& r : s.list) {
        // Bindings in the pool were written where they belong, and ranges only read have nothing
        // to return.
        if (r.in_pool || !r.written) continue;
        // Written output stays on the GPU while compute output is lazy: its readers copy it
        // back (the guards, the submission end, the CPU's fault).
        if (r.direct || settings().lazy) {
            register_compute_out(r.address, r.size, r.buffer, r.offset, r.pool_ref, s.serial);
            continue;
        }
        // The shader's writes must be finished before the first copy reads them; one barrier
        // covers all the copies.
        if (!barrier) {
            record_full_barrier(s.cmd); // "shadows_after_dispatch"
            barrier = true;
        }
        VkBufferCopy region{r.offset, r.pool_ref.offset, r.size};
        gfx::vk_entry_points.vkCmdCopyBuffer(s.cmd, r.buffer, r.pool_ref.buffer, 1, &region);
        s.stats.copied_back_bytes += r.size;
    }
    // The pool bytes are written by the copies; what reads them next orders itself after.
    if (barrier) record_full_barrier(s.cmd);
    // A second call now returns at once. The list stays readable through dispatch_shadows until
    // the next begin clears it.
    s.active = false;
    statistics_step(s);
}

size_t compute_shadow_buffers() {
    return state().cache.size();
}

// Moves the serial on without a dispatch, so that idle shadows still age and get retired.
void step_shadow_statistics(uint64_t serial) {
    State& s = state();
    s.serial = serial;
    statistics_step(s);
}

const std::vector<ShadowBinding>& dispatch_shadows() {
    return state().list;
}
const ShadowStats& shadow_stats() {
    return state().stats;
}

// Frees at once instead of deferring, so the GPU must be done with these buffers, and held rows
// must no longer name them, since holds_output is not asked here.
void release_compute_shadows() {
    State& s = state();
    gfx::Device* d = gpu_device();
    for (auto& [k, slot] : s.cache)
        if (d && slot.buffer.buffer) {
            nvn::drop_buffer_views_now(slot.buffer.buffer);
            gfx::free_buffer(*d, slot.buffer);
        }
    s.cache.clear();
    s.list.clear();
    s.active = false;
    // Lets the statistics start over with low serials; an old high value would hold them back
    // until the serial passed it.
    s.last_print = 0;
}

} // namespace zelk::nvn
