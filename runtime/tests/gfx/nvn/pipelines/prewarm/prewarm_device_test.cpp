// The prewarm on lavapipe with the validation layer and synchronization validation on (any
// message fails the case): recorded keys built ahead on worker threads, a draw's miss taking
// the finished pipeline, the first-64 verdict, and the recorded pipeline build's built list.
#include <gtest/gtest.h>

#include <filesystem>
#include <unordered_set>

#include "core/config.h"
#include "gfx/nvn/pipelines/graphics_pipelines.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/pipeline_teardown.h"
#include "gfx/nvn/pipelines/prewarm/key_files.h"
#include "gfx/nvn/pipelines/prewarm/prewarm.h"
#include "gfx/nvn/pipelines/prewarm/recorded_build.h"
#include "gfx/nvn/pipelines/prewarm/resolve_rec.h"
#include "gfx/nvn/pipelines/prewarm/rewarm_list.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/module_device_fixture.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/shader_info_kit.h"

using namespace zelk::nvn;
using qorn_test::LogCapture;
namespace fs = std::filesystem;

namespace {

const char* kVs = R"(#version 450
layout(location = 0) in vec2 pos;
void main() { gl_Position = vec4(pos, 0.0, 1.0); })";
const char* kFs = R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0, 0.5, 0.25, 0.75); })";

std::unique_ptr<ShaderInfo> g_vs, g_fs;

const ShaderInfo* by_code(uint64_t code) {
    if (code == 0xA1) return g_vs.get();
    if (code == 0xB2) return g_fs.get();
    return nullptr;
}

class PrewarmDevice : public shader_test::ModuleDeviceTest {
  protected:
    void SetUp() override {
        ModuleDeviceTest::SetUp();
        if (!gpu) return;
        set_pipe_device(&gpu->device());
        dir =
            fs::temp_directory_path() / ("zelk_prewarm_dev_" + std::to_string(zelk::platform::process_id()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        keys = (dir / "pipeline_keys.bin").string();
        zelk::set_setting("nvn", "pipeline_keys", keys);
        zelk::set_setting("nvn", "pipeline_cache", (dir / "pipeline_cache.bin").string());
        zelk::set_setting("nvn", "prewarm_budget", "all");
        zelk::set_setting("nvn", "prewarm_threads", "3");
        zelk::set_setting("nvn", "cache_rewarm", "off");
        zelk::set_setting("nvn", "gpl", "0");
        // Kept for the process: the module caches key on the records' addresses.
        if (!g_vs) g_vs = qorn_test::glsl_shader_info(kVs, "vert", "00000000000000a1");
        if (!g_fs) g_fs = qorn_test::glsl_shader_info(kFs, "frag", "00000000000000b2");
        ASSERT_TRUE(g_vs && g_fs);
        set_shader_by_code(by_code);
    }
    void TearDown() override {
        if (gpu) {
            release_pipeline_objects();
            set_pipe_device(nullptr);
        }
        set_shader_by_code(nullptr);
        ModuleDeviceTest::TearDown();
        fs::remove_all(dir);
    }
    // Key n differs from the others only in an unused colour slot: a distinct record each.
    GraphicsKey key(uint32_t n) {
        GraphicsKey k;
        k.vs = g_vs.get();
        k.fs = g_fs.get();
        k.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
        k.color_formats[1] = 1000 + n;
        k.color_count = 1;
        k.samples = 1;
        k.attr_count = 1;
        k.attrs[0] = {0, 0, 0, VK_FORMAT_R32G32_SFLOAT};
        k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        k.polygon_mode = VK_POLYGON_MODE_FILL;
        k.write_mask[0] = 0xF;
        return k;
    }
    void record(uint32_t count) {
        for (uint32_t n = 0; n < count; ++n) {
            Rec r;
            ASSERT_TRUE(make_key_record(key(n), r));
            ASSERT_TRUE(append_key_record(keys, r));
        }
    }
    const ProgLayout* layout() {
        ProgramKey pk;
        pk.stages[0] = g_vs.get();
        pk.stages[1] = g_fs.get();
        return make_prog_layout(pk);
    }
    fs::path dir;
    std::string keys;
};

TEST_F(PrewarmDevice, BootQueueIsBuiltAheadAndADrawTakesItsPipeline) {
    record(70);
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    start_prewarm();
    prewarm_wait_idle();
    PrewarmCounts c = prewarm_counts();
    EXPECT_EQ(c.built, 70u);
    EXPECT_EQ(c.failed, 0u);
    EXPECT_TRUE(log.has("prewarm: the first 64 builds took ")) << log.text();
    EXPECT_TRUE(log.has(" ms each (median): the driver's cache "));
    const ProgLayout* l = layout();
    ASSERT_NE(l, nullptr);
    EXPECT_NE(graphics_pipeline(key(5), *l), VK_NULL_HANDLE);
    EXPECT_EQ(prewarm_counts().taken, 1u);
    // An alpha-test draw of the same state gets no prewarmed pipeline (another layout).
    GraphicsKey alpha = key(6);
    alpha.alpha_func = 4;
    VkPipeline p = VK_NULL_HANDLE;
    EXPECT_FALSE(prewarm_take(alpha, p, {}, nullptr, nullptr));
    EXPECT_EQ(p, VK_NULL_HANDLE);
    // A key nobody recorded is built at the draw and recorded.
    EXPECT_NE(graphics_pipeline(key(500), *l), VK_NULL_HANDLE);
    EXPECT_EQ(prewarm_counts().recorded, 1u);
    EXPECT_EQ(prewarm_counts().taken, 1u);
    stop_prewarm(); // the 69 untaken pipelines are destroyed (the validation layer sees leaks)
    EXPECT_TRUE(log.has(
        "prewarm: 1 recorded, 70 loaded, 70 queued, 70 built ahead (0 failed), 1 taken (0 waited 0.0 ms)"));
}

TEST_F(PrewarmDevice, RecordedBuildListsWhatItBuiltAndASecondRunHasNothingToDo) {
    record(12);
    BuildRequest request;
    request.threads = 2;
    uint64_t last_done = 0, calls = 0;
    request.progress = [&](uint64_t done, uint64_t) {
        last_done = done;
        ++calls;
        return true;
    };
    PipelineBuildResult r;
    ASSERT_TRUE(build_recorded_pipelines(request, r)) << r.message;
    EXPECT_EQ(r.keys, 12u);
    EXPECT_EQ(r.built, 12u);
    EXPECT_EQ(r.threads, 2);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.identity.rfind(device_identity() + " driver=", 0), 0u) << r.identity;
    EXPECT_EQ(read_built_list(keys + ".built", r.identity).digests.size(), 12u);
    release_pipeline_cache(); // the next build loads the saved file as a new run would
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    PipelineBuildResult again;
    calls = 0;
    ASSERT_TRUE(build_recorded_pipelines(request, again));
    EXPECT_TRUE(again.nothing_to_do) << log.text();
    EXPECT_EQ(calls, 1u); // once, with (0, 0)
    EXPECT_EQ(last_done, 0u);
    EXPECT_TRUE(
        log.has("pipeline build: nothing to do, the 12 recorded keys are in the pipeline cache for "));
    // Another pipeline setting voids the list.
    zelk::set_setting("nvn", "robust_ubo", "0");
    release_pipeline_cache();
    PipelineBuildResult changed;
    ASSERT_TRUE(build_recorded_pipelines(request, changed));
    EXPECT_EQ(changed.built, 12u);
    EXPECT_TRUE(log.has(
        "pipeline build: the GPU, the driver build, the shader cache, the runtime build or its pipeline "
        "settings, or [nvn] spirv_salt changed since the last build: every key is built again"));
}

TEST_F(PrewarmDevice, CacheRewarmBuildsTheLeftOutKeysIntoTheCacheAndTheNextSessionSkipsThem) {
    record(30);
    std::unordered_set<uint64_t> recorded;
    for (uint32_t n = 0; n < 30; ++n) {
        Rec r;
        ASSERT_TRUE(make_key_record(key(n), r));
        recorded.insert(graphics_key_hash(r));
    }
    zelk::set_setting("nvn", "prewarm_budget", "10");
    zelk::set_setting("nvn", "cache_rewarm", "auto");
    set_rewarm_waits(std::chrono::milliseconds(20), std::chrono::milliseconds(50));
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    start_prewarm();
    ASSERT_TRUE(prewarm_counts().rewarm_on);
    ASSERT_TRUE(prewarm_wait_rewarm()) << log.text();
    EXPECT_EQ(prewarm_counts().built, 10u);
    EXPECT_EQ(prewarm_counts().left_out, 20u);
    EXPECT_TRUE(
        log.has("cache rewarm: 20 keys left out of the boot queue go into the pipeline cache in the "
                "background (0 already there from earlier sessions; cache file new; [nvn] cache_rewarm)"))
        << log.text();
    EXPECT_TRUE(log.has("cache rewarm: done, 20 keys built into the pipeline cache (0 failed) in "))
        << log.text();
    // What the boot queue and the rewarm built is in the saved cache, and listed for this device
    // (read after the stop, which joins a periodic save that may still be handing its part over).
    stop_prewarm();
    EXPECT_TRUE(fs::exists(dir / "pipeline_cache.bin"));
    RewarmList list;
    list.identity = device_identity();
    read_rewarm_list(keys + ".rewarm", list);
    EXPECT_EQ(list.digests, recorded);

    // The next session loads the cache and the list: nothing is left for the rewarm.
    release_pipeline_cache();
    start_prewarm();
    ASSERT_TRUE(prewarm_wait_rewarm()) << log.text();
    EXPECT_TRUE(
        log.has("cache rewarm: 0 keys left out of the boot queue go into the pipeline cache in the "
                "background (20 already there from earlier sessions; cache file loaded; [nvn] cache_rewarm)"))
        << log.text();
    EXPECT_TRUE(log.has("cache rewarm: done, 0 keys built into the pipeline cache (0 failed) in "))
        << log.text();
    stop_prewarm();
}

} // namespace
