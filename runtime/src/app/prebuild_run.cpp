#include "app/prebuild_run.h"

#include "app/startup.h"
#include "core/log.h"
#include "diag/run_summary.h"
#include "gfx/nvn/pipeline_prebuild.h"
#include "platform/process.h"
#include "play/platform_layer.h"

namespace zelk {

void run_pipeline_prebuild() {
    int code = nvn::build_pipelines_mode();
    stop_nvn_back_end();
    release_device();
    play::shut_down_platform();
    finish_runtime();
    flush_log_now();
    platform::exit_process_now(code);
}

} // namespace zelk
