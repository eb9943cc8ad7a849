/*
 * Refuses a recorded pipeline build with a message while the graphics back end is down, and
 * otherwise hands request and result on.
 */
#include "play/pipeline_build.h"

#include "gfx/nvn/start/nvn_back_end.h"

namespace zelk::play {

bool play_build_pipelines(const nvn::BuildRequest& request, nvn::PipelineBuildResult& result) {
    if (!nvn::nvn_back_end_running()) {
        result.message = "the graphics back end is not running";
        return false;
    }
    return nvn::build_recorded_pipelines(request, result);
}

} // namespace zelk::play
