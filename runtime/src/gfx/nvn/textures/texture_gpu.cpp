/*
 * Manages the lifetime of the records that tie a texture to its Vulkan image. A record enters one
 * mutex-guarded set when it is made and leaves it in tex_destroy once its last reference goes.
 * While render jobs run, the destruction of a record or of an image taken out of it is queued
 * behind them; otherwise it happens at once. A separate process-wide counter supplies the write
 * serials, so image_serial_of gives a different number after each noted GPU write.
 */
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/sparse_image.h"

#include "core/metrics.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace zelk::nvn::gpu {
namespace {

struct LiveSet {
    std::mutex mutex;
    std::set<TexGpu*> records;
    GaugeCounter gauge{"nvn.textures_live"};
};
LiveSet& live() {
    static LiveSet s;
    return s;
}

// fetch_add returns the old count and the users add 1, so the first serial is 1 and the field's
// initial 0 is never handed out. Relaxed order is enough because only uniqueness matters.
std::atomic<uint64_t>& write_serials() {
    static std::atomic<uint64_t> n{0};
    return n;
}

} // namespace

void renew_write_serial(TexGpu& gpu) {
    gpu.write_serial = write_serials().fetch_add(1, std::memory_order_relaxed) + 1;
}

void note_gpu_write(TexGpu& gpu) {
    gpu.gpu_written = 1;
    renew_write_serial(gpu);
}

TexGpu* new_tex_gpu() {
    auto* g = new TexGpu;
    g->write_serial = write_serials().fetch_add(1, std::memory_order_relaxed) + 1;
    LiveSet& s = live();
    std::lock_guard lock(s.mutex);
    s.records.insert(g);
    s.gauge.add(1);
    return g;
}

size_t live_tex_gpu_count() {
    LiveSet& s = live();
    std::lock_guard lock(s.mutex);
    return s.records.size();
}

// Only the address is looked up and the record is not read, so a pointer to a deleted record may
// be passed.
bool is_live_tex_gpu(const TexGpu* gpu) {
    LiveSet& s = live();
    std::lock_guard lock(s.mutex);
    return s.records.count(const_cast<TexGpu*>(gpu)) != 0;
}

// The callback runs with the mutex held, so it must not make, destroy or look up records here: the
// mutex is not recursive.
void for_each_live_tex_gpu(const std::function<void(const TexGpu&)>& fn) {
    LiveSet& s = live();
    std::lock_guard lock(s.mutex);
    for (const TexGpu* g : s.records)
        fn(*g);
}

void destroy_texture_gpu(TexGpu* gpu) {
    if (!gpu) return;
    if (!render_jobs_running()) {
        tex_destroy(gpu);
        return;
    }
    // The reference is dropped when the job runs, so refs still counts it until then.
    defer_destroy([gpu] { tex_destroy(gpu); });
}

namespace {
void free_image_and_views(gfx::Device& device, gfx::Image& image, std::map<ViewKey, VkImageView>& views) {
    for (auto& [key, view] : views) {
        gfx::vk_entry_points.vkDestroyImageView(device.device, view, nullptr);
        gfx::vk_image_views_gauge().sub(1);
    }
    views.clear();
    if (image.image) gfx::free_image(device, image);
}
} // namespace

void retire_image(TexGpu& g) {
    gfx::Device* device = g.device;
    auto image = std::make_shared<gfx::Image>(std::exchange(g.image, gfx::Image{}));
    auto views = std::make_shared<std::map<ViewKey, VkImageView>>(std::move(g.views));
    // A moved-from map has unspecified content, and the cached last view names a handle about to
    // be destroyed.
    g.views.clear();
    g.last_view = VK_NULL_HANDLE;
    g.last_key = ViewKey{};
    if (!device) return;
    auto destroy = [device, image, views] { free_image_and_views(*device, *image, *views); };
    if (render_jobs_running())
        defer_destroy(destroy);
    else
        destroy();
}

void tex_destroy(TexGpu* gpu) {
    if (--gpu->refs > 0) return;
    LiveSet& s = live();
    {
        // The lock ends before the teardown below, so releasing borrowers cannot deadlock on the
        // live set.
        std::lock_guard lock(s.mutex);
        if (!s.records.erase(gpu)) return;
        s.gauge.sub(1);
    }
    // A borrower may have received another record since, which must stay.
    for (Ref<Texture>& b : gpu->borrowers)
        if (b->gpu == gpu) b->gpu = nullptr;
    gpu->borrowers.clear();
    if (gpu->device) free_image_and_views(*gpu->device, gpu->image, gpu->views);
    if (gpu->sparse) {
        if (gpu->device) destroy_sparse_record(*gpu->device, gpu->sparse);
        note_sparse_image_gone();
    }
    delete gpu;
}

} // namespace zelk::nvn::gpu

namespace zelk::nvn {
int64_t image_serial_of(const Texture* texture) {
    const gpu::TexGpu* g = texture ? texture->gpu : nullptr;
    if (!g || !g->image.image || g->no_image) return -1;
    return int64_t(g->write_serial);
}

uint32_t sampled_layout(const gpu::TexGpu& g) {
    return g.depth_or_stencil ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                              : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}
} // namespace zelk::nvn
