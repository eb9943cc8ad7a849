// Empty stage: no pipeline can be built yet, so the run ends as a failed pre-build.
#include "gfx/nvn/pipeline_prebuild.h"

#include "core/log.h"

namespace zelk::nvn {

int build_pipelines_mode() {
    log_message(LOG_ERROR, "nvn.pipe", "pipeline pre-build: empty stage (pipelines cannot be built yet)");
    return 1;
}

} // namespace zelk::nvn
