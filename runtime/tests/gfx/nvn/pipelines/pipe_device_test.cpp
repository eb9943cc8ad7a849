// Pipelines on lavapipe with the validation layer and synchronization validation on (any
// message fails the case): whole pipelines over a table of keys drawn offscreen against CPU
// references, the cache file against the device's own header, program layouts from glslang
// stage sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "core/config.h"
#include "core/metrics.h"
#include "gfx/nvn/pipelines/bound_programs.h"
#include "gfx/nvn/pipelines/compile_pacing.h"
#include "gfx/nvn/pipelines/compile_threads.h"
#include "gfx/nvn/pipelines/compute_pipelines.h"
#include "gfx/nvn/pipelines/gpl_link.h"
#include "gfx/nvn/pipelines/graphics_pipelines.h"
#include "gfx/nvn/pipelines/key_programs.h"
#include "gfx/nvn/pipelines/passthrough_tcs.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipe_stats.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/pipeline_teardown.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/pipelines/raster_variants.h"
#include "gfx/nvn/pipelines/whole_pipeline.h"
#include "gfx/nvn/shaders/module_device_fixture.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "platform/process.h"
#include "platform/thread_info.h"
#include "support/gpu_harness.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/shader_info_kit.h"
#include "support/spirv_kit.h"

using namespace zelk::nvn;
using qorn_test::LogCapture;
using qorn_test::SpvEnv;
namespace fs = std::filesystem;

namespace {

// Builds a shader record from GLSL for one stage under the given key. A failed build is recorded
// as a test failure, yet an empty ShaderInfo comes back instead of null, so callers can
// dereference the result without a check and the case runs on to its own expectations.
std::unique_ptr<ShaderInfo> shader(const std::string& src, const char* stage, const char* key) {
    auto s = qorn_test::glsl_shader_info(src, stage, key);
    EXPECT_NE(s, nullptr) << src;
    return s ? std::move(s) : std::make_unique<ShaderInfo>();
}

// Base fixture: gives every case its own folder and points the pipeline cache and key file
// settings into it, so a case never sees a file left by another. The modules under test keep their
// state in globals, which is why SetUp hands them the device and TearDown takes it away again.
class PipeDevice : public shader_test::ModuleDeviceTest {
  protected:
    void SetUp() override {
        ModuleDeviceTest::SetUp();
        // The base SetUp can end without a device; everything below needs one, and TearDown makes
        // the same test before it releases anything.
        if (!gpu) return;
        set_pipe_device(&gpu->device());
        // The process id in the name keeps two running copies of this binary apart. The kill case
        // relies on it too: its child makes a folder under its own id, and the parent finds that
        // folder by the id the child prints.
        dir = fs::temp_directory_path() / ("zelk_pipe_" + std::to_string(zelk::platform::process_id()));
        // A killed run never reaches TearDown, and process ids come round again, so a folder of
        // this name may still hold old files.
        fs::remove_all(dir);
        fs::create_directories(dir);
        cache_path = (dir / "pipeline_cache.bin").string();
        zelk::set_setting("nvn", "pipeline_cache", cache_path);
        zelk::set_setting("nvn", "pipeline_keys", (dir / "pipeline_keys.bin").string());
    }
    void TearDown() override {
        if (gpu) {
            // The order matters: pipelines, layouts and the cache object belong to the device, so
            // they go while it is still set, then the global pointer is cleared, and only then may
            // the base class tear the device down.
            release_pipeline_objects();
            set_pipe_device(nullptr);
        }
        ModuleDeviceTest::TearDown();
        fs::remove_all(dir);
    }
    const zelk::gfx::Device& device() { return gpu->device(); }
    // Builds the smallest valid cache file, the Vulkan version-one header alone: four 32-bit words
    // (length 32, version 1, vendor id, device id) and the 16-byte cache UUID, 4 * 4 + 16 = 32
    // bytes. The cases damage single bytes of it by offset: 4 is the version, 8 the vendor id, 16
    // the start of the UUID.
    std::vector<uint8_t> header() {
        std::vector<uint8_t> h(32, 0);
        const uint32_t words[4] = {32, 1, device().properties.vendorID, device().properties.deviceID};
        std::memcpy(h.data(), words, 16);
        std::memcpy(h.data() + 16, device().properties.pipelineCacheUUID, 16);
        return h;
    }
    // Replaces the whole cache file. The stream is a temporary that closes at the end of the
    // statement, so the bytes are on file before the next load looks at them.
    void write_file(const std::vector<uint8_t>& bytes) {
        std::ofstream(cache_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    fs::path dir;
    std::string cache_path;
};

// --- The cache file --------------------------------------------------------------------------

TEST_F(PipeDevice, SavedFileCarriesTheHeaderVulkaninfoPrints) {
    load_pipeline_cache();
    ASSERT_NE(pipeline_cache_handle(), VK_NULL_HANDLE);
    // This case builds no pipeline, so the change is marked by hand; the dirty flag this raises
    // has to be down again after the save.
    mark_cache_changed(true);
    ASSERT_TRUE(save_pipeline_cache());
    EXPECT_FALSE(cache_dirty());
    // A save goes through a file named with ".tmp" beside the target and renames it, so a finished
    // save leaves nothing under that name.
    EXPECT_FALSE(fs::exists(cache_path + ".tmp"));
    std::ifstream in(cache_path, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would be
    // parsed as the declaration of a function named bytes.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 32u);
    uint32_t words[4];
    std::memcpy(words, bytes.data(), 16);
    EXPECT_EQ(words[0], 32u);
    EXPECT_EQ(words[1], 1u);
    // vulkaninfo reads the same device through its own code.
    int status = 0;
    const std::string info = qorn_test::run("vulkaninfo 2>/dev/null", &status);
    // Room for one byte as two hex digits and the terminator; the name serves one byte at a time,
    // and the whole UUID is gathered in hex.
    char uuid[8];
    EXPECT_NE(info.find("0x10005"), std::string::npos);
    // 0x10005 is the vendor id Vulkan registers for Mesa (VK_VENDOR_ID_MESA), to which lavapipe
    // belongs.
    EXPECT_EQ(words[2], 0x10005u);
    EXPECT_EQ(words[3], 0u);
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        std::snprintf(uuid, sizeof uuid, "%02x", bytes[16 + i]);
        hex += uuid;
        // Dashes after bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, so the 32 digits
        // become the 36 characters to look for in vulkaninfo's text.
        if (i == 3 || i == 5 || i == 7 || i == 9) hex += '-';
    }
    EXPECT_NE(info.find("pipelineCacheUUID"), std::string::npos);
    EXPECT_NE(info.find(hex), std::string::npos) << hex;
    // The file reloads as valid, and the identity names the same device.
    release_pipeline_cache();
    // No load is called after the release: asking for the state is enough to read the file again.
    EXPECT_EQ(pipeline_cache_state(), uint32_t(kCacheValid));
    EXPECT_EQ(device_identity().substr(0, 11), "10005:0000:");
    // The identity is "10005:0000:" (5 + 1 + 4 + 1 = 11 characters) followed by the 16 UUID bytes
    // as 32 hex digits without dashes.
    EXPECT_EQ(device_identity().size(), 11u + 32u);
}

// Each row starts from the device's own valid header and changes just what its state is about, so
// a refusal can have one cause only. The file is first peeked at and then really loaded; both must
// give the same state, and the load must say why in the log.
TEST_F(PipeDevice, HandMadeFilesGiveTheLoadStatesAndMessages) {
    struct Case {
        const char* name;
        // Takes the valid header by value and returns the bytes to put on file, so a row may edit
        // its copy freely.
        std::function<std::vector<uint8_t>(std::vector<uint8_t>)> make;
        uint32_t state;
        const char* message;
    };
    const Case cases[] = {
        {"10 bytes",
         [](std::vector<uint8_t> h) {
             h.resize(10);
             return h;
         },
         kCacheUnreadable,
         "(10 bytes) is unreadable: not used, pipelines build again from scratch this time (shorter than its "
         "header)"},
        {"version 2",
         [](std::vector<uint8_t> h) {
             // Byte 4 is the low byte of the version word in the little-endian header: 1 becomes 2
             // and the length before it stays right.
             h[4] = 2;
             return h;
         },
         kCacheUnreadable,
         "is unreadable: not used, pipelines build again from scratch this time (not a pipeline cache "
         "header)"},
        {"another vendor",
         [](std::vector<uint8_t> h) {
             // Flips the lowest bit of the vendor id, so 0x10005 reads as 0x10004. The UUID still
             // matches, which ties the message to the GPU and not to the driver build.
             h[8] ^= 1;
             return h;
         },
         kCacheOutOfDate,
         "is out of date: not used, pipelines build again from scratch this time (made on another GPU)"},
        {"another uuid",
         [](std::vector<uint8_t> h) {
             // Byte 20 is the fifth byte of the UUID (20 - 16 = 4). Vendor and device id still
             // match, so the file counts as this GPU's but as written by a different driver build.
             h[20] ^= 0xFF;
             return h;
         },
         kCacheOutOfDate, "(made by another driver build (a driver update))"},
        {"valid", [](std::vector<uint8_t> h) { return h; }, kCacheValid,
         "pipeline cache loaded: 32 bytes from"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each row, so a message from an earlier row cannot satisfy this one.
        LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
        write_file(c.make(header()));
        // Peeking comes first, while no cache is loaded, because it must judge the file by itself.
        // It returns a signed int where pipeline_cache_state returns uint32_t, hence the two casts
        // of the expected value.
        EXPECT_EQ(peek_pipeline_cache_state(), int(c.state)) << c.name;
        EXPECT_EQ(pipeline_cache_state(), c.state) << c.name;
        EXPECT_TRUE(log.has(c.message)) << c.name << "\n" << log.text();
        // A refused file costs only its contents: a cache object still exists, empty, and
        // pipelines can be built through it.
        EXPECT_NE(pipeline_cache_handle(), VK_NULL_HANDLE) << c.name;
        EXPECT_FALSE(cache_large_at_load());
        // Without this the next row would be answered from the cache already loaded and its file
        // never read.
        release_pipeline_cache();
    }
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
    fs::remove(cache_path);
    EXPECT_EQ(peek_pipeline_cache_state(), int(kCacheNone));
    EXPECT_EQ(pipeline_cache_state(), uint32_t(kCacheNone));
    EXPECT_TRUE(
        log.has("pipeline cache: no file yet (" + cache_path + "): every pipeline builds from scratch once"));
}

TEST_F(PipeDevice, LargeFlagStartsAtSixtyFourMebibytes) {
    // One byte below the limit and the limit itself: 67108863 bytes must count as small, 67108864
    // as large.
    for (uint64_t size : {kLargeCacheBytes - 1, kLargeCacheBytes}) {
        std::vector<uint8_t> bytes = header();
        // Zeros after a valid header are enough here, as the flag follows the size of the file.
        bytes.resize(size, 0);
        write_file(bytes);
        load_pipeline_cache();
        EXPECT_EQ(cache_large_at_load(), size >= kLargeCacheBytes) << size;
        // A large cache is saved only after 3000 new pipelines (300 at the end).
        mark_cache_changed(true);
        // One new pipeline makes a small cache due at once, both during the run (false) and at the
        // end (true). For the large one it is far below either threshold, so both answers turn to
        // no.
        EXPECT_EQ(save_due(false), size < kLargeCacheBytes);
        EXPECT_EQ(save_due(true), size < kLargeCacheBytes);
        release_pipeline_cache();
    }
    fs::remove(cache_path);
}

// A save that fails must lose nothing that a later save needs: the dirty flag, the count of new
// pipelines and whatever stands at the target path all have to survive it.
TEST_F(PipeDevice, FailedRenameKeepsTheDirtyFlagAndCountAndTheOldTarget) {
    load_pipeline_cache();
    for (int i = 0; i < 3; ++i)
        mark_cache_changed(true);
    // A folder in the file's place: the rename cannot replace it.
    fs::create_directories(cache_path);
    // The file inside proves the target was left alone; a save that cleared the way by deleting
    // the folder would pass the other checks and fail this one.
    fs::path inside = fs::path(cache_path) / "kept";
    std::ofstream(inside) << "x";
    EXPECT_FALSE(save_pipeline_cache());
    EXPECT_TRUE(cache_dirty());
    // The count has to stay at 3 and not fall to 0, because save_due works from it and would
    // otherwise wait for further pipelines before trying again.
    EXPECT_EQ(cache_new_pipelines(), 3u);
    EXPECT_TRUE(fs::exists(inside));
    fs::remove_all(cache_path);
    // With the folder gone the same three changes are saved without being marked again, and only
    // this success resets the flag and the count.
    EXPECT_TRUE(save_pipeline_cache());
    EXPECT_FALSE(cache_dirty());
    EXPECT_EQ(cache_new_pipelines(), 0u);
}

// Anything but a regular file in the cache's place is refused by name and reads as no cache (a
// folder ended in std::terminate). A save on a full disk (/dev/full stands in) is said once and
// keeps the old file.
TEST_F(PipeDevice, ACacheThatIsNoFileIsRefusedAndAFullDiskKeepsTheOldOne) {
    // The folder comes first, then a symbolic link to a device. /dev/zero never reaches its end,
    // so a loader that opened it and read to the end would not return; the kind of file must be
    // settled, through the link, before reading.
    for (const bool folder : {true, false}) {
        LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
        fs::remove_all(cache_path);
        if (folder)
            fs::create_directories(fs::path(cache_path) / "inside");
        else
            fs::create_symlink("/dev/zero", cache_path);
        EXPECT_EQ(pipeline_cache_state(), uint32_t(kCacheNone));
        EXPECT_TRUE(log.has("pipeline cache " + cache_path + (folder ? " is a folder" : " is a device") +
                            ": not used, pipelines build from scratch"))
            << log.text();
        EXPECT_NE(pipeline_cache_handle(), VK_NULL_HANDLE);
        release_pipeline_cache();
    }
    fs::remove_all(cache_path);
    write_file(header());
    // The good file is loaded before the capture starts, so the lines counted below come from the
    // saves alone.
    load_pipeline_cache();
    // The capture is asked for without the repeat limit, so a count of one below shows that the
    // saving code itself speaks once.
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    // The save writes through this link, and writing to /dev/full fails with "no space left on
    // device".
    fs::create_symlink("/dev/full", cache_path + ".tmp");
    for (int i = 0; i < 2; ++i) {
        mark_cache_changed(true);
        EXPECT_FALSE(save_pipeline_cache());
        // symlink_status looks at the link itself. A plain exists would follow it to /dev/full,
        // which is always there, and could never show that the temporary was removed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(cache_path + ".tmp"))) << "the temporary goes";
        // Puts the trap back for the second round, since the failed save removed it. The link made
        // in the last round is taken away after the loop.
        fs::create_symlink("/dev/full", cache_path + ".tmp");
    }
    EXPECT_EQ(log.count("pipeline cache: cannot write " + cache_path + ".tmp ("), 1u) << log.text();
    EXPECT_EQ(log.count("): the old file is kept"), 1u);
    // The earlier file still has its 32 bytes: a failed write ends before the rename, so the
    // target is never touched.
    EXPECT_EQ(fs::file_size(cache_path), header().size());
    fs::remove(cache_path + ".tmp");
    release_pipeline_cache();
}

// Run only as the child of the next case: saves in a loop, one line after each.
TEST_F(PipeDevice, DISABLED_SaveLoopChild) {
    // The parent passes the path through the environment, as this process has its own SetUp and
    // would otherwise save into its own folder. Run by hand without the variable, the case fails
    // here instead of looping for ever.
    const char* path = std::getenv("ZELK_TEST_SAVE_LOOP");
    ASSERT_NE(path, nullptr);
    zelk::set_setting("nvn", "pipeline_cache", path);
    load_pipeline_cache();
    // The parent started a shell through popen and does not know this process's id, which it needs
    // both for the kill and for the folder name.
    std::printf("pid %d\n", int(getpid()));
    // Standard output is a pipe here and so fully buffered; without the flush after each line the
    // parent would wait for text still held in this process.
    std::fflush(stdout);
    // Nothing in the loop ends it; the parent's SIGKILL does.
    for (;;) {
        mark_cache_changed(true);
        if (save_pipeline_cache()) std::printf("saved\n");
        std::fflush(stdout);
    }
}

// Starts this same binary as a child that saves without pause, waits for a number of "saved" lines
// and kills it. The child does not stop between saves, so the kill can land anywhere in one. Since
// the target changes only by rename, the file must be either the previous whole one or the new
// whole one.
TEST_F(PipeDevice, KilledDuringRepeatedSavesAlwaysLeavesAFileThatLoads) {
    const std::string exe = zelk::platform::executable_path();
    for (int saves : {1, 3, 8, 20}) {
        fs::remove(cache_path);
        // popen runs the command through a shell, which is what makes the NAME=value prefix work.
        // The hidden case has to be allowed by flag because its name starts with DISABLED_.
        FILE* child =
            popen(("ZELK_TEST_SAVE_LOOP=" + cache_path + " " + exe +
                   " --gtest_also_run_disabled_tests --gtest_filter=PipeDevice.DISABLED_SaveLoopChild")
                      .c_str(),
                  "r");
        ASSERT_NE(child, nullptr);
        char line[256];
        int pid = 0, seen = 0;
        // The test framework prints lines of its own into the same pipe; whatever is neither the
        // pid line nor a "saved" line is passed over. The loop also ends when the child dies
        // early, which the two assertions below then catch.
        while (seen < saves && std::fgets(line, sizeof line, child)) {
            if (std::sscanf(line, "pid %d", &pid) == 1) continue;
            if (std::strncmp(line, "saved", 5) == 0) ++seen;
        }
        // This has to stop the case before the kill: a pid of 0 would send SIGKILL to the whole
        // process group, this process included.
        ASSERT_GT(pid, 0);
        ASSERT_EQ(seen, saves);
        kill(pid, SIGKILL);
        // Reads on to the end of the pipe, which comes when the child's end is closed. After that
        // no save can still be changing the file that is read next.
        while (std::fgets(line, sizeof line, child)) {
        }
        pclose(child);
        // The killed child never ran its TearDown, so its folder, named after its pid, is removed
        // here.
        fs::remove_all(fs::temp_directory_path() / ("zelk_pipe_" + std::to_string(pid)));
        std::ifstream in(cache_path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string reason;
        // The bytes are judged by the check itself and not through a load, so a refusal comes with
        // its reason and the number of saves before the kill.
        EXPECT_EQ(check_pipeline_cache(bytes.data(), bytes.size(), reason), int(kCacheValid))
            << saves << " " << reason;
    }
}

TEST_F(PipeDevice, EmptyPathMeansNoFileNoSaveNoTemporary) {
    zelk::set_setting("nvn", "pipeline_cache", "");
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
    load_pipeline_cache();
    EXPECT_NE(pipeline_cache_handle(), VK_NULL_HANDLE);
    mark_cache_changed(true);
    // The change is marked, so there is something to save; false here means that the save had
    // nowhere to go, and it must not count that as an error worth a log line.
    EXPECT_FALSE(save_pipeline_cache());
    EXPECT_FALSE(log.has("pipeline cache"));
    // The folder is the one SetUp made; finding it empty shows that neither a cache file nor a
    // ".tmp" was put there.
    EXPECT_TRUE(fs::is_empty(dir));
}

// --- Whole pipelines over a table of keys ----------------------------------------------------

const char* kVs2 = R"(#version 450
layout(location = 0) in vec2 pos;
void main() { gl_Position = vec4(pos, 0.0, 1.0); gl_PointSize = 1.0; })";
// Takes depth from the vertex data, for the cases about depth clamping, clipping and the depth
// range; their keys must change attribute 0 to three floats to match.
const char* kVs3 = R"(#version 450
layout(location = 0) in vec3 pos;
void main() { gl_Position = vec4(pos, 1.0); })";
const char* kVsColor = R"(#version 450
layout(location = 0) in vec2 pos;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 c;
void main() { gl_Position = vec4(pos, 0.0, 1.0); c = color; })";
const char* kVsInstanced = R"(#version 450
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 shift;
void main() { gl_Position = vec4(pos + shift, 0.0, 1.0); })";
// The colour is a constant plus the attribute at location 3, so the expected constant comes out
// only when that attribute reads as zero in every channel.
const char* kVsZero = R"(#version 450
layout(location = 0) in vec2 pos;
layout(location = 3) in vec4 zero;
layout(location = 0) out vec4 c;
void main() { gl_Position = vec4(pos, 0.0, 1.0); c = vec4(1.0, 0.5, 0.25, 0.75) + zero; })";
// In an 8-bit target this is 255, 128, 64, 191 (0.5 * 255 = 127.5, 0.25 * 255 = 63.75, 0.75 * 255
// = 191.25), the source colour behind most of the expected values in the table.
const char* kFsConst = R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0, 0.5, 0.25, 0.75); })";
const char* kFsHalfAlpha = R"(#version 450
layout(location = 0) out vec4 o;
void main() { o = vec4(1.0, 1.0, 1.0, 0.5); })";
const char* kFsPass = R"(#version 450
layout(location = 0) in vec4 c;
layout(location = 0) out vec4 o;
void main() { o = c; })";
// The second colour sits at location 1 and not at index 1 of location 0, which is how Vulkan's
// dual-source blending takes it. The case that uses this shader marks its key with
// note_dual_source before the look-up.
const char* kFsDual = R"(#version 450
layout(location = 0) out vec4 a;
layout(location = 1) out vec4 b;
void main() { a = vec4(1.0); b = vec4(0.5, 0.25, 0.0, 1.0); })";

// The values index KeyTable's shader arrays, which SetUp fills from source lists in the same
// order. A new kind needs its source at the same position and a larger array and loop bound.
enum VsKind { VS2, VS3, VS_COLOR, VS_INSTANCED, VS_ZERO };
enum FsKind { FS_CONST, FS_HALF_ALPHA, FS_PASS, FS_DUAL };

// Copies the floats' bytes as they lie in memory, four per value, the form in which the harness
// takes vertex buffers and push constants.
std::vector<uint8_t> bytes_of(std::initializer_list<float> values) {
    std::vector<uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}
const std::vector<float> kFullScreen = {-1, -1, 3, -1, -1, 3};

// One row of the table: the two shaders, a function that changes the basic key and the draw, and
// what the 8 by 8 picture must show. Whatever setup puts into the key has to agree with what it
// puts into the draw (topology, samples, vertex layout), because the harness records the draw
// without seeing the key.
struct KeyCase {
    const char* name;
    VsKind vs;
    FsKind fs;
    std::function<void(GraphicsKey&, qorn_test::GpuPipelineDraw&)> setup;
    int expect[4];                // centre pixel (4,4); -1: not checked
    int covered_min, covered_max; // pixels that differ from the clear colour
    // Null means that the case needs no optional device feature.
    bool (*supported)(const zelk::gfx::Device&) = nullptr;
};

// One triangle, (-1,-1), (3,-1), (-1,3), whose long side passes through (1,1): it covers the whole
// clip square, so all 64 pixels are drawn and no inner edge crosses the picture. Eight bytes per
// vertex, two floats.
void full_screen(qorn_test::GpuPipelineDraw& d) {
    d.vertex_buffers = {bytes_of({-1, -1, 3, -1, -1, 3})};
    d.strides = {8};
}
void set_clear(qorn_test::GpuPipelineDraw& d, float r, float g, float b, float a) {
    d.clear[0] = r, d.clear[1] = g, d.clear[2] = b, d.clear[3] = a;
}
// Sets blending for colour target 0 only. With the default alpha arguments the source alpha is
// written as it is, so a case that blends only colour still expects 191 from a source alpha of
// 0.75.
void blend(GraphicsKey& k, uint8_t sc, uint8_t dc, uint8_t op, uint8_t sa = VK_BLEND_FACTOR_ONE,
           uint8_t da = VK_BLEND_FACTOR_ZERO, uint8_t aop = VK_BLEND_OP_ADD) {
    k.blend_enable[0] = 1, k.src_color[0] = sc, k.dst_color[0] = dc, k.color_op[0] = op;
    k.src_alpha[0] = sa, k.dst_alpha[0] = da, k.alpha_op[0] = aop;
}

// The table is built once and kept, so references into it stay valid. Its order is part of the
// tests: several of them take entry 0 as the plain draw and entry 1 as an alpha blend, and one
// looks up "polygon mode line" by name.
const std::vector<KeyCase>& key_cases() {
    static const std::vector<KeyCase> cases = {
        {"plain", VS2, FS_CONST, [](GraphicsKey&, auto& d) { full_screen(d); }, {255, 128, 64, 191}, 64, 64},
        {"alpha blend",
         VS2,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             full_screen(d);
             set_clear(d, 0, 0, 1, 1);
             // Source (1, 0.5, 0.25) at alpha 0.75 over blue: red 0.75 = 191, green 0.375 = 96,
             // blue 0.25 * 0.75 + 1 * 0.25 = 0.4375 = 112.
             blend(k, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_OP_ADD);
         },
         {191, 96, 112, 191},
         64,
         64},
        {"reverse subtract",
         VS2,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             full_screen(d);
             set_clear(d, 1, 1, 1, 1);
             // Reverse subtract is destination minus source: 1 - (1, 0.5, 0.25, 0.75) = (0, 0.5,
             // 0.75, 0.25), that is 0, 128, 191, 64. A plain subtract would clamp every channel to
             // 0.
             blend(k, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_REVERSE_SUBTRACT,
                   VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_REVERSE_SUBTRACT);
         },
         {0, 128, 191, 64},
         64,
         64},
        {"min",
         VS2,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             full_screen(d);
             set_clear(d, 0.5f, 0.5f, 0.5f, 0.5f);
             // The smaller of source and 0.5 in each channel: 0.5, 0.5, 0.25, 0.5. Vulkan's MIN
             // and MAX ignore the blend factors.
             blend(k, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MIN, VK_BLEND_FACTOR_ONE,
                   VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MIN);
         },
         {128, 128, 64, 128},
         64,
         64},
        {"max with constant colour",
         VS2,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             full_screen(d);
             set_clear(d, 0.5f, 0.5f, 0.5f, 0.5f);
             blend(k, VK_BLEND_FACTOR_CONSTANT_COLOR, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                   VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ONE, VK_BLEND_OP_MAX);
             // Colour is source times constant: 1 * 0.5, 0.5 * 1, 0.25 * 0 = 128, 128, 0. Alpha
             // takes the larger of 0.75 and the cleared 0.5, so 191.
             d.blend_constants[0] = 0.5f, d.blend_constants[1] = 1.0f, d.blend_constants[2] = 0.0f;
         },
         {128, 128, 0, 191},
         64,
         64},
        {"dual source",
         VS2,
         FS_DUAL,
         [](GraphicsKey& k, auto& d) {
             full_screen(d);
             // The first output, all ones, is multiplied by the second output's colour (0.5, 0.25,
             // 0), which gives 128, 64, 0; alpha keeps the first output's 1.
             blend(k, VK_BLEND_FACTOR_SRC1_COLOR, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD);
             note_dual_source(k);
         },
         {128, 64, 0, 255},
         64,
         64,
         [](const zelk::gfx::Device& d) { return d.dual_src_blend; }},
        {"logic xor",
         VS2,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             full_screen(d);
             set_clear(d, 1, 0, 1, 0);
             // The operation works on the stored bytes: 255 ^ 255 = 0, 128 ^ 0 = 128, 64 ^ 255 =
             // 191, 191 ^ 0 = 191.
             k.logic_op_enable = 1, k.logic_op = VK_LOGIC_OP_XOR;
         },
         {0, 128, 191, 191},
         64,
         64,
         [](const zelk::gfx::Device& d) { return d.logic_op; }},
        {"write mask red and alpha",
         VS2,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             full_screen(d);
             set_clear(d, 0, 0, 1, 0);
             // Red and alpha come from the shader (255, 191); green and blue keep the clear
             // colour's 0 and 255.
             k.write_mask[0] = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_A_BIT;
         },
         {255, 0, 255, 191},
         64,
         64},
        {"points",
         VS2,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             k.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
             d.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
             // A clip coordinate x falls on pixel (x + 1) * 4, so the points sit in the middle of
             // pixels (0,0), (4,4) and (6,2): 0.125 gives 4.5. One of them is the centre pixel
             // that is checked, and the three never share a pixel.
             d.vertex_buffers = {bytes_of({-0.875f, -0.875f, 0.125f, 0.125f, 0.625f, -0.375f})};
             d.strides = {8};
         },
         {255, 128, 64, 191},
         3,
         3},
        {"lines",
         VS2,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             k.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
             d.topology = VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
             // y = 0.125 is the middle of row 4, so the line crosses the checked pixel. Whether
             // the pixel at the line's end counts is left open, hence 7 or 8.
             d.vertex_buffers = {bytes_of({-1.0f, 0.125f, 1.0f, 0.125f})};
             d.strides = {8};
             d.vertex_count = 2;
         },
         {255, 128, 64, 191},
         7,
         8},
        {"triangle strip",
         VS2,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
             d.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
             // Four corners in strip order make two triangles that share a diagonal; both are
             // needed to reach 64 pixels.
             d.vertex_buffers = {bytes_of({-1, -1, 1, -1, -1, 1, 1, 1})};
             d.strides = {8};
             d.vertex_count = 4;
         },
         {255, 128, 64, 191},
         64,
         64},
        {"polygon mode line",
         VS2,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             k.polygon_mode = VK_POLYGON_MODE_LINE;
             // The corners land on pixel positions 1 and 7, and only the outline is drawn, so the
             // centre pixel stays clear. The wide range of 8 to 24 pixels leaves room for how the
             // lines are rasterised, but a filled triangle must not be taken for an outline by the
             // centre check.
             d.vertex_buffers = {bytes_of({-0.75f, -0.75f, 0.75f, -0.75f, -0.75f, 0.75f})};
             d.strides = {8};
         },
         {0, 0, 0, 0},
         8,
         24,
         [](const zelk::gfx::Device& d) { return d.fill_mode_non_solid; }},
        {"polygon mode point",
         VS2,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             k.polygon_mode = VK_POLYGON_MODE_POINT;
             // Only the three corners are drawn, in pixels (0,0), (6,0) and (0,6); the centre
             // stays clear.
             d.vertex_buffers = {bytes_of({-0.875f, -0.875f, 0.625f, -0.875f, -0.875f, 0.625f})};
             d.strides = {8};
         },
         {0, 0, 0, 0},
         3,
         3,
         [](const zelk::gfx::Device& d) { return d.fill_mode_non_solid; }},
        {"depth beyond far, clamped",
         VS3,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             k.attrs[0].format = VK_FORMAT_R32G32B32_SFLOAT;
             // The triangle lies at depth 1.5, beyond the far plane. With clamping it is kept and
             // drawn in full; the next case draws the same vertices without this flag and must get
             // nothing.
             k.depth_clamp = 1;
             d.vertex_buffers = {bytes_of({-1, -1, 1.5f, 3, -1, 1.5f, -1, 3, 1.5f})};
             d.strides = {12};
         },
         {255, 128, 64, 191},
         64,
         64,
         [](const zelk::gfx::Device& d) { return d.depth_clamp; }},
        {"depth beyond far, clipped",
         VS3,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             k.attrs[0].format = VK_FORMAT_R32G32B32_SFLOAT;
             // The same triangle as in the clamped case. It is clipped away whole, so the picture
             // stays at the clear colour with no pixel covered.
             d.vertex_buffers = {bytes_of({-1, -1, 1.5f, 3, -1, 1.5f, -1, 3, 1.5f})};
             d.strides = {12};
         },
         {0, 0, 0, 0},
         0,
         0},
        {"negative depth, minus one to one",
         VS3,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             k.attrs[0].format = VK_FORMAT_R32G32B32_SFLOAT;
             // Depth -0.5 lies inside a range of -1 to 1 but in front of the near plane of
             // Vulkan's usual 0 to 1. The case after this one draws the same vertices without the
             // flag and expects an empty picture.
             k.depth_minus_one = 1;
             d.vertex_buffers = {bytes_of({-1, -1, -0.5f, 3, -1, -0.5f, -1, 3, -0.5f})};
             d.strides = {12};
         },
         {255, 128, 64, 191},
         64,
         64,
         [](const zelk::gfx::Device& d) { return d.depth_clip_control; }},
        {"negative depth, zero to one",
         VS3,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             k.attrs[0].format = VK_FORMAT_R32G32B32_SFLOAT;
             d.vertex_buffers = {bytes_of({-1, -1, -0.5f, 3, -1, -0.5f, -1, 3, -0.5f})};
             d.strides = {12};
         },
         {0, 0, 0, 0},
         0,
         0},
        {"four samples with alpha to coverage",
         VS2,
         FS_HALF_ALPHA,
         [](GraphicsKey& k, auto& d) {
             full_screen(d);
             // Alpha 0.5 covers two of the four samples, the other two keep the clear colour. The
             // resolve averages them: colour 2 * 1 / 4 = 0.5 = 128, alpha 2 * 0.5 / 4 = 0.25 = 64.
             // Key and draw must name the same sample count.
             k.samples = 4, k.alpha_to_coverage = 1;
             d.samples = VK_SAMPLE_COUNT_4_BIT;
         },
         {128, 128, 128, 64},
         64,
         64},
        {"attribute formats",
         VS_COLOR,
         FS_PASS,
         [](GraphicsKey& k, auto& d) {
             // Half-float positions and 8-bit normalised colours in one binding of stride 8.
             k.attr_count = 2;
             // An attribute is given as location, binding, byte offset and format. Both read
             // binding 0: position in bytes 0 to 3 and colour in bytes 4 to 7 of each vertex.
             k.attrs[0] = {0, 0, 0, VK_FORMAT_R16G16_SFLOAT};
             k.attrs[1] = {1, 0, 4, VK_FORMAT_R8G8B8A8_UNORM};
             const uint16_t m1 = 0xBC00, p3 = 0x4200; // -1.0, 3.0
             const uint16_t pos[3][2] = {{m1, m1}, {p3, m1}, {m1, p3}};
             std::vector<uint8_t> data(24);
             for (int v = 0; v < 3; ++v) {
                 std::memcpy(data.data() + 8 * v, pos[v], 4);
                 const uint8_t color[4] = {10, 200, 30, 255};
                 std::memcpy(data.data() + 8 * v + 4, color, 4);
             }
             d.vertex_buffers = {data};
             d.strides = {8};
         },
         {10, 200, 30, 255},
         64,
         64},
        {"instanced binding",
         VS_INSTANCED,
         FS_CONST,
         [](GraphicsKey& k, auto& d) {
             k.attr_count = 2;
             k.attrs[1] = {1, 1, 0, VK_FORMAT_R32G32_SFLOAT};
             // Binding 1 steps once per instance. The checked pixel lies in the right half, which
             // only the second instance reaches with its shift of (1, 0), so a binding that
             // stepped per vertex would not cover all 64 pixels.
             k.binding_instanced[1] = 1;
             // The left half as two triangles; the second instance moves it right.
             d.vertex_buffers = {bytes_of({-1, -1, 0, -1, -1, 1, 0, -1, 0, 1, -1, 1}),
                                 bytes_of({0, 0, 1, 0})};
             d.strides = {8, 8};
             d.vertex_count = 6;
             d.instance_count = 2;
         },
         {255, 128, 64, 191},
         64,
         64},
        {"zero binding",
         VS_ZERO,
         FS_PASS,
         [](GraphicsKey& k, auto& d) {
             k.attr_count = 2;
             // Location 3 reads binding 2, for which the draw has no data of its own; the shader
             // adds what it reads to a constant colour.
             k.attrs[1] = {3, 2, 0, VK_FORMAT_R32G32B32A32_SFLOAT};
             k.zero_binding = 3;
             full_screen(d);
             // The resize leaves bindings 1 and 2 as empty buffers after the full-screen triangle
             // in binding 0. The strides are listed for all three, as the two lists go by binding
             // number.
             d.vertex_buffers.resize(3); // binding 2: zeros, stride 0
             d.strides = {8, 0, 0};
         },
         {255, 128, 64, 191},
         64,
         64},
    };
    return cases;
}

// The state drawn keys start from: one RGBA8 target, one float2 attribute at binding 0,
// filled triangles, all channels written, no blending.
GraphicsKey drawn_key(const ShaderInfo* vs, const ShaderInfo* fs) {
    GraphicsKey k;
    // The key holds plain pointers, so the shader records must live as long as the key and the
    // pipelines found by it.
    k.vs = vs;
    k.fs = fs;
    k.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    k.color_count = 1;
    k.samples = 1;
    k.attr_count = 1;
    k.attrs[0] = {0, 0, 0, VK_FORMAT_R32G32_SFLOAT};
    k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    k.polygon_mode = VK_POLYGON_MODE_FILL;
    k.write_mask[0] = 0xF;
    return k;
}

// Adds the compiled shaders behind the key table and the two steps its users share: draw_case
// turns a row into key, layout, pipeline and pixels, and check compares the pixels with the row.
// Keys point into this fixture's shader records, which are freed only after TearDown has released
// the pipelines.
class KeyTable : public PipeDevice {
  protected:
    void SetUp() override {
        PipeDevice::SetUp();
        if (!gpu) return;
        const char* vs_src[] = {kVs2, kVs3, kVsColor, kVsInstanced, kVsZero};
        const char* fs_src[] = {kFsConst, kFsHalfAlpha, kFsPass, kFsDual};
        // Each source gets a key of 16 characters, 15 fixed and its index. One of the failure
        // cases expects the first of them in a log line.
        for (int i = 0; i < 5; ++i)
            vertex[i] = shader(vs_src[i], "vert", ("a00000000000000" + std::to_string(i)).c_str());
        for (int i = 0; i < 4; ++i)
            fragment[i] = shader(fs_src[i], "frag", ("b00000000000000" + std::to_string(i)).c_str());
    }
    GraphicsKey base(const KeyCase& c) {
        GraphicsKey k = drawn_key(vertex[c.vs].get(), fragment[c.fs].get());
        // All eight targets start with factor ONE for the source, also where blending stays off,
        // so a row that needs blending states only what differs.
        for (int i = 0; i < 8; ++i)
            k.src_color[i] = k.src_alpha[i] = VK_BLEND_FACTOR_ONE;
        return k;
    }
    // Draws the case with the pipeline the look-up gives; empty pixels when it gave none.
    std::vector<uint8_t> draw_case(const KeyCase& c, GraphicsKey& key, qorn_test::GpuPipelineDraw& d) {
        key = base(c);
        c.setup(key, d);
        ProgramKey pk;
        // The stage slots of a program key, as used throughout these tests: 0 vertex, 1 fragment,
        // 2 geometry, 3 tessellation control, 4 tessellation evaluation, 5 compute.
        pk.stages[0] = key.vs;
        pk.stages[1] = key.fs;
        const ProgLayout* layout = make_prog_layout(pk);
        EXPECT_NE(layout, nullptr);
        if (!layout) return {};
        // The layout must come from the same two shaders as the key, or the pipeline would not fit
        // the shaders' resources. The look-up may link parts or build whole; which one depends on
        // the settings of the calling test.
        d.pipeline = graphics_pipeline(key, *layout);
        EXPECT_NE(d.pipeline, VK_NULL_HANDLE) << c.name;
        if (!d.pipeline) return {};
        std::string error;
        EXPECT_TRUE(gpu->draw_pipeline(d, &error)) << c.name << ": " << error;
        return d.pixels;
    }
    void check(const KeyCase& c, const qorn_test::GpuPipelineDraw& d, const std::vector<uint8_t>& px) {
        ASSERT_EQ(px.size(), 256u) << c.name;
        // The picture is 8 by 8 with four bytes a pixel, 256 bytes in all, so pixel (4,4) starts
        // at byte (4 * 8 + 4) * 4 = 144.
        const uint8_t* centre = px.data() + (4 * 8 + 4) * 4;
        // A tolerance of 2 lets blending and conversion round either way, such as 127.5 to 127 or
        // 128.
        for (int ch = 0; ch < 4; ++ch)
            EXPECT_NEAR(centre[ch], c.expect[ch], 2) << c.name << " channel " << ch;
        uint8_t clear[4];
        // Coverage is an exact comparison with the clear colour. A row that leaves pixels
        // uncovered therefore needs clear values of 0 or 1, which convert exactly; 0.5 is 127.5
        // and the driver may round it differently from lround.
        for (int ch = 0; ch < 4; ++ch)
            clear[ch] = uint8_t(std::lround(d.clear[ch] * 255.0f));
        int covered = 0;
        for (int i = 0; i < 64; ++i)
            covered += std::memcmp(px.data() + 4 * i, clear, 4) != 0 ? 1 : 0;
        EXPECT_GE(covered, c.covered_min) << c.name;
        EXPECT_LE(covered, c.covered_max) << c.name;
    }
    std::unique_ptr<ShaderInfo> vertex[5], fragment[4];
};

// Runs the table with pipeline libraries off, so each look-up builds one complete pipeline, and
// then asks again with the same key to show that the second answer comes from the stored entry.
TEST_F(KeyTable, WholePipelinesDrawWhatTheCpuReferenceSays) {
    zelk::set_setting("nvn", "gpl", "false");
    for (const KeyCase& c : key_cases()) {
        // A missing feature fails the case instead of skipping it: the table was chosen for
        // lavapipe, and a silent skip would hide a feature that device creation forgot to turn on.
        if (c.supported && !c.supported(device())) {
            ADD_FAILURE() << c.name << ": lavapipe offers this";
            continue;
        }
        GraphicsKey key;
        qorn_test::GpuPipelineDraw d;
        std::vector<uint8_t> px = draw_case(c, key, d);
        check(c, d, px);
        // The same key again is a hit on the same pipeline.
        ProgramKey pk;
        pk.stages[0] = key.vs;
        pk.stages[1] = key.fs;
        // Counted before the repeated look-up; an unchanged number afterwards means that the key
        // was found and not stored twice.
        const size_t entries = graphics_pipeline_entries();
        EXPECT_EQ(graphics_pipeline(key, *make_prog_layout(pk)) != VK_NULL_HANDLE, true);
        EXPECT_EQ(graphics_pipeline_entries(), entries) << c.name;
    }
}

// --- Program layouts -------------------------------------------------------------------------

// The first 15 buffers are uniform buffers (lavapipe's per-stage limit), the rest read-only
// storage buffers.
std::string uniform_vs(int set, int binding, int count = 1) {
    // Writes a vertex shader with count buffers at consecutive bindings of one set and adds all of
    // them into the position, so none is declared without being used. With count = 33, U0 to U14
    // are uniform buffers and U15 to U32 storage buffers.
    std::string src = "#version 450\n";
    for (int i = 0; i < count; ++i)
        src += "layout(set = " + std::to_string(set) + ", binding = " + std::to_string(binding + i) + ") " +
               (i < 15 ? "uniform" : "readonly buffer") + " U" + std::to_string(i) + " { vec4 v; } u" +
               std::to_string(i) + ";\n";
    src += "void main() { gl_Position = vec4(0.0)";
    for (int i = 0; i < count; ++i)
        src += " + u" + std::to_string(i) + ".v";
    return src + "; }";
}
// Its uniform buffer stands at set 0, binding 0, the same place as in uniform_vs(0, 0), so a
// program of the two has one binding shared by both stages; the sampler in set 2 adds a second.
const char* kFsUniformAndSampler = R"(#version 450
layout(set = 0, binding = 0) uniform U0 { vec4 v; } u0;
layout(set = 2, binding = 1) uniform sampler2D tex;
layout(location = 0) out vec4 o;
void main() { o = u0.v + texture(tex, vec2(0.5)); })";
// Puts an image into set 0, so a program using it has a uniform set that is not made of buffers
// only.
const char* kFsSamplerInSetZero = R"(#version 450
layout(set = 0, binding = 3) uniform sampler2D tex;
layout(location = 0) out vec4 o;
void main() { o = texture(tex, vec2(0.5)); })";
const char* kFsPoolSet = R"(#version 450
layout(set = 4, binding = 0) uniform sampler2D pool;
layout(location = 0) out vec4 o;
void main() { o = texture(pool, vec2(0.5)); })";

using ProgLayouts = PipeDevice;

// Follows one layout from an empty program to a shared one. A layout is found at two levels: by
// the shader records, which gives the same ProgLayout object, and by the signature text, which
// lets different ProgLayout objects use the same Vulkan handles.
TEST_F(ProgLayouts, SignaturesSharingAndMergedStages) {
    auto bare_vs =
        shader("#version 450\nvoid main() { gl_Position = vec4(0.0); }", "vert", "c000000000000001");
    ProgramKey none;
    none.stages[0] = bare_vs.get();
    const ProgLayout* empty = make_prog_layout(none);
    ASSERT_NE(empty, nullptr);
    // The signature has five fields divided by four bars, the four sets and the push part; with no
    // bindings each field is empty.
    EXPECT_EQ(empty->signature, "||||");
    EXPECT_NE(empty->pipeline_layout, VK_NULL_HANDLE);
    // Sets that the program does not use still have a layout, so the pipeline layout has no holes.
    for (auto set : empty->set_layouts)
        EXPECT_NE(set, VK_NULL_HANDLE);
    EXPECT_FALSE(empty->pushed);

    auto vs = shader(uniform_vs(0, 0), "vert", "c000000000000002");
    auto fs = shader(kFsUniformAndSampler, "frag", "c000000000000003");
    ProgramKey both;
    both.stages[0] = vs.get();
    both.stages[1] = fs.get();
    const ProgLayout* a = make_prog_layout(both);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(make_prog_layout(both), a);
    // Two bindings, not three: the uniform buffer that both stages declare is merged into one with
    // both stage flags, and it names the vertex record, the first stage to declare it.
    ASSERT_EQ(a->bindings.size(), 2u);
    EXPECT_EQ(a->bindings[0].stage_flags,
              uint32_t(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT));
    EXPECT_EQ(a->bindings[0].shader, vs.get());
    EXPECT_EQ(a->bindings[0].descriptor_type, uint32_t(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER));
    EXPECT_EQ(a->bindings[1].set, 2u);
    EXPECT_EQ(a->bindings[1].slot, 1);
    EXPECT_TRUE(a->set_used[0] && a->set_used[2] && !a->set_used[1] && !a->set_used[3]);
    // lavapipe offers 32 push descriptors: one uniform buffer is pushed.
    EXPECT_EQ(max_push_descriptors(), 32u);
    EXPECT_TRUE(a->pushed);
    EXPECT_TRUE(a->uniform_only_rebind);
    EXPECT_NE(a->signature.find("|push0"), std::string::npos);
    // One binding takes 16 characters: 16 for set 0, bar, empty set 1, bar, 16 for set 2, bar,
    // empty set 3, bar, "push0", which makes 41.
    EXPECT_EQ(a->signature.size(), 16u + 1 + 1 + 16 + 1 + 1 + 5);

    // Other records, equal signature: another layout over the same Vulkan handles.
    auto vs2 = shader(uniform_vs(0, 0), "vert", "c000000000000004");
    auto fs2 = shader(kFsUniformAndSampler, "frag", "c000000000000005");
    ProgramKey twin;
    twin.stages[0] = vs2.get();
    twin.stages[1] = fs2.get();
    const ProgLayout* b = make_prog_layout(twin);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->pipeline_layout, b->pipeline_layout);
    EXPECT_EQ(std::memcmp(a->set_layouts, b->set_layouts, sizeof a->set_layouts), 0);
    // Three programs were seen (bare vertex shader, both, twin) but only two different signatures,
    // since the twin's equals that of both. The repeated call for both added nothing.
    EXPECT_EQ(program_layout_count(), 3u);
    EXPECT_EQ(shared_layout_count(), 2u);
}

TEST_F(ProgLayouts, PushDecisionAgainstThirtyTwoPushDescriptors) {
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    // Owns the records for the whole test. Layouts refer to them by plain pointer, and as each
    // stays alive no two share an address, so every call below is a new program whose push
    // decision is made afresh.
    std::vector<std::unique_ptr<ShaderInfo>> keep;
    auto layout_of = [&](const std::string& vs_src, const char* fs_src) {
        keep.push_back(
            shader(vs_src, "vert", ("d00000000000000" + std::to_string(keep.size() % 10)).c_str()));
        ProgramKey k;
        k.stages[0] = keep.back().get();
        if (fs_src) {
            keep.push_back(shader(fs_src, "frag", "e000000000000000"));
            k.stages[1] = keep.back().get();
        }
        return make_prog_layout(k);
    };
    // Exactly the device's limit of 32 descriptors is still pushed; the loop below takes one more.
    const ProgLayout* thirty_two = layout_of(uniform_vs(0, 0, 32), nullptr);
    ASSERT_NE(thirty_two, nullptr);
    EXPECT_TRUE(thirty_two->pushed);
    // 33 buffers, or an image in the uniform set: not pushed, and said only four times.
    for (int i = 0; i < 3; ++i) {
        const ProgLayout* many = layout_of(uniform_vs(0, 0, 33), nullptr);
        ASSERT_NE(many, nullptr);
        EXPECT_FALSE(many->pushed);
        EXPECT_FALSE(many->uniform_only_rebind);
        EXPECT_EQ(many->signature.find("push0"), std::string::npos);
    }
    for (int i = 0; i < 2; ++i) {
        // The vertex buffer is in set 1 here, and the sampler is the only thing in set 0: even a
        // single binding keeps the set from being pushed when it is an image.
        const ProgLayout* image = layout_of(uniform_vs(1, 0), kFsSamplerInSetZero);
        ASSERT_NE(image, nullptr);
        EXPECT_FALSE(image->pushed);
    }
    EXPECT_EQ(log.count("a program's uniform set (33 bindings) is not pushed: more than the device's 32 push "
                        "descriptors, or not only buffers"),
              3u);
    // Five layouts were refused, three with 33 bindings and two with an image, but the message
    // stops after four, so the last refusal is silent.
    EXPECT_EQ(log.count("is not pushed: more than the device's"), 4u);
    EXPECT_EQ(log.count("uniform buffers: pushed with each draw ([nvn] push_uniforms = true, "
                        "VK_KHR_push_descriptor yes, 32 push descriptors a set)"),
              1u);
}

TEST_F(ProgLayouts, PoolSetWithoutAPoolLayoutIsNullWithOneErrorLine) {
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    auto vs = shader("#version 450\nvoid main() { gl_Position = vec4(0.0); }", "vert", "f000000000000001");
    auto fs = shader(kFsPoolSet, "frag", "f000000000000002");
    ProgramKey k;
    k.stages[0] = vs.get();
    k.stages[1] = fs.get();
    EXPECT_EQ(make_prog_layout(k), nullptr);
    // Asked twice on purpose: the failure gives null each time, while the error line is written
    // once, and no layout is counted for it.
    EXPECT_EQ(make_prog_layout(k), nullptr);
    EXPECT_EQ(log.count("a program samples through the texture pool but the device has no pool set layout: "
                        "its draws are skipped"),
              1u);
    EXPECT_EQ(program_layout_count(), 0u);
}

// The variant is made from an ordinary layout on request. Asking again must return the same
// object, and asking for the variant of a variant must return it unchanged, so callers need not
// know which one they hold.
TEST_F(ProgLayouts, AlphaTestLayoutAddsOneFragmentPushConstant) {
    auto vs = shader("#version 450\nvoid main() { gl_Position = vec4(0.0); }", "vert", "f000000000000003");
    ProgramKey k;
    k.stages[0] = vs.get();
    const ProgLayout* plain = make_prog_layout(k);
    ASSERT_NE(plain, nullptr);
    const ProgLayout* alpha = alpha_test_layout(plain);
    ASSERT_NE(alpha, plain);
    EXPECT_TRUE(alpha->alpha_test_variant);
    // The push constant range is part of a Vulkan pipeline layout, so the variant cannot share the
    // plain layout's handle.
    EXPECT_NE(alpha->pipeline_layout, plain->pipeline_layout);
    EXPECT_EQ(alpha_test_layout(plain), alpha);
    EXPECT_EQ(alpha_test_layout(alpha), alpha);
}

// --- Pipeline libraries ----------------------------------------------------------------------

std::atomic<int> g_creates{0}, g_links{0};
// The threads that created pre-rasterisation parts, in order.
std::mutex g_pre_raster_lock;
std::vector<std::string> g_pre_raster_threads;
// Walks a Vulkan pNext chain for a structure type. The structures in a chain all begin with sType
// and pNext, which is what VkBaseInStructure reads; T has to be the structure that belongs to the
// given type, as nothing checks the cast. Null when the chain has none.
template <typename T> const T* find_in_chain(const void* next, VkStructureType type) {
    for (auto* s = static_cast<const VkBaseInStructure*>(next); s; s = s->pNext)
        if (s->sType == type) return reinterpret_cast<const T*>(s);
    return nullptr;
}
// Returns a copy made under the lock, since pipeline threads may be adding names while the test
// looks.
std::vector<std::string> pre_raster_threads() {
    std::lock_guard<std::mutex> hold(g_pre_raster_lock);
    return g_pre_raster_threads;
}
// How many of the next link calls are to fail; counting_create takes one off for each link it
// refuses.
std::atomic<int> g_fail_links{0};
// Stands in for vkCreateGraphicsPipelines. It tells links from parts by the pNext chain of the
// first create info: a link carries a pipeline library structure, a part a graphics pipeline
// library structure. It counts the call, notes the thread for pre-rasterisation parts, refuses
// links when told to, and passes everything else to the driver.
VKAPI_ATTR VkResult VKAPI_CALL counting_create(VkDevice device, VkPipelineCache cache, uint32_t count,
                                               const VkGraphicsPipelineCreateInfo* infos,
                                               const VkAllocationCallbacks* alloc, VkPipeline* out) {
    bool link = false;
    for (auto* next = static_cast<const VkBaseInStructure*>(infos->pNext); next; next = next->pNext)
        link = link || next->sType == VK_STRUCTURE_TYPE_PIPELINE_LIBRARY_CREATE_INFO_KHR;
    g_creates.fetch_add(1);
    if (const auto* part = find_in_chain<VkGraphicsPipelineLibraryCreateInfoEXT>(
            infos->pNext, VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_LIBRARY_CREATE_INFO_EXT);
        part && (part->flags & VK_GRAPHICS_PIPELINE_LIBRARY_PRE_RASTERIZATION_SHADERS_BIT_EXT)) {
        std::lock_guard<std::mutex> hold(g_pre_raster_lock);
        // Noted before the driver is called, so a name in this list means that the build has begun
        // and not that the part is ready.
        g_pre_raster_threads.push_back(zelk::platform::current_thread_name());
    }
    if (link) {
        // A refused link is counted as well, so g_links is the number of attempts.
        g_links.fetch_add(1);
        if (g_fail_links.load() > 0) {
            g_fail_links.fetch_sub(1);
            return VK_ERROR_UNKNOWN;
        }
    }
    // loaded_vk_entry gives the function behind the override; the overridden name would lead
    // straight back here.
    auto real = reinterpret_cast<PFN_vkCreateGraphicsPipelines>(
        zelk::gfx::loaded_vk_entry("vkCreateGraphicsPipelines"));
    return real(device, cache, count, infos, alloc, out);
}

// KeyTable with each pipeline creation passing through counting_create, so tests can compare what
// the library code reports with what the device was really asked to make. Upgrades are off by
// default, as their background builds would add to the counts; the upgrade test turns them on for
// itself.
class Libraries : public KeyTable {
  protected:
    void SetUp() override {
        KeyTable::SetUp();
        zelk::set_setting("nvn", "gpl_upgrade", "off");
        zelk::gfx::override_vk_entry("vkCreateGraphicsPipelines",
                                     reinterpret_cast<PFN_vkVoidFunction>(&counting_create));
    }
    void TearDown() override {
        // Released while the override is still in place, before the entries are put back.
        // PipeDevice::TearDown releases once more, so the release has to accept a second call with
        // nothing left.
        release_pipeline_objects();
        zelk::gfx::clear_vk_entry_overrides();
        KeyTable::TearDown();
    }
    // Dereferences without a check, so it is only for keys whose program has a layout.
    const ProgLayout& layout_of(const GraphicsKey& key) {
        ProgramKey pk;
        pk.stages[0] = key.vs;
        pk.stages[1] = key.fs;
        return *make_prog_layout(pk);
    }
    // Waits until the compile and upgrade threads have nothing left (a state, not a time).
    void drain() {
        // The count bounds the wait, so a stuck thread shows as a failed assertion and not as a
        // test that never ends.
        for (int i = 0; i < 2000000 && pending_builds() > 0; ++i)
            std::this_thread::yield();
        ASSERT_EQ(pending_builds(), 0);
    }
};

// Draws the whole table through linked parts, compares the counters with what the device saw, then
// builds every key again as one pipeline and asks for identical pixels.
TEST_F(Libraries, LinkedPartsDrawTheSamePixelsAsWholePipelines) {
    ASSERT_TRUE(device().graphics_pipeline_library);
    std::vector<std::vector<uint8_t>> linked;
    std::vector<GraphicsKey> keys;
    for (const KeyCase& c : key_cases()) {
        GraphicsKey key;
        qorn_test::GpuPipelineDraw d;
        // linked and keys go by position in the table, which the second loop depends on when it
        // compares picture i with case i.
        linked.push_back(draw_case(c, key, d));
        keys.push_back(key);
        check(c, d, linked.back());
    }
    const GplCounts counts = gpl_counts();
    size_t distinct = 0;
    // Counts each key that equals no earlier one. The table does repeat one: the clipped far
    // triangle and the negative depth in a 0 to 1 range differ only in vertex data, so their
    // second look-up is a hit and links nothing.
    for (size_t i = 0; i < keys.size(); ++i)
        distinct += std::none_of(keys.begin(), keys.begin() + long(i),
                                 [&](const GraphicsKey& k) { return k == keys[i]; });
    EXPECT_EQ(counts.linked, distinct);
    EXPECT_EQ(counts.link_failures, 0u);
    // One creation per distinct part and one per link, nothing else.
    EXPECT_EQ(uint64_t(g_creates.load()), counts.parts + counts.linked);
    EXPECT_EQ(uint64_t(g_links.load()), counts.linked);
    // A pipeline has four parts (vertex input, pre-rasterisation, fragment shader, fragment
    // output), so without sharing the two sides would be equal.
    EXPECT_LT(counts.parts, 4 * counts.linked); // parts are shared between keys
    {
        LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
        ProgressReport last;
        gpl_progress_report(last);
        gpl_progress_report(last); // nothing changed: no second line
        EXPECT_EQ(log.count("libraries so far: " + std::to_string(counts.linked) + " pipelines linked"), 1u)
            << log.text();
    }
    // The same keys built whole give the same pixels.
    for (size_t i = 0; i < keys.size(); ++i) {
        const KeyCase& c = key_cases()[i];
        qorn_test::GpuPipelineDraw d;
        GraphicsKey key = base(c);
        c.setup(key, d);
        // Goes past the look-up and its stored entries, so the handle belongs to this test, which
        // destroys it at the end of the round.
        d.pipeline = build_whole_pipeline(key, layout_of(key));
        ASSERT_NE(d.pipeline, VK_NULL_HANDLE) << c.name;
        std::string error;
        ASSERT_TRUE(gpu->draw_pipeline(d, &error)) << error;
        // Exact equality, stricter than the tolerance in check: both ways run the same shaders and
        // state on the same device.
        EXPECT_EQ(d.pixels, linked[i]) << c.name;
        zelk::gfx::vk_entry_points.vkDestroyPipeline(device().device, d.pipeline, nullptr);
    }
}

// All threads ask for the same part key at about the same time. One runs the builder; the others
// must wait for its result and return the same handle, neither building a second part nor coming
// back empty.
TEST_F(Libraries, SixteenThreadsAskingForOneNewPartCreateItOnce) {
    ASSERT_TRUE(gpl_enabled());
    const KeyCase& c = key_cases()[0];
    GraphicsKey key = base(c);
    std::atomic<int> built{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and the vector never moves.
    std::vector<VkPipeline> got(16, VK_NULL_HANDLE);
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            // Half of the calls pass true and half false, so both ways of asking meet on the same
            // key.
            got[i] = gpl_schedule_parts(vertex_input_key(key), i % 2 == 0, [&] {
                built.fetch_add(1);
                return vertex_input_part(key);
            });
        });
    for (auto& t : threads)
        t.join();
    // built counts runs of the builder and g_creates the calls that reached Vulkan; both must be
    // one.
    EXPECT_EQ(built.load(), 1);
    EXPECT_EQ(g_creates.load(), 1);
    for (VkPipeline p : got)
        EXPECT_EQ(p, got[0]);
    EXPECT_NE(got[0], VK_NULL_HANDLE);
}

// Shortly after a frame has started, a draw that needs unbuilt shader parts is put off and not
// built on the spot. The look-up returns null for now, queues the missing shader parts as urgent
// and stores no entry, so the same look-up succeeds later.
TEST_F(Libraries, DeferredDrawQueuesExactlyTwoUrgentParts) {
    const KeyCase& c = key_cases()[1];
    GraphicsKey key;
    qorn_test::GpuPipelineDraw d;
    key = base(c);
    c.setup(key, d);
    // This is what brings the deferral about; without a recent frame start the other tests get
    // their pipeline from the first look-up.
    note_frame_start(zelk::now_ns());
    ASSERT_TRUE(frame_started_recently());
    EXPECT_EQ(graphics_pipeline(key, layout_of(key)), VK_NULL_HANDLE);
    EXPECT_EQ(gpl_counts().deferred, 1u);
    // The two parts that compile shaders, pre-rasterisation and fragment shader, go to the
    // threads; vertex input and fragment output are left for the draw itself.
    EXPECT_EQ(gpl_counts().urgent_parts, 2u);
    EXPECT_EQ(graphics_pipeline_entries(), 0u);
    drain();
    EXPECT_TRUE(parts_ready(key, layout_of(key)));
    // With both expensive parts ready the draw links at once, building the two cheap parts.
    d.pipeline = graphics_pipeline(key, layout_of(key));
    ASSERT_NE(d.pipeline, VK_NULL_HANDLE);
    // Still two: the second look-up found both shader parts ready and queued nothing.
    EXPECT_EQ(gpl_counts().urgent_parts, 2u);
    EXPECT_EQ(gpl_counts().linked, 1u);
    std::string error;
    ASSERT_TRUE(gpu->draw_pipeline(d, &error)) << error;
    check(c, d, d.pixels);
}

// In cold mode the first draw key of a new raster variant queues its pre-rasterisation part for
// every remembered program, and a pipeline thread builds it on the device: the draw with that
// raster state then links the part built ahead (no second build) and draws the case's pixels,
// and its link, seeing a known variant, queues nothing.
TEST_F(Libraries, AColdRasterVariantIsBuiltAheadAndTheDrawUsesIt) {
    zelk::set_setting("nvn", "gpl_cold", "true");
    ASSERT_TRUE(gpl_enabled());
    const auto found = std::find_if(key_cases().begin(), key_cases().end(), [](const KeyCase& c) {
        return std::string(c.name) == "polygon mode line";
    });
    ASSERT_NE(found, key_cases().end());
    const KeyCase& c = *found;
    ASSERT_TRUE(c.supported(device()));
    GraphicsKey key = base(c);
    qorn_test::GpuPipelineDraw d;
    c.setup(key, d);
    // The same slot order as in a program key. Only a program that was noted as bound can have a
    // part built ahead for a new variant.
    const ShaderInfo* stages[6] = {key.vs, key.fs, nullptr, nullptr, nullptr, nullptr};
    note_program_bound(stages);
    ASSERT_EQ(raster_variant_counts().remembered, 1u);

    // The values are read from the case's own key, so the variant announced here is the very one
    // the draw asks for later.
    note_raster_variant({key.polygon_mode, key.depth_clamp, key.depth_minus_one, 0});
    EXPECT_EQ(raster_variant_counts().jobs_queued, 1u);
    // Bounded wait for the state: the job taken and its part made.
    const uint64_t deadline = zelk::now_ns() + 60'000'000'000ull;
    // Both conditions are needed: the thread's name is listed before the driver has finished the
    // part, so a filled list alone does not mean that the part can be used.
    while ((pre_raster_threads().empty() || pending_builds() > 0) && zelk::now_ns() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(pre_raster_threads().size(), 1u) << "built once, before any draw";
    EXPECT_EQ(pre_raster_threads()[0], "nvn-gpl") << "by a pipeline thread";
    EXPECT_EQ(pending_builds(), 0);
    EXPECT_EQ(raster_variant_counts().queued, 0u) << "the thread took its job";

    d.pipeline = graphics_pipeline(key, layout_of(key));
    ASSERT_NE(d.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(pre_raster_threads().size(), 1u) << "the draw linked the part built ahead";
    EXPECT_EQ(gpl_counts().linked, 1u);
    EXPECT_EQ(raster_variant_counts().variants, 1u);
    EXPECT_EQ(raster_variant_counts().jobs_queued, 1u) << "a repeated variant queues nothing";
    EXPECT_EQ(pending_builds(), 0);
    std::string error;
    ASSERT_TRUE(gpu->draw_pipeline(d, &error)) << error;
    check(c, d, d.pixels);
}

// With upgrades on, the first look-up returns the quickly linked pipeline and a better one is
// built behind it; a later look-up of the same key then returns that one. Both kinds of upgrade
// must behave alike.
TEST_F(Libraries, WholeAndOptimisedUpgradesSwapIn) {
    for (const char* mode : {"whole", "lto"}) {
        // Starts each mode with no stored pipelines or parts and with its counters at zero;
        // otherwise the second mode would find the first one's upgraded pipeline.
        gpl_shutdown();
        release_graphics_pipelines();
        gpl_finish();
        zelk::set_setting("nvn", "gpl_upgrade", mode);
        const KeyCase& c = key_cases()[0];
        GraphicsKey key;
        qorn_test::GpuPipelineDraw d;
        key = base(c);
        c.setup(key, d);
        const VkPipeline linked = graphics_pipeline(key, layout_of(key));
        ASSERT_NE(linked, VK_NULL_HANDLE) << mode;
        drain();
        d.pipeline = graphics_pipeline(key, layout_of(key));
        EXPECT_NE(d.pipeline, linked) << mode;
        // The swap lasts: a third look-up gives the same handle, and the upgrade is counted once
        // although two look-ups returned it.
        EXPECT_EQ(graphics_pipeline(key, layout_of(key)), d.pipeline) << mode;
        EXPECT_EQ(gpl_counts().upgrades_taken, 1u) << mode;
        std::string error;
        ASSERT_TRUE(gpu->draw_pipeline(d, &error)) << error;
        check(c, d, d.pixels);
    }
}

// Sixteen failures without a single success mean that the driver cannot link, and libraries are
// switched off. One success before them proves that it can, so the same sixteen failures then
// change nothing.
TEST_F(Libraries, SixteenFailedLinksSwitchLibrariesOffUnlessOneSucceededBefore) {
    for (bool success_first : {false, true}) {
        gpl_shutdown();
        release_graphics_pipelines();
        gpl_finish();
        LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
        // 1000 is more than the 17 links a round can try, so every link fails until it is set
        // back.
        g_fail_links = success_first ? 0 : 1000;
        const KeyCase& c = key_cases()[0];
        for (int i = 0; i < 17; ++i) {
            if (success_first && i == 1) g_fail_links = 1000;
            GraphicsKey key;
            qorn_test::GpuPipelineDraw d;
            key = base(c);
            c.setup(key, d);
            // Each round needs a new key, or the look-up would be a hit and link nothing. Masks 0
            // to 15 give sixteen; round 16 comes back to mask 0 and differs by its blend flag.
            key.write_mask[0] = uint8_t(i % 16);
            key.blend_enable[0] = i >= 16;
            // Every draw still gets a pipeline: a failed link falls back to a whole build.
            EXPECT_NE(graphics_pipeline(key, layout_of(key)), VK_NULL_HANDLE);
        }
        g_fail_links = 0;
        EXPECT_EQ(gpl_enabled(), success_first) << success_first;
        EXPECT_EQ(log.count("pipeline libraries never linked on this driver: switched off"),
                  success_first ? 0u : 1u);
        // Sixteen in both runs: without a success the seventeenth draw no longer tries to link,
        // and with one the first of the seventeen links succeeds.
        EXPECT_EQ(gpl_counts().link_failures, 16u);
    }
}

// --- Out of memory and compute pipelines -----------------------------------------------------

std::atomic<uint64_t> g_frame{0};
// Replaces the real frame count, so a test can move 600 frames on by one assignment.
uint64_t test_frames() {
    return g_frame.load();
}
std::atomic<int> g_oom_creates{0};
std::atomic<bool> g_oom{false};
// Counts every call, also the refused ones, so the tests can tell a look-up that tried the device
// from one that was answered without it. While g_oom is set it reports device memory, Vulkan's -2.
VKAPI_ATTR VkResult VKAPI_CALL oom_graphics(VkDevice device, VkPipelineCache cache, uint32_t count,
                                            const VkGraphicsPipelineCreateInfo* infos,
                                            const VkAllocationCallbacks* alloc, VkPipeline* out) {
    g_oom_creates.fetch_add(1);
    if (g_oom) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    auto real = reinterpret_cast<PFN_vkCreateGraphicsPipelines>(
        zelk::gfx::loaded_vk_entry("vkCreateGraphicsPipelines"));
    return real(device, cache, count, infos, alloc, out);
}
// Compute twin of oom_graphics. It reports host memory, -1, so both out-of-memory results are
// covered.
VKAPI_ATTR VkResult VKAPI_CALL oom_compute(VkDevice device, VkPipelineCache cache, uint32_t count,
                                           const VkComputePipelineCreateInfo* infos,
                                           const VkAllocationCallbacks* alloc, VkPipeline* out) {
    g_oom_creates.fetch_add(1);
    if (g_oom) return VK_ERROR_OUT_OF_HOST_MEMORY;
    auto real = reinterpret_cast<PFN_vkCreateComputePipelines>(
        zelk::gfx::loaded_vk_entry("vkCreateComputePipelines"));
    return real(device, cache, count, infos, alloc, out);
}

const char* kCompute = R"(#version 450
layout(local_size_x = 4) in;
layout(set = 1, binding = 0) buffer B { uint v[]; } b;
void main() { b.v[gl_LocalInvocationID.x] = 7u; })";

// KeyTable with the frame counter in the test's hand. The out-of-memory flag is raised in SetUp
// but has an effect only in a test that installs the two functions above; the others use the real
// device.
class Retries : public KeyTable {
  protected:
    void SetUp() override {
        KeyTable::SetUp();
        set_frame_counter(&test_frames);
        g_frame = 1000;
        g_oom = true;
        g_oom_creates = 0;
    }
    void TearDown() override {
        release_pipeline_objects();
        zelk::gfx::clear_vk_entry_overrides();
        set_frame_counter(nullptr);
        KeyTable::TearDown();
    }
};

// Running out of memory is treated as passing: the key is skipped for 600 frames without asking
// the device, then tried again. Graphics and compute keep to the same rule.
TEST_F(Retries, OutOfMemorySkipsSixHundredFramesThenBuildsAgain) {
    zelk::set_setting("nvn", "gpl", "false");
    // The compute pipeline has to be built inside the call, so that its failure shows in the
    // result and in the count at once.
    zelk::set_setting("nvn", "compute_async", "off");
    zelk::gfx::override_vk_entry("vkCreateGraphicsPipelines",
                                 reinterpret_cast<PFN_vkVoidFunction>(&oom_graphics));
    zelk::gfx::override_vk_entry("vkCreateComputePipelines",
                                 reinterpret_cast<PFN_vkVoidFunction>(&oom_compute));
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    const KeyCase& c = key_cases()[0];
    qorn_test::GpuPipelineDraw d;
    GraphicsKey key = base(c);
    c.setup(key, d);
    ProgramKey pk;
    pk.stages[0] = key.vs;
    pk.stages[1] = key.fs;
    const ProgLayout& gl = *make_prog_layout(pk);
    auto cs = shader(kCompute, "comp", "9000000000000001");
    ProgramKey ck;
    ck.stages[5] = cs.get();
    const ProgLayout& cl = *make_prog_layout(ck);

    EXPECT_EQ(graphics_pipeline(key, gl), VK_NULL_HANDLE);
    EXPECT_EQ(compute_pipeline_for(cs.get(), cl, {}), VK_NULL_HANDLE);
    EXPECT_EQ(g_oom_creates.load(), 2);
    EXPECT_EQ(log.count("graphics pipeline: out of memory (-2); its draws are skipped and it is built again "
                        "in 600 frames"),
              1u);
    EXPECT_EQ(log.count("compute pipeline for 9000000000000001: out of memory (-1); its dispatches are "
                        "skipped and it is built again in 600 frames"),
              1u);
    g_oom = false;
    // Memory is back, but 1599 is only 599 frames after the failure at frame 1000: the look-ups
    // return null and the creation count stays at 2.
    g_frame = 1599;
    EXPECT_EQ(graphics_pipeline(key, gl), VK_NULL_HANDLE);
    EXPECT_EQ(compute_pipeline_for(cs.get(), cl, {}), VK_NULL_HANDLE);
    EXPECT_EQ(g_oom_creates.load(), 2);
    g_frame = 1600;
    EXPECT_NE(graphics_pipeline(key, gl), VK_NULL_HANDLE);
    EXPECT_NE(compute_pipeline_for(cs.get(), cl, {}), VK_NULL_HANDLE);
    // Two failed and two successful creations. The retry reuses the key's place, so each table
    // ends with a single entry.
    EXPECT_EQ(g_oom_creates.load(), 4);
    EXPECT_EQ(graphics_pipeline_entries(), 1u);
    EXPECT_EQ(compute_pipeline_keys(), 1u);
    EXPECT_EQ(vktest::gauge("nvn.compute_pipeline_keys"), 1);
}

// A failure other than lack of memory would come back the same way each time, so it is remembered
// and the device is not asked again, however many frames pass.
TEST_F(Retries, OtherFailuresAreKeptForTheRestOfTheRun) {
    zelk::set_setting("nvn", "gpl", "false");
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    const KeyCase& c = key_cases()[0];
    qorn_test::GpuPipelineDraw d;
    GraphicsKey key = base(c);
    c.setup(key, d);
    key.fs = nullptr; // a vertex stage alone still builds
    ProgramKey pk;
    pk.stages[0] = key.vs;
    EXPECT_NE(graphics_pipeline(key, *make_prog_layout(pk)), VK_NULL_HANDLE);
    // The plus sign turns the lambda into a plain function pointer, which the cast to a Vulkan
    // entry needs. TearDown takes the override away again.
    zelk::gfx::override_vk_entry(
        "vkCreateGraphicsPipelines",
        reinterpret_cast<PFN_vkVoidFunction>(+[](VkDevice, VkPipelineCache, uint32_t,
                                                 const VkGraphicsPipelineCreateInfo*,
                                                 const VkAllocationCallbacks*, VkPipeline*) {
            g_oom_creates.fetch_add(1);
            return VK_ERROR_INITIALIZATION_FAILED;
        }));
    // A new key: the first one already has its pipeline and would be found without a creation.
    key.write_mask[0] = 3;
    g_oom_creates = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(graphics_pipeline(key, *make_prog_layout(pk)), VK_NULL_HANDLE);
    // Far beyond the 600 frames after which an out-of-memory key would be tried again.
    g_frame = 100000;
    EXPECT_EQ(graphics_pipeline(key, *make_prog_layout(pk)), VK_NULL_HANDLE);
    // Four look-ups, one creation, and one log line; -3 is VK_ERROR_INITIALIZATION_FAILED and the
    // dash stands for the absent fragment shader.
    EXPECT_EQ(g_oom_creates.load(), 1);
    EXPECT_EQ(log.count("graphics pipeline failed (-3): vs a000000000000000 fs -, 1 colour targets"), 1u);
}

using ComputeAheadTest = Retries;

// A compute pipeline can be queued ahead of its first dispatch. If no thread has begun the job
// when the dispatch comes, the dispatch builds the pipeline itself; if the job is done, its result
// is used. The two halves force one outcome each by the number of threads.
TEST_F(ComputeAheadTest, QueuedJobIsCancelledAndDoneJobIsTaken) {
    g_oom = false;
    auto cs = shader(kCompute, "comp", "9000000000000002");
    ProgramKey ck;
    ck.stages[5] = cs.get();
    const ProgLayout& cl = *make_prog_layout(ck);
    // No compile thread at all: the job stays queued, and the dispatch builds its own.
    zelk::set_setting("nvn", "gpl_threads", "0");
    zelk::set_setting("nvn", "gpl_burst_threads", "0");
    ASSERT_TRUE(compute_prebuild(cs.get()));
    // A shader whose job is already queued is not queued a second time.
    EXPECT_FALSE(compute_prebuild(cs.get()));
    EXPECT_NE(compute_pipeline_for(cs.get(), cl, {}), VK_NULL_HANDLE);
    EXPECT_EQ(compute_ahead().built_by_dispatch, 1u);
    EXPECT_EQ(compute_ahead().taken, 0u);
    // With threads the job finishes first and the dispatch takes its pipeline.
    release_pipeline_objects();
    zelk::set_setting("nvn", "gpl_threads", "2");
    auto cs2 = shader(kCompute, "comp", "9000000000000003");
    ProgramKey ck2;
    ck2.stages[5] = cs2.get();
    ASSERT_TRUE(compute_prebuild(cs2.get()));
    for (int i = 0; i < 2000000 && pending_builds() > 0; ++i)
        std::this_thread::yield();
    ASSERT_EQ(pending_builds(), 0);
    EXPECT_NE(compute_pipeline_for(cs2.get(), *make_prog_layout(ck2), {}), VK_NULL_HANDLE);
    EXPECT_EQ(compute_ahead().taken, 1u);
    EXPECT_EQ(compute_ahead().built, 1u);
}

// --- Generated control shaders ---------------------------------------------------------------

struct TcsCase {
    const char* name;
    const char* vs;
    const char* tes;
    // The size asked for and the size the shader must have. They differ where the request is
    // outside Vulkan's guaranteed range: 0 becomes 1 and 40 becomes 32.
    uint32_t patch_size, vertices;
    const char* line; // the log line's tail after "pass-through control shader, "
};

// Each row pairs vertex outputs with evaluation inputs in a way the generated shader must join:
// equal types, integers, two variables sharing a location by component, a uint read as float and a
// vec2 read as vec4, an input that nothing feeds, a per-patch input, and clip and cull distances.
// The counts in the log line are per variable: two variables sharing location 0 count as 2.
const TcsCase kTcsCases[] = {
    {"float vec4", R"(#version 450
layout(location = 0) out vec4 c;
void main() { gl_Position = vec4(0.0); c = vec4(1.0); })",
     R"(#version 450
layout(triangles) in;
layout(location = 0) in vec4 c[];
layout(location = 0) out vec4 o;
void main() { gl_Position = gl_in[0].gl_Position; o = c[0]; })",
     3, 3, "3 vertices, 1 per-vertex locations (1 from the vertex shader, 0 zero), 0 per-patch"},
    {"int, uint and float scalars", R"(#version 450
layout(location = 1) out ivec2 i;
layout(location = 2) out uvec3 u;
layout(location = 3) out float f;
void main() { gl_Position = vec4(0.0); i = ivec2(1); u = uvec3(2u); f = 3.0; })",
     R"(#version 450
layout(triangles) in;
layout(location = 1) in ivec2 i[];
layout(location = 2) in uvec3 u[];
layout(location = 3) in float f[];
layout(location = 0) out vec4 o;
void main() { gl_Position = vec4(float(i[0].x + int(u[0].y)) + f[0]); o = vec4(0.0); })",
     0, 1, "1 vertices, 3 per-vertex locations (3 from the vertex shader, 0 zero), 0 per-patch"},
    {"component offsets", R"(#version 450
layout(location = 0, component = 0) out float a;
layout(location = 0, component = 1) out vec2 b;
void main() { gl_Position = vec4(0.0); a = 1.0; b = vec2(2.0); })",
     R"(#version 450
layout(triangles) in;
layout(location = 0, component = 0) in float a[];
layout(location = 0, component = 1) in vec2 b[];
layout(location = 0) out vec4 o;
void main() { gl_Position = vec4(a[0]); o = vec4(b[1], 0.0, 1.0); })",
     32, 32, "32 vertices, 2 per-vertex locations (2 from the vertex shader, 0 zero), 0 per-patch"},
    {"bit-cast and widened", R"(#version 450
layout(location = 0) out uint u;
layout(location = 1) out vec2 v;
void main() { gl_Position = vec4(0.0); u = 7u; v = vec2(1.0); })",
     R"(#version 450
layout(triangles) in;
layout(location = 0) in float u[];
layout(location = 1) in vec4 v[];
layout(location = 0) out vec4 o;
void main() { gl_Position = vec4(u[0]); o = v[0]; })",
     40, 32, "32 vertices, 2 per-vertex locations (2 from the vertex shader, 0 zero), 0 per-patch"},
    {"unfed and per-patch", R"(#version 450
layout(location = 0) out vec4 c;
void main() { gl_Position = vec4(0.0); c = vec4(1.0); })",
     R"(#version 450
layout(triangles) in;
layout(location = 5) in vec4 unfed[];
layout(location = 6) patch in vec4 p;
layout(location = 0) out vec4 o;
void main() { gl_Position = unfed[0]; o = p; })",
     3, 3, "3 vertices, 1 per-vertex locations (0 from the vertex shader, 1 zero), 1 per-patch"},
    {"clip and cull distances", R"(#version 450
layout(location = 0) out vec4 c;
out float gl_ClipDistance[2];
out float gl_CullDistance[1];
void main() { gl_Position = vec4(0.0); c = vec4(1.0); gl_ClipDistance[0] = 1.0; gl_ClipDistance[1] = 1.0; gl_CullDistance[0] = 1.0; })",
     R"(#version 450
layout(triangles) in;
in gl_PerVertex { vec4 gl_Position; float gl_ClipDistance[2]; float gl_CullDistance[1]; } gl_in[];
out gl_PerVertex { vec4 gl_Position; float gl_ClipDistance[2]; float gl_CullDistance[1]; };
layout(location = 0) in vec4 c[];
layout(location = 0) out vec4 o;
void main() { gl_Position = gl_in[0].gl_Position; gl_ClipDistance[0] = gl_in[0].gl_ClipDistance[1]; gl_ClipDistance[1] = 1.0; gl_CullDistance[0] = gl_in[1].gl_CullDistance[0]; o = c[0]; })",
     3, 3,
     "3 vertices, 1 per-vertex locations (1 from the vertex shader, 0 zero), 0 per-patch, clip distances, "
     "cull distances"},
};

// Returns an empty string for a valid module, otherwise the validator's message and the
// disassembly, so comparing the result with "" prints all that is needed when it fails.
std::string spirv_val_13(const std::vector<uint32_t>& words) {
    const auto path = qorn_test::kit_dir() / "tcs.spv";
    qorn_test::write_words(path, words);
    int status = 0;
    std::string said = qorn_test::run("spirv-val --target-env vulkan1.3 " + path.string() + " 2>&1", &status);
    return status == 0 ? std::string() : said + "\n" + qorn_test::disassemble(words);
}

using PassthroughTcs = KeyTable;

TEST_F(PassthroughTcs, EveryGeneratedShaderPassesTheValidator) {
    LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    // The records must stay alive, because the look-up is repeated with the same pointers, also
    // after the loop, where entries 0 and 1 are the first row's two shaders.
    std::vector<std::unique_ptr<ShaderInfo>> keep;
    int serial = 0;
    for (const TcsCase& c : kTcsCases) {
        keep.push_back(
            shader(c.vs, "vert", ("7" + std::string(12, '0') + std::to_string(100 + serial++)).c_str()));
        const ShaderInfo* vs = keep.back().get();
        keep.push_back(
            shader(c.tes, "tese", ("8" + std::string(12, '0') + std::to_string(100 + serial)).c_str()));
        const ShaderInfo* tes = keep.back().get();
        const ShaderInfo* tcs = passthrough_tcs(vs, tes, c.patch_size);
        ASSERT_NE(tcs, nullptr) << c.name;
        // The same two shaders and patch size give the same record again, so a draw can ask each
        // time.
        EXPECT_EQ(tcs, passthrough_tcs(vs, tes, c.patch_size)) << c.name;
        // The key carries the vertex count after limiting, so a request for 40 is named with 32.
        EXPECT_EQ(tcs->key, "tcs-pass-" + vs->key + "-" + tes->key + "-" + std::to_string(c.vertices));
        EXPECT_EQ(tcs->stage, zelk::gfx::spirv::STAGE_TESS_CONTROL);
        EXPECT_EQ(tcs->push_constant_bytes, 32u);
        EXPECT_EQ(spirv_val_13(tcs->words), "") << c.name;
        // The newline closes the match: a line that went on with, say, clip distances for a row
        // without them would not pass.
        EXPECT_TRUE(
            log.has(tes->key + " (vs " + vs->key + "): pass-through control shader, " + c.line + "\n"))
            << c.name << "\n"
            << log.text();
        // The validator reads the words alone; this makes the device accept them too.
        EXPECT_NE(module_for(tcs), VK_NULL_HANDLE) << c.name;
    }
    // Each patch size has its own shader.
    EXPECT_NE(passthrough_tcs(keep[0].get(), keep[1].get(), 4),
              passthrough_tcs(keep[0].get(), keep[1].get(), 3));
    // An input that is not 1..4 float or integer components makes nothing, said once.
    auto tes = shader(R"(#version 450
layout(triangles) in;
layout(location = 0) in mat2 m[];
void main() { gl_Position = vec4(m[0][0], m[0][1]); })",
                      "tese", "8000000000000fff");
    EXPECT_EQ(passthrough_tcs(keep[0].get(), tes.get(), 3), nullptr);
    EXPECT_EQ(passthrough_tcs(keep[0].get(), tes.get(), 3), nullptr);
    // Both calls above return null, but the refusal is remembered and the line is written once.
    EXPECT_EQ(log.count("evaluation shader 8000000000000fff: an input is not a 1..4 component float/int, no "
                        "pass-through control shader"),
              1u);
}

// Draws one patch through a generated control shader and reads its varyings back as colour. It
// covers what the validator cannot see: that values arrive in the right components and with their
// bits unchanged.
TEST_F(PassthroughTcs, ATessellatedPatchDrawsWithTheVertexShadersVaryings) {
    zelk::set_setting("nvn", "gpl", "false");
    // The vec3 starts at component 1, so it fills the last three components of location 2. The
    // uint 0x3f800000 has the bits of the float 1.0 and is read as a float by the next stage.
    auto vs = shader(R"(#version 450
layout(location = 0) in vec2 pos;
layout(location = 2, component = 1) out vec3 c;
layout(location = 3) out uint u;
void main() { gl_Position = vec4(pos, 0.0, 1.0); c = vec3(0.25, 0.5, 0.75); u = 0x3f800000u; })",
                     "vert", "7000000000000aaa");
    // Takes c from vertex 0 and u from vertex 1, so copying only the first vertex would show. The
    // position is mixed from all three corners by the tessellation coordinates, which rebuilds the
    // full-screen triangle.
    auto tes = shader(R"(#version 450
layout(triangles, equal_spacing, ccw) in;
layout(location = 2, component = 1) in vec3 c[];
layout(location = 3) in float u[];
layout(location = 0) out vec4 o;
void main() {
    gl_Position = gl_TessCoord.x * gl_in[0].gl_Position + gl_TessCoord.y * gl_in[1].gl_Position + gl_TessCoord.z * gl_in[2].gl_Position;
    o = vec4(c[0], u[1]);
})",
                      "tese", "8000000000000aaa");
    auto fs = shader(kFsPass, "frag", "b000000000000aaa");
    const ShaderInfo* tcs = passthrough_tcs(vs.get(), tes.get(), 3);
    ASSERT_NE(tcs, nullptr);
    GraphicsKey key;
    key.vs = vs.get();
    key.fs = fs.get();
    key.tcs = tcs;
    key.tes = tes.get();
    // Must equal the patch size the control shader was generated for.
    key.patch_points = 3;
    key.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    key.color_count = 1;
    key.samples = 1;
    key.attr_count = 1;
    key.attrs[0] = {0, 0, 0, VK_FORMAT_R32G32_SFLOAT};
    key.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    key.write_mask[0] = 0xF;
    key.src_color[0] = key.src_alpha[0] = VK_BLEND_FACTOR_ONE;
    ProgramKey pk;
    pk.stages[0] = key.vs;
    pk.stages[1] = key.fs;
    pk.stages[3] = key.tcs;
    pk.stages[4] = key.tes;
    const ProgLayout* layout = make_prog_layout(pk);
    ASSERT_NE(layout, nullptr);
    // None of the three written shaders declares push constants; the 32 bytes come from the
    // generated control shader, so the range belongs to that stage alone.
    EXPECT_EQ(layout->push_size, 32u);
    EXPECT_EQ(layout->push_stages, uint32_t(VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT));
    qorn_test::GpuPipelineDraw d;
    full_screen(d);
    d.topology = VK_PRIMITIVE_TOPOLOGY_PATCH_LIST;
    d.pipeline = graphics_pipeline(key, *layout);
    ASSERT_NE(d.pipeline, VK_NULL_HANDLE);
    // The harness needs the layout here because pushing constants is recorded against a pipeline
    // layout.
    d.layout = layout->pipeline_layout;
    d.push_stages = VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT;
    // Eight floats fill the 32 bytes the layout declares.
    d.push = bytes_of({4, 4, 4, 4, 4, 4, 0, 0});
    std::string error;
    ASSERT_TRUE(gpu->draw_pipeline(d, &error)) << error;
    for (int i = 0; i < 64; ++i) {
        const uint8_t* p = d.pixels.data() + 4 * i;
        // The colour is (0.25, 0.5, 0.75) from c and 1.0 from the uint's bits: 64, 128, 191 and
        // 255 in each pixel.
        EXPECT_NEAR(p[0], 64, 1) << i;
        EXPECT_NEAR(p[1], 128, 1) << i;
        EXPECT_NEAR(p[2], 191, 1) << i;
        EXPECT_EQ(p[3], 255) << i;
    }
}

} // namespace

// A recorded program known by its keys: records from the cache folder fill the key's stages, its
// state block lands after them, and the layout is the one the same records give.
TEST_F(ProgLayouts, RecordedProgramKeysGiveTheirRecordsStateAndLayout) {
    const fs::path folder = dir / "spirv";
    fs::create_directories(folder);
    // Stores a module as the shader cache finds it, named by the 16 hex digits of its key; the
    // word count times four is the size in bytes.
    auto write_spv = [&](const std::string& key, const std::string& src, const char* stage) {
        const auto words = qorn_test::glsl(src, stage, SpvEnv::v13);
        std::ofstream(folder / (key + ".spv"), std::ios::binary)
            .write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
    };
    write_spv("00000000000000a1", uniform_vs(0, 0), "vert");
    write_spv("00000000000000a2", kFsUniformAndSampler, "frag");
    // The table names both keys with an empty resource column, the form the cache reads beside the
    // modules.
    std::ofstream(folder / "results.tsv") << "key\tresources\n00000000000000a1\t\n00000000000000a2\t\n";

    RecordedProgram rec;
    // The record holds keys as numbers, the folder as text: 0xa1 stands for "00000000000000a1".
    rec.keys[0] = 0xa1;
    rec.keys[1] = 0xa2;
    // Neighbouring bytes differ (1, 4, 7, ...), so a state block copied to the wrong offset cannot
    // compare equal.
    for (size_t i = 0; i < sizeof rec.state; ++i)
        rec.state[i] = uint8_t(i * 3 + 1);
    GraphicsKey key;
    const ProgLayout* layout = nullptr;
    zelk::set_setting("nvn", "shader_order", ""); // no order file, no preload, no pack
    auto cache = make_shader_cache();
    EXPECT_FALSE(prog_layout_for_keys(*cache, rec, key, layout)); // the cache is not open
    ASSERT_TRUE(open_shader_cache(*cache, folder.string()));
    ASSERT_TRUE(prog_layout_for_keys(*cache, rec, key, layout));
    ASSERT_NE(key.vs, nullptr);
    ASSERT_NE(key.fs, nullptr);
    EXPECT_EQ(key.vs, shader_for_key(*cache, "00000000000000a1"));
    EXPECT_EQ(key.vs->stage, zelk::gfx::spirv::STAGE_VERTEX);
    EXPECT_EQ(key.fs->stage, zelk::gfx::spirv::STAGE_FRAGMENT);
    EXPECT_EQ(key.gs, nullptr);
    // 24 bytes are the three pointers vs, fs and gs at the front of GraphicsKey on a 64-bit build.
    // The recorded state is copied as raw bytes behind them, so moving a field in GraphicsKey
    // changes what old records mean.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&key) + 24, rec.state, sizeof rec.state), 0);
    // These fields lie outside the recorded block: the patterned bytes would show in them if the
    // copy ran too far.
    EXPECT_EQ(key.tcs, nullptr);
    EXPECT_EQ(key.tes, nullptr);
    EXPECT_EQ(key.alpha_func, 0);
    ProgramKey same;
    same.stages[0] = key.vs;
    same.stages[1] = key.fs;
    EXPECT_EQ(layout, make_prog_layout(same));
    ASSERT_EQ(layout->bindings.size(), 2u);

    // A key without a shader in the folder gives nothing.
    rec.keys[2] = 0xa3;
    EXPECT_FALSE(prog_layout_for_keys(*cache, rec, key, layout));
    // A failure also clears the layout, which still held the good one from the call before, so a
    // caller cannot go on with a stale pointer.
    EXPECT_EQ(layout, nullptr);
}

namespace {
// A vertex shader that passes the bits of a float input on component by component (as a
// translated shader reads an integer attribute), and a fragment shader that writes them to an unsigned
// target.
const char* kVsRawBits = R"(#version 450
layout(location = 0) in vec2 pos;
layout(location = 1) in vec4 raw;
layout(location = 0) flat out uvec4 bits;
void main() {
    bits = uvec4(floatBitsToUint(raw.x), floatBitsToUint(raw.y), floatBitsToUint(raw.z), floatBitsToUint(raw.w));
    gl_Position = vec4(pos, 0.0, 1.0);
})";
// Writes integers to an integer target, so no blending, rounding or normalising can alter a bit on
// the way out. The input is flat because integer varyings cannot be interpolated.
const char* kFsBitsOut = R"(#version 450
layout(location = 0) flat in uvec4 bits;
layout(location = 0) out uvec4 o;
void main() { o = bits; })";
} // namespace

// Integer vertex formats feeding a shader that declares float inputs (as translated shaders do):
// the pipeline gets the vertex variant with integer inputs, so the bits reach the shader
// unchanged, NaN payloads, denormals and negative zero included (the layer would report a
// float input fed by an integer format).
TEST_F(PipeDevice, IntegerAttributesReachTheShaderBitExact) {
    zelk::set_setting("nvn", "gpl", "false");
    auto vs = shader(kVsRawBits, "vert", "e000000000000001");
    auto fs = shader(kFsBitsOut, "frag", "e000000000000002");
    // Read as floats these are a NaN with a full payload, a signalling NaN, the smallest denormal
    // and negative zero, the patterns that a float conversion or flush would change.
    const uint32_t values[4] = {0xFFFFFFFBu, 0x7F800001u, 0x00000001u, 0x80000000u};
    for (VkFormat format : {VK_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_UINT}) {
        GraphicsKey k = drawn_key(vs.get(), fs.get());
        k.color_formats[0] = VK_FORMAT_R32G32B32A32_UINT;
        k.attr_count = 2;
        k.attrs[1] = {1, 1, 0, uint32_t(format)};
        // Stepping once per instance gives all three vertices the same 16 bytes, so each pixel
        // must show the same four values.
        k.binding_instanced[1] = 1;
        ProgramKey pk;
        pk.stages[0] = k.vs;
        pk.stages[1] = k.fs;
        const ProgLayout* layout = make_prog_layout(pk);
        ASSERT_NE(layout, nullptr);
        qorn_test::GpuPipelineDraw d;
        // The harness builds its target from this, and it must match the format in the key; a
        // pixel is then 16 bytes and not 4.
        d.color_format = VK_FORMAT_R32G32B32A32_UINT;
        d.pipeline = graphics_pipeline(k, *layout);
        ASSERT_NE(d.pipeline, VK_NULL_HANDLE) << format;
        std::vector<uint8_t> per_instance(16);
        std::memcpy(per_instance.data(), values, 16);
        d.vertex_buffers = {bytes_of({-1, -1, 3, -1, -1, 3}), per_instance};
        d.strides = {8, 16};
        std::string error;
        ASSERT_TRUE(gpu->draw_pipeline(d, &error)) << error;
        ASSERT_EQ(d.pixels.size(), 64u * 16);
        for (int px = 0; px < 64; ++px) {
            uint32_t got[4];
            std::memcpy(got, d.pixels.data() + 16 * px, 16);
            for (int ch = 0; ch < 4; ++ch)
                ASSERT_EQ(got[ch], values[ch]) << format << " pixel " << px << " channel " << ch;
        }
    }
    // The signed and the unsigned format need different input types in the shader, so the two
    // rounds leave at least two variants.
    EXPECT_GE(variant_module_count(), 2u);
}

// A geometry stage that reads a varying but does not pass it on: the pipeline gets its
// copy-through variant, so the fragment stage sees the vertex stage's value (without it the
// fragment input would be unfed and the layer would say so).
TEST_F(PipeDevice, GeometryCopyThroughDrawsTheVertexStagesVarying) {
    zelk::set_setting("nvn", "gpl", "false");
    auto vs = shader(R"(#version 450
layout(location = 0) in vec2 pos;
layout(location = 2) out vec4 extra;
void main() { extra = vec4(0.25, 0.5, 0.75, 1.0); gl_Position = vec4(pos, 0.0, 1.0); })",
                     "vert", "e000000000000011");
    auto gs = shader(shader_test::kGeometryReadsExtra, "geom", "e000000000000012");
    auto fs = shader(R"(#version 450
layout(location = 2) in vec4 c;
layout(location = 0) out vec4 o;
void main() { o = c; })",
                     "frag", "e000000000000013");
    GraphicsKey k = drawn_key(vs.get(), fs.get());
    // The key keeps the shader as written; the variant is chosen inside the look-up, and the
    // layout too is made from the original stages.
    k.gs = gs.get();
    ProgramKey pk;
    pk.stages[0] = k.vs;
    pk.stages[1] = k.fs;
    pk.stages[2] = k.gs;
    const ProgLayout* layout = make_prog_layout(pk);
    ASSERT_NE(layout, nullptr);
    qorn_test::GpuPipelineDraw d;
    d.pipeline = graphics_pipeline(k, *layout);
    ASSERT_NE(d.pipeline, VK_NULL_HANDLE);
    d.vertex_buffers = {bytes_of({-1, -1, 3, -1, -1, 3})};
    d.strides = {8};
    std::string error;
    ASSERT_TRUE(gpu->draw_pipeline(d, &error)) << error;
    ASSERT_EQ(d.pixels.size(), 256u);
    // The vertex stage's (0.25, 0.5, 0.75, 1.0) in 8 bits, the same at all three corners, so
    // interpolation leaves it alone.
    const uint8_t expect[4] = {64, 128, 191, 255};
    for (int px = 0; px < 64; ++px)
        for (int ch = 0; ch < 4; ++ch)
            ASSERT_NEAR(d.pixels[4 * px + ch], expect[ch], 1) << "pixel " << px << " channel " << ch;
}

// A linked key's first integer attribute sets the signedness later predictions use.
TEST_F(Libraries, LinkedIntegerAttributesSetThePredictedSignedness) {
    auto vs = shader(kVsRawBits, "vert", "e000000000000021");
    auto fs = shader(kFsBitsOut, "frag", "e000000000000022");
    for (VkFormat format : {VK_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_UINT}) {
        GraphicsKey k = drawn_key(vs.get(), fs.get());
        k.color_formats[0] = VK_FORMAT_R32G32B32A32_UINT;
        k.attr_count = 2;
        // The second attribute shares binding 0 with the position, at offset 8. Nothing is drawn
        // here, so no buffer has to match; the link alone teaches the prediction.
        k.attrs[1] = {1, 0, 8, uint32_t(format)};
        bool deferred = false;
        gpl_link(k, layout_of(k), nullptr, &deferred);
        drain();
        // Starts again with the position only; the attribute at location 1 has to be added by the
        // prediction, from what was learnt about this vertex shader.
        GraphicsKey next = drawn_key(vs.get(), fs.get());
        add_predicted_int_attributes(next);
        ASSERT_EQ(next.attr_count, 2u) << format;
        EXPECT_EQ(next.attrs[1].location, 1u);
        // 99 is VK_FORMAT_R32_SINT and 98 VK_FORMAT_R32_UINT: the prediction carries over the
        // signedness but not the four components of the linked format. The unsigned round comes
        // after the signed one, so the latest link decides.
        EXPECT_EQ(next.attrs[1].format, format == VK_FORMAT_R32G32B32A32_SINT ? 99u : 98u) << format;
    }
    EXPECT_GE(predicted_input_count(), 1u);
}
