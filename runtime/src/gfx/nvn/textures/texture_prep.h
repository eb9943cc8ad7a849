#pragma once
// The meeting point between the render thread and the background preparation worker: one
// promise entry per texture (scheduled, queued, running, finished), queueing with a byte
// budget and eviction, and taking a finished result with a bounded wait.
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/vulkan/vk_memory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {
class Texture;

// A texture's prepared content: the data's format, its levels and bytes, or an error.
struct PreparedTexture {
    uint32_t format = 0;
    bool transcoded = false, standin = false;
    // The image is BC5 and no BC5 cache entry serves this content: the image is remade first.
    bool needs_bc5_remake = false;
    bool crashed = false; // the preparation faulted
    struct Level {
        uint32_t width = 0, height = 0, depth = 0;
        uint64_t offset = 0;
    };
    std::vector<Level> levels;
    std::vector<uint8_t> data;
    std::string error;
};

namespace texprep {

enum State : uint32_t { kNone = 0, kScheduled = 1, kQueued = 2, kRunning = 3, kFinished = 4 };

// queued: jobs scheduled; taken: results used (after a wait: taken_after_wait); missed: stale
// results; not_ready: stand-ins drawn while queued or running; not_found: no job; refused:
// over budget; failed and crashed runs; transcodes: successful second (encoding) passes.
struct Counters {
    uint64_t queued = 0, taken = 0, taken_after_wait = 0, missed = 0, taken_back = 0, not_ready = 0,
             not_found = 0, refused = 0, evicted = 0, failed = 0, crashed = 0, transcodes = 0,
             verify_compared = 0, verify_differed = 0;
};

// Starts the hand-off (the worker is its caller's); stop drops every entry. verify: every taken
// result is compared with a fresh preparation ([nvn] tex_prep_verify).
void start(uint64_t budget_bytes, uint64_t min_bytes, bool verify = false);
// The gauges nvn.texprep.entries, .bytes, .queue and .waiting (once; the workers' start).
void register_gauges();
void stop();
bool enabled();
Counters counters();
uint64_t held_bytes();
State state_of(const Texture* texture);

// Whether a texture's content may be prepared in the background: not finalised, a compressed
// (ASTC or BC) colour format, guest storage, one sample, at most 256 MiB and, unless
// `ignore_min_size`, at least the preparation's minimum size.
bool eligible(const Texture* texture, bool ignore_min_size);
// Requests the texture's preparation (game threads, at texture-pool registration).
void request(Texture* texture, bool evict);
// Promises the texture's preparation delay_ns from now (a promised one moves its start; a
// running one runs again): for textures of virtual pools, whose writes come in bursts.
inline constexpr uint64_t kPromiseDelayNs = 40000000;
void request_again(Texture* texture, uint64_t delay_ns = kPromiseDelayNs);
// Queues it; front jumps the queue, force ignores the budget.
void promise(Texture* texture, bool front, bool force, bool evict);

// The worker's side: the next queued job (marked running, with the generation it prepares), or
// an empty reference after the wait; then its result.
struct Job {
    Ref<Texture> texture;
    uint32_t generation = 0;
};
Job next_job(uint64_t wait_ns);
void finish(Texture* texture, PreparedTexture&& result, gfx::Buffer staging, uint64_t token);

// The render thread's side: the finished result of the current content, waiting up to the
// budget for a running job; the staging buffer is handed over (or dropped when null).
bool take(Texture* texture, PreparedTexture& prepared, gfx::Buffer* staging, uint64_t* token);
bool ready(const Texture* texture);

// The worker's report of a running job's output format (chosen when the image had none yet).
void report_format(Texture* texture, uint32_t format);
// The running job needs an encode: nobody waits for it.
void mark_long(Texture* texture);
// A successful encoding pass (the hitch line's texprep_transcodes).
void count_transcode();
// The summary line, at most every 10 s once a job was scheduled (force: now).
void log_summary(bool force);

// A token of the texture's current storage bytes.
uint64_t storage_token(const Texture* texture);
// Whether a stand-in may be shown while a texture's preparation runs ([nvn] tex_async).
bool async_standin();
// Whether finished results may go to staging buffers: not while verifying, nor after the
// shut-down's drain until the next request.
bool staging_allowed();

} // namespace texprep

// The operations the rest of the back end calls (the hand-off above under its usual names).
inline void texprep_request(Texture* texture, bool may_evict) {
    texprep::request(texture, may_evict);
}
inline void schedule_prep_job(Texture* texture, bool front, bool forced, bool may_evict) {
    texprep::promise(texture, front, forced, may_evict);
}
inline bool take_prepared(Texture* texture, PreparedTexture& result, gfx::Buffer* staging,
                          uint64_t* content_key) {
    return texprep::take(texture, result, staging, content_key);
}
inline bool texprep_ready(const Texture* texture) {
    return texprep::ready(texture);
}
// The output format of the texture's current job: a done job's when it is BCn (131..141) or
// RGBA8 (37, 43); a running job's once reported, waited for up to [nvn] tex_prep_wait_ms
// (never for a job that started with its image's format). False when none is known.
bool prepared_format(const Texture* texture, uint32_t* format);
// After a quick stand-in was uploaded for the texture's current content: a done result goes to
// the render thread, a running job runs again, anything else is queued at the front, forced.
void note_cpu_rewrite(Texture* texture);
// The image keeps a stand-in of the current content: a done result goes to the render thread,
// a current running or a waiting job is left alone, anything else is queued at the front.
void texprep_rerequest(Texture* texture);
// Stand-ins kept by texprep_rerequest (the hitch line's standins_kept).
uint64_t standins_kept();
// Back-end shut-down: no more staging, waits up to 5 s for running jobs, drops staged results.
void drain_texprep_results();

// How long a caller waits for a background result: [nvn] tex_prep_wait_ms (default 2 with
// stand-ins, else 5000) clamped to 0..5000 ms, in nanoseconds.
uint64_t tex_prep_wait();
uint64_t tex_prep_wait_for(int64_t configured_ms, bool configured, bool standins);

} // namespace zelk::nvn
