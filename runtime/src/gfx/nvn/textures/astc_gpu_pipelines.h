#pragma once
// The GPU transcoder's Vulkan half: the three compute pipelines (ASTC decode, BC7 encode, BC1
// encode) with their shared set layout and push constants, the timestamp queries, and the
// synchronous run of the self-test and the probe. Queued work lands in texture images through
// `record`, one submission per run.
#include "gfx/nvn/textures/astc_gpu.h"
#include "gfx/nvn/textures/astc_gpu_cache_writer.h"
#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_memory.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

// Push constants of the decode pipeline (the encoders take the first six words as
// in_base, out_base, width, height, bx, bslice).
struct AstcDecodeParams {
    uint32_t in_base, out_base, width, height, bw, bh, bx, bslice, srgb;
};
static_assert(sizeof(AstcDecodeParams) == 36, "36 bytes of push constants");

// Blocks of one decode work group: several blocks of up to 64 texels, else one.
uint32_t astc_blocks_per_group(uint32_t block_width, uint32_t block_height);

// Copies buffer regions into an image that is in `layout` before and after (all levels and
// layers move to TRANSFER_DST around the copy).
void astc_copy_into_image(VkCommandBuffer cmd, VkImage image, VkImageLayout layout, VkBuffer from,
                          const VkBufferImageCopy* regions, uint32_t count);

struct AstcAsync; // the async path's queue, timeline, submission slots and retire list

class AstcGpuPipelines final : public AstcGpuBackend {
  public:
    explicit AstcGpuPipelines(gfx::Device& device);
    // Pipelines on a companion device (gfx::create_companion_device) that they own and free.
    explicit AstcGpuPipelines(std::unique_ptr<gfx::Device> companion);
    ~AstcGpuPipelines() override;

    bool samples_astc() override;
    bool has_bc() override;
    bool integrated() override;
    std::string gpu_name() override;
    std::string identity() override;
    bool build_pipelines(std::string* error) override;
    // Built pipelines on a companion device of this one's GPU.
    std::unique_ptr<AstcGpuBackend> self_test_backend(std::string* why) override;
    bool run_sync(const uint8_t* astc, const uint8_t* rgba, uint32_t width, uint32_t height,
                  uint32_t block_width, uint32_t block_height, bool srgb, int kind, SyncResult& out) override;
    bool record(AstcGpuWork& work, size_t first, size_t end, int timestamp_slot) override;
    bool pass_times(int slot, uint64_t* start, uint64_t* end, double* tick_ns) override;
    bool stale(const AstcGpuWork& work) override;
    void to_cpu(const AstcGpuWork& work) override;

    // The async path (astc_gpu_async.cpp).
    bool start_async() override;
    int submit_async(AstcGpuWork& work, size_t first, size_t end, int timestamp_slot) override;
    void land_async(Frame& frame, std::vector<AstcAsyncOutcome>& out) override;
    bool async_idle(const Frame& frame) override;
    void release_async(const Frame& frame) override;
    void release_work(AstcGpuWork& work) override;
    void release_scratch() override;
    // Frees the buffer once the async timeline reaches the value (0, or reached: after the
    // frame's work, or at once without a frame).
    void retire_buffer(gfx::Buffer buffer, uint64_t value, Frame* frame = nullptr);
    // The async timeline's current value (0 without one) and the submission slots that exist.
    uint64_t async_timeline_value();
    size_t async_slots();
    // Test seam for one-queue devices: the async queue is queue 0, under the device's queue
    // mutex. Takes effect at the next start_async.
    void use_queue0_as_async_for_tests(bool on) { queue0_async_ = on; }

    // Test seam: every later decode read back by run_sync has one byte moved by delta (towards
    // the middle of the range), so that the self-test's comparison can be shown failing.
    void skew_decodes_for_tests(int delta) { decode_skew_ = delta; }

    // Destroys the pipelines, layouts, pool and queries (safe when nothing was built).
    void destroy();
    bool built() const { return decode_ != VK_NULL_HANDLE; }
    double timestamp_period() const { return timestamp_period_; }
    gfx::Device& device() { return device_; }

    // Where queued work lands: the texture's image (a gfx::Image in TRANSFER_DST or
    // SHADER_READ_ONLY layout) is written level by level from the work's chunks.
    struct Target {
        gfx::Image* image = nullptr;
        VkImageLayout layout_after = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    };

  private:
    struct Regions {
        uint64_t blocks = 0, texels = 0, encoded = 0; // offsets
        uint64_t blocks_size = 0, texels_size = 0, encoded_size = 0;
    };
    bool ensure_scratch(uint64_t bytes);
    // One submission on the transcoder's own command pool and fence, waited for (bounded): its
    // runs may come from inside another one-time recording (an upload being recorded).
    bool submit(const std::function<void(VkCommandBuffer)>& record);
    Regions regions_for(uint64_t blocks, uint64_t texels, uint64_t encoded) const;
    void write_descriptors(const Regions& r);
    void record_transcode(VkCommandBuffer cmd, const Regions& r, uint32_t width, uint32_t height,
                          uint32_t layers, uint32_t bw, uint32_t bh, bool srgb, int kind, bool decode,
                          int first_query, const VkDescriptorSet* sets = nullptr);
    void write_descriptors(const Regions& r, VkBuffer scratch, const VkDescriptorSet* sets);
    void destroy_async();
    // The read-back of a work that asks for one (made before its first chunk), and what its
    // result is stored as.
    void ensure_readback(AstcGpuWork& work);
    static AstcGpuCacheDesc cache_desc(const AstcGpuWork& work);

    std::unique_ptr<gfx::Device> companion_; // set when device_ is it
    gfx::Device& device_;
    VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
    VkPipeline decode_ = VK_NULL_HANDLE, bc7_ = VK_NULL_HANDLE, bc1_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet sets_[2] = {}; // decode, encode
    VkQueryPool queries_ = VK_NULL_HANDLE;
    VkCommandPool command_pool_ = VK_NULL_HANDLE;
    VkFence fence_ = VK_NULL_HANDLE;
    std::mutex submit_mutex_;
    uint64_t buffer_align_ = 16;
    double timestamp_period_ = 1;
    gfx::Buffer scratch_;
    int decode_skew_ = 0;
    std::unique_ptr<AstcAsync> async_;
    bool queue0_async_ = false;
};

// The process's pipelines on the render device (made on first use, freed by the reset).
AstcGpuPipelines* astc_gpu_pipelines();

} // namespace zelk::nvn
