#pragma once
// Upload pacing of sampled textures: the time prepare_textures spends on textures whose images
// may be made later (mostly lazily made pool textures) stays within a per-frame budget; a burst
// budget takes over when many new textures arrive at once. Deferred pool textures wait in the
// pool arrays' not-ready set. Render thread only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

namespace zelk::nvn {

class Texture;
struct Frame;

struct PacingSettings {
    int64_t upload_ms = 6, burst_ms = 24, backlog = 64, burst_firsts = 256, loadin_frames = 30;
    bool swap_budget = true, bound_defer = false, burst_uncompressed = false;
    static PacingSettings read(); // [nvn] pool_upload_ms and the rest, once
};

// What the pacing reads of the world at a call.
struct PacingInputs {
    uint64_t frame = 0;
    bool loading = false;
    uint64_t frames_since_loading = ~0ull; // since the last loading screen ended
    size_t backlog = 0;                    // textures waiting in the not-ready set
};

class UploadPacer {
  public:
    explicit UploadPacer(const PacingSettings& s) : s_(s) {}
    // Step 6 of prepare_textures: may drop deferrable entries once the budget is spent and moves
    // ready pool textures to the front of the pool part.
    void pace(std::vector<Texture*>& work, size_t& direct, const PacingInputs& in);
    // Step 10: prepares the entry now (true) or defers it (false).
    bool prepare_or_defer(Texture* t, size_t i, size_t direct, const std::function<void()>& prepare);
    bool deferrable(Texture* t, size_t i, size_t direct) const;

    std::function<bool(const Texture*)> can_wait;
    std::function<void(Texture*)> not_ready; // a deferred pool texture
    std::function<uint64_t()> clock_ns;
    // The background preparation of the texture's content: finished, and matching its current
    // content. Without a preparation worker nothing is finished early and nothing matches.
    std::function<bool(const Texture*)> prep_ready, prep_matches;

    bool burst() const { return burst_; }
    uint64_t budget_ns() const { return budget_; }
    uint64_t deferred() const { return deferred_; }
    uint64_t spent_ns() const { return spent_; }

  private:
    PacingSettings s_;
    uint64_t frame_ = ~0ull, spent_ = 0, budget_ = 0, deferred_ = 0;
    bool burst_ = false;
    std::unordered_set<const Texture*> firsts_;
};

// The replay's pacer over the real settings, texture state and the pool arrays' not-ready set.
UploadPacer& upload_pacer();

// A plain uncompressed CPU-written pool texture that burst mode may defer.
bool burst_deferrable(const Texture* t);

} // namespace zelk::nvn
