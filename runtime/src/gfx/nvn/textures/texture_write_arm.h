#pragma once
// Write-watch arming of textures: after a texture's content was read for the GPU its pages in
// the texture heap watch are made read-only again, so the game's next CPU write reports it.
// Arming is page by page and slow, so it can be handed to the "nvn-ww-arm" worker; the game
// may write before the protection takes effect, so the worker hashes the storage again after
// arming and reports the texture as written when the hash taken at upload no longer matches.
#include <atomic>
#include <cstdint>

namespace zelk::mem::ww {
struct WatchRegion;
}

namespace zelk::nvn {

struct Texture;

struct ArmRange {
    mem::ww::WatchRegion* region = nullptr;
    uint64_t first = 0, count = 0;
};
// The texture's pages in the texture heap watch; false when it is not to be armed (not
// write-watched, no storage, rendered to by the GPU, no watch, or outside the watched region).
bool texture_arm_range(const Texture& t, bool rendered, ArmRange& out);
// XXH64 of the texture's storage bytes; false when there are none.
bool texture_storage_hash(const Texture& t, uint64_t* hash);

// Arms on the calling thread (nothing when `rendered`).
void arm_now(Texture* t, bool rendered);
// Arms at once, or, deferred, queues the request for the worker with the hash taken at upload.
// A newer request for the same texture supersedes a waiting one.
void arm_write_watch(Texture* t, bool rendered, bool deferred, uint64_t content_hash);

// Hitch counters "tex_arms_async" and "tex_rewritten_before_arm".
std::atomic<uint64_t>& tex_arms_async_counter();
std::atomic<uint64_t>& tex_rewritten_before_arm_counter();

// Test seams: holding keeps queued requests waiting; the wait returns once nothing is queued
// and the worker is idle.
void hold_write_arms(bool hold);
void wait_for_write_arms();

} // namespace zelk::nvn
