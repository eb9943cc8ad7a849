// Empty stage: no pipeline can be built yet, so the run ends as a failed pre-build after the
// mode's own shut-down steps.
#include "gfx/nvn/pipeline_prebuild.h"

#include "core/log.h"
#include "app/startup.h"
#include "diag/run_summary.h"
#include "platform/process.h"
#include "play/platform_layer.h"

namespace zelk::nvn {

void build_pipelines_mode() {
    log_message(LOG_ERROR, "nvn.pipe", "pipeline pre-build: empty stage (pipelines cannot be built yet)");
    stop_nvn_back_end();
    release_device();
    play::shut_down_platform();
    finish_runtime();
    flush_log_now();
    platform::exit_process_now(1);
}

} // namespace zelk::nvn
