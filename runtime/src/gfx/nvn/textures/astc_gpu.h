#pragma once
// ASTC transcoding on the GPU: the process-wide transcoder state (the decision, set-up and
// readiness), the work items and their chunking, the run-now-or-queue choice at upload, the
// budgeted taking of chunks, the 64 timestamp slots, and the per-present pump of the queue.
//
// The compute pipelines, the pass recording and the synchronous run are a back end that the
// GPU texture code registers (astc_gpu_set_backend). Until one is registered the set-up finds
// no pipelines and decides 2 (the CPU transcodes), as it does after any failed pipeline build.
#include "gfx/nvn/textures/astc_gpu_budget.h"
#include "gfx/vulkan/vk_memory.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::gfx {
struct Image;
}

namespace zelk::nvn {

struct TextureLayout;
struct Frame;

// Where a queued work lands, and whether it still may: made by whoever queued the work (the
// texture code for the game's textures). Used on the render thread only.
class AstcWorkTarget {
  public:
    virtual ~AstcWorkTarget() = default;
    // The image and the layout it is in (and stays in) around the copies; null when it is gone.
    virtual gfx::Image* image() = 0;
    virtual uint32_t layout() = 0;
    // The texture was finalized, rewritten or given another image or format meanwhile.
    virtual bool stale() = 0;
    // Sends the texture back to the CPU path (dirty, revisit list).
    virtual void to_cpu() = 0;
    // A target that records the copies into the image itself (into the frame of the upload that
    // runs the work at once) is handed the results in a buffer it then owns, with the copies;
    // other targets have their results copied straight into image().
    virtual bool lands_itself() { return false; }
    virtual void land(gfx::Buffer /*results*/, const std::vector<VkBufferImageCopy>& /*copies*/) {}
};

// Output kinds: 0 RGBA8 (37, 43), 1 BC7 (145, 146), 2 BC1 (131, 132); -1 for any other format.
int astc_gpu_kind_for(uint32_t vk_format);

// The preparation job of one texture as the GPU transcoder takes it.
struct AstcGpuJob {
    uint32_t format = 0; // output VkFormat
    uint32_t layers = 1, block_width = 4, block_height = 4;
    bool srgb = false, for_gpu = false;
    struct Level {
        uint32_t width = 0, height = 0, depth = 1;
        uint64_t offset = 0, size = 0; // all layers
    };
    std::vector<Level> levels;
    std::vector<uint8_t> data;
    std::string cache_name; // the cache file of the GPU-encoded result ("" when not cached)
    uint64_t cache_key = 0;
};

struct AstcChunk {
    uint32_t level, first_layer, layers, width, rows, first_row;
    uint64_t source_offset;
};
static_assert(sizeof(AstcChunk) == 32, "a chunk is 32 bytes");
struct AstcGroup {
    uint64_t first, end, astc_bytes, rgba_bytes, out_bytes;
};
static_assert(sizeof(AstcGroup) == 40, "a group is 40 bytes");

// Splits a job's levels into chunks of at most the texel budget (rate x 2 ms, 64K..4M texels)
// from the first level on while the image level stays below image_levels. Levels that are 3D,
// of the wrong size or outside the source end the list. Returns the total texels.
uint64_t plan_astc_chunks(const AstcGpuJob& job, uint32_t first_level, uint32_t image_levels,
                          size_t source_size, double rate, std::vector<AstcChunk>& chunks);
// Groups chunks [first, end) so that each group's RGBA8 stays within 32 MiB.
std::vector<AstcGroup> group_astc_chunks(const std::vector<AstcChunk>& chunks, size_t first, size_t end,
                                         int kind, uint32_t block_width, uint32_t block_height);

// The run-now rule at upload.
bool astc_gpu_run_now(AstcGpuBudget& budget, uint64_t texels, int kind, bool queue_empty);

// 64 slots of two timestamp queries each; -1 when all are busy (the run goes untimed).
class TimestampSlots {
  public:
    static constexpr int kSlots = 64;
    int take();
    void free(int slot);
    int busy() const;

  private:
    uint8_t used_[kSlots] = {};
};

// One transcode of one texture, made at upload and kept by the queue until it is done.
struct AstcGpuWork {
    uint32_t texture_id = 0;
    uint64_t image_serial = 0;
    const void* tex_gpu = nullptr;          // the texture's GPU record when the work was made
    std::shared_ptr<AstcWorkTarget> target; // where it lands (else tex_gpu names the image)
    AstcGpuJob job;
    int kind = 1;
    std::vector<AstcChunk> chunks;
    size_t progress = 0;
    uint64_t total_texels = 0, queued_serial = 0;
    bool read_back = false;
    // The read-back of the encoded result for the texture cache (made by the async path).
    gfx::Buffer readback;
    uint64_t readback_offset = 0;
    // The async timeline value of the work's last submission (0: none).
    uint64_t retire_value = 0;
};

// The bytes of encoded output of chunks [first, end) of a work (BC7 16, BC1 8 bytes a 4x4 block;
// RGBA8 4 bytes a texel).
uint64_t astc_chunk_out_bytes(const AstcGpuWork& work, size_t first, size_t end);

// What an async landing did, for the transcoder's statistics: per slot whose result came in
// (landed, its texture changed, or the copy could not be recorded), and per finished pass
// whose frame has completed (its timestamp slot, to time and free).
struct AstcAsyncOutcome {
    enum Kind { kLanded, kStale, kFallback, kFinished } kind = kLanded;
    uint32_t texture_id = 0;
    uint64_t texels = 0;
    bool final_part = false;
    int timestamp_slot = -1;
};

enum AstcPass : int { kPassDone = 0, kPassMore = 1, kPassFailed = 2 };

// What the transcoder needs of the GPU and the texture code.
class AstcGpuBackend {
  public:
    virtual ~AstcGpuBackend() = default;
    // The set-up's device facts and pipelines.
    virtual bool samples_astc() = 0;
    virtual bool has_bc() = 0;
    virtual bool integrated() = 0;
    virtual std::string gpu_name() = 0;
    // The GPU and its driver build as one text, under which the self-test's verdict is
    // remembered; empty: nothing is remembered and every set-up runs the test.
    virtual std::string identity() { return {}; }
    virtual bool build_pipelines(std::string* error) = 0;
    // Where the self-test runs when it cannot be where the game's work is: a back end with its
    // pipelines built on a device of its own, whose queue nothing of the game waits in (a driver
    // that compiles a pipeline at its first dispatch does so there). Null (the reason in why):
    // the test runs on this back end.
    virtual std::unique_ptr<AstcGpuBackend> self_test_backend(std::string* why) {
        if (why) *why = "no other device";
        return nullptr;
    }
    // The synchronous run of the self-test (kind 0 decode, 1 BC7, 2 BC1).
    struct SyncResult {
        std::vector<uint8_t> rgba, blocks;
        double gpu_ms = 0, decode_ms = 0, encode_ms = 0;
    };
    virtual bool run_sync(const uint8_t* astc, const uint8_t* rgba, uint32_t width, uint32_t height,
                          uint32_t block_width, uint32_t block_height, bool srgb, int kind,
                          SyncResult& out) = 0;
    // Records the chunks [first, end) of a work (groups, scratch, passes, copies into the image)
    // with the slot's timestamps (-1 untimed); false when nothing landed.
    virtual bool record(AstcGpuWork& work, size_t first, size_t end, int timestamp_slot) = 0;
    // The two timestamps (ticks) of the slot's last recorded pass once it has completed, and
    // the tick length in ns; false while they are not available (the pass counts as untimed).
    virtual bool pass_times(int /*slot*/, uint64_t* /*start*/, uint64_t* /*end*/, double* /*tick_ns*/) {
        return false;
    }
    // Whether a queued work's texture changed meanwhile (finalized, new image or format).
    virtual bool stale(const AstcGpuWork& work) = 0;
    // Sends the texture back to the CPU path (dirty, revisit list).
    virtual void to_cpu(const AstcGpuWork& work) = 0;

    // The async path (a second queue with a timeline semaphore). Asked once, at the first pump:
    // whether queued work runs there.
    virtual bool start_async() { return false; }
    // Submits chunks [first, end) of a work on the async queue with the timestamp slot (-1
    // untimed): 0 submitted, 1 no submission slot free (come back next present), 2 failed; 3
    // the submission failed: the async queue is off for good.
    virtual int submit_async(AstcGpuWork& /*work*/, size_t /*first*/, size_t /*end*/,
                             int /*timestamp_slot*/) {
        return 2;
    }
    // Lands finished async results into their textures on the frame, and reports passes whose
    // landing frame has completed.
    virtual void land_async(Frame& /*frame*/, std::vector<AstcAsyncOutcome>& /*out*/) {}
    // Whether every async submission slot is idle or done with (so they may be released), and
    // releasing them.
    virtual bool async_idle(const Frame& /*frame*/) { return true; }
    virtual void release_async(const Frame& /*frame*/) {}
    // Gives a work's GPU buffers back when the queue lets go of it.
    virtual void release_work(AstcGpuWork& /*work*/) {}
    // Frees the scratch buffer of the runs on the frame's queue (they have all completed).
    virtual void release_scratch() {}
};

class AstcGpuTranscoder {
  public:
    AstcGpuTranscoder(AstcBudgetSettings settings, AstcBudgetEnv env = {});

    // Set-up: decides 1 (GPU) or 2 (CPU); see the .cpp for the order of the checks.
    void setup(AstcGpuBackend* backend, const std::string& mode);
    int decision() const { return decision_.load(); }
    // Back to undecided with an empty queue (the budget's slow-GPU verdict stays).
    void reset();
    bool ready() const { return !budget_.disabled() && decision_.load() == 1; }

    // At upload: 0 done (a work that fits runs now), 1 queued, 2 not handled (the caller
    // transcodes on the CPU). The work is moved from only when it is queued.
    int transcode(AstcGpuWork&& work, uint32_t first_level, uint32_t image_levels, uint64_t now_ns,
                  uint64_t serial);
    // The work queued last (null when the queue is empty).
    AstcGpuWork* last_queued() { return queue_.empty() ? nullptr : &queue_.back(); }
    // One run of a work: budgeted runs stop before the chunk that passes the time left.
    AstcPass run(AstcGpuWork& work, bool budgeted);
    // The async variant: as much of the work as the budget allows, submitted on the async queue.
    AstcPass run_async(AstcGpuWork& work);
    // Once per present: lands async results, drops stale works, runs the queue's front within
    // the budget (on the async queue when it is on). Without a frame the async path stays off.
    void pump(uint64_t serial, uint64_t now_ns, Frame* frame = nullptr);
    // -1 not tried yet, 0 off, 1 on.
    int async_mode() const { return async_mode_; }
    // Async results are in flight or submission slots are held (the pump has work to do).
    bool async_held() const { return async_held_; }
    // A run on the frame's queue left its scratch buffer (released after 600 idle presents).
    bool scratch_held() const { return scratch_held_; }
    // Whether GPU-encoded entries of the texture cache are read ([gfx] astc_gpu_cache_read; auto
    // reads them when results are stored, the CPU re-encodes, or this GPU proved slow).
    bool reads_gpu_cache() const;
    // Whether GPU results are stored in the texture cache ([gfx] astc_gpu_cache; auto stores
    // them once this GPU proved slow).
    // Both read the modes the set-up wrote before it published its decision.
    bool stores_gpu_results() const {
        return ready() && (cache_mode_ == 1 || (cache_mode_ == 2 && budget_.gpu_speed() == 2));
    }
    // Whether the GPU's BC7 results are re-encoded on the CPU at the high preset later
    // ([gfx] astc_gpu_upgrade).
    bool upgrades() const { return ready() && upgrade_; }

    AstcGpuBudget& budget() { return budget_; }
    TimestampSlots& slots() { return slots_; }
    size_t queued() const { return queue_.size(); }
    AstcGpuBackend* backend() const { return backend_; }

  private:
    // The chunks from the work's progress on that the budget allows (budgeted), at least one when
    // nothing was spent yet this present; returns the end and the texels taken.
    size_t take_chunks(const AstcGpuWork& work, bool budgeted, uint64_t* texels);
    void finish_work(AstcGpuWork& work);
    void land(Frame& frame);

    AstcGpuBudget budget_;
    TimestampSlots slots_;
    AstcGpuBackend* backend_ = nullptr;
    std::atomic<int> decision_{0};
    std::deque<AstcGpuWork> queue_;
    uint64_t pumped_serial_ = 0;
    bool pumped_ = false;
    int async_mode_ = -1;
    int cache_mode_ = 2,
        cache_read_mode_ = 2; // [gfx] astc_gpu_cache, astc_gpu_cache_read: 0 off, 1 on, 2 auto
    bool upgrade_ = false;
    uint64_t last_async_serial_ = 0;
    bool async_held_ = false; // async slots exist that the 600-present release may free
    bool scratch_held_ = false;
    uint64_t last_run_serial_ = 0;
};

// The process's transcoder and its back end (registered by the GPU texture code).
AstcGpuTranscoder& astc_gpu_state();
void astc_gpu_set_backend(AstcGpuBackend* backend);
// Whether transcoding on the GPU is on; with wait, runs the set-up first when it is due.
bool astc_gpu_ready(bool wait);
// Every level and layer of an untiled ASTC texture to BC7 (kind 1) or BC1 (kind 2) on the GPU,
// one synchronous run each, laid out as the CPU transcoder lays them out; false when a run fails
// or a level is not 2D.
bool astc_levels_to_bc_gpu(AstcGpuBackend& backend, const TextureLayout& layout,
                           const std::vector<uint8_t>& data, bool srgb, int kind, std::vector<uint8_t>& out,
                           std::vector<uint64_t>& offsets);

// When the NVN back end has come up: allows the set-up again and starts it in the background
// (in the foreground when [nvn] astc_gpu_probe names a folder: the probe ends the process).
void rearm_astc_gpu();
// At the back end's shut-down, while the device still exists: back to undecided, the pipelines
// destroyed, and no set-up until the next rearm.
void reset_astc_gpu();

} // namespace zelk::nvn
