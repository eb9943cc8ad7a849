#pragma once
// Raster variants of pre-rasterisation parts: the first time a link request shows a new
// (polygon mode, depth clamp, clip depth from -1) triple, a pre-rasterisation part job for that
// variant is queued for every program remembered from its binds, so the parts are built before
// a draw needs them. Everything here is guarded by the pipeline-library mutex.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace zelk::nvn {

struct ShaderInfo;

struct RasterVariant {
    uint8_t polygon_mode = 0, depth_clamp = 0, minus_one = 0, unused = 0;
    bool same(const RasterVariant& o) const {
        return polygon_mode == o.polygon_mode && depth_clamp == o.depth_clamp && minus_one == o.minus_one;
    }
};

// A background part job: the program's vertex, fragment and geometry shader records, the
// variant, and the part kind (0 pre-rasterisation, 1 fragment).
struct PartJob {
    const ShaderInfo* vertex = nullptr;
    const ShaderInfo* fragment = nullptr;
    const ShaderInfo* geometry = nullptr;
    RasterVariant variant;
    uint8_t kind = 0;
};

// The caller must not hold the pipeline-library mutex.
void note_raster_variant(RasterVariant variant);
// Builds the job's pre-rasterisation part (a pipeline thread; nothing when it is known or its
// modules or layout cannot be made).
void build_background_part(const PartJob& job);
// A program bound with pipeline libraries on (vertex and fragment, no tessellation): the newest
// 512 are remembered, oldest first.
void remember_program(const ShaderInfo* const stages[6]);

// What the variants queued (tests; the pipeline threads take them from the back).
struct RasterVariantCounts {
    size_t variants = 0, remembered = 0, queued = 0;
    uint64_t jobs_queued = 0;
};
RasterVariantCounts raster_variant_counts();
std::deque<PartJob> take_background_parts();

} // namespace zelk::nvn
