// Raster variants: a new variant queues one pre-rasterisation job per remembered program, a
// repeated one queues nothing, and one that differs only in the polygon mode is new.
#include "gfx/nvn/pipelines/compile_threads.h"
#include "gfx/nvn/pipelines/gpl_state.h"
#include "gfx/nvn/pipelines/raster_variants.h"

#include <gtest/gtest.h>

namespace {

using namespace zelk::nvn;

const ShaderInfo* fake(uintptr_t n) {
    return reinterpret_cast<const ShaderInfo*>(n * 64);
}

TEST(RasterVariants, NewVariantsQueueAJobPerRememberedProgram) {
    gpl_state().enabled.store(true);
    note_raster_variant({0, 0, 0, 0}); // nothing remembered yet: registered, nothing queued
    EXPECT_EQ(raster_variant_counts().variants, 1u);
    EXPECT_EQ(raster_variant_counts().queued, 0u);

    const ShaderInfo* a[6] = {fake(1), fake(2), nullptr, nullptr, nullptr, nullptr};
    const ShaderInfo* b[6] = {fake(3), fake(4), fake(5), nullptr, nullptr, nullptr};
    const ShaderInfo* tess[6] = {fake(6), fake(7), nullptr, fake(8), fake(9), nullptr};
    const ShaderInfo* no_fs[6] = {fake(10), nullptr, nullptr, nullptr, nullptr, nullptr};
    for (auto* p : {a, b, tess, no_fs, a})
        remember_program(p);
    EXPECT_EQ(raster_variant_counts().remembered, 2u)
        << "tessellation and fragment-less programs are not kept; a rebind is one";

    note_raster_variant({1, 0, 0, 0});
    note_raster_variant({1, 0, 0, 7}); // the same three bytes
    note_raster_variant({0, 0, 0, 0}); // seen first before any program
    EXPECT_EQ(raster_variant_counts().queued, 2u);
    note_raster_variant({2, 0, 0, 0}); // differs only in the polygon mode
    const RasterVariantCounts c = raster_variant_counts();
    EXPECT_EQ(c.variants, 3u);
    EXPECT_EQ(c.jobs_queued, 4u);
    const std::deque<PartJob> jobs = take_background_parts();
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(jobs[0].vertex, fake(3)) << "oldest remembered first (the rebind moved a to the back)";
    EXPECT_EQ(jobs[0].geometry, fake(5));
    EXPECT_EQ(jobs[1].fragment, fake(2));
    EXPECT_EQ(jobs[2].variant.polygon_mode, 2);
    EXPECT_EQ(jobs[3].kind, 0);
}

TEST(RasterVariants, TheNewest512ProgramsAreRemembered) {
    gpl_state().enabled.store(true);
    for (uintptr_t i = 0; i < 600; ++i) {
        const ShaderInfo* p[6] = {fake(1000 + 2 * i), fake(1001 + 2 * i), nullptr, nullptr, nullptr, nullptr};
        remember_program(p);
    }
    EXPECT_EQ(raster_variant_counts().remembered, 512u);
    note_raster_variant({1, 1, 1, 0});
    const std::deque<PartJob> jobs = take_background_parts();
    ASSERT_EQ(jobs.size(), 512u);
    EXPECT_EQ(jobs.front().vertex, fake(1000 + 2 * 88));
}

// In cold mode every job is also an item of the background queue the pipeline threads take
// last, counted in the pending-builds figure; an item builds the newest job (here, with no
// device, it builds nothing) and the figure drains as the items go.
TEST(RasterVariants, ColdModeQueuesTheJobsForThePipelineThreads) {
    GplState& s = gpl_state();
    s.enabled.store(true);
    s.cold_mode = true;
    const ShaderInfo* a[6] = {fake(21), fake(22), nullptr, nullptr, nullptr, nullptr};
    const ShaderInfo* b[6] = {fake(23), fake(24), nullptr, nullptr, nullptr, nullptr};
    remember_program(a);
    remember_program(b);
    const int32_t before = pending_builds();
    note_raster_variant({1, 1, 0, 0});
    EXPECT_EQ(pending_builds(), before + 2);
    note_raster_variant({1, 1, 0, 0});
    EXPECT_EQ(pending_builds(), before + 2) << "a repeated variant queues nothing";
    for (int i = 0; i < 2; ++i) {
        std::function<void()> item;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            ASSERT_FALSE(s.cold.empty());
            item = std::move(s.cold.back());
            s.cold.pop_back();
            update_pending_builds(s);
        }
        item();
    }
    EXPECT_EQ(pending_builds(), before);
    EXPECT_TRUE(take_background_parts().empty()) << "each item took its job";
    s.cold_mode = false;
}

} // namespace
