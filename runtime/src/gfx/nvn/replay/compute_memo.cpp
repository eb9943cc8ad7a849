// The compute memo and the compute alternate: their rules, their keys and the replay's steps.
#include "gfx/nvn/replay/compute_memo.h"
#include "gfx/nvn/textures/texture_stats.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/replay/dispatch_images.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_utils.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace zelk::nvn {
namespace {

constexpr uint64_t kFnvBasis = 0x14650fb0739d0383ull, kFnvPrime = 0x100000001b3ull;

// The hash depends on byte order and count; zero bytes give the basis itself.
uint64_t fnv(const void* data, size_t n) {
    uint64_t h = kFnvBasis;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * kFnvPrime;
    return h;
}

using ull = unsigned long long;

} // namespace

// The refresh period is held to 0 to 100000; 0 turns the periodic refresh off.
ComputeMemo::ComputeMemo(int64_t refresh) : refresh_(std::clamp<int64_t>(refresh, 0, 100000)) {}

// Runs from the first listed dispatch of a new frame, so frames without one are not counted
// towards the refresh or the statistics. The finished frame's flags are counted before they are
// cleared, and its keys become the list that decide compares against.
void ComputeMemo::new_frame(uint64_t frame) {
    if (listed_seen_) {
        ++counters_.frames;
        if (!listed_ran_) ++counters_.frames_all_skipped;
    }
    listed_seen_ = listed_ran_ = false;
    previous_ = std::move(current_);
    current_.clear();
    position_ = 0;
    frame_ = frame;
    ++since_refresh_;
    // With refresh 3, a counter going from 2 to 3 fails 3 < 3, so everything runs in that frame
    // and the counter returns to 0; the next two frames may skip. A refresh of 1 never allows a
    // skip.
    skip_allowed_ = refresh_ == 0 || since_refresh_ < refresh_;
    if (refresh_ > 0 && since_refresh_ >= refresh_) since_refresh_ = 0; // the refresh frame
    if (frame >= next_report_) {
        const Counters& c = counters_;
        if (c.skipped + c.run > 0)
            log_message(LOG_INFO, "nvn.replay",
                        "compute memo: last %llu frames: %llu dispatches skipped, %llu run (%llu after a "
                        "change, %llu refresh or "
                        "first), %llu frames skipped all, %llu not memoisable",
                        ull(c.frames), ull(c.skipped), ull(c.run), ull(c.after_change),
                        ull(c.run - c.after_change), ull(c.frames_all_skipped), ull(c.not_memoisable));
        counters_ = Counters{};
        next_report_ = frame + 600;
    }
}

// Compares a dispatch with the one at the same position in the previous list, so the order of
// listed dispatches matters. If the last frame had A, B, C and this one has A, X, C, then A is
// skipped, X runs, and C runs too although its key is unchanged.
ComputeMemo::Verdict ComputeMemo::decide(uint64_t frame, const MemoKey* key) {
    if (frame != frame_) new_frame(frame);
    listed_seen_ = true;
    const size_t at = position_++;
    if (!key) {
        ++counters_.not_memoisable;
        // An empty key keeps the later positions aligned, and the empty test below stops it from
        // ever matching in the next frame.
        current_.emplace_back();
        skip_allowed_ = false;
        listed_ran_ = true;
        return Verdict::run_unmemoisable;
    }
    const bool known = at < previous_.size();
    const bool skip = skip_allowed_ && known && !previous_[at].empty() && previous_[at] == *key;
    current_.push_back(*key);
    if (skip) {
        ++counters_.skipped;
        return Verdict::skip;
    }
    // Counts at most one dispatch per frame, the one that ended the skipping, because
    // skip_allowed_ is cleared right after.
    if (skip_allowed_ && known) ++counters_.after_change;
    skip_allowed_ = false; // skipping stops at the first listed dispatch that runs
    listed_ran_ = true;
    ++counters_.run;
    return Verdict::run;
}

// The period is kept within 2 to 16: 0 becomes 2, 3 stays 3 and 40 becomes 16.
ComputeAlternate::ComputeAlternate(int64_t every)
    : every_(uint32_t(every < 3 ? 2 : std::min<int64_t>(every, 16))) {}

// Returns true when the dispatch is to be skipped. The choice is made once per image and frame: an
// image runs when it is new, when its serial differs from the noted one or the CPU wrote it, and
// otherwise on every every_-th frame in which it is seen.
bool ComputeAlternate::decide(const std::string& program, const void* image, int64_t serial, bool cpu_written,
                              uint64_t frame) {
    if (frame >= next_report_) {
        if (counters_.skipped + counters_.run > 0)
            log_message(LOG_INFO, "nvn.replay",
                        "compute alternate: %llu dispatches skipped, %llu run (%llu image-frames forced: "
                        "new, or written by "
                        "something else), %zu images",
                        ull(counters_.skipped), ull(counters_.run), ull(counters_.forced), entries_.size());
        counters_ = Counters{};
        next_report_ = frame + 600;
        // Entries not used for more than 1200 frames go here, before the lookup below, so no live
        // iterator is invalidated. An image that returns later counts as new.
        std::erase_if(entries_, [&](const auto& e) { return e.second.frame + 1200 < frame; });
    }
    auto [it, fresh] = entries_.try_emplace(image);
    Entry& e = it->second;
    if (fresh) {
        // The phase staggers images of one program. With a period of 2, phase 0 skips its second
        // frame (1 % 2 = 1) and runs its third, while phase 1 runs its second (2 % 2 = 0) and
        // skips its third.
        e.phase = program_images_[program]++;
        e.run = true;
        e.frame = frame;
        ++counters_.forced;
        ++e.frames_seen;
    } else if (e.frame != frame) {
        e.frame = frame;
        if (serial != e.serial || cpu_written) {
            e.run = true;
            ++counters_.forced;
        } else {
            e.run = (e.frames_seen + e.phase) % every_ == 0;
        }
        ++e.frames_seen;
    } // else: decided this frame already, so every dispatch writing it runs or skips together
    // Counted per dispatch, unlike forced, which counts once per image and frame.
    ++(e.run ? counters_.run : counters_.skipped);
    return !e.run;
}

// Stores the serial the image has after its own dispatch, so decide can tell a write by something
// else from this one. An image without an entry is ignored.
void ComputeAlternate::note(const void* image, int64_t serial) {
    auto it = entries_.find(image);
    if (it != entries_.end()) it->second.serial = serial;
}

// Null when the images cannot be listed or when the dispatch writes none or several, since the
// alternate tracks one image per dispatch.
Texture* single_written_image(ReplayState& rs, const ProgLayout* layout) {
    std::vector<DispatchImage> list;
    return dispatch_storage_images(rs, layout, list) && list.size() == 1 ? list[0].texture : nullptr;
}

// Builds the key from hashes of the program, group counts and push constants, followed by the
// bindings in layout order. False means that some input cannot be captured; out may then be partly
// filled and must not be compared.
bool memo_key(ReplayState& rs, const ShaderInfo* program, const ProgLayout* layout, uint32_t x, uint32_t y,
              uint32_t z, MemoKey& out) {
    out.clear();
    if (!program || !layout || layout->uses_pools) return false;
    out.push_back(fnv(program->key.data(), program->key.size()));
    // Groups 8, 4, 1 give 0x800040001. The three counts stay in separate bits while y and z are
    // below 65536.
    out.push_back((uint64_t(y) * 65536) ^ ((uint64_t(x) << 32) | z));
    // c0 counts 4-byte words here, and the cap of 64 limits the hash to 256 bytes.
    out.push_back(fnv(rs.compute_push[0], 4ull * std::min<uint32_t>(program->info.c0, 64)));
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& b = layout->bindings[i];
        switch (b.descriptor_type) {
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
        case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE: {
            const ResolvedTexture& r = b.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                           ? resolve_image(rs, layout, i)
                                           : resolve_texture(rs, layout, i);
            texture_binding_key(out, r.texture, r.has_view, r.view);
            break;
        }
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER: {
            const gfx::spirv::ShaderBinding* rec = binding_record(b);
            if (!rec) return false;
            using gfx::spirv::BindingClass;
            const BindingClass k = rec->binding_class;
            if (k == BindingClass::support_buffer || k == BindingClass::cbuf_slot0) {
                out.push_back(0); // the dispatch's own blocks: their inputs are in the words above
                break;
            }
            // These limits also keep the indices into rs.uniform below within range.
            if ((k != BindingClass::uniform_slot && k != BindingClass::compute_bound_storage) ||
                rec->class_index < 0 || rec->class_index > 15 || b.slot < 0 || b.slot > 5)
                return false;
            const BufBinding& u = rs.uniform[b.slot][rec->class_index];
            if (!u.address) {
                out.push_back(0);
                break;
            }
            // A buffer without a size is hashed over 4096 bytes, and a larger one over at most its
            // first 64 KiB.
            const uint64_t n = u.size ? std::min<uint64_t>(u.size, 65536) : 4096;
            const void* bytes = cpu_readable(u.address, n);
            if (!bytes) return false;
            // The content is hashed and not the address, so a buffer that moved but holds the same
            // bytes still matches.
            out.push_back(fnv(bytes, n));
            break;
        }
        default:
            return false; // a storage buffer, for one: its content is not known here
        }
    }
    return true;
}

namespace {

// memo and alternate stay null when their lists name no program, which is how the steps see that a
// feature is off.
struct MemoState {
    bool read = false;
    std::vector<std::string> memo_names, alternate_names;
    std::unique_ptr<ComputeMemo> memo;
    std::unique_ptr<ComputeAlternate> alternate;
};
MemoState& memo_state() {
    static MemoState s; // render thread only
    return s;
}

// Parses the options on the first call and returns the same state afterwards, until
// reset_compute_memo clears the read flag.
MemoState& configured() {
    MemoState& s = memo_state();
    if (s.read) return s;
    s.read = true;
    const std::string memo = get_string("nvn", "compute_memo", "");
    s.memo_names = program_name_tokens(memo);
    if (!s.memo_names.empty()) {
        s.memo = std::make_unique<ComputeMemo>(get_int("nvn", "compute_memo_refresh", 120));
        std::string joined;
        for (const std::string& n : s.memo_names)
            joined += (joined.empty() ? "" : ", ") + n;
        log_message(LOG_INFO, "nvn.replay",
                    "compute memo: dispatches of %s are skipped while they would recompute the previous "
                    "frame's result (all of "
                    "them run every %d frames)",
                    joined.c_str(), int(s.memo->refresh()));
    }
    const std::string alternate = get_string("nvn", "compute_alternate", "");
    s.alternate_names = program_name_tokens(alternate);
    if (!s.alternate_names.empty()) {
        s.alternate = std::make_unique<ComputeAlternate>(get_int("nvn", "compute_alternate_every", 2));
        log_message(LOG_INFO, "nvn.replay",
                    "compute alternate: each output image of %s is refreshed every %d frames",
                    alternate.c_str(), int(s.alternate->period()));
    }
    return s;
}

// Takes at most the first 8 characters, so a name starting 01234567 gives "cs 01234567 (memo)".
std::string mark_label(const std::string& name, const char* suffix) {
    return "cs " + name.substr(0, 8) + suffix;
}

} // namespace

// Returns true when the caller must leave out the dispatch. An unlisted program returns before
// decide and so takes up no position in the frame's list.
bool memo_step(ReplayState& rs, const ShaderInfo* program, const ProgLayout* layout, uint32_t x, uint32_t y,
               uint32_t z, bool indirect) {
    MemoState& s = configured();
    if (!s.memo || !listed_prefix(s.memo_names, program->key)) return false;
    MemoKey key;
    // An indirect dispatch is passed on without a key, so it runs and ends skipping for the rest
    // of the frame.
    const bool keyed = !indirect && memo_key(rs, program, layout, x, y, z, key);
    switch (s.memo->decide(dispatch_frame(), keyed ? &key : nullptr)) {
    case ComputeMemo::Verdict::skip:
        gpu_mark(rs, mark_label(program->key, " (memo)").c_str());
        return true;
    case ComputeMemo::Verdict::run:
        rs.memo_mark = true;
        return false;
    case ComputeMemo::Verdict::run_unmemoisable:
        return false;
    }
    return false;
}

// Returns true to skip. When a tracked dispatch is to run, *noted receives its image, which the
// caller passes to alternate_done; in every other case it stays null.
bool alternate_step(ReplayState& rs, const ShaderInfo* program, const ProgLayout* layout, bool indirect,
                    Texture** noted) {
    *noted = nullptr;
    MemoState& s = configured();
    if (indirect || !s.alternate || !listed_prefix(s.alternate_names, program->key)) return false;
    Texture* image = single_written_image(rs, layout);
    if (!image) return false;
    if (s.alternate->decide(program->key, image, image_serial_of(image), cpu_written(*image),
                            dispatch_frame()))
        return true;
    *noted = image;
    rs.memo_mark = true;
    return false;
}

// Must follow the dispatch's write to the image. With an earlier serial noted, the dispatch's own
// write would look foreign in the next frame and force another run. A null image does nothing.
void alternate_done(Texture* image) {
    MemoState& s = memo_state();
    if (image && s.alternate) s.alternate->note(image, image_serial_of(image));
}

// Also drops the stored keys and image entries, so the next step reads the options again and every
// image starts as new.
void reset_compute_memo() {
    memo_state() = MemoState{};
}

} // namespace zelk::nvn
