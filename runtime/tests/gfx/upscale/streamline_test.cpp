// Streamline over a double of its interposer library: the folder search and file checks, the
// signature check, the recorded slInit preferences, the log routing; the Vulkan device made
// through the double; the DLSS back end's call order, mode choice and retry waits on a
// simulated clock.
#include "double_support.h"
#include "gfx/support/vk_test_support.h"

#include "core/config.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/upscale/dlss_backend.h"
#include "gfx/upscale/dlss_frame_gen.h"
#include "gfx/upscale/frame_gen_present.h"
#include "gfx/upscale/frame_gen_status.h"
#include "gfx/upscale/streamline.h"
#include "gfx/upscale/upscale_pass.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "platform/dynlib.h"
#include "platform/process.h"

#include <filesystem>
#include <fstream>

namespace {

using namespace zelk;
using namespace zelk::gfx::upscale;
using upscale_test::set_output_setting;
using upscale_test::set_setting;
using vktest::count_of;
namespace fs = std::filesystem;

// Order matters: install() puts the double under kFiles[0], and the folder test leaves out
// kFiles[3] to provoke the message about a lacking file.
constexpr const char* kFiles[] = {"sl.interposer.dll", "sl.common.dll", "sl.dlss.dll", "nvngx_dlss.dll"};
// Together with the four above, these make the nine files that install_for_frame_gen() lays out.
constexpr const char* kFrameGenFiles[] = {"sl.dlss_g.dll", "sl.reflex.dll", "sl.pcl.dll", "nvngx_dlssg.dll",
                                          "NvLowLatencyVk.dll"};

// The double's controls, from the library as the runtime loaded it.
struct Double : upscale_test::LibraryDouble {
    using LibraryDouble::LibraryDouble;
    // Returned as a copy, so a caller can keep the text after clear() or compare it with a later
    // state.
    std::string calls() { return fn<const char* (*)()>("zsl_double_calls")(); }
    std::string preferences() { return fn<const char* (*)()>("zsl_double_preferences")(); }
    void clear() { fn<void (*)()>("zsl_double_clear_calls")(); }
    // The result stays set across calls until it is set again, so a test that makes a function
    // fail must put 0 back before it expects success.
    void result(const char* name, int32_t r) {
        fn<void (*)(const char*, int32_t)>("zsl_double_set_result")(name, r);
    }
    // Taken by value so that a test can pass a braced list; the pointer handed to the double is to
    // this parameter and is valid only during the call.
    void optimal(int32_t mode, ZslDlssOptimal s) {
        fn<void (*)(int32_t, const ZslDlssOptimal*)>("zsl_double_set_optimal")(mode, &s);
    }
};

// The Streamline start, the back end, the settings and the environment are process-wide, so each
// test starts from resets and an empty folder and undoes its settings afterwards. A new setting
// used by a test belongs in TearDown as well, or it leaks into the next test.
class Streamline : public ::testing::Test {
  protected:
    void SetUp() override {
        log = vktest::open_test_log();
        root = vktest::test_dir() / "sl";
        // Files left by an earlier test would satisfy the file checks that a later one expects to
        // fail.
        fs::remove_all(root);
        folder = root / "upscalers" / "streamline";
        fs::create_directories(folder);
        reset_streamline();
        reset_dlss_backend();
        reset_upscaler_settings();
    }
    void TearDown() override {
        // Back to no check set by a test; the folder test relies on that when it expects the
        // double to be refused.
        set_signature_check(nullptr);
        for (const char* k : {"dlss_dll"})
            set_setting("upscale", k, nullptr);
        set_setting("dlss", "upscaler", nullptr);
        set_setting("dlss", "frame_gen", nullptr);
        set_setting("dlss", "frame_gen_any_gpu", nullptr);
        // The folder test expects the executable's folder when nothing else is named, which holds
        // only if no earlier test leaves this variable set.
        platform::unset_env("ZELK_LAUNCHER_DIR");
        reset_dlss_frame_gen();
    }
    // The files of the folder: the double under the interposer's name, the others empty.
    void install(std::initializer_list<const char*> names = {kFiles[0], kFiles[1], kFiles[2], kFiles[3]}) {
        for (const char* n : names) {
            if (std::string(n) == kFiles[0])
                fs::copy_file(SL_DOUBLE, folder / n, fs::copy_options::overwrite_existing);
            else
                std::ofstream(folder / n) << "";
        }
    }
    // Carries a changed [upscale] dlss_dll into the applied output settings; the folder test calls
    // it after each change and before it asks for the folder.
    void use_settings() { gfx::apply_output_settings(gfx::read_output_settings()); }
    // DLSS with frame generation: the nine files in the launcher's folder, the check accepting.
    void install_for_frame_gen() {
        // Settings, folder and signature check all have to be in place before device_through(),
        // because making the device is what starts Streamline.
        set_setting("dlss", "upscaler", "dlss");
        set_setting("dlss", "frame_gen", "1");
        platform::set_env("ZELK_LAUNCHER_DIR", root.c_str());
        install();
        for (const char* f : kFrameGenFiles)
            install({f});
        set_signature_check(accept);
    }
    // The device made through the double, whose vkGetInstanceProcAddr forwards to the loader's.
    static std::unique_ptr<gfx::Device> device_through(Double& d) {
        // The forward has to be set before make_device(): the instance and the device are then
        // made through the double, which needs the loader's real entry point to pass the lookups
        // on to.
        platform::LibHandle loader = platform::open_library("libvulkan.so.1");
        d.fn<void (*)(void* (*)(void*, const char*))>("zsl_double_set_forward")(
            reinterpret_cast<void* (*)(void*, const char*)>(
                platform::library_symbol(loader, "vkGetInstanceProcAddr")));
        return vktest::make_device();
    }
    std::string text() { return vktest::log_text(log); }
    // Neither argument is looked at and the error text is left alone, so unsigned files pass, the
    // double and the empty ones alike.
    static bool accept(const std::string&, std::string*) { return true; }
    fs::path log, root, folder;
};

// Each step removes just the obstacle that the step before reported: no folder, then a file short,
// then no accepted signature, then a start. The log is read whole every time, so a count of 1 also
// shows that a message was not repeated by a later attempt.
TEST_F(Streamline, FolderSearchFileChecksAndSignature) {
    set_setting("dlss", "upscaler", "dlss");
    // A file named in [upscale] dlss_dll gives its folder.
    const std::string named = (folder / "sl.interposer.dll").string();
    // The folder is still empty here: the search takes the folder part of the named path without
    // needing the file to exist. The result ends in a slash, which the messages rely on when they
    // append a file name.
    set_setting("upscale", "dlss_dll", named.c_str());
    use_settings();
    EXPECT_EQ(streamline_dir(), folder.string() + "/");
    set_setting("upscale", "dlss_dll", nullptr);
    use_settings();
    // Nothing anywhere: the executable's folder, named by the "missing" message.
    const std::string exe_dir = fs::path(platform::executable_path()).parent_path().string() + "/";
    EXPECT_EQ(streamline_dir(), exe_dir);
    EXPECT_EQ(start_streamline(), nullptr);
    EXPECT_EQ(count_of(text(), "DLSS selected but " + exe_dir + "sl.interposer.dll is missing"), 1);
    // The launcher's folder, three of the four files.
    platform::set_env("ZELK_LAUNCHER_DIR", root.c_str());
    // The interposer is present this time, so the launcher's folder is chosen although it is
    // incomplete, and the message names the file it lacks.
    install({kFiles[0], kFiles[1], kFiles[2]});
    EXPECT_EQ(streamline_dir(), folder.string() + "/");
    EXPECT_EQ(start_streamline(), nullptr);
    EXPECT_EQ(count_of(text(), "lacks nvngx_dlss.dll: copy all four Streamline files"), 1);
    // All four, but no signature check here accepts them.
    install({kFiles[3]});
    EXPECT_EQ(start_streamline(), nullptr);
    EXPECT_EQ(count_of(text(), "sl.interposer.dll has no valid NVIDIA signature: not loaded"), 1);
    EXPECT_FALSE(streamline_started());
    // Accepted: started, with the preferences the double recorded.
    set_signature_check(accept);
    EXPECT_NE(start_streamline(), nullptr);
    EXPECT_TRUE(streamline_started());
    // Opened by the same path that the runtime loaded, so it is the same loaded library and its
    // record holds the runtime's own slInit call.
    Double d((folder / "sl.interposer.dll").string());
    // The single search path is the folder found above, slash included, which ties the folder
    // search to what slInit was given.
    EXPECT_EQ(d.preferences(), "version 2000e0010dead console 0 log 1 paths 1:" + folder.string() +
                                   "/ flags 0x81 features 0 app 0 engine custom 1.0 api 2 project set");
    EXPECT_EQ(count_of(text(), "Streamline 2.14.16 started from " + folder.string() + "/"), 1);
    EXPECT_EQ(count_of(text(), "was not requested by the host"), 0) << "dropped without [dlss] verbose";
    const std::string t = text();
    const size_t at = t.find("Streamline modules loaded after slInit: ");
    ASSERT_NE(at, std::string::npos);
    // The search is cut at the end of the line, so the file name in some other message cannot
    // satisfy it. Without a newline the length becomes huge and substr stops at the end of the
    // text.
    EXPECT_NE(t.substr(at, t.find('\n', at) - at).find("sl.interposer.dll"), std::string::npos);
}

// The first argument decides: type 0 is dropped while verbose is off, types 1 and 2 are logged.
// The "Ignoring plugin" lines are recognised by their wording and rewritten.
TEST_F(Streamline, LogLinesAreRouted) {
    streamline_log(2, "broken\n");
    streamline_log(0, "chatter");
    // The quoted path decides the wording: one below the NGX dlss_override folder is reported as
    // the NVIDIA app's override, while the next one, in a game's folder, is reported with its
    // path.
    streamline_log(1, "Ignoring plugin 'sl.dlss' since it is a duplicate of already-loaded "
                      "('C:\\ProgramData\\NVIDIA\\NGX\\models\\dlss_override\\sl.dlss.dll')");
    streamline_log(
        1,
        "Ignoring plugin 'sl.common' since it is a duplicate of already-loaded ('D:\\game\\sl.common.dll')");
    streamline_log(1, "odd");
    const std::string t = text();
    EXPECT_EQ(count_of(t, "streamline: broken\n"), 1);
    EXPECT_EQ(count_of(t, "chatter"), 0);
    EXPECT_EQ(count_of(t, "streamline: sl.dlss is taken from the NVIDIA app's DLSS override"), 1);
    EXPECT_EQ(
        count_of(t, "streamline: sl.common is taken from an already loaded copy (D:\\game\\sl.common.dll)"),
        1);
    EXPECT_EQ(count_of(t, "streamline: odd"), 1);
}

// Simulated time in nanoseconds. It is a global because the clock is handed over as a plain
// function, which cannot carry state of its own.
int64_t g_now = 0;
int64_t clock_now() {
    return g_now;
}

TEST_F(Streamline, DeviceThroughTheDoubleAndTheDlssBackEnd) {
    set_setting("dlss", "upscaler", "dlss");
    platform::set_env("ZELK_LAUNCHER_DIR", root.c_str());
    install();
    set_signature_check(accept);
    // Opened before the device exists, since device_through() has to set the forward in it first.
    Double d((folder / "sl.interposer.dll").string());
    auto device = device_through(d);
    ASSERT_TRUE(device);
    EXPECT_TRUE(streamline_started());
    EXPECT_GT(d.fn<unsigned (*)()>("zsl_double_proc_lookups")(), 10u)
        << "the instance and device were made through it";

    TemporalBackend* be = dlss_backend(*device, false);
    ASSERT_NE(be, nullptr);
    EXPECT_STREQ(be->name(), "DLSS");
    EXPECT_EQ(count_of(d.calls(), "slIsFeatureSupported 0 device"), 1);
    EXPECT_EQ(count_of(text(), "DLSS available"), 1);
    // The last four numbers are the smallest and largest input a mode takes. For 1920x1080 into
    // 3840x2160 only mode 1 fits, with 1280x720 to 2560x1440; modes 3, 2 and 4 each accept one
    // other size, and mode 5 has an empty range of zeros.
    d.optimal(5, {2954, 1662, 0, 0, 0, 0, 0});
    d.optimal(3, {2560, 1440, 0, 2560, 1440, 2560, 1440});
    d.optimal(2, {2227, 1253, 0, 2227, 1253, 2227, 1253});
    d.optimal(1, {1920, 1080, 0, 1280, 720, 2560, 1440});
    d.optimal(4, {1280, 720, 0, 1280, 720, 1280, 720});

    BackendInputs in;
    in.input_width = 1920;
    in.input_height = 1080;
    in.output_width = 3840;
    in.output_height = 2160;
    in.colour.format = in.output.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    in.depth.format = VK_FORMAT_R32_SFLOAT;
    in.motion.format = VK_FORMAT_R16G16_SFLOAT;
    // A made-up handle that may reach only the double. A real Vulkan command recorded into it
    // would be undefined behaviour.
    const auto cmd = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x1000));
    d.clear();
    ASSERT_TRUE(be->evaluate(cmd, in));
    // The whole string is compared, so the order is checked too: a frame token, the mode queries,
    // the options, then constants, tags and evaluation, which all carry the token. In the tags the
    // number after the slash is the VkFormat: 97 for the two colour images, 100 for depth, 83 for
    // motion.
    EXPECT_EQ(
        d.calls(),
        "slGetNewFrameToken counted\n"
        "slDLSSGetOptimalSettings mode 5 3840x2160\nslDLSSGetOptimalSettings mode 3 3840x2160\n"
        "slDLSSGetOptimalSettings mode 2 3840x2160\nslDLSSGetOptimalSettings mode 1 3840x2160\n"
        "slDLSSGetOptimalSettings mode 4 3840x2160\n"
        "slDLSSSetOptions vp 0 mode 1 3840x2160 preset 0 hdr 1\n"
        "slSetConstants vp 0 reset 0 jitter 0 0 near 0.1 far 1000 token\n"
        "slSetTagForFrame vp 0 n 4 3:1920x1080/97 0:1920x1080/100 1:1920x1080/83 4:3840x2160/97 cmd token\n"
        "slEvaluateFeature 0 vp 0 n 1 cmd token\n");
    EXPECT_EQ(count_of(text(), "DLSS: mode Performance, model preset default, 1920x1080 -> 3840x2160 (input "
                               "range 1280x720 .. 2560x1440)"),
              1);
    // The same sizes again: no query, no options.
    d.clear();
    // The mode and options are kept from the first evaluation; only a change of sizes brings the
    // queries and options back.
    ASSERT_TRUE(be->evaluate(cmd, in));
    EXPECT_EQ(count_of(d.calls(), "slDLSSGetOptimalSettings"), 0);
    EXPECT_EQ(count_of(d.calls(), "slDLSSSetOptions"), 0);
    // Equal sizes: DLAA without a query.
    in.output_width = 1920;
    in.output_height = 1080;
    d.clear();
    // Input and output are both 1920x1080 now, so mode 6 is taken without looking at the ranges
    // set above.
    ASSERT_TRUE(be->evaluate(cmd, in));
    EXPECT_EQ(count_of(d.calls(), "slDLSSGetOptimalSettings"), 0);
    EXPECT_EQ(count_of(d.calls(), "slDLSSSetOptions vp 0 mode 6 1920x1080"), 1);
    // Outside every range: the nearest ratio, one warning.
    in.input_width = 100;
    in.input_height = 100;
    in.output_width = 3840;
    in.output_height = 2160;
    // 100 of 3840 is a ratio of about 0.03. The modes offer about 0.77, 0.67, 0.58, 0.5 and 0.33,
    // so mode 4, with 1280 of 3840, is nearest. The second call shows that neither the options nor
    // the warning is repeated.
    ASSERT_TRUE(be->evaluate(cmd, in));
    ASSERT_TRUE(be->evaluate(cmd, in));
    EXPECT_EQ(count_of(d.calls(), "slDLSSSetOptions vp 0 mode 4 3840x2160"), 1);
    EXPECT_EQ(count_of(text(), "DLSS: input 100x100 is outside every mode's range for 3840x2160"), 1);

    // Failures in a row wait 2, 4, 8, 16, 30, 30 s, each try only once its wait is over.
    set_dlss_clock(clock_now);
    g_now = 1'000'000'000'000;
    d.result("slEvaluateFeature", 7);
    std::vector<int> waits;
    // One round per failure, with the clock stopped at four moments. For a wait of 2 s these are
    // 0, 0.6 s, 1.999999999 s and 2 s, and the last is where the next round makes its attempt. The
    // clock moves only here, so the attempts do not depend on how fast the test runs.
    for (int i = 0; i < 6; ++i) {
        d.clear();
        EXPECT_FALSE(be->evaluate(cmd, in));
        ASSERT_EQ(count_of(d.calls(), "slEvaluateFeature"), 1) << i;
        const std::string e = be->last_error();
        int wait = 0;
        // The wait is read out of the error text, so the times below follow what the back end
        // announced and the list of waits is compared once at the end.
        ASSERT_EQ(std::sscanf(e.c_str(), "slEvaluateFeature failed (7): retrying in %d s", &wait), 1) << e;
        waits.push_back(wait);
        g_now += 600'000'000; // past the half second: the memory goes back once
        d.clear();
        EXPECT_FALSE(be->evaluate(cmd, in));
        // Comparing all the calls shows two things: the memory is freed, and no evaluation is
        // attempted during the wait. The empty list further down shows that the freeing is not
        // repeated.
        EXPECT_EQ(d.calls(), "slFreeResources 0 vp 0\n");
        g_now += int64_t(wait) * 1'000'000'000 - 600'000'001;
        d.clear();
        EXPECT_FALSE(be->evaluate(cmd, in)) << "one nanosecond early";
        EXPECT_EQ(d.calls(), "");
        g_now += 1;
    }
    // The wait doubles from 2 s and is capped: the fifth would be 32 s and becomes 30.
    EXPECT_EQ(waits, (std::vector<int>{2, 4, 8, 16, 30, 30}));
    d.result("slEvaluateFeature", 0);
    // The last round left the clock exactly at the end of its wait, so this call is a real
    // attempt. Its success clears the error.
    EXPECT_TRUE(be->evaluate(cmd, in));
    EXPECT_EQ(be->last_error(), "");
    EXPECT_EQ(count_of(text(), "DLSS is back after 6 failed attempt(s)"), 1);
    EXPECT_EQ(
        count_of(text(),
                 "slEvaluateFeature failed (7): the built-in upscaler until DLSS is tried again in 2 s"),
        1);
    // Taken out so that nothing afterwards runs on the stopped g_now.
    set_dlss_clock(nullptr);

    vktest::release(device);
}

TEST_F(Streamline, FrameGenerationStartupCheck) {
    set_setting("dlss", "frame_gen", "1");
    install();
    for (const char* f : kFrameGenFiles)
        install({f});
    set_signature_check(accept);
    Double d((folder / "sl.interposer.dll").string());
    // A null line means that the check must log nothing at all, and a null any_gpu leaves that
    // setting unset.
    struct Case {
        int32_t result;
        const char* any_gpu;
        bool kept;
        const char* line;
    };
    // The any-GPU setting does not override every refusal: results 7 and 32 keep the feature
    // loaded with it, while 5 still unloads it. Result 4 has its own advice, about GPU scheduling.
    const Case cases[] = {
        {0, nullptr, true, nullptr},
        {4, nullptr, false,
         "DLSS-G unavailable (slIsFeatureSupported 4); enable Windows hardware-accelerated GPU scheduling "
         "(HAGS) and restart Windows: using ordinary presentation"},
        {7, nullptr, false,
         "DLSS-G unavailable (slIsFeatureSupported 7); check GPU/driver, Windows HAGS and Streamline logs: "
         "using ordinary presentation"},
        {7, "1", true, "DLSS-G: slIsFeatureSupported 7 on this GPU; kept loaded ([dlss] frame_gen_any_gpu)"},
        {32, "1", true, "DLSS-G: slIsFeatureSupported 32 on this GPU; kept loaded"},
        {5, "1", false, "DLSS-G unavailable (slIsFeatureSupported 5)"},
    };
    platform::set_env("ZELK_LAUNCHER_DIR", root.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        set_setting("dlss", "frame_gen_any_gpu", c.any_gpu);
        // A refused case drops the frame generation files, so every case starts Streamline afresh;
        // otherwise the next one would begin with them already gone.
        reset_streamline();
        ASSERT_NE(start_streamline(), nullptr);
        ASSERT_TRUE(frame_gen_files());
        d.result("slIsFeatureSupported", c.result);
        d.clear();
        const std::string before = text();
        // Another made-up handle, fit only for the double.
        dlssg_startup_check(reinterpret_cast<VkPhysicalDevice>(uintptr_t(0x99)));
        EXPECT_EQ(frame_gen_files(), c.kept);
        EXPECT_EQ(count_of(d.calls(), "slSetFeatureLoaded 1000 0"), c.kept ? 0 : 1);
        // The log grows over all the cases, and several share wording, so only the part added by
        // this check is examined.
        const std::string logged = text().substr(before.size());
        if (c.line) {
            EXPECT_EQ(count_of(logged, c.line), 1) << logged;
        } else {
            EXPECT_EQ(logged, "");
        }
    }
}

TEST_F(Streamline, DlssFrameGenerationTagsTheFirstEvaluationOfEachFrame) {
    install_for_frame_gen();
    Double d((folder / "sl.interposer.dll").string());
    // Status 0, at most 1 generated frame and a minimum size of 64, the same three numbers that
    // the "available" log line must show further down.
    d.fn<void (*)(uint32_t, uint32_t, uint32_t)>("zsl_double_set_dlssg_state")(0, 1, 64);
    auto device = device_through(d);
    ASSERT_TRUE(device);
    EXPECT_EQ(count_of(d.calls(), "slIsFeatureSupported 1000 device"), 1) << "the start-up check";
    EXPECT_TRUE(frame_gen_files());

    // The evaluation's converted depth and motion, in GENERAL as the replay leaves them.
    Img depth, motion;
    // ASSERT inside a lambda leaves only the lambda, not the test. When the size changes the
    // images are made anew, so their handles have to be copied into the inputs again afterwards.
    auto make_inputs = [&](uint32_t w, uint32_t h) {
        ASSERT_TRUE(ensure_upscale_image(*device, depth, w, h, VK_FORMAT_R32_SFLOAT, "t depth"));
        ASSERT_TRUE(ensure_upscale_image(*device, motion, w, h, VK_FORMAT_R16G16_SFLOAT, "t motion"));
        ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            make_general_once(cmd, depth);
            make_general_once(cmd, motion);
        }));
    };
    make_inputs(16, 8);
    FrameGenInputs in;
    in.depth = depth.image.image;
    in.motion = motion.image.image;
    in.width = 16;
    in.height = 8;
    in.jitter[0] = 0.25f;
    in.jitter[1] = 0.5f;
    // With the flip the vertical jitter changes sign: 0.5 goes in and -0.5 is expected in
    // slSetConstants, while the horizontal 0.25 stays.
    in.flip = true;
    auto tag = [&] {
        // A real command buffer, unlike the made-up one in the DLSS test, so what the tagging
        // records counts towards the validation totals checked at the end.
        ASSERT_TRUE(gfx::submit_once(
            *device, [&](VkCommandBuffer cmd) { frame_gen_feed().tag_inputs(*device, cmd, in); }));
    };
    d.clear();
    const int64_t images_before = vktest::gauge("vk.images");
    tag();
    // The first evaluation also does the one-time set-up: the Reflex, PCL and DLSS-G functions,
    // the Reflex options, the support and state queries. The frame's own part follows: token,
    // sleep and markers 0 to 2, then the token once more for the constants and the two tags.
    EXPECT_EQ(
        d.calls(),
        "slGetFeatureFunction 3 slReflexSetOptions\nslGetFeatureFunction 3 slReflexSleep\n"
        "slGetFeatureFunction 3 slReflexGetState\nslGetFeatureFunction 4 slPCLSetMarker\n"
        "slReflexSetOptions mode 1 limit 0 markers 0 key 0 thread 0\n"
        "slIsFeatureSupported 1000 device\nslGetFeatureFunction 1000 slDLSSGSetOptions\n"
        "slGetFeatureFunction 1000 slDLSSGGetState\nslDLSSGGetState vp 0 none\n"
        "slGetNewFrameToken index 0\nslReflexSleep token\nslPCLSetMarker 0 token\nslPCLSetMarker 1 token\n"
        "slPCLSetMarker 2 token\nslGetNewFrameToken index 0\n"
        "slSetConstants vp 0 reset 0 jitter 0.25 -0.5 near 0.1 far 1000 token\n"
        "slSetTagForFrame vp 0 n 2 0:16x8/100 1:16x8/83 cmd token\n");
    EXPECT_EQ(count_of(text(), "framegen: Reflex on (low latency), PCL markers from the render thread"), 1);
    EXPECT_EQ(count_of(text(), "framegen: DLSS Frame Generation available (status 0, at most 1 generated "
                               "frames, minimum size 64)\n"),
              1);
    EXPECT_EQ(vktest::gauge("vk.images"), images_before + 2) << "one slot's depth and motion";
    EXPECT_TRUE(frame_gen_frame().tagged);
    // A second evaluation in the frame only counts.
    d.clear();
    tag();
    EXPECT_EQ(d.calls(), "");
    EXPECT_EQ(multi_evaluation_count(), 1u);

    // Switching: logged when the state changes; a refusal turns it off for good.
    d.clear();
    // The options are sent on both calls, but only the first changes the state, so the log gets
    // one line.
    set_dlssg(true);
    set_dlssg(true);
    EXPECT_EQ(
        count_of(d.calls(), "slDLSSGSetOptions vp 0 mode 1 frames 1 flags 8 sizes 0 0 callback set next 2"),
        2);
    EXPECT_EQ(count_of(text(), "framegen: frame generation on at frame 0"), 1);
    EXPECT_TRUE(frame_gen_frame().on);

    // A new render size: the next slot is made at it, and the replaced images live 9 frames.
    frame_gen_next_frame();
    tag(); // the second slot, 16x8
    make_inputs(32, 8);
    // make_inputs() has just replaced the images at the new size, and the old handles must not be
    // tagged.
    in.depth = depth.image.image;
    in.motion = motion.image.image;
    in.width = 32;
    frame_gen_next_frame();
    d.clear();
    tag(); // the first slot again, now 32x8: its 16x8 images retired at frame 2
    // Twice, as in the first frame: once for the sleep and markers, once for the constants and
    // tags.
    EXPECT_EQ(count_of(d.calls(), "slGetNewFrameToken index 2"), 2);
    EXPECT_EQ(count_of(d.calls(), "0:32x8/100 1:32x8/83"), 1);
    const int64_t with_retired = vktest::gauge("vk.images");
    // Retired at frame 2, the images are still there after eight steps, at frame 10; the ninth
    // step, to frame 11, frees the slot's old depth and motion.
    for (int i = 0; i < 8; ++i)
        frame_gen_next_frame();
    EXPECT_EQ(vktest::gauge("vk.images"), with_retired) << "8 frames later they are still kept";
    frame_gen_next_frame();
    EXPECT_EQ(vktest::gauge("vk.images"), with_retired - 2);

    d.result("slDLSSGSetOptions", 3);
    set_dlssg(false);
    EXPECT_EQ(count_of(text(), "framegen: slDLSSGSetOptions failed (3): frame generation off"), 1);
    EXPECT_FALSE(frame_gen_frame().on);
    // Without a new frame the next call would be silent anyway, as a second evaluation, and would
    // prove nothing about the refusal.
    frame_gen_next_frame();
    d.clear();
    tag();
    EXPECT_EQ(d.calls(), "") << "off for the rest of the run: nothing is tagged";

    retire(*device, depth);
    retire(*device, motion);
    // Read before the release, since the totals belong to the device.
    const gfx::ValidationStats v = gfx::validation_stats(*device);
    EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
    // Cleared so that the shutdown counted below can only come from releasing the device.
    d.clear();
    vktest::release(device);
    EXPECT_EQ(count_of(d.calls(), "slShutdown"), 1);
    EXPECT_EQ(count_of(text(), "dlss: Streamline shut down"), 1);
    EXPECT_FALSE(streamline_started());
}

// Simulated nanoseconds for the statistics window, moved on by the frame() helper alone.
int64_t g_fg_now = 0;
int64_t fg_clock() {
    return g_fg_now;
}

TEST_F(Streamline, DlssFrameGenerationPerPresentAndItsStatistics) {
    install_for_frame_gen();
    Double d((folder / "sl.interposer.dll").string());
    // The minimum size is 16 here, so that 64x32 and 80x40 qualify and 80x12 does not.
    d.fn<void (*)(uint32_t, uint32_t, uint32_t)>("zsl_double_set_dlssg_state")(0, 1, 16);
    // The double reports two presented images per frame, which is where the ratio of 2 and the
    // shown rate of 21 below come from.
    d.fn<void (*)(uint32_t)>("zsl_double_set_dlssg_presented")(2);
    auto device = device_through(d);
    ASSERT_TRUE(device);
    reset_frame_gen_present();
    set_frame_gen_clock(fg_clock);
    g_fg_now = 1'000'000'000;

    Img depth, motion;
    ASSERT_TRUE(ensure_upscale_image(*device, depth, 16, 8, VK_FORMAT_R32_SFLOAT, "t depth"));
    ASSERT_TRUE(ensure_upscale_image(*device, motion, 16, 8, VK_FORMAT_R16G16_SFLOAT, "t motion"));
    ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
        make_general_once(cmd, depth);
        make_general_once(cmd, motion);
    }));
    FrameGenInputs in;
    in.depth = depth.image.image;
    in.motion = motion.image.image;
    in.width = 16;
    in.height = 8;
    const auto fake_cmd = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x1000));
    // One frame: its evaluations tag, then the present's step after the acquire and the end.
    auto frame = [&](int evaluations, VkExtent2D extent, bool hold = false) {
        for (int e = 0; e < evaluations; ++e)
            ASSERT_TRUE(gfx::submit_once(
                *device, [&](VkCommandBuffer cmd) { tag_frame_gen_inputs(*device, cmd, in); }));
        frame_gen_present_step(fake_cmd, extent, {0, 0, int32_t(extent.width), int32_t(extent.height)}, hold);
        end_frame_gen_frame();
        g_fg_now += 100'000'000;
    };
    frame(1, {64, 32});
    EXPECT_FALSE(frame_gen_frame().on) << "off at the first eligible present";
    d.clear();
    frame(1, {64, 32});
    EXPECT_EQ(count_of(d.calls(), "slDLSSGSetOptions vp 0 mode 1"), 1) << "on at the second";
    EXPECT_EQ(count_of(d.calls(), "slSetTagForFrame vp 0 n 1 53:0,0,64x32/none cmd token"), 1)
        << "the backbuffer area";
    EXPECT_EQ(count_of(d.calls(), "slPCLSetMarker 5 token"), 1);
    EXPECT_EQ(count_of(text(), "framegen: frame generation on at frame 1"), 1);
    frame(2, {64, 32}); // a second evaluation in a frame only counts
    // With the three calls before it this makes 20 frames, the last ending at 1.9 s, so no
    // statistics line may appear yet.
    for (int i = 0; i < 17; ++i)
        frame(1, {64, 32});
    // The window closes at the 21st frame's end, two seconds after the first.
    EXPECT_EQ(count_of(text(), "game fps"), 0);
    frame(1, {64, 32});
    // 21 frames in 2 s give 10.5 game fps, and two images for each give 21.0 shown. Generation
    // counts for 20 of them because the very first present was still off.
    EXPECT_EQ(count_of(text(), "framegen: 10.5 game fps, 21.0 shown fps, generation on 20 of 21 frames, "
                               "status 0, last API error -5, "
                               "Reflex sim start -> GPU end 0.00 ms, GPU frame 0.00 ms (0 frames)"),
              1);
    EXPECT_EQ(count_of(text(), "1 frames had more than one DLSS evaluation"), 1);
    EXPECT_FLOAT_EQ(frame_gen_ratio().load(), 2.0f);
    LiveFrameGenState st = live_frame_gen_state();
    EXPECT_EQ(st.fg_state, 4) << "generating frames";
    EXPECT_TRUE(st.fg_is_dlssg);
    EXPECT_EQ(st.fg_shown, 42u);
    // 42 shown less the 21 that the game rendered.
    EXPECT_EQ(st.fg_generated, 21u);

    // A new extent while on: off and on again in the same present.
    d.clear();
    // The expected text has the two option calls back to back, so no other call to the double may
    // come between switching off and on.
    frame(1, {80, 40});
    EXPECT_EQ(count_of(d.calls(), "slDLSSGSetOptions vp 0 mode 0 frames 1 flags 8 sizes 0 0 callback set "
                                  "next 2\nslDLSSGSetOptions vp 0 mode 1"),
              1);
    // A held frame, and one under the minimum size: off at once.
    frame(1, {80, 40}, true);
    EXPECT_FALSE(frame_gen_frame().on);
    // A single eligible present is not enough after a held one: the first only counts and the
    // second turns generation on.
    frame(1, {80, 40});
    frame(1, {80, 40});
    EXPECT_TRUE(frame_gen_frame().on);
    // The width of 80 is large enough; the height alone is under the minimum, and that is
    // sufficient to switch off.
    frame(1, {80, 12});
    EXPECT_FALSE(frame_gen_frame().on) << "12 is under the minimum size 16";

    // Before the swapchain is remade: off, the tags cleared with null resources, and the next
    // presents start counting again.
    frame(1, {80, 40});
    frame(1, {80, 40});
    ASSERT_TRUE(frame_gen_frame().on);
    d.clear();
    // Called between frames, so the tags are cleared without a command buffer, which the double
    // records as "nocmd".
    untag_frame_gen();
    EXPECT_FALSE(frame_gen_frame().on);
    EXPECT_EQ(count_of(d.calls(), "slDLSSGSetOptions vp 0 mode 0"), 1) << d.calls();
    EXPECT_EQ(count_of(d.calls(), "slSetTagForFrame vp 0 n 4 0:0,0,0x0/none 1:0,0,0x0/none 2:0,0,0x0/none "
                                  "53:0,0,0x0/none nocmd token"),
              1)
        << d.calls();
    frame(1, {80, 40});
    EXPECT_FALSE(frame_gen_frame().on) << "the first eligible present after it";
    frame(1, {80, 40});
    EXPECT_TRUE(frame_gen_frame().on);

    set_frame_gen_clock(nullptr);
    retire(*device, depth);
    retire(*device, motion);
    const gfx::ValidationStats v = gfx::validation_stats(*device);
    EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
    vktest::release(device);
}

} // namespace
