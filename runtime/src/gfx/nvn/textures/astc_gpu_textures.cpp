#include "gfx/nvn/textures/astc_gpu_textures.h"

#include "core/log.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/astc_gpu.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <set>

namespace zelk::nvn {
namespace {

// Textures whose GPU transcode failed: they stay on the CPU path (else they would come back
// to the queue on their next upload).
std::set<uint32_t>& failed_textures() {
    static std::set<uint32_t> ids;
    return ids;
}

class QueuedTexture final : public AstcWorkTarget {
  public:
    QueuedTexture(Texture& t, gpu::TexGpu& g)
        : texture_(Ref<Texture>::share(&t)), gpu_(&g), image_(g.image.image), format_(g.format),
          generation_(t.write_generation.load(std::memory_order_acquire)) {}

    gfx::Image* image() override { return current() ? &gpu_->image : nullptr; }
    uint32_t layout() override { return gpu_->current_layout; }
    bool stale() override {
        return !current() || texture_->finalized.load(std::memory_order_acquire) ||
               texture_->write_generation.load(std::memory_order_acquire) != generation_;
    }
    void to_cpu() override {
        failed_textures().insert(texture_->id);
        texture_->dirty.store(1, std::memory_order_release);
        queue_prepared_texture(texture_.get());
    }

  private:
    // The texture still has the record, image and format the work was made for.
    bool current() const {
        return texture_->gpu == gpu_ && !gpu_->no_image && gpu_->image.image == image_ &&
               gpu_->format == format_ && gpu_->current_layout != VK_IMAGE_LAYOUT_UNDEFINED;
    }
    Ref<Texture> texture_;
    gpu::TexGpu* gpu_;
    VkImage image_;
    uint32_t format_, generation_;
};

// A work that runs inside the upload: its results are copied into the image by the frame that
// is being recorded, after whatever the frame did to the image before.
class LandsInFrame final : public AstcWorkTarget {
  public:
    LandsInFrame(gpu::TexGpu& g, Frame& frame) : gpu_(g), frame_(frame) {}
    gfx::Image* image() override { return &gpu_.image; }
    uint32_t layout() override { return gpu_.current_layout; }
    bool stale() override { return false; }
    void to_cpu() override {}
    bool lands_itself() override { return true; }
    void land(gfx::Buffer results, const std::vector<VkBufferImageCopy>& copies) override {
        frame_.transient.push_back(results); // freed once the frame's work is done
        copy_to_image(frame_, gpu_, results.buffer, copies);
    }

  private:
    gpu::TexGpu& gpu_;
    Frame& frame_;
};

} // namespace

AstcGpuUpload astc_gpu_upload(Texture& t, gpu::TexGpu& g, Frame& frame, const TextureLayout& layout,
                              std::vector<uint8_t>& data, bool srgb, const std::function<void()>& standin,
                              const std::string& cache_path, uint64_t cache_key) {
    AstcGpuTranscoder& s = astc_gpu_state();
    if (!s.ready() || !g.image.image || failed_textures().count(t.id)) return AstcGpuUpload::kNotHandled;
    AstcGpuWork work;
    work.texture_id = t.id;
    work.tex_gpu = &g;
    AstcGpuJob& job = work.job;
    job.format = g.format;
    job.layers = layout.layer_count;
    job.block_width = layout.block_width;
    job.block_height = layout.block_height;
    job.srgb = srgb;
    job.for_gpu = true;
    for (const LevelLayout& l : layout.levels)
        job.levels.push_back(
            {l.width, l.height, l.depth, l.linear_offset, l.linear_size * layout.layer_count});
    job.data.swap(data);
    job.cache_name = cache_path;
    job.cache_key = cache_key;
    work.target = std::make_shared<LandsInFrame>(g, frame);
    const uint32_t present = present_count();
    const int r = s.transcode(std::move(work), g.dropped_levels, g.level_count, steady_now_ns(), present);
    if (r == 0) return AstcGpuUpload::kLanded;
    if (r != 1) {
        data.swap(job.data); // not moved: the work was left to the caller
        return AstcGpuUpload::kNotHandled;
    }
    standin();
    // The target is set after the stand-in: the work lands in the layout the stand-in left.
    s.last_queued()->target = std::make_shared<QueuedTexture>(t, g);
    log_message(LOG_INFO, "nvn.astcgpu", "texture %u: %ux%u ASTC %ux%u queued for the GPU (%zu waiting)",
                t.id, layout.width, layout.height, layout.block_width, layout.block_height, s.queued());
    return AstcGpuUpload::kQueued;
}

void astc_gpu_pump_textures(Frame& frame) {
    AstcGpuTranscoder& s = astc_gpu_state();
    if (s.queued() || s.async_held() || s.scratch_held()) s.pump(present_count(), steady_now_ns(), &frame);
}

} // namespace zelk::nvn
