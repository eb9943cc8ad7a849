#pragma once
// The pipelines' share of the back-end shutdown: threads stopped first, then every pipeline,
// layout and the cache, so that a later device starts afresh.
namespace zelk::nvn {

void release_pipeline_objects();

} // namespace zelk::nvn
