/*
 * Turns marks that shaders leave in a GPU buffer into last-use stamps on textures, without waiting
 * for the GPU. Each harvest first reads the copy made by an earlier one, if that has completed,
 * then records a new copy and a clear into the frame's command buffer. A pool's record lives from
 * register_pool_marks to forget_pool_marks, and the registry mutex keeps harvests and removals
 * apart.
 */
#include "gfx/nvn/textures/pool_marks.h"

#include "gfx/nvn/be/barriers.h"
#include "gfx/nvn/frame.h"
#include "gfx/nvn/render_jobs.h"
#include "gfx/nvn/texture_pool.h"
#include "gfx/nvn/textures/residency_ops.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/vk_entry_points.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace zelk::nvn::be {
namespace {

// The marks buffer belongs to the caller; the read-back buffer is made by the first harvest and
// retired by forget_pool_marks.
struct PoolMarks {
    TexturePool* pool = nullptr;
    gfx::Buffer marks;
    gfx::Buffer readback;
    uint32_t entries = 0;
    uint64_t copy_serial = 0; // 0: nothing copied back yet
};

struct Registry {
    std::mutex mutex;
    std::vector<PoolMarks> pools;
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Stamps the textures whose marks the read-back holds.
void stamp_marked(PoolMarks& p) {
    gfx::Device* dev = render_device();
    if (!dev || !p.readback.mapped) return;
    // Host caches may hold old contents if the memory isn't coherent, so they are invalidated
    // before the marks are read.
    gfx::invalidate_buffer(*dev, p.readback);
    const auto* marks = static_cast<const uint32_t*>(p.readback.mapped);
    // Taken while the harvest holds the registry mutex, so the order is registry first, then pool;
    // taking them the other way round could deadlock.
    std::shared_lock lock(p.pool->lock);
    // The pool's entry list may be shorter than the mark buffer, so the smallest of the three
    // bounds is used.
    const size_t n = std::min<size_t>({p.entries, p.pool->entries.size(), 65536});
    for (size_t i = 0; i < n; ++i) {
        if (!marks[i]) continue;
        Texture* t = p.pool->entries[i].texture.get();
        if (t && t->gpu && t->gpu->image.image) stamp_texture_use(*t->gpu);
    }
}

} // namespace

void register_pool_marks(TexturePool* pool, const gfx::Buffer& marks, uint32_t entries) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.pools.push_back({pool, marks, {}, std::min<uint32_t>(entries, 65536), 0});
}

// Must run before the pool is destroyed, since a harvest reads through the stored pointer. The
// registry mutex makes this wait for a harvest in progress.
void forget_pool_marks(TexturePool* pool) {
    Registry& r = registry();
    std::vector<gfx::Buffer> readbacks;
    {
        std::lock_guard lock(r.mutex);
        for (auto it = r.pools.begin(); it != r.pools.end();) {
            if (it->pool != pool) {
                ++it;
                continue;
            }
            if (it->readback.buffer) readbacks.push_back(it->readback);
            it = r.pools.erase(it);
        }
    }
    gfx::Device* dev = render_device();
    for (gfx::Buffer& b : readbacks) {
        if (!dev) continue;
        // A recorded copy may still be writing to the buffer, so freeing it is deferred. The
        // lambda holds its own copy of the handle, as the record is already gone.
        defer_retire([dev, b]() mutable { gfx::free_buffer(*dev, b); });
    }
}

void harvest_pool_marks(Frame& frame) {
    gfx::Device* dev = render_device();
    if (!dev || !frame.cmd) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const uint64_t completed = completed_serial_or_zero();
    for (PoolMarks& p : r.pools) {
        // Skipping leaves the GPU marks uncleared, so they keep gathering for the next harvest.
        if (p.copy_serial && completed < p.copy_serial) continue; // the last copy is still on its way
        if (p.copy_serial) stamp_marked(p);
        const uint64_t bytes = uint64_t(p.entries) * 4;
        // If the allocation fails, nothing is copied or cleared and copy_serial keeps its value,
        // so the next harvest tries again.
        if (!p.readback.buffer &&
            gfx::alloc_buffer(*dev, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, p.readback,
                              "nvn pool marks read-back") != VK_SUCCESS)
            continue;
        auto& vk = gfx::vk_entry_points;
        // Shader writes must be visible to the copy. As transfer commands, the copy and the fill
        // must be recorded outside a render pass.
        memory_barrier(frame.cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
        const VkBufferCopy region{0, 0, bytes};
        vk.vkCmdCopyBuffer(frame.cmd, p.marks.buffer, p.readback.buffer, 1, &region);
        // Keeps the clear from overtaking the copy, which would otherwise read zeros and lose
        // marks.
        memory_barrier(frame.cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                VK_ACCESS_2_TRANSFER_WRITE_BIT);
        vk.vkCmdFillBuffer(frame.cmd, p.marks.buffer, 0, bytes, 0);
        // Makes the clear visible to later shaders and the copied marks available to the host.
        memory_barrier(frame.cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_2_HOST_BIT,
                VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT | VK_ACCESS_2_HOST_READ_BIT);
        // The read-back is left alone until this serial completes.
        p.copy_serial = frame.serial;
    }
}

} // namespace zelk::nvn::be
