#pragma once
// What happens at a pass boundary before the next pass begins: long submissions are sent in
// parts ([nvn] split_submit_ms), and the textures that broke a pass over the same attachments
// last time are moved to their sampled layout first ([nvn] prep_ahead), so the first draw does
// not end the pass for them. Render thread only (the two counters are atomic for the reports).
#include <cstdint>
#include <vector>

namespace zelk::nvn {

struct ReplayState;

class Texture;

// ensure_pass, with no pass open: sends the work recorded so far when the submission is old
// enough and nothing spans the boundary (queries, transform feedback). True when it split.
bool split_at_pass_boundary(ReplayState& rs);
// ensure_pass, before the new pass: the pre-transition of what the bound targets' pass learned.
void prepare_ahead_of_pass(ReplayState& rs);
// prepare_textures, when sampled textures break the open pass: that pass learns them.
void learn_pass_break(ReplayState& rs, const std::vector<Texture*>& sampled);

uint64_t prep_ahead_moved();
uint64_t prep_ahead_learned();
// Drops the learned textures (with the replay statics, and so at tear-down).
void release_pass_prep();

} // namespace zelk::nvn
