/*
 * Gives a texture its image record: the one it has, one shared with another texture over the same
 * storage, or a new one. ensure_texture_gpu() tries these in that order and hands a record whose
 * image could not be made to retry(), which waits a growing number of presents between attempts.
 * Sharing raises refs on the common record, so what is written through one texture is seen through
 * the other.
 */
#include "gfx/nvn/textures/texture_share.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_image.h"

#include <algorithm>

namespace zelk::nvn {
namespace {

// Read once, so a later config change has no effect in this process.
bool finalized_borrow() {
    static const bool on = get_bool("nvn", "finalized_borrow", true);
    return on;
}

bool same_shape(const Texture& a, const Texture& b) {
    return a.storage_size == b.storage_size && a.level_count == b.level_count &&
           a.layer_count == b.layer_count && a.format_row == b.format_row &&
           a.block_linear == b.block_linear && a.block_height == b.block_height &&
           a.desc.target == b.desc.target && a.desc.width == b.desc.width && a.desc.height == b.desc.height &&
           a.desc.depth == b.desc.depth && a.desc.samples == b.desc.samples;
}

// Replaces a failed record once its wait is over, but only when this texture holds the sole
// reference, since destroying it would leave other sharers with a dangling pointer.
gpu::TexGpu* retry(Texture* t, gpu::TexGpu* failed, float scale) {
    const uint32_t now = present_count();
    // The signed difference survives wraparound of the present counter: now 5 against 0xFFFFFFFE
    // gives 7, which is due. A retry_present of 0 means no retry is planned.
    if (!failed->retry_present || int32_t(now - failed->retry_present) < 0 || failed->refs != 1)
        return nullptr;
    const uint32_t r = failed->retry_count;
    failed->retry_present = 0;
    t->gpu = nullptr;
    gpu::destroy_texture_gpu(failed);
    count_texture_without_image(-1);
    gpu::TexGpu* g = gpu::create_image(*t, scale);
    // The count lives in the record just destroyed, so it is carried over by hand.
    g->retry_count = r + 1;
    if (g->no_image) {
        // The wait doubles up to a cap: 600 presents after the first failed retry, then 1200, 2400
        // and 4800 from the fourth on.
        if (g->retry_present) g->retry_present = now + (300u << std::min(r + 1, 4u));
        return nullptr;
    }
    static std::atomic<uint32_t> count{0};
    if (count.fetch_add(1) < 60)
        log_message(LOG_INFO, "nvn.tex", "texture %u: image made on retry %u after running out of memory",
                    t->id, r + 1);
    return g;
}

} // namespace

Ref<Texture> find_storage_twin(const Texture* t) {
    if (!t || t->display || (t->host_backed && t->backing_offset < 0) ||
        (!t->host_address && !t->host_backed))
        return {};
    Ref<Texture> twin;
    for_each_same_storage(t, [&](Texture& other) {
        if (&other == t || other.finalized.load(std::memory_order_acquire) || !other.gpu ||
            !same_shape(*t, other))
            return false;
        twin = Ref<Texture>::share(&other);
        return true;
    });
    return twin;
}

gpu::TexGpu* ensure_texture_gpu(Texture* t, float scale) {
    if (!t || !render_device()) return nullptr;
    // An existing image is returned whatever its scale; the scale argument counts only when an
    // image is made.
    if (gpu::TexGpu* g = t->gpu) return g->no_image ? retry(t, g, scale) : g;
    Ref<Texture> twin = find_storage_twin(t);
    if (twin && twin->gpu && !twin->gpu->no_image) {
        gpu::TexGpu* g = twin->gpu;
        t->gpu = g;
        ++g->refs;
        t->image_format.store(g->format, std::memory_order_relaxed);
        const bool borrow =
            finalized_borrow() && t->gpu_released && t->finalized.load(std::memory_order_acquire);
        if (borrow) {
            // A count of 1 means that only this list still holds the borrower, so its entry can
            // go.
            std::erase_if(g->borrowers, [](const Ref<Texture>& b) { return b->refs.load() == 1; });
            g->borrowers.push_back(Ref<Texture>::share(t));
        } else {
            ++g->holders;
        }
        // The shared image already has content, and a set dirty flag would let the storage's bytes
        // replace it.
        if (g->content_valid || g->gpu_written) t->dirty.store(0, std::memory_order_relaxed);
        static std::atomic<uint32_t> count{0};
        if (count.fetch_add(1) < 20)
            log_message(LOG_INFO, "nvn.tex", "texture %u shares the image of texture %u (the same storage)%s",
                        t->id, twin->id,
                        finalized_borrow() && t->gpu_released ? ", borrowed by a finalized texture" : "");
        return g;
    }
    gpu::TexGpu* g = gpu::create_image(*t, scale);
    return g->no_image ? nullptr : g;
}

void mark_gpu_written(Texture* t) {
    gpu::TexGpu* g = ensure_texture_gpu(t);
    if (!g) return;
    gpu::note_gpu_write(*g);
    g->content_valid = 1;
    t->dirty.store(0, std::memory_order_release);
}

// The dirty flag must be set: the bytes are then still waiting in the storage, so putting off the
// image loses nothing. An image that exists may wait only while it holds no content.
bool image_can_wait(const Texture* t) {
    if (!t || !t->format_row || !(t->format_row->astc || t->format_row->bc)) return false;
    if ((!t->host_address && !t->virtual_pool) || !t->dirty.load(std::memory_order_relaxed)) return false;
    if (const gpu::TexGpu* g = t->gpu)
        return !g->no_image && !g->content_valid && !g->gpu_written && !g->depth_or_stencil &&
               !g->float16_override && g->render_scale == 1.0f;
    static const bool lazy = get_bool("nvn", "pool_image_lazy", true);
    // The twin search comes last because it walks other textures, and the cheaper tests often
    // settle the answer.
    return lazy && render_device() && !t->finalized.load(std::memory_order_acquire) &&
           t->format_row->aspect == kAspectColour && t->desc.samples <= 1 && !find_storage_twin(t);
}

} // namespace zelk::nvn
