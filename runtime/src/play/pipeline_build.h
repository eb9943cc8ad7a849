#pragma once
// The play layer's entry for the recorded pipeline build: only with the graphics back end up.
#include "gfx/nvn/prewarm/recorded_build.h"

namespace zelk::play {

bool play_build_pipelines(const nvn::be::BuildRequest& request, nvn::be::PipelineBuildResult& result);

} // namespace zelk::play
