#pragma once
// Render-scale support blocks: the 73 per-texture scale factors the translated shaders read from
// the support block while the scene renders at a render scale, filled for a draw (its pass scale
// and the scaled textures its fragment and vertex shaders sample) or a dispatch, and shared by
// every draw and dispatch of a submission with the same factors. Render thread only.
#include <cstdint>

namespace zelk::nvn {

struct ReplayState;

struct ProgLayout;

inline constexpr uint32_t kScaleEntries = 73;
struct ScaleEntries {
    float value[kScaleEntries];
    uint32_t count = 0; // the fragment shader's sampled textures (0 for a dispatch)
    bool any = false;   // an entry other than the defaults was set
};

// The draw's entries (the render scale not 1) from the open pass and the layout's bindings.
ScaleEntries draw_scale_entries(ReplayState& rs, const ProgLayout* layout);
// The dispatch's entries: the scales of the textures the compute program samples.
ScaleEntries dispatch_scale_entries(ReplayState& rs, const ProgLayout* layout);
uint64_t scale_entries_hash(const ScaleEntries& e, bool with_count);

// Makes the replay state's scaled support block the one for these entries (none when no entry
// was set or no upload space is left): found in the submission's cache or uploaded now.
void use_scale_block(ReplayState& rs, const ScaleEntries& e, bool with_count);
// The draw's and the dispatch's step: entries worked out and the block put in place.
void scale_block_for_draw(ReplayState& rs, const ProgLayout* layout);
void scale_block_for_dispatch(ReplayState& rs, const ProgLayout* layout);
// The submission start: the cache is emptied and no scaled block is in place.
void reset_scale_blocks(ReplayState& rs);
uint64_t scale_blocks_uploaded();

} // namespace zelk::nvn
