/*
 * Runs the release steps in one fixed order and sets the pipeline gauge last.
 */
#include "gfx/nvn/pipe/pipeline_teardown.h"

#include "gfx/nvn/pipe/compile_threads.h"
#include "gfx/nvn/pipe/compute_pipelines.h"
#include "gfx/nvn/pipe/graphics_pipelines.h"
#include "gfx/nvn/pipe/pipe_stats.h"
#include "gfx/nvn/pipe/pipeline_cache.h"
#include "gfx/nvn/pipe/prog_layouts.h"
#include "gfx/nvn/prewarm/prewarm.h"

namespace zelk::nvn::be {

void release_pipeline_objects() {
    gpl_shutdown();
    stop_prewarm();
    exit_save();
    release_graphics_pipelines();
    gpl_finish();
    release_compute_pipelines();
    release_prog_layouts();
    release_pipeline_cache();
    // A plain store, so whatever count the steps above left in the gauge is overwritten.
    pipelines_gauge().store(0);
}

} // namespace zelk::nvn::be
