#pragma once
// The GPU side of the NVN back end: one Vulkan queue, one render thread "nvn-render" that
// records and submits, one timeline semaphore whose value is the newest completed submission
// serial. Other threads reach the GPU by queueing render jobs.
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_memory.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelk::gfx {
struct Device;
}
namespace zelk::gfx {
class FrameLimiter;
}
namespace zelk::nvn {
class Renderer;
}

namespace zelk::nvn {

class CmdList;
struct ReplayState;

inline constexpr uint32_t kSubmitSlots = 36;
inline constexpr uint32_t kMaxBatch = 18;
inline constexpr uint64_t kUploadBytes = 8ull << 20;

// The counters of the back end, addressed by index (readers snapshot the block).
enum GpuCounter : uint32_t {
    kCntQueueSubmits = 0,
    kCntListsReplayed,
    kCntDraws,
    kCntDrawsSkipped,
    kCntDispatches,
    kCntClears,
    kCntCopies,
    kCntPresents,
    kCntPasses,
    kCntPassBreaks,
    kCntPipelinesCreated,
    kCntPipelineCacheHits,
    kCntDescriptorSets,
    kCntTexturesCreated,
    kCntTextureUploads,
    kCntTextureUploadBytes,
    kCntBc7Transcodes,
    kCntTextureFailures,
    kCntPoolImports,
    kCntDummyBuffers,
    kCntUnsupportedNotes,
    kCntSubmitNs,
    // The game's barrier commands and those the tracked mode left out, image layout barriers, and
    // the dispatch barriers the tracked modes and overlap groups left out (the GPU statistics).
    kCntGameBarriers,
    kCntGameBarriersSkipped,
    kCntImageBarriers,
    kCntDispatchBarriersSkipped,
    kGpuCounterCount
};
using GpuCounterValues = std::array<uint64_t, kGpuCounterCount>;

struct PassLabel {
    std::string label;
    uint32_t value = 0;
};

// Everything one submission recorded, kept until the GPU has finished it.
struct SubmitSlot {
    uint32_t index = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    std::vector<VkDescriptorPool> descriptor_pools;
    uint64_t descriptor_pool_index = 0;
    gfx::Buffer upload;
    uint64_t upload_offset = 0;
    std::vector<gfx::Buffer> extra_buffers;
    uint64_t serial = 0;
    bool timestamps_written = false;
    uint32_t timestamp_pairs = 0;
    uint64_t cpu_start_ns = 0;
    uint64_t descriptor_sets = 0;
    uint32_t pass_count = 0;
    std::vector<PassLabel> pass_labels;
    uint64_t frame_at_start = 0;
    std::vector<VkCommandBuffer> used_cmds;
    std::vector<VkCommandBuffer> free_cmds;
    VkSemaphore wait_semaphore = VK_NULL_HANDLE;
    uint64_t wait_value = 0;
};

// One submission being recorded, handed to its job on the render thread.
struct Frame {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    // The render thread's replay state, handed to whatever records into this command buffer.
    ReplayState* replay = nullptr;
    uint64_t serial = 0;
    SubmitSlot* slot = nullptr;
    bool signals = false;
    // Buffers the recorded commands use (staging, scratch): freed once this submission completed.
    std::vector<gfx::Buffer> transient;
    // Uploads may use barriers narrowed to the copied range.
    bool narrow_barriers = true;

    // Ends the command buffer, submits it unsignalled and goes on in a fresh one. False when a
    // split is not allowed here or failed.
    bool submit_split();
    // This submission's work waits for the semaphore to reach the value.
    void wait_semaphore(VkSemaphore semaphore, uint64_t value);
    // A labelled GPU timestamp for the per-pass timings.
    void write_timestamp(const char* label, uint32_t value);
};

using SubmitJob = std::function<void(Frame&)>;
using RenderJob = std::function<void()>;

// Start and stop. bring_up is true when the back end is up (for a second call: only for the
// same device).
bool bring_up(gfx::Device* device, Renderer* renderer, gfx::FrameLimiter* limiter, bool keep_aspect);
void tear_down_gpu_context();
bool gpu_context_running();
gfx::Device* gpu_device();
// Makes a slot's command pool, command buffer and upload buffer; false at the first failure.
bool init_submit_slot(gfx::Device& device, SubmitSlot& slot);

// Runs the function on the render thread and returns once it ran: inline on the render
// thread, false (not run) without a back end.
bool run_on_render_thread(const RenderJob& fn);
bool on_render_thread();
void mark_render_thread();

// The queue's serials.
uint64_t submit(std::vector<Ref<CmdList>>& lists);
uint64_t queue_submit(SubmitJob job, bool sync, bool wait);
uint64_t submit_and_wait(const SubmitJob& job);
uint64_t completed_serial();
uint64_t completed_serial_or_zero();
// Waits until the serial completed, bounded by [gfx] gpu_wait_timeout_ms (a hang or an error is
// a lost device). True when the serial completed.
bool wait_serial(uint64_t serial);
uint64_t last_assigned_serial();
// The newest serial handed out (the stand-by counter while the back end is down).
inline uint64_t last_submitted_serial() {
    return last_assigned_serial();
}
uint64_t last_flushed_serial();
// Returns once all submitted work has completed and the due deferred destroys have run.
void finish();

// Batching of submissions.
struct BatchSettings {
    uint32_t limit = 1;
    bool frame_mode = false;
    std::string note;  // "auto, not Wine", "auto, Wine" or the text itself
    std::string shown; // what the log line shows first: "frame" or the limit
};
BatchSettings parse_submit_batch(const std::string& text, bool under_wine);
void want_serial(uint64_t serial, bool force);
struct PresentBatch {
    std::vector<VkCommandBuffer> cmds;
    VkSemaphore signal_semaphore = VK_NULL_HANDLE;
    uint64_t signal_value = 0;
    VkSemaphore wait_semaphore = VK_NULL_HANDLE;
    uint64_t wait_value = 0;
};
bool present_batch_info(PresentBatch& out);
void mark_batch_submitted(uint64_t serial, bool submitted);
uint64_t split_submits();

// The pool layer's copy-back hold (set while a submission used a pool through a copy buffer).
void set_copy_buffer_used();

// Deferred destruction: the job runs once every submission recorded so far has completed.
void defer_destroy(RenderJob job);
void defer_retire(RenderJob job);
void reap_or_run(RenderJob job);
void run_deferred_destroys();
void reaper_drain();
void reaper_stop();
bool reaper_running();

// Fence waits. sync_wait: true when the serial completed within the time (UINT64_MAX: none).
bool sync_wait(uint64_t serial, uint64_t timeout_ns);
// nvnSyncWait's answer for a fenced serial: 0 already signalled, 1 done in time, 2 time-out.
uint32_t sync_wait_result(uint64_t serial, uint64_t timeout_ns);
bool wait_frames_ahead(uint32_t frames, uint64_t timeout_ns);
// The game threads' sync waits as the state report shows them.
struct SyncWaitFacts {
    int32_t waiting = 0;
    uint64_t latest_serial = 0, latest_timeout = 0, begun = 0, done = 0;
};
SyncWaitFacts sync_wait_facts();
// The timeline's value (false when it cannot be read), how far it is behind the last flushed
// serial, and the one-line synchronisation report of failure records: at most 400 bytes, never
// blocking on the render queue ("(busy) " when its mutex is held).
bool read_timeline(uint64_t& value);
uint64_t timeline_lag();
void sync_report(std::string& out);
// Counts one blocking sync wait for the state report: begun (and one more thread waiting) from
// its construction; ended (and one fewer waiting) when it goes, also when the wait is left by an
// exception.
class SyncWaitCount {
  public:
    SyncWaitCount();
    ~SyncWaitCount();
    SyncWaitCount(const SyncWaitCount&) = delete;
    SyncWaitCount& operator=(const SyncWaitCount&) = delete;
};
// The present path notes each present: its last assigned serial, and one more present for
// the texture passes (count_present).
void note_present();

// Counters and reports.
GpuCounterValues gpu_counters();
void count(GpuCounter which, uint64_t n = 1);
uint64_t gpu_busy_ns();
void note_unimplemented(const std::string& text);
std::string describe_unsupported();
void set_state_reporter(void (*fn)(std::string& out));
void set_gpu_wait_hook(bool (*fn)(uint32_t frames, uint64_t timeout_ns));
// Runs first at the tear-down, before anything of the context goes: the release of what a room
// above holds of the back end (the present repeat's window), set by it when it takes hold.
void set_teardown_release(void (*release)());
uint64_t replay_error_count();
void count_replay_error();

// Nanoseconds since the first call plus one second (monotonic), the replay's clock.
uint64_t replay_clock_ns();

} // namespace zelk::nvn
