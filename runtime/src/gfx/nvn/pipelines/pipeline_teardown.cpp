/*
 * Stops the pipeline threads, saves the cache, then frees the pipelines, layouts and cache.
 * exit_save must come before release_pipeline_cache, which destroys the handle that the saved
 * bytes are taken from.
 */
#include "gfx/nvn/pipelines/pipeline_teardown.h"

#include "gfx/nvn/pipelines/compile_threads.h"
#include "gfx/nvn/pipelines/compute_pipelines.h"
#include "gfx/nvn/pipelines/graphics_pipelines.h"
#include "gfx/nvn/pipelines/pipe_stats.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/prewarm/prewarm.h"
#include "gfx/nvn/pipelines/prog_layouts.h"

namespace zelk::nvn {

void release_pipeline_objects() {
    gpl_shutdown();
    stop_prewarm();
    exit_save();
    release_graphics_pipelines();
    gpl_finish();
    release_compute_pipelines();
    release_prog_layouts();
    release_pipeline_cache();
    pipelines_gauge().store(0);
}

} // namespace zelk::nvn
