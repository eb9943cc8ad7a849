// Planning and performing pool imports: alignment, chunk plans, slabs, private views of the
// guest heap, the freeze around the driver's take, and releasing chunks.
#include "gfx/nvn/memory/pool_import_state.h"

#include "core/config.h"
#include "core/log.h"
#include "diag/frame_time.h"
#include "gfx/nvn/memory/buffer_views.h"
#include "gfx/nvn/memory/pool_copies.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/vulkan/memory_limits.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/host_writes.h"
#include "guest/import_freeze.h"
#include "platform/vmem.h"

#include <algorithm>
#include <bit>

namespace zelk::nvn {
namespace {

// Imports ranges of guest memory as Vulkan buffers and takes those imports down again.
// plan_pool_import aligns a pool and then either lays out empty chunks for later or passes the
// whole span to import_range at once. import_range first tries a shared slab, then makes an import
// of its own: private view, freeze, buffer, memory, bind. A slab is itself a chunk filled by
// import_range with slabs disallowed, so the two functions nest one level deep. Once a view or
// buffer may exist, failures go through release_chunk, which is also the normal teardown. Plans,
// slabs and copies live in import_state() under separate mutexes.
constexpr uint64_t kMiB = 1ull << 20;
// Heap views start at multiples of this; map_heap_view refuses other offsets, so import_range
// rounds down first and adds the difference back to the pointer.
constexpr uint64_t kViewGranule = 0x10000;
constexpr VkBufferUsageFlags kPoolUsage = 0x1FF;
constexpr VkResult kInvalidHandle = VK_ERROR_INVALID_EXTERNAL_HANDLE;

// Division instead of a mask, so the alignment need not be a power of two, but it must not be
// zero.
uint64_t round_down(uint64_t v, uint64_t a) {
    return v / a * a;
}
// Multiples stay as they are, and 1 with alignment 4096 gives 4096. The sum must not pass 64 bits.
uint64_t round_up(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

// The transform feedback bit is valid only on a device with that extension enabled, so it is added
// per device.
VkBufferUsageFlags pool_usage(const gfx::Device& d) {
    return kPoolUsage | (d.transform_feedback ? VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT : 0);
}

double ms_since(uint64_t start) {
    return double(now_ns() - start) / 1e6;
}

// The slab step: true when the chunk now uses a shared slab.
bool use_slab(PoolGpu* plan, PoolChunk& chunk, uint64_t host, uint64_t length) {
    const uint64_t slab = pool_slab_size();
    if (!pool_slabs_enabled() || slab == 0 || !plan->private_view) return false;
    // The range must lie in one slab that is itself wholly inside the heap. With 16 MiB slabs, 1
    // MiB starting 15.5 MiB into a slab crosses its end and gets its own import.
    const uint64_t start = round_down(host, slab);
    if (start < mem::kHeapRegionBase || host + length > start + slab ||
        start + slab > mem::kHeapRegionBase + mem::heap_size())
        return false;
    ImportState& s = import_state();
    // Held across the slab's import, so two threads wanting the same slab cannot import it twice.
    // release_chunk, which the deleter may run under this lock, does not take it.
    std::lock_guard<std::mutex> lock(s.slab_mutex);
    std::shared_ptr<PoolChunk> live;
    auto it = s.slabs.find(start);
    // The map holds weak references: a slab lives as long as some chunk shares it, and an expired
    // entry is imported anew and overwritten.
    if (it != s.slabs.end()) live = it->second.weak.lock();
    if (!live) {
        // A slab that failed once is not tried again until stop_pool_imports clears the set; its
        // ranges then fall back to imports of their own.
        if (s.failed_slabs.count(start) || !mem::slab_importable(start, slab)) {
            if (it != s.slabs.end()) s.slabs.erase(it);
            return false;
        }
        // The deleter frees the Vulkan objects and the view when the last sharing chunk lets go.
        live = std::shared_ptr<PoolChunk>(new PoolChunk, [](PoolChunk* c) {
            release_chunk(*c);
            delete c;
        });
        PoolGpu temp;
        temp.base = start;
        temp.span = slab;
        temp.private_view = 1;
        temp.flags = plan->flags;
        if (!import_range(&temp, *live, 0, slab, "slab", 0, 1, false)) {
            live.reset();
            s.failed_slabs.insert(start);
            return false;
        }
        s.slabs[start] = SlabEntry{live.get(), live};
    }
    // The buffer is borrowed: memory and view stay empty here because the slab owns them. A range
    // 3 MiB into the slab gets buffer_offset 3 MiB, while chunk.offset still counts from the
    // pool's base.
    chunk.slab = live;
    chunk.buffer = live->buffer;
    chunk.buffer_offset = host - start;
    return true;
}

} // namespace

ImportState& import_state() {
    static ImportState* s = [] {
        register_mirror_gauges();
        return new ImportState; // outlives late pool destructors at exit
    }();
    return *s;
}

gfx::Device* import_device() {
    return nvn::gpu_device();
}

// fetch_add returns the old count, so after the first 16 calls the next ones to pass are numbers
// 271 and 527, counted from zero. Relaxed order is enough because the counter guards no other
// data.
bool rate_limited(std::atomic<uint32_t>& counter) {
    const uint32_t n = counter.fetch_add(1, std::memory_order_relaxed);
    return n < 16 || n % 256 == 15;
}

uint32_t current_present() {
    return nvn::present_count();
}

// At least 4096, also when there is no device or it reports a smaller value.
uint64_t import_alignment() {
    const gfx::Device* d = import_device();
    const uint64_t a = d ? d->min_imported_host_pointer_alignment : 0;
    return a <= 4096 ? 4096 : a;
}

// Rounded up to a multiple of 64 MiB: 1 gives 64 and 100 gives 128. A setting below 1 gives 0,
// which turns chunking off.
uint64_t pool_chunk_bytes() {
    static const uint64_t bytes = [] {
        const int64_t mb = get_int("nvn", "pool_import_chunk_mb", 64);
        if (mb < 1) return uint64_t(0);
        return round_up(uint64_t(mb), 64) * kMiB;
    }();
    return bytes;
}

// A range no longer than this that starts before the next chunk's offset fits in one chunk,
// because each chunk extends this far into the next. For 64 MiB chunks it is 16 MiB.
uint64_t chunk_overlap_bytes() {
    return pool_chunk_bytes() / 4;
}

uint64_t pool_slab_size() {
    static const uint64_t bytes = [] {
        const int64_t configured = get_int("nvn", "pool_slab_mb", 0);
        const bool scaled = gfx::limits_scaled();
        // Zero or less selects the automatic size. The result is capped at 16 and cut to a power
        // of two, so 12 becomes 8 and 100 becomes 16.
        int64_t mb = configured <= 0 ? (scaled ? 4 : 16) : configured;
        mb = std::min<int64_t>(mb, 16);
        mb = int64_t(std::bit_floor(uint64_t(mb)));
        log_message(LOG_INFO, "nvn.pool", "pool imports: slab size %lld MiB ([nvn] pool_slab_mb = %lld%s)",
                    (long long)mb, (long long)configured,
                    configured <= 0 ? (scaled ? ", auto: limits scaled" : ", auto") : "");
        return uint64_t(mb) * kMiB;
    }();
    return bytes;
}

bool pool_slabs_enabled() {
    static const bool on = [] {
        const std::string text = get_string("nvn", "pool_slabs", "auto");
        const bool automatic = text == "auto";
        const bool intel = gfx::gpu_quirks().is_intel;
        // Only the exact text "auto" looks at the GPU; other text is read as a boolean that
        // defaults to on.
        const bool value = automatic ? !intel : get_bool("nvn", "pool_slabs", true);
        log_message(LOG_INFO, "nvn.pool", "pool imports: shared slabs %s ([nvn] pool_slabs = %s%s)",
                    value ? "on" : "off", text.c_str(),
                    automatic ? (intel ? ", Intel GPU" : ", not Intel") : "");
        return value;
    }();
    return on;
}

// Returns a plan even when the import fails, and registers it in the plan set. It must be taken
// down through that set, since detach_plan ignores plans it does not find there.
PoolGpu* plan_pool_import(nvn::MemoryPool* pool) {
    auto* plan = new PoolGpu;
    plan->flags = pool->flags;
    plan->pool = pool;
    const gfx::Device* d = import_device();
    if (pool->storage == 0 || pool->size == 0) {
        plan->failed = 1;
        // Without storage there is nothing to import, whatever the device offers.
        log_message(LOG_ERROR, "nvn.pool", "pool at %p size 0x%llx cannot be imported (%s)",
                    (void*)pool->storage, (unsigned long long)pool->size, "no storage");
    } else {
        const uint64_t align = import_alignment();
        // Widens the pool to whole alignment units: storage 0x10001800 with size 0x1000 and
        // alignment 4096 gives base 0x10001000, end 0x10003000 and span 0x2000. Offsets in the
        // plan count from base, not from the pool's storage.
        plan->base = round_down(pool->storage, align);
        const uint64_t end = round_up(pool->storage + pool->size, align);
        plan->span = end - plan->base;
        {
            // Keeps heap size and section handle consistent for the test. The scope ends before
            // import_range runs, because map_heap_view locks the same mutex.
            std::lock_guard<std::mutex> lock(mem::heap_mutex());
            const uint64_t heap = mem::heap_size();
            plan->private_view = get_bool("nvn", "pool_view", true) && mem::heap_section_handle() >= 0 &&
                                 plan->base >= mem::kHeapRegionBase && end <= mem::kHeapRegionBase + heap;
        }
        const uint64_t chunk = pool_chunk_bytes();
        // A span of up to one chunk plus its overlap is imported whole. With 64 MiB chunks, 80 MiB
        // stays whole and 81 MiB becomes two chunks, which are only empty entries here.
        if (chunk && plan->private_view && plan->span > chunk + chunk / 4) {
            plan->chunk_size = chunk;
            plan->chunk_len = chunk + chunk / 4;
            plan->chunks.resize((plan->span + chunk - 1) / chunk);
            log_message(LOG_INFO, "nvn.pool",
                        "pool %p, %llu MiB (flags 0x%x): imported in %zu chunks of %llu MiB (%llu MiB "
                        "overlapping the next) as they are first used",
                        (void*)plan->base, (unsigned long long)(plan->span / kMiB), plan->flags,
                        plan->chunks.size(), (unsigned long long)(plan->chunk_len / kMiB),
                        (unsigned long long)(chunk / 4 / kMiB));
        } else {
            if (d && d->max_buffer_size && plan->span > d->max_buffer_size) {
                log_message(LOG_WARN, "nvn.pool",
                            "pool of 0x%llx bytes is larger than maxBufferSize 0x%llx: the tail is not "
                            "reachable by the GPU",
                            (unsigned long long)plan->span, (unsigned long long)d->max_buffer_size);
                // Rounded down so that the shortened span is still a valid import length.
                plan->span = round_down(d->max_buffer_size, align);
            }
            plan->chunk_size = plan->chunk_len = plan->span;
            plan->chunks.resize(1);
            // The result is not needed here: a failure is recorded in the chunk's import_failed,
            // while the plan's own failed flag is kept for pools without storage.
            import_range(plan, plan->chunks[0], 0, plan->span, "whole", 0, 1, true);
        }
    }
    ImportState& s = import_state();
    // Inserted last, so whoever walks the set sees only plans that are fully laid out.
    std::lock_guard<std::mutex> lock(s.plan_mutex);
    s.plans.insert(plan);
    return plan;
}

// Imports [offset, offset + length) of the plan's span. True means the chunk has a bound buffer,
// its own or a slab's; false means import_failed is set and the range is still recorded. The
// arguments what, index and count serve only the log.
bool import_range(PoolGpu* plan, PoolChunk& chunk, uint64_t offset, uint64_t length, const char* what,
                  uint64_t index, uint64_t count, bool allow_slab) {
    ImportState& s = import_state();
    chunk.import_tried = 1;
    chunk.offset = offset;
    chunk.length = length;
    diag::ScopedPhase phase(diag::kPhasePoolImports);
    const uint64_t host = plan->base + offset;
    mem::ensure_heap_committed(host, length);
    gfx::Device* d = import_device();
    auto fail = [&] {
        chunk.import_failed = 1;
        return false;
    };
    if (!d || !d->external_memory_host) return fail();
    // Comes before any view or Vulkan object is made, so a shared slab leaves nothing to undo.
    if (allow_slab && use_slab(plan, chunk, host, length)) return true;

    // A private view is used only when it covers the whole range: a view cut at the heap's end
    // would leave the driver reading past it.
    void* pointer = reinterpret_cast<void*>(host);
    if (plan->private_view) {
        // If host lies 0x5000 past a 64 KiB boundary and length is 0x2000, the view starts 0x5000
        // lower and spans 0x10000 bytes, and the pointer is set 0x5000 into it.
        const uint64_t from = round_down(host, kViewGranule);
        const uint64_t bytes = round_up(length + (host - from), kViewGranule);
        // Rounding up may pass the end of the heap, so the view is clipped there and then checked
        // to still hold the range. If it does not, or mapping fails, the import uses the guest
        // address itself.
        const uint64_t left = mem::kHeapRegionBase + mem::heap_size() - from;
        const uint64_t view_bytes = std::min(bytes, left);
        if (view_bytes >= length + (host - from)) {
            if (void* v = map_heap_view(from - mem::kHeapRegionBase, view_bytes)) {
                chunk.view = v;
                chunk.view_bytes = view_bytes;
                pointer = static_cast<uint8_t*>(v) + (host - from);
            }
        }
    }
    mem::FreezeRecord freeze;
    // Without a view the driver is handed these very pages, so the freeze is limited to the case
    // where it gets the view instead.
    if (chunk.view) mem::freeze_range(freeze, host, length);
    // Thaws on each early return. On success the range is thawed by hand before this destructor
    // runs, so thaw_range has to accept a record that is already thawed.
    struct Thaw {
        mem::FreezeRecord& f;
        ~Thaw() { mem::thaw_range(f); }
    } thaw{freeze};

    auto& vk = gfx::vk_entry_points;
    const uint64_t t0 = now_ns();
    VkMemoryHostPointerPropertiesEXT props = gfx::vk_struct<VkMemoryHostPointerPropertiesEXT>(
        VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT);
    VkResult r = vk.vkGetMemoryHostPointerPropertiesEXT(
        d->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, pointer, &props);
    const uint64_t t1 = now_ns();
    if (r != VK_SUCCESS || props.memoryTypeBits == 0) {
        log_message(LOG_ERROR, "nvn.pool",
                    "vkGetMemoryHostPointerPropertiesEXT failed (%d) for %p (%s %zu of %zu)", int(r),
                    (void*)host, what, size_t(index), size_t(count));
        // release_chunk resets every field, so the range and the tried flag are written back
        // afterwards; otherwise the failed chunk would describe an empty range.
        release_chunk(chunk);
        chunk.import_tried = 1;
        chunk.offset = offset;
        chunk.length = length;
        return fail();
    }
    VkExternalMemoryBufferCreateInfo ext = gfx::vk_struct<VkExternalMemoryBufferCreateInfo>(
        VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO);
    ext.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    VkBufferCreateInfo bi = gfx::vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bi.pNext = &ext;
    bi.size = length;
    bi.usage = pool_usage(*d);
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Shared exit for failures from here on. It frees whichever of buffer, memory and view exist,
    // then restores the range as above.
    auto undo = [&] {
        release_chunk(chunk);
        chunk.import_tried = 1;
        chunk.offset = offset;
        chunk.length = length;
        return fail();
    };
    if (vk.vkCreateBuffer(d->device, &bi, nullptr, &chunk.buffer) != VK_SUCCESS) {
        // The handle is cleared so that release_chunk neither destroys it nor lowers a gauge that
        // was not yet raised.
        chunk.buffer = VK_NULL_HANDLE;
        return undo();
    }
    gfx::vk_buffers_gauge().add(1);
    VkMemoryRequirements req{};
    vk.vkGetBufferMemoryRequirements(d->device, chunk.buffer, &req);
    // The memory type must suit both the host pointer and the buffer. The allocation is exactly
    // length bytes, so a buffer that needs more cannot be bound to it.
    const uint32_t bits = props.memoryTypeBits & req.memoryTypeBits;
    if (bits == 0 || length < req.size) return undo();

    VkImportMemoryHostPointerInfoEXT imp = gfx::vk_struct<VkImportMemoryHostPointerInfoEXT>(
        VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT);
    imp.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
    imp.pHostPointer = pointer;
    VkMemoryAllocateInfo ai = gfx::vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.pNext = &imp;
    ai.allocationSize = length;
    // Takes the lowest common type: bits 0b1100 select type 2.
    ai.memoryTypeIndex = uint32_t(std::countr_zero(bits));
    const uint32_t limit = d->max_memory_allocation_count;
    // Leaves 128 allocations for other uses: a limit of 4096 stops imports at 3968. For limits of
    // 128 or less the check is skipped, since it would refuse every import.
    if (limit > 128 && gfx::vk_memory_allocs_gauge().load() >= int64_t(limit) - 128) {
        if (rate_limited(s.headroom_log))
            log_message(LOG_WARN, "nvn.pool", "host import skipped (%s)", "allocation headroom");
        r = kInvalidHandle;
    } else if (length <= 0x10000 && get_bool("diag", "fail_small_pool_import", false) &&
               !s.injected.exchange(true)) {
        log_message(LOG_WARN, "nvn.pool", "host import skipped (%s)", "diagnostic fault injection");
        r = kInvalidHandle;
    } else {
        r = vk.vkAllocateMemory(d->device, &ai, nullptr, &chunk.memory);
    }
    const uint64_t t2 = now_ns();
    if (r != VK_SUCCESS) {
        if (rate_limited(s.import_error_log))
            log_message(LOG_ERROR, "nvn.pool",
                        "importing pool %p %s %zu of %zu (offset 0x%llx, 0x%llx bytes) failed (%d)",
                        (void*)plan->base, what, size_t(index), size_t(count), (unsigned long long)offset,
                        (unsigned long long)length, int(r));
        chunk.memory = VK_NULL_HANDLE;
        return undo();
    }
    // The driver has taken the memory by now and binding works on handles only, so the freeze ends
    // here rather than at return.
    mem::thaw_range(freeze);
    r = vk.vkBindBufferMemory(d->device, chunk.buffer, chunk.memory, 0);
    if (r != VK_SUCCESS) {
        log_message(LOG_ERROR, "nvn.pool", "buffer over pool %p %s %zu of %zu failed (%d)", (void*)plan->base,
                    what, size_t(index), size_t(count), int(r));
        return undo();
    }
    // A slab counts once, when it is imported; chunks that join it return earlier and are not
    // counted.
    s.imports.fetch_add(1, std::memory_order_relaxed);
    nvn::count(nvn::kCntPoolImports);
    const double total = ms_since(t0);
    if (total >= 20.0)
        log_message(LOG_INFO, "nvn.pool",
                    "slow pool import: %p, %llu MiB (flags 0x%x, %s %zu of %zu, %s): %.1f ms (host pointer "
                    "properties %.1f, vkAllocateMemory %.1f, buffer and bind %.1f) on %s",
                    (void*)host, (unsigned long long)(length / kMiB), plan->flags, what, size_t(index),
                    size_t(count), chunk.view ? "through a private view" : "at its own address", total,
                    double(t1 - t0) / 1e6, double(t2 - t1) / 1e6, double(now_ns() - t2) / 1e6,
                    nvn::on_render_thread() ? "the render thread" : "the import worker");
    log_message(LOG_DEBUG, "nvn.pool",
                "pool %p %s %zu of %zu imported: offset 0x%llx, 0x%llx bytes, memory type %u",
                (void*)plan->base, what, size_t(index), size_t(count), (unsigned long long)offset,
                (unsigned long long)length, ai.memoryTypeIndex);
    return true;
}

// Destroys at once, so the GPU must no longer use the chunk. It ends in the default state, which
// makes a second call harmless.
void release_chunk(PoolChunk& c) {
    // The buffer belongs to the slab, so only the reference is dropped. If it was the last, the
    // slab's deleter calls this function again for the slab itself.
    if (c.slab) {
        c = PoolChunk{};
        return;
    }
    gfx::Device* d = import_device();
    if (c.copy_buffer.buffer) {
        ImportState& s = import_state();
        {
            // The set holds the chunk's address, so the entry goes before the copy is freed. The
            // flag is updated under the same lock to stay in step with the set.
            std::lock_guard<std::mutex> lock(s.copy_mutex);
            s.copies.erase(&c);
            s.copies_exist.store(!s.copies.empty());
        }
        // A chunk running on its copy has the same handle in both fields; clearing one avoids
        // destroying the buffer twice.
        if (c.buffer == c.copy_buffer.buffer) c.buffer = VK_NULL_HANDLE;
        nvn::drop_buffer_views_now(c.copy_buffer.buffer);
        if (d) gfx::free_buffer(*d, c.copy_buffer);
    }
    if (d && c.buffer) {
        if (!c.import_failed) nvn::drop_buffer_views_now(c.buffer);
        gfx::vk_entry_points.vkDestroyBuffer(d->device, c.buffer, nullptr);
        gfx::vk_buffers_gauge().sub(1);
    }
    // Order matters: the memory was imported from the view's pages, which must stay mapped until
    // it is freed.
    if (d && c.memory) gfx::vk_entry_points.vkFreeMemory(d->device, c.memory, nullptr);
    unmap_heap_view(c.view, c.view_bytes);
    c = PoolChunk{};
}

// Takes heap_mutex itself, so callers must not hold it. Returns null for an offset off the 64 KiB
// grid, an empty range, a heap without a section or a range past the heap's end.
void* map_heap_view(uint64_t heap_offset, uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mem::heap_mutex());
    const int section = mem::heap_section_handle();
    const uint64_t heap = mem::heap_size();
    if ((heap_offset % kViewGranule) || bytes == 0 || section < 0 || heap_offset + bytes > heap)
        return nullptr;
    // Takes page numbers with an exclusive end, rounded up so that a partly covered last page is
    // committed too.
    if (!mem::commit_heap_range(heap_offset / platform::kPageSize,
                                (heap_offset + bytes + platform::kPageSize - 1) / platform::kPageSize))
        return nullptr;
    const uint64_t view = platform::vmem_section_map(section, heap_offset, bytes, 0);
    if (!view) return nullptr;
    if (!platform::vmem_commit(view, bytes, platform::PageProt::read_write)) {
        // Nobody else knows the mapping yet, so it is released here or it would leak.
        platform::vmem_release(view);
        return nullptr;
    }
    return reinterpret_cast<void*>(view);
}

// Accepts null, so release_chunk can call it for chunks without a view. The size is not needed to
// release the mapping.
void unmap_heap_view(void* view, uint64_t) {
    if (view) platform::vmem_release(reinterpret_cast<uint64_t>(view));
}

// Lets the next eligible small import fail once more.
void reset_fault_injection() {
    import_state().injected.store(false);
}

} // namespace zelk::nvn
