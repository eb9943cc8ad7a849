#pragma once
// The meeting point between the render thread and the background preparation worker: one
// promise entry per texture (scheduled, queued, running, finished), queueing with a byte
// budget and eviction, and taking a finished result with a bounded wait.
#include "gfx/nvn/nvn_object.h"
#include "gfx/vk_memory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn::be {
class Texture;

// A texture's prepared content: the data's format, its levels and bytes, or an error.
struct PreparedTexture {
    uint32_t format = 0;
    bool transcoded = false, standin = false;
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

struct Counters {
    uint64_t queued = 0, taken = 0, taken_after_wait = 0, missed = 0, taken_back = 0, not_ready = 0,
             not_found = 0, refused = 0, evicted = 0;
};

// Starts the hand-off (the worker is its caller's); stop drops every entry.
void start(uint64_t budget_bytes, uint64_t min_bytes);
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

// A token of the texture's current storage bytes.
uint64_t storage_token(const Texture* texture);
// Whether a stand-in may be shown while a texture's preparation runs ([nvn] tex_async).
bool async_standin();

} // namespace texprep

// How long a caller waits for a background result: [nvn] tex_prep_wait_ms (default 2 with
// stand-ins, else 5000) clamped to 0..5000 ms, in nanoseconds.
uint64_t tex_prep_wait();
uint64_t tex_prep_wait_for(int64_t configured_ms, bool configured, bool standins);

} // namespace zelk::nvn::be
