#pragma once
// Render targets that a draw also samples. A sampled depth target makes the pass's depth
// read-only; a sampled colour target is read from a copy made just before the draw (a feedback
// copy), never from the attachment itself. Render thread only.
#include <cstdint>

namespace zelk::nvn {

struct ReplayState;

class Texture;
struct ProgLayout;

// Whether a texture binding of the layout samples the bound depth target (or its image).
bool depth_target_sampled(ReplayState& rs, const ProgLayout* layout);

// Copies every bound colour target the layout samples; true when a copy was attempted. The
// copies stay in place for the draw's bindings (feedback_subst) until the next call.
bool make_feedback_copies(ReplayState& rs, const ProgLayout* layout);
// The copy a binding samples in place of the texture in this draw (null when none).
Texture* feedback_subst(const Texture* texture);

struct FeedbackStats {
    uint64_t copies = 0;   // vkCmdCopyImage calls
    uint64_t made = 0;     // copy textures made (new or remade)
    uint64_t no_image = 0; // copies without an image: the binding keeps the dummy
};
FeedbackStats& feedback_stats();

// Every 128th submission: the substitutions go, copies unused for 600 submissions too.
void drop_old_feedback_copies(uint64_t serial);
void release_feedback_copies();

} // namespace zelk::nvn
