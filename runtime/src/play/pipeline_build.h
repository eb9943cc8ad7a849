#pragma once
// The play layer's entry for the recorded pipeline build: only with the graphics back end up.
#include "gfx/nvn/pipelines/prewarm/recorded_build.h"

namespace zelk::play {

bool play_build_pipelines(const nvn::BuildRequest& request, nvn::PipelineBuildResult& result);

} // namespace zelk::play
