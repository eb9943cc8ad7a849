#pragma once
// Two opt-in ways to drop dispatches that would recompute what the GPU already holds, both for
// programs named by prefix in the settings:
// - the compute memo ([nvn] compute_memo) skips a dispatch that repeats the one at the same
//   position of the previous frame with the same inputs, as long as every listed dispatch of the
//   frame so far was skipped; every [nvn] compute_memo_refresh frames everything runs;
// - the compute alternate ([nvn] compute_alternate) runs a program's dispatches that write one
//   storage image only every Nth frame per image, staggered between images; an image that
//   something else wrote, or that is new, is refreshed at once.
// The state machines below know nothing of Vulkan so that their rules can be checked on their
// own; the replay feeds them frames, keys and image serials. Render thread only.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelk::nvn {

struct ReplayState;

class Texture;
struct ProgLayout;
struct ShaderInfo;

using MemoKey = std::vector<uint64_t>;

class ComputeMemo {
  public:
    // refresh: frames between forced runs; 0 or below never forces one, at most 100000.
    explicit ComputeMemo(int64_t refresh);
    enum class Verdict { skip, run, run_unmemoisable };
    // One dispatch of a listed program in the given frame; null key: not memoisable.
    Verdict decide(uint64_t frame, const MemoKey* key);
    struct Counters {
        uint64_t skipped = 0, run = 0, after_change = 0, not_memoisable = 0, frames = 0,
                 frames_all_skipped = 0;
    };
    const Counters& counters() const { return counters_; }
    int64_t refresh() const { return refresh_; }

  private:
    void new_frame(uint64_t frame);
    int64_t refresh_;
    uint64_t frame_ = ~0ull;
    std::vector<MemoKey> previous_, current_;
    size_t position_ = 0;
    bool listed_seen_ = false, listed_ran_ = false, skip_allowed_ = false;
    int64_t since_refresh_ = 0;
    Counters counters_;
    uint64_t next_report_ = 0;
};

class ComputeAlternate {
  public:
    // every: the period N; below 3 gives 2, at most 16.
    explicit ComputeAlternate(int64_t every);
    // Whether the dispatch writing this image in this frame is skipped. serial: the image's
    // current serial (image_serial_of); cpu_written: its guest memory holds newer content.
    bool decide(const std::string& program, const void* image, int64_t serial, bool cpu_written,
                uint64_t frame);
    // After a dispatch the alternate let run: the serial the image now has.
    void note(const void* image, int64_t serial);
    uint32_t period() const { return every_; }
    size_t images() const { return entries_.size(); }
    struct Counters {
        uint64_t skipped = 0, run = 0, forced = 0;
    };
    const Counters& counters() const { return counters_; }

  private:
    struct Entry {
        uint64_t frame = 0;
        bool run = true;
        int64_t serial = -2; // nothing remembered yet
        uint64_t frames_seen = 0;
        uint64_t phase = 0;
    };
    uint32_t every_;
    std::unordered_map<const void*, Entry> entries_;
    std::unordered_map<std::string, uint64_t> program_images_;
    Counters counters_;
    uint64_t next_report_ = 0;
};

// The memo key of a direct dispatch: the program name's hash, the group counts, the hash of the
// push-constant words the program reads, and per binding what it reads (textures and images by
// identity and serial, constant buffers by content). False (not memoisable) for layouts with the
// pool arrays, other binding types, or constant buffers the CPU cannot read now.
bool memo_key(ReplayState& rs, const ShaderInfo* program, const ProgLayout* layout, uint32_t x, uint32_t y,
              uint32_t z, MemoKey& out);
// The only storage image the layout writes, or null.
Texture* single_written_image(ReplayState& rs, const ProgLayout* layout);

// The replay's steps. memo_step and alternate_step answer true when the dispatch is dropped;
// a dispatch they let run with a remembered outcome raises the memo/alternate mark (the caller
// lowers it at the end of the dispatch). alternate_done notes the image the alternate let run.
bool memo_step(ReplayState& rs, const ShaderInfo* program, const ProgLayout* layout, uint32_t x, uint32_t y,
               uint32_t z, bool indirect);
bool alternate_step(ReplayState& rs, const ShaderInfo* program, const ProgLayout* layout, bool indirect,
                    Texture** noted);
void alternate_done(Texture* image);
void reset_compute_memo();

} // namespace zelk::nvn
