#pragma once
// The replay of a recorded DLSS evaluation (EvaluateDlss).
namespace zelk::nvn {

struct Cmd;
struct ReplayState;

// Ends the pass, hands the evaluation to the upscalers (the draw observer) with every deferred
// Vulkan call executed first (deferral off meanwhile), then marks everything bound as to be bound
// again.
void do_evaluate_dlss(ReplayState& rs, const Cmd& c);

} // namespace zelk::nvn
