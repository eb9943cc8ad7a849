/*
 * Turns the game's texture builder into a Texture attached to the game's handle, and indexes it so
 * that later code can find it by storage address, by backing pool and offset, or by virtual pool.
 * Initialisation checks everything first, then fills the object, retires whatever the handle held,
 * attaches, registers and bumps the epoch. Retirement marks the old texture finalized, queues the
 * release of its image on the render thread and removes it from the indexes. The indexes hold
 * plain pointers, so lookups that outlast the lock hand out counted references.
 */
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_events.h"

#include "gfx/nvn/textures/prompt_textures.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "guest/memory_regions.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace zelk::nvn {
namespace {

constexpr uint32_t kPoolCpuNoAccess = 0x1;
constexpr uint32_t kPoolCpuUncached = 0x2;

// live counts textures attached to a handle, while created only rises. finalized_alive counts
// retired textures whose object still exists, because something still holds a reference.
struct TextureGauges {
    GaugeCounter live{"nvn.textures"};
    GaugeCounter created{"nvn.textures_created"};
    GaugeCounter overflow{"nvn.textures_overflow"};
    GaugeCounter overflow_bytes{"nvn.textures_overflow.bytes"};
    GaugeCounter finalized_alive{"nvn.textures.finalized_alive"};
};
TextureGauges& gauges() {
    static TextureGauges g;
    return g;
}

std::atomic<uint64_t> g_epoch{0};
std::atomic<uint32_t> g_next_id{1};

// The storage registry, under the texture registry mutex.
struct Registry {
    std::mutex mutex;
    std::multimap<uint64_t, Texture*> by_address;
    // Every negative offset is stored as -1, so all such textures of one pool share a key.
    std::multimap<std::pair<MemoryPool*, int64_t>, Texture*> by_backing;
    std::vector<Texture*> virtual_textures;
    // A multiset, because equal sizes must be counted separately: the maximum may only drop when
    // the last texture of that size leaves.
    std::multiset<uint64_t> addressed_sizes; // storage sizes in by_address, for the overlap walk
};
Registry& registry() {
    static Registry r;
    return r;
}

// One line per failure for the first 16 of the process.
bool limited(std::atomic<uint32_t>& count, uint32_t limit) {
    // fetch_add returns the count before this call, so a limit of 16 lets values 0 to 15 through.
    return count.fetch_add(1, std::memory_order_relaxed) < limit;
}

void init_failed(const TextureDesc& d, const char* reason) {
    static std::atomic<uint32_t> count{0};
    if (limited(count, 16))
        log_message(
            LOG_WARN, "nvn",
            "nvnTextureInitialize: %s (target %d, format %d, %dx%dx%d, offset %lld): texture not created",
            reason, d.target, d.format, d.width, d.height, d.depth, static_cast<long long>(d.offset));
}

enum class NoAccessRule { All, None, Targets };
// Read once and then fixed for the process. Any value other than "all" or "none" selects Targets.
NoAccessRule no_access_rule() {
    static const NoAccessRule rule = [] {
        const std::string v = get_string("nvn", "tex_no_access_upload", "targets");
        return v == "all" ? NoAccessRule::All : v == "none" ? NoAccessRule::None : NoAccessRule::Targets;
    }();
    return rule;
}

bool overflow_allowed() {
    static const bool on = get_bool("nvn", "texture_overflow", true);
    return on;
}

// Decides the overflow case: true when the texture becomes host-backed, else the reason it is not.
const char* overflow_refusal(const TextureDesc& d, const MemoryPool& pool) {
    // A null result means the overflow is accepted; any string is the reason for refusing it.
    if (!overflow_allowed()) return "[nvn] texture_overflow is off";
    if (!(pool.flags & kPoolCpuNoAccess))
        return "the CPU can access the pool, so the storage must be the game's memory";
    if (d.target == kTargetBuffer) return "a buffer texture reads its texels from the pool's memory";
    return nullptr;
}

void log_overflow(const TextureDesc& d, const TextureLayout& l, const MemoryPool& pool) {
    if (d.offset < 0) {
        static std::atomic<bool> once{false};
        // exchange returns the previous value, so only one thread ever gets to log, even when
        // several arrive together.
        if (!once.exchange(true))
            log_message(
                LOG_WARN, "nvn",
                "nvnTextureInitialize: the game placed a %dx%d texture (format %d, 0x%llx bytes) at offset "
                "%lld "
                "of a pool of 0x%llx bytes (flags 0x%x; its allocator found no room): host-backed, but "
                "texture "
                "objects the game makes over the same storage cannot share its image (first case; later ones "
                "are not logged)",
                d.width, d.height, d.format, static_cast<unsigned long long>(l.storage_size),
                static_cast<long long>(d.offset), static_cast<unsigned long long>(pool.size), pool.flags);
        // Leaving here keeps negative offsets out of the message below, which prints the offset as
        // unsigned hex and would show a huge number.
        return;
    }
    static std::atomic<uint32_t> count{0};
    if (limited(count, 16))
        log_message(LOG_INFO, "nvn",
                    "nvnTextureInitialize: %dx%dx%d texture (format %d, %d levels, 0x%llx bytes) at offset "
                    "0x%llx, past "
                    "the end of its pool (0x%llx bytes, flags 0x%x): host-backed (GPU memory of its own)",
                    d.width, d.height, d.depth, d.format, d.levels,
                    static_cast<unsigned long long>(l.storage_size),
                    static_cast<unsigned long long>(d.offset), static_cast<unsigned long long>(pool.size),
                    pool.flags);
}

void log_not_host_backed(const TextureDesc& d, const TextureLayout& l, const MemoryPool& pool,
                         const char* why) {
    static std::atomic<uint32_t> count{0};
    if (limited(count, 16))
        log_message(LOG_WARN, "nvn",
                    "nvnTextureInitialize: storage 0x%llx at offset 0x%llx, pool size 0x%llx (pool flags "
                    "0x%x, texture "
                    "flags 0x%x, levels %d, samples %d): not host-backed: %s",
                    static_cast<unsigned long long>(l.storage_size),
                    static_cast<unsigned long long>(d.offset), static_cast<unsigned long long>(pool.size),
                    pool.flags, d.flags, d.levels, d.samples, why);
}

// Decides whether a texture in a pool the CPU cannot access still takes its content from the
// pool's memory. It reads host_backed and host_address, so both must be set before the call.
void apply_no_access_rule(Texture& t, const MemoryPool& pool) {
    if (t.host_backed || !t.host_address || !(pool.flags & kPoolCpuNoAccess) ||
        t.desc.target == kTargetBuffer)
        return;
    const NoAccessRule rule = no_access_rule();
    // Leaves dirty at its initial 1, so the texture still counts as written by the CPU.
    if (rule == NoAccessRule::All) return;
    const bool target = (t.desc.flags & (kTexDisplay | kTexCompressible | kTexLinearRenderTarget)) != 0;
    if (rule == NoAccessRule::None || target) {
        t.no_access = 1;
        // With dirty cleared, cpu_written answers false and the pool's bytes are not taken as
        // newer than the image.
        t.dirty.store(0, std::memory_order_relaxed);
        return;
    }
    static std::atomic<uint32_t> count{0};
    if (limited(count, 12))
        log_message(LOG_INFO, "nvn",
                    "nvnTextureInitialize: %dx%d texture (format %d, flags 0x%x) in a CPU_NO_ACCESS pool is "
                    "not a render "
                    "target: uploaded from the pool",
                    t.desc.width, t.desc.height, t.desc.format, t.desc.flags);
}

uint32_t next_texture_id(uint64_t device_struct) {
    // The handle is read only after its range is known to be mapped. A null, unmapped or empty
    // device handle falls back to the process-wide counter.
    if (device_struct && mem::guest_range_mapped(device_struct, sizeof(NvnHandle)))
        if (Device* dev = handle_obj<Device>(device_struct)) return dev->next_texture_id.fetch_add(1);
    return g_next_id.fetch_add(1);
}

Texture* texture_in(uint64_t handle) {
    return handle_obj<Texture>(handle);
}

// What finalization and re-initialisation both do to the old texture.
void retire_texture(Texture* t) {
    trace_tex_event(t, "finalize", 0, 0);
    // Must come before release_texture_gpu: the job posted there detaches the image only if it
    // sees this flag set.
    t->finalized.store(1, std::memory_order_release);
    // Balanced by the destructor, which subtracts one only for finalized textures. The live gauge
    // is left to the callers, since re-initialisation replaces one live texture with another.
    gauges().finalized_alive.add(1);
    gpu::release_texture_gpu(t);
    unregister_texture_storage(t);
    forget_virtual_texture(t);
    if (t->host_backed) {
        gauges().overflow.sub(1);
        gauges().overflow_bytes.sub(static_cast<int64_t>(t->storage_size));
    }
}

// Each refusal returns 0 before the handle is touched, so a texture already attached to it stays
// in place and registered.
void texture_initialize(GuestContext* c) {
    const uint64_t handle = arg_x(c, 0), builder = arg_x(c, 1);
    if (!handle || !builder) return ret_x(c, 0);
    // The whole builder must be mapped, because the next step reads it directly through its guest
    // address.
    if (!mem::guest_range_mapped(builder, BuilderOffsets::size)) {
        init_failed(TextureDesc{}, "the texture builder is not mapped guest memory");
        return ret_x(c, 0);
    }
    const TextureDesc d = read_texture_builder(reinterpret_cast<const void*>(builder));
    if (!mem::guest_range_mapped(handle, sizeof(NvnHandle))) {
        init_failed(d, "the texture struct is not mapped guest memory");
        return ret_x(c, 0);
    }
    const TextureLayout l = compute_texture_layout(d);
    if (!l.valid) {
        init_failed(d, "no layout for this target/format/size");
        return ret_x(c, 0);
    }
    MemoryPool* pool = d.pool && mem::guest_range_mapped(d.pool, sizeof(NvnHandle))
                           ? handle_obj<MemoryPool>(d.pool)
                           : nullptr;
    if (!pool) {
        init_failed(d, "no pool, or a pool that is not ours");
        return ret_x(c, 0);
    }
    bool host_backed = false;
    // The sign is tested first because a negative offset cast to unsigned can wrap back into
    // range: -0x1000 plus 0x2000 bytes gives 0x1000, which would seem to fit. Otherwise offset
    // 0x3000 plus 0x2000 bytes ends at 0x5000 and overflows a pool of 0x4000, while ending exactly
    // at the pool's size fits. Virtual pools skip the check.
    if (!pool->is_virtual && (d.offset < 0 || uint64_t(d.offset) + l.storage_size > pool->size)) {
        if (const char* why = overflow_refusal(d, *pool)) {
            log_not_host_backed(d, l, *pool, why);
            init_failed(d, "storage does not fit in the pool");
            return ret_x(c, 0);
        }
        log_overflow(d, l, *pool);
        host_backed = true;
    }

    auto* t = new Texture;
    t->desc = d;
    t->format_row = l.format_row;
    // The offset cannot be negative here, since that case was made host-backed above. Virtual and
    // host-backed textures keep address 0.
    if (pool->storage && !pool->is_virtual && !host_backed)
        t->host_address = pool->storage + uint64_t(d.offset);
    if (pool->is_virtual) {
        // The counted reference keeps the virtual pool alive for as long as the texture exists.
        t->virtual_pool = Ref<MemoryPool>::share(pool);
        t->virtual_offset = d.offset > 0 ? uint64_t(d.offset) : 0;
    }
    t->storage_size = l.storage_size;
    if (host_backed) {
        t->host_backed = 1;
        t->backing_pool = pool;
        t->backing_offset = d.offset < 0 ? -1 : d.offset;
        // There is no guest memory to upload from, so the initial dirty mark of 1 has to go.
        t->dirty.store(0, std::memory_order_relaxed);
        gauges().overflow.add(1);
        gauges().overflow_bytes.add(static_cast<int64_t>(l.storage_size));
    }
    // Runs after the address and the host-backed state are settled, because the rule depends on
    // both.
    apply_no_access_rule(*t, *pool);
    t->block_linear = l.block_linear;
    t->block_height = l.block_linear && !l.levels.empty() ? l.levels[0].gob_block_height : 0;
    t->display = (d.flags & kTexDisplay) != 0;
    t->level_count = l.level_count;
    t->layer_count = l.layer_count;
    // Needs a guest address and a pool that is CPU-uncached without also being closed to the CPU.
    t->write_watched =
        t->host_address && (pool->flags & kPoolCpuUncached) && !(pool->flags & kPoolCpuNoAccess);
    t->id = next_texture_id(d.device);
    gauges().created.add(1);

    // The game may initialise a handle that still holds a texture. The old one is retired before
    // the new one takes its place, and the live gauge stays the same.
    if (Texture* old = texture_in(handle)) {
        retire_texture(old);
        attach_obj(handle, t);
    } else {
        attach_obj(handle, t);
        gauges().live.add(1);
    }
    // The fields that form the registry key and the storage size must be final by now:
    // unregistering looks the entry up again from the same fields.
    register_texture_storage(t);
    // register_texture_storage records nothing for a virtual texture, which has neither a host
    // address nor host backing, so this list is its only entry.
    if (t->virtual_pool) {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.virtual_textures.push_back(t);
    }
    // Bumped after registration, so code that reacts to the new epoch can already find the
    // texture.
    bump_texture_epoch();
    trace_tex_event(t, "init", t->host_address, t->storage_size);
    ret_x(c, 1);
}

void texture_finalize(GuestContext* c) {
    const uint64_t handle = arg_x(c, 0);
    if (!handle || !mem::guest_range_mapped(handle, sizeof(NvnHandle))) return;
    Texture* t = texture_in(handle);
    if (!t) return;
    // Retire while the handle is still attached, because retirement works on the object and
    // detaching comes last.
    retire_texture(t);
    gauges().live.sub(1);
    detach_obj(handle);
}

constexpr NvnProcImpl kTextureProcs[] = {
    {"nvnTextureInitialize", entry<texture_initialize>, 'i', "pp"},
    {"nvnTextureFinalize", entry<texture_finalize>, 'v', "p"},
};

} // namespace

// An image normally leaves earlier through detach_texture_gpu; this covers one still attached, for
// example when the render job could not be posted.
Texture::~Texture() {
    if (finalized.load(std::memory_order_relaxed)) gauges().finalized_alive.sub(1);
    if (gpu) gpu::destroy_texture_gpu(std::exchange(gpu, nullptr));
}

uint64_t texture_epoch() {
    return g_epoch.load(std::memory_order_acquire);
}
// Returns the new epoch: fetch_add yields the old value, hence the added 1.
uint64_t bump_texture_epoch() {
    return g_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void register_texture_storage(Texture* t) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (t->host_backed) {
        r.by_backing.emplace(std::make_pair(t->backing_pool, t->backing_offset), t);
    } else if (t->host_address) {
        r.by_address.emplace(t->host_address, t);
        r.addressed_sizes.insert(t->storage_size);
    }
}

// Several textures can share a key, so the range is searched for this exact pointer. If it is not
// registered, nothing changes.
void unregister_texture_storage(Texture* t) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (t->host_backed) {
        auto [b, e] = r.by_backing.equal_range(std::make_pair(t->backing_pool, t->backing_offset));
        for (auto it = b; it != e; ++it)
            if (it->second == t) {
                r.by_backing.erase(it);
                return;
            }
    } else if (t->host_address) {
        auto [b, e] = r.by_address.equal_range(t->host_address);
        for (auto it = b; it != e; ++it)
            if (it->second == t) {
                r.by_address.erase(it);
                // Erasing through the iterator removes one copy. Erasing by value would drop every
                // equal size: with two textures of 0x8000 bytes, removing one would lose the
                // other's size and make the overlap walk start too late. storage_size must not
                // have changed since registration, or find would return end.
                r.addressed_sizes.erase(r.addressed_sizes.find(t->storage_size));
                return;
            }
    }
}

void forget_virtual_texture(Texture* t) {
    if (!t->virtual_pool) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.virtual_textures, t);
}

uint64_t largest_registered_storage() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.addressed_sizes.empty() ? 0 : *r.addressed_sizes.rbegin();
}

// Hits are collected under the lock and visited after it is released, so the callback may itself
// use the registry. A texture may be unregistered in between, but its reference keeps the object
// valid.
void for_each_texture_overlapping(uint64_t begin, uint64_t end, const std::function<void(Texture&)>& fn) {
    std::vector<Ref<Texture>> hits;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // The empty test also protects the rbegin below, which needs at least one element.
        if (r.addressed_sizes.empty() || end <= begin) return;
        // A texture starting up to the largest storage below the range can reach into it.
        const uint64_t reach = *r.addressed_sizes.rbegin();
        // Clamped at 0 to avoid wrapping. For the range 0x10000 to 0x11000 and a largest storage
        // of 0x4000, the walk starts at 0xC000. A texture at 0xD000 of 0x2000 bytes ends at 0xF000
        // and is skipped; one at 0xE000 of 0x3000 bytes ends at 0x11000 and is a hit.
        const uint64_t from = begin > reach ? begin - reach : 0;
        for (auto it = r.by_address.lower_bound(from); it != r.by_address.end() && it->first < end; ++it)
            if (it->first + it->second->storage_size > begin) hits.push_back(Ref<Texture>::share(it->second));
    }
    for (Ref<Texture>& t : hits)
        fn(*t.get());
}

TextureRegistrySizes texture_registry_sizes() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return {r.by_address.size(), r.virtual_textures.size(), r.by_backing.size()};
}

// begin and end are offsets within the pool, not addresses. Storage that merely touches either end
// of the range does not count as overlapping.
std::vector<Ref<Texture>> textures_in_virtual_pool(const MemoryPool* pool, uint64_t begin, uint64_t end) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<Ref<Texture>> out;
    for (Texture* t : r.virtual_textures)
        if (t->virtual_pool.get() == pool && t->virtual_offset < end &&
            t->virtual_offset + t->storage_size > begin)
            out.push_back(Ref<Texture>::share(t));
    return out;
}

std::vector<Ref<Texture>> snapshot_textures() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<Ref<Texture>> out;
    // An upper bound, since the last loop may skip entries.
    out.reserve(r.by_address.size() + r.by_backing.size() + r.virtual_textures.size());
    for (const auto& [address, t] : r.by_address)
        out.push_back(Ref<Texture>::share(t));
    for (const auto& [key, t] : r.by_backing)
        out.push_back(Ref<Texture>::share(t));
    // The filter keeps a texture already taken from one of the two maps from being listed twice.
    for (Texture* t : r.virtual_textures)
        if (!t->host_address && !t->host_backed) out.push_back(Ref<Texture>::share(t));
    return out;
}

// The callback runs with the registry mutex held, and that mutex is not recursive, so it must not
// call anything here that locks the registry. A registered texture is visited along with its
// peers; a virtual one yields no visits.
void for_each_same_storage(const Texture* t, const std::function<bool(Texture&)>& fn) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (t->host_backed) {
        auto [b, e] = r.by_backing.equal_range(std::make_pair(t->backing_pool, t->backing_offset));
        for (auto it = b; it != e; ++it)
            if (fn(*it->second)) return;
    } else if (t->host_address) {
        auto [b, e] = r.by_address.equal_range(t->host_address);
        for (auto it = b; it != e; ++it)
            if (fn(*it->second)) return;
    }
}

namespace gpu {
void release_texture_gpu(Texture* texture) {
    // This reference keeps the texture alive until the job has run, even if the handle drops it
    // first. The job releases it, or the failure path below does when posting is refused.
    add_ref(texture);
    const bool posted = post_render_job([texture] {
        if (texture->finalized.load(std::memory_order_acquire)) detach_texture_gpu(texture);
        release_obj(texture);
    });
    if (!posted) release_obj(texture);
}
} // namespace gpu

void detach_texture_gpu(Texture* texture) {
    texture->gpu_released = 1;
    gpu::TexGpu* g = texture->gpu;
    if (!g) return;
    // Cleared before the destroy call so that the destructor does not give the same image back
    // again.
    texture->gpu = nullptr;
    gpu::destroy_texture_gpu(g);
    // Borrowers keep the image while another holder remains; only the last one leaving goes on to
    // take it from them.
    if (--g->holders > 0) return;
    // Moved into a local list so the borrowers' references last through the loop and are dropped
    // on return.
    std::vector<Ref<Texture>> borrowers = std::move(g->borrowers);
    g->borrowers.clear();
    static std::atomic<uint64_t> given_back{0};
    for (Ref<Texture>& b : borrowers) {
        // A borrower may have switched to another image since, and that one must be left alone.
        if (b->gpu != g) continue;
        b->gpu = nullptr;
        gpu::destroy_texture_gpu(g);
        const uint64_t n = given_back.fetch_add(1, std::memory_order_relaxed) + 1;
        // Logs the first four, then only powers of two: 8 & 7 is 0 and logs, 12 & 11 is 8 and does
        // not.
        if (n < 5 || (n & (n - 1)) == 0)
            log_message(LOG_INFO, "nvn.tex",
                        "texture %u: borrowed image given back with its last owner's (%llu so far)", b->id,
                        static_cast<unsigned long long>(n));
    }
}

void release_live_texture_gpus() {
    for (Ref<Texture>& t : snapshot_textures()) {
        // Only records of the live set: a record made elsewhere is its maker's to free.
        if (!t->gpu || !gpu::is_live_tex_gpu(t->gpu)) continue;
        gpu::TexGpu* g = std::exchange(t->gpu, nullptr);
        {
            std::lock_guard lock(t->dirty_mutex);
            // The whole storage is marked for upload because the next image starts without
            // content, which makes the single ranges redundant.
            t->whole_dirty = 1;
            t->dirty_ranges.clear();
        }
        // Stored after the range state with release order, so a thread that sees dirty through
        // cpu_written also finds the whole storage marked.
        t->dirty.store(1, std::memory_order_release);
        gpu::destroy_texture_gpu(g);
    }
}

void register_texture_procs() {
    register_nvn_batch(kTextureProcs);
    install_prompt_texture_refresh(); // the input layer asks for prompt textures again through it
}

bool cpu_written(const Texture& t) {
    return t.dirty.load(std::memory_order_acquire) != 0;
}

} // namespace zelk::nvn
