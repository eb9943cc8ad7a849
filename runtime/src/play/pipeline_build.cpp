#include "play/pipeline_build.h"

#include "gfx/nvn/nvn_back_end.h"

namespace zelk::play {

bool play_build_pipelines(const nvn::be::BuildRequest& request, nvn::be::PipelineBuildResult& result) {
    if (!nvn::nvn_back_end_running()) {
        result.message = "the graphics back end is not running";
        return false;
    }
    return nvn::be::build_recorded_pipelines(request, result);
}

} // namespace zelk::play
