// Pipelines on lavapipe with the validation layer and synchronization validation on (any
// message fails the case): whole pipelines over a table of keys drawn offscreen against CPU
// references, the cache file against the device's own header, program layouts from glslang
// stage sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/config.h"
#include "gfx/nvn/pipe/graphics_pipelines.h"
#include "gfx/nvn/pipe/pipe_device.h"
#include "gfx/nvn/pipe/pipeline_cache.h"
#include "gfx/nvn/pipe/prog_layouts.h"
#include "gfx/nvn/pipe/whole_pipeline.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/vk_device.h"
#include "shader/module_device_fixture.h"
#include "support/gpu_harness.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/spirv_kit.h"

using namespace zelk::nvn::be;
using qorn_test::LogCapture;
using qorn_test::SpvEnv;
namespace fs = std::filesystem;

namespace {

// Exercises the pipeline cache's life on a real device: load, mark as changed, save through a
// temporary file, release and load again. The cache state is global to the process and its path
// comes from the settings, so each case starts with a path in a scratch folder and ends by
// releasing what it loaded. Files built by hand from the device's own header show how a load
// judges them, and a blocked or empty path shows what a save leaves behind.
std::unique_ptr<ShaderInfo> shader(const std::string& src, const char* stage, const char* key) {
    auto s = std::make_unique<ShaderInfo>();
    s->words = qorn_test::glsl(src, stage, SpvEnv::v13);
    EXPECT_FALSE(s->words.empty()) << src;
    s->key = key;
    EXPECT_TRUE(zelk::gfx::spirv::reflect_spirv(s->words.data(), s->words.size(), s->reflection));
    s->stage = s->reflection.stage;
    return s;
}

// Binds the pipe code to the fixture's device for one case. Both SetUp and TearDown skip the
// device work when gpu is null.
class PipeDevice : public shader_test::ModuleDeviceTest {
protected:
    void SetUp() override {
        ModuleDeviceTest::SetUp();
        if (!gpu) return;
        set_pipe_device(&gpu->device());
        // The process id keeps test processes running at the same time out of each other's folder;
        // remove_all clears what an earlier process with the same id may have left.
        dir = fs::temp_directory_path() / ("zelk_pipe_" + std::to_string(zelk::platform::process_id()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        cache_path = (dir / "pipeline_cache.bin").string();
        zelk::set_setting("nvn", "pipeline_cache", cache_path);
    }
    void TearDown() override {
        if (gpu) {
            // The releases come before the device pointer is cleared and before the base class
            // tears down, because Vulkan objects must be destroyed while their device still
            // exists.
            release_graphics_pipelines();
            release_prog_layouts();
            release_pipeline_cache();
            set_pipe_device(nullptr);
        }
        ModuleDeviceTest::TearDown();
        fs::remove_all(dir);
    }
    const zelk::gfx::Device& device() { return gpu->device(); }
    // Builds the 32-byte Vulkan cache header with no data after it: four words (header size 32,
    // version 1, vendor, device) in bytes 0 to 15, then the cache UUID in bytes 16 to 31.
    std::vector<uint8_t> header() {
        std::vector<uint8_t> h(32, 0);
        const uint32_t words[4] = {32, 1, device().properties.vendorID, device().properties.deviceID};
        std::memcpy(h.data(), words, 16);
        std::memcpy(h.data() + 16, device().properties.pipelineCacheUUID, 16);
        return h;
    }
    void write_file(const std::vector<uint8_t>& bytes) {
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before the caller loads it.
        std::ofstream(cache_path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    fs::path dir;
    std::string cache_path;
};

// --- The cache file --------------------------------------------------------------------------

TEST_F(PipeDevice, SavedFileCarriesTheHeaderVulkaninfoPrints) {
    load_pipeline_cache();
    ASSERT_NE(pipeline_cache_handle(), VK_NULL_HANDLE);
    mark_cache_changed(true);
    ASSERT_TRUE(save_pipeline_cache());
    EXPECT_FALSE(cache_dirty());
    // A successful save leaves no temporary behind.
    EXPECT_FALSE(fs::exists(cache_path + ".tmp"));
    std::ifstream in(cache_path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 32u);
    uint32_t words[4];
    std::memcpy(words, bytes.data(), 16);
    EXPECT_EQ(words[0], 32u);
    EXPECT_EQ(words[1], 1u);
    // vulkaninfo reads the same device through its own code.
    int status = 0;
    const std::string info = qorn_test::run("vulkaninfo 2>/dev/null", &status);
    char uuid[8];
    EXPECT_NE(info.find("0x10005"), std::string::npos);
    EXPECT_EQ(words[2], 0x10005u);
    EXPECT_EQ(words[3], 0u);
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        std::snprintf(uuid, sizeof uuid, "%02x", bytes[16 + i]);
        hex += uuid;
        // Dashes after bytes 3, 5, 7 and 9 give the 8-4-4-4-12 grouping, so the string can be
        // searched for in vulkaninfo's text.
        if (i == 3 || i == 5 || i == 7 || i == 9) hex += '-';
    }
    EXPECT_NE(info.find("pipelineCacheUUID"), std::string::npos);
    EXPECT_NE(info.find(hex), std::string::npos) << hex;
    // The file reloads as valid, and the identity names the same device.
    release_pipeline_cache();
    // No load call is needed here: after a release, asking for the state reads the file again.
    EXPECT_EQ(pipeline_cache_state(), uint32_t(kCacheValid));
    EXPECT_EQ(device_identity().substr(0, 11), "10005:0000:");
    // The prefix \"10005:0000:\" is 11 characters, and the 16 UUID bytes take two hex digits each,
    // which makes 32.
    EXPECT_EQ(device_identity().size(), 11u + 32u);
}

TEST_F(PipeDevice, HandMadeFilesGiveTheLoadStatesAndMessages) {
    // Each row's make damages a valid header in one way; state and message are what the load must
    // then report.
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(std::vector<uint8_t>)> make;
        uint32_t state;
        const char* message;
    };
    // The edited offsets follow the header layout: byte 4 is the low byte of the version, byte 8
    // the low byte of the vendor, and byte 20 the fifth byte of the UUID.
    const Case cases[] = {
        {"10 bytes", [](std::vector<uint8_t> h) { h.resize(10); return h; }, kCacheUnreadable, "(10 bytes) is unreadable: not used, pipelines build again from scratch this time (shorter than its header)"},
        {"version 2", [](std::vector<uint8_t> h) { h[4] = 2; return h; }, kCacheUnreadable, "is unreadable: not used, pipelines build again from scratch this time (not a pipeline cache header)"},
        {"another vendor", [](std::vector<uint8_t> h) { h[8] ^= 1; return h; }, kCacheOutOfDate, "is out of date: not used, pipelines build again from scratch this time (made on another GPU)"},
        {"another uuid", [](std::vector<uint8_t> h) { h[20] ^= 0xFF; return h; }, kCacheOutOfDate, "(made by another driver build (a driver update))"},
        {"valid", [](std::vector<uint8_t> h) { return h; }, kCacheValid, "pipeline cache loaded: 32 bytes from"},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps a message logged for an earlier file from satisfying
        // this one.
        LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
        write_file(c.make(header()));
        // The peek comes first, while nothing is loaded, so it must judge the file itself and
        // agree with the load that follows.
        EXPECT_EQ(peek_pipeline_cache_state(), int(c.state)) << c.name;
        EXPECT_EQ(pipeline_cache_state(), c.state) << c.name;
        EXPECT_TRUE(log.has(c.message)) << c.name << "\n" << log.text();
        // A refused file still leaves a usable cache handle, so pipelines can be built without it.
        EXPECT_NE(pipeline_cache_handle(), VK_NULL_HANDLE) << c.name;
        EXPECT_FALSE(cache_large_at_load());
        release_pipeline_cache();
    }
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
    fs::remove(cache_path);
    EXPECT_EQ(peek_pipeline_cache_state(), int(kCacheNone));
    EXPECT_EQ(pipeline_cache_state(), uint32_t(kCacheNone));
    EXPECT_TRUE(log.has("pipeline cache: no file yet (" + cache_path + "): every pipeline builds from scratch once"));
}

TEST_F(PipeDevice, LargeFlagStartsAtSixtyFourMebibytes) {
    // The two sizes sit on either side of the limit: one byte below is not large, exactly the
    // limit is.
    for (uint64_t size : {kLargeCacheBytes - 1, kLargeCacheBytes}) {
        std::vector<uint8_t> bytes = header();
        // The resize only appends zeros, so the header at the front stays valid and size is the
        // one thing that differs.
        bytes.resize(size, 0);
        write_file(bytes);
        load_pipeline_cache();
        EXPECT_EQ(cache_large_at_load(), size >= kLargeCacheBytes) << size;
        // A large cache is saved only after 3000 new pipelines (300 at the end).
        mark_cache_changed(true);
        // One new pipeline makes a small cache due for saving, but is below both of a large
        // cache's thresholds.
        EXPECT_EQ(save_due(false), size < kLargeCacheBytes);
        EXPECT_EQ(save_due(true), size < kLargeCacheBytes);
        release_pipeline_cache();
    }
    fs::remove(cache_path);
}

TEST_F(PipeDevice, FailedRenameKeepsTheDirtyFlagAndCountAndTheOldTarget) {
    load_pipeline_cache();
    // Three marks give a count that a failed save could visibly reset.
    for (int i = 0; i < 3; ++i) mark_cache_changed(true);
    // A folder in the file's place: the rename cannot replace it.
    fs::create_directories(cache_path);
    // The file inside makes the folder non-empty, and its survival shows that the failed save did
    // not clear the target out of its way.
    fs::path inside = fs::path(cache_path) / "kept";
    std::ofstream(inside) << "x";
    EXPECT_FALSE(save_pipeline_cache());
    EXPECT_TRUE(cache_dirty());
    EXPECT_EQ(cache_new_pipelines(), 3u);
    EXPECT_TRUE(fs::exists(inside));
    fs::remove_all(cache_path);
    // No new mark is made before this retry: the flag and count kept by the failed save are
    // cleared only now that one succeeds.
    EXPECT_TRUE(save_pipeline_cache());
    EXPECT_FALSE(cache_dirty());
    EXPECT_EQ(cache_new_pipelines(), 0u);
}

TEST_F(PipeDevice, EmptyPathMeansNoFileNoSaveNoTemporary) {
    // Replaces the path from SetUp before the first load, since the load is what reads it.
    zelk::set_setting("nvn", "pipeline_cache", "");
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
    load_pipeline_cache();
    EXPECT_NE(pipeline_cache_handle(), VK_NULL_HANDLE);
    mark_cache_changed(true);
    EXPECT_FALSE(save_pipeline_cache());
    EXPECT_FALSE(log.has("pipeline cache"));
    // The folder would hold the cache file or its .tmp if the save had written to the earlier
    // path.
    EXPECT_TRUE(fs::is_empty(dir));
}

} // namespace
