// The FSR 3 upscaling back end over a double of the FidelityFX library: the folder search and
// its notes, loading and its failures, the recorded context and dispatch values, the context
// kept for a smaller render size and remade for a larger one, the older back-end record tried
// after a refusal, and nothing reaching the library after a failed dispatch.
#include "double_support.h"
#include "gfx/support/vk_test_support.h"

#include "core/config.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/upscale/ffx_backend.h"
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

// Makes an empty file and any folders above it. That is enough for the search, which goes by file
// names, while loading such a file fails; the tests use both.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
}

using Double = upscale_test::FfxDouble;

// Gives each test an emptied folder as the launcher's directory and a back end that has not tried
// to load anything. Settings, environment and back end are shared by the whole process, so they
// are put back afterwards.
class FfxBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        log = vktest::open_test_log();
        root = vktest::test_dir() / "ffx";
        fs::remove_all(root);
        fs::create_directories(root);
        platform::set_env("ZELK_LAUNCHER_DIR", root.c_str());
        reset_ffx_backend();
    }
    void TearDown() override {
        set_output_setting("upscale", "fsr_dll", nullptr);
        set_output_setting("upscale", "fsr_version", nullptr);
        set_output_setting("dlss", "upscaler", nullptr);
        platform::unset_env("ZELK_LAUNCHER_DIR");
        reset_ffx_backend();
    }
    std::string text() { return vktest::log_text(log); }
    // The search takes folders with a closing slash and appends file names directly, so expected
    // paths are built in the same form.
    static std::string dir(const fs::path& p) { return p.string() + "/"; }
    fs::path log, root;
};

// Probes made-up folders directly, without the settings or the real search order, and checks which
// file is picked and what is said about it.
TEST_F(FfxBackend, FolderProbing) {
    constexpr const char* kUp = "amd_fidelityfx_upscaler_vk.dll";
    constexpr const char* kLoader = "amd_fidelityfx_loader_vk.dll";
    constexpr const char* kOld = "amd_fidelityfx_vk.dll";
    struct Case {
        const char* name;
        std::vector<std::vector<const char*>> folders; // the files of each folder, in search order
        int hit_folder;                                // -1: none
        const char* dll;
        const char* version;
        const char* note; // after the folder (the reason, or the warning logged)
    };
    const Case cases[] = {
        {"upscaler and loader: the loader", {{kUp, kLoader}}, 0, kLoader, "v2.4.0", nullptr},
        {"upscaler alone", {{kUp}}, 0, kUp, "v2.4.0", nullptr},
        {"the older library", {{kOld}}, 0, kOld, "v1.1.4", nullptr},
        {"older with a loader: used, with the note",
         {{kOld, kLoader}},
         0,
         kOld,
         "v1.1.4",
         " has amd_fidelityfx_loader_vk.dll but not amd_fidelityfx_upscaler_vk.dll (FSR SDK v2.4.0): the "
         "v1.1.4 "
         "amd_fidelityfx_vk.dll there is used instead"},
        {"a loader alone, nothing later",
         {{kLoader}, {}},
         -1,
         nullptr,
         "",
         " has amd_fidelityfx_loader_vk.dll but lacks amd_fidelityfx_upscaler_vk.dll (FSR SDK v2.4.0, "
         "signedbin)"},
        {"a loader alone, then a folder with the library", {{kLoader}, {kUp}}, 1, kUp, "v2.4.0", "signedbin"},
        {"a directory under the library's name is no file", {{}, {kOld}}, 1, kOld, "v1.1.4", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous case's files, since the folders are numbered from 0 again.
        fs::remove_all(root / "p");
        std::vector<std::string> folders;
        for (size_t i = 0; i < c.folders.size(); ++i) {
            const fs::path f = root / "p" / std::to_string(i);
            // Made even when the case lists no files, so an empty folder is tested as one that
            // exists.
            fs::create_directories(f);
            for (const char* file : c.folders[i])
                touch(f / file);
            folders.push_back(dir(f));
        }
        // This case is recognised by the word "directory" in its name; renaming it would drop the
        // setup and leave folder 0 merely empty.
        if (std::string(c.name).find("directory") != std::string::npos)
            fs::create_directories(root / "p" / "0" / kUp);
        // The log grows through the whole test. Cutting off what was there before leaves only the
        // lines of this case.
        const std::string before = text();
        const FsrDllInfo info = probe_fsr_folders(folders, "");
        const std::string logged = text().substr(before.size());
        if (c.hit_folder < 0) {
            EXPECT_EQ(info.path, "");
            // The reason speaks of the first folder, the one with the lone loader, although an
            // empty one was searched after it.
            EXPECT_EQ(info.reason, folders[0] + c.note);
        } else {
            EXPECT_EQ(info.path, folders[size_t(c.hit_folder)] + c.dll);
            EXPECT_EQ(info.version, c.version);
            // One line when a note is expected and none otherwise, so a plain hit has to stay
            // silent.
            EXPECT_EQ(count_of(logged, "fsr3: "), c.note ? 1 : 0) << logged;
            if (c.note) {
                EXPECT_NE(logged.find(c.note), std::string::npos) << logged;
            }
        }
    }
    // Nothing anywhere: the reason names every folder searched.
    const std::vector<std::string> empty = {dir(root / "a"), dir(root / "b")};
    EXPECT_EQ(probe_fsr_folders(empty, "").reason,
              "amd_fidelityfx_upscaler_vk.dll (FSR SDK v2.4.0, with amd_fidelityfx_loader_vk.dll) or "
              "amd_fidelityfx_vk.dll (v1.1.4) "
              "is in none of " +
                  empty[0] + ", " + empty[1]);
}

// Checks the order of the search first and then that the settings follow it.
TEST_F(FfxBackend, NamedFolderAndSearchOrder) {
    // The setting's folder: a directory as it is, a file's folder, a bare name gives none.
    fs::create_directories(root / "named");
    EXPECT_EQ(dll_folder_of(""), "");
    EXPECT_EQ(dll_folder_of((root / "named").string()), dir(root / "named"));
    // The file does not exist: only the folder part of the path counts.
    EXPECT_EQ(dll_folder_of((root / "named" / "x.dll").string()), dir(root / "named"));
    EXPECT_EQ(dll_folder_of("x.dll"), "");

    const std::string exe = fs::path(platform::executable_path()).parent_path().string() + "/";
    const std::string cwd = platform::current_directory() + "/";
    // Order matters, as the first folder with a usable library wins: the named one, then
    // upscalers/fsr beside the executable, in the launcher's folder and in the current directory,
    // then the older places beside the executable.
    std::vector<std::string> want = {dir(root / "named"), exe + "upscalers/fsr/",
                                     dir(root) + "upscalers/fsr/"};
    // When the tests run from the executable's own folder both paths are the same, and the search
    // lists that folder once.
    if (cwd + "upscalers/fsr/" != want[1]) want.push_back(cwd + "upscalers/fsr/");
    want.push_back(exe + "upscalers/fsr3/");
    want.push_back(exe);
    EXPECT_EQ(fsr_search_folders((root / "named").string()), want);
    // A folder already in the list, in other case, is not searched twice.
    const std::vector<std::string> upper = fsr_search_folders(to_upper_ascii(exe + "upscalers/fsr/"));
    EXPECT_EQ(upper.size(), want.size() - 1);
    EXPECT_EQ(upper[0], to_upper_ascii(exe + "upscalers/fsr/"));

    // An empty named folder while the launcher's folder has the library: that one, with the warning.
    touch(root / "upscalers" / "fsr" / "amd_fidelityfx_upscaler_vk.dll");
    set_output_setting("upscale", "fsr_dll", (root / "named").c_str());
    const FsrDllInfo info = fsr_dll_info();
    // The executable's upscalers/fsr comes earlier in the order, so this holds only while no
    // library lies there.
    EXPECT_EQ(info.path, dir(root) + "upscalers/fsr/amd_fidelityfx_upscaler_vk.dll");
    EXPECT_TRUE(fsr_dll_found());
    // Two lookups have been made by now, and the warning may appear only once.
    EXPECT_EQ(count_of(text(),
                       "[upscale] fsr_dll names " + dir(root / "named") +
                           ", which has neither amd_fidelityfx_upscaler_vk.dll nor amd_fidelityfx_vk.dll: " +
                           info.path + " is used"),
              1);
}

// With no upscaler chosen just the history weight applies, as for the built-in one. "auto" keeps
// all three rows because it can end in different upscalers, and the name is matched in either
// case. Rows outside these three apply whatever is chosen.
TEST_F(FfxBackend, RowsThatApplyToTheChosenUpscaler) {
    struct Case {
        const char* upscaler;
        bool preset, sharpness, history_weight;
    };
    const Case cases[] = {{nullptr, false, false, true}, {"dlss", true, false, false},
                          {"FSR", false, true, false},   {"fsr3", false, true, false},
                          {"auto", true, true, true},    {"xess", false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.upscaler ? c.upscaler : "default");
        set_output_setting("dlss", "upscaler", c.upscaler);
        EXPECT_EQ(upscaler_row_applies("dlss", "preset"), c.preset);
        EXPECT_EQ(upscaler_row_applies("dlss", "sharpness"), c.sharpness);
        EXPECT_EQ(upscaler_row_applies("dlss", "history_weight"), c.history_weight);
        EXPECT_TRUE(upscaler_row_applies("dlss", "dump_every"));
        EXPECT_TRUE(upscaler_row_applies("upscale", "preset"));
    }
}

// Goes through three ways loading can fail: no file, a file that is no library, and a library
// without the API. Each ends in a null back end and one line of explanation.
TEST_F(FfxBackend, LoadingFailuresFallBackAndAreNotRetried) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    set_output_setting("upscale", "fsr_dll", (root / "none").c_str());
    EXPECT_EQ(make_ffx(device.get()), nullptr);
    // The second try must give the same null without a second search; the count of one log line
    // below proves it.
    EXPECT_EQ(make_ffx(device.get()), nullptr);
    EXPECT_EQ(
        count_of(text(), "FSR 3 upscaling is not available: amd_fidelityfx_upscaler_vk.dll (FSR SDK v2.4.0"),
        1);
    EXPECT_EQ(count_of(text(), "; the built-in upscaler is used"), 1);
    // Not a library at all, then a library without the API.
    touch(root / "bad" / "amd_fidelityfx_vk.dll");
    set_output_setting("upscale", "fsr_dll", (root / "bad").c_str());
    // The failure is remembered, so a changed setting has no effect until the back end is reset.
    reset_ffx_backend();
    EXPECT_EQ(backend_for(kFsr3, *device, false), nullptr);
    // The match ends before the error number, which is the system's to choose.
    EXPECT_EQ(
        count_of(text(), "LoadLibrary of " + dir(root / "bad") + "amd_fidelityfx_vk.dll failed (error "), 1);
    // The empty file of the same name is in the way, so the copy has to overwrite it.
    fs::copy_file(NOT_FFX_LIBRARY, root / "bad" / "amd_fidelityfx_vk.dll",
                  fs::copy_options::overwrite_existing);
    reset_ffx_backend();
    EXPECT_EQ(make_ffx(device.get()), nullptr);
    EXPECT_EQ(count_of(text(), "the DLL does not export the FidelityFX API"), 1);
    EXPECT_EQ(validation_stats(*device).errors, 0u);
    vktest::release(device);
}

// Follows one back end through its life: first context, reuse, two remakes, and shutdown after an
// error. Two fresh ones then meet refused contexts. The inputs carry over from step to step, so
// changing an early size changes the text expected later.
TEST_F(FfxBackend, ContextAndDispatchOverTheDouble) {
    const fs::path folder = root / "upscalers" / "fsr";
    fs::create_directories(folder);
    // The copy gets the name the search looks for in the launcher's folder, so the back end finds
    // it without a setting.
    fs::copy_file(FFX_DOUBLE, folder / "amd_fidelityfx_upscaler_vk.dll");
    // Opened from the same path the back end will load, so both use one module and share its
    // static record and script.
    Double d((folder / "amd_fidelityfx_upscaler_vk.dll").string());
    // The missing name in the middle must not end the list or crash the log line; it is printed as
    // "?".
    static const char* const kVersions[] = {"3.0.4", nullptr, "3.1"};
    d.fn<void (*)(int, const char* const*)>("zffx_double_set_versions")(3, kVersions);
    d.fn<void (*)(const char*)>("zffx_double_set_provider")("3.1.4");
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(make_ffx(nullptr), nullptr) << "without a device nothing is tried";
    TemporalBackend* be = backend_for(kFsr3, *device, false);
    ASSERT_NE(be, nullptr);
    // Once loaded, the existing back end is returned even without a device.
    EXPECT_EQ(make_ffx(nullptr), be);
    // The exact version is not known before a context exists. After the first evaluation the same
    // name reads "FSR 3.1.4".
    EXPECT_STREQ(be->name(), "FSR 3");
    EXPECT_EQ(count_of(text(), "FidelityFX API loaded from " + folder.string() +
                                   "/amd_fidelityfx_upscaler_vk.dll (FidelityFX SDK v2.4.0 files)"),
              1);

    // The image and command buffer handles are made-up numbers: the double only records them, and
    // the validation count at the end confirms that none reached Vulkan. The fractions are exact
    // in binary, so they print without rounding.
    BackendInputs in = {};
    in.colour = {VkImage(uintptr_t(0x10)), VK_NULL_HANDLE, VK_FORMAT_R16G16B16A16_SFLOAT, 1280, 720};
    in.depth = {VkImage(uintptr_t(0x20)), VK_NULL_HANDLE, VK_FORMAT_R32_SFLOAT, 1280, 720};
    in.motion = {VkImage(uintptr_t(0x30)), VK_NULL_HANDLE, VK_FORMAT_R16G16_SFLOAT, 1280, 720};
    in.output = {VkImage(uintptr_t(0x40)), VK_NULL_HANDLE, VK_FORMAT_B8G8R8A8_UNORM, 2560, 1440};
    in.input_width = 1280;
    in.input_height = 720;
    in.output_width = 2560;
    in.output_height = 1440;
    in.jitter[0] = 0.25f;
    in.jitter[1] = -0.5f;
    in.mv_scale[0] = 1280;
    in.mv_scale[1] = 720;
    in.reset = true;
    in.frame_time_ms = 16.5f;
    in.camera_near = 0.5f;
    in.camera_far = 500;
    in.camera_fov = 1.25f;
    const auto cmd = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x1000));
    ASSERT_TRUE(be->evaluate(cmd, in));
    // The whole text is compared, which fixes the order and number of calls: the versions are
    // asked before the context is made, the provider after it, and the dispatch comes last. The
    // render size of the first evaluation becomes the context's maximum.
    EXPECT_EQ(d.calls(), "ffxQuery versions of 0x10000 device room 8\n"
                         "ffxCreateContext 0x10000 override 102 backend 0x1000003 vk flags 41 max 1280x720 "
                         "up 2560x1440 message\n"
                         "ffxQuery provider ours\n"
                         "ffxDispatch 0x10001 ours cmd colour 4:1280x720 depth 28:1280x720 motion "
                         "18:1280x720 output 0:2560x1440 jitter "
                         "0.25 -0.5 mv 1280 720 render 1280x720 up 2560x1440 sharpen 0 0 dt 16.5 exposure 1 "
                         "reset 1 camera 0.5 500 1.25 "
                         "metres 1 flags 0\n");
    EXPECT_STREQ(be->name(), "FSR 3.1.4");
    EXPECT_EQ(count_of(text(), "fsr3: the DLL offers 3.0.4, ?, 3.1; using 3.1 ([upscale] fsr_version)"), 1);
    EXPECT_EQ(
        count_of(text(),
                 "fsr3: context made: FSR 3.1.4, 1280x720 -> 2560x1440, HDR, inverted depth, auto exposure"),
        1);
    EXPECT_EQ(count_of(text(), "fsr3: context \xC3\xBCp\xE2\x86\x92\xF0\x9F\x98\x80"), 1)
        << "the message in UTF-8";

    // A smaller render size keeps the context; sharpening follows the sharpness.
    in.input_width = 1000;
    in.input_height = 700;
    in.sharpness = 0.5f;
    d.clear();
    ASSERT_TRUE(be->evaluate(cmd, in));
    EXPECT_EQ(count_of(d.calls(), "ffxCreateContext"), 0);
    EXPECT_EQ(count_of(d.calls(), "render 1000x700 up 2560x1440 sharpen 1 0.5"), 1);
    // One pixel more than the context's largest: remade (the device idle first).
    in.input_width = 1281;
    d.clear();
    ASSERT_TRUE(be->evaluate(cmd, in));
    // The text runs across two lines to prove that the old context is destroyed before the library
    // is asked anything for the new one.
    EXPECT_EQ(count_of(d.calls(), "ffxDestroyContext ours\nffxQuery versions"), 1);
    EXPECT_EQ(
        count_of(
            d.calls(),
            "ffxCreateContext 0x10000 override 102 backend 0x1000003 vk flags 41 max 1281x700 up 2560x1440"),
        1);
    EXPECT_EQ(d.live(), 1);
    EXPECT_EQ(count_of(text(), "the DLL offers"), 1) << "the same offer is logged once";
    // Another output size: remade, here with a version the library does not offer.
    set_output_setting("upscale", "fsr_version", "9.9");
    in.output_width = 1920;
    d.clear();
    ASSERT_TRUE(be->evaluate(cmd, in));
    EXPECT_EQ(count_of(d.calls(),
                       "ffxCreateContext 0x10000 backend 0x1000003 vk flags 41 max 1281x700 up 1920x1440"),
              1);
    EXPECT_EQ(count_of(text(), "fsr3: the DLL offers 3.0.4, ?, 3.1, none named 9.9 ([upscale] fsr_version): "
                               "its default is used"),
              1);

    // A failed dispatch turns it off: nothing reaches the library afterwards.
    d.result("ffxDispatch", 7);
    d.clear();
    EXPECT_FALSE(be->evaluate(cmd, in));
    // The failure is told in the log; the back end's own error text stays empty.
    EXPECT_EQ(be->last_error(), "");
    EXPECT_EQ(count_of(text(), "fsr3: ffxDispatch failed (7): FSR 3 off"), 1);
    d.clear();
    EXPECT_FALSE(be->evaluate(cmd, in));
    // A new output size would normally remake the context. Being switched off has to be checked
    // before that.
    in.output_width = 640;
    EXPECT_FALSE(be->evaluate(cmd, in));
    EXPECT_EQ(d.calls(), "");

    // A fresh back end on an AMD GPU that brings its own version (no query), whose newer
    // back-end record is refused: retried with the older one.
    reset_ffx_backend();
    d.result("ffxDispatch", 0);
    // Refuses only creations with the newer back-end record and lets the older one through.
    d.result("ffxCreateContext.new", 5);
    // Saved because the changed identity would otherwise carry over into the last part, which
    // needs the device's real properties.
    const VkPhysicalDeviceProperties props = device->properties;
    device->properties.vendorID = 0x1002;
    device->properties.deviceID = 0x7550;
    set_output_setting("upscale", "fsr_version", nullptr);
    be = make_ffx(device.get());
    ASSERT_NE(be, nullptr);
    d.clear();
    ASSERT_TRUE(be->evaluate(cmd, in));
    EXPECT_EQ(count_of(d.calls(), "ffxQuery versions"), 0);
    // Both attempts have to follow each other directly, with 0x1000003 first and 0x3 second. No
    // override appears, since no version was asked for.
    EXPECT_EQ(
        count_of(d.calls(),
                 "ffxCreateContext 0x10000 backend 0x1000003 vk flags 41 max 1281x700 up 640x1440 message\n"
                 "ffxCreateContext 0x10000 backend 0x3 vk flags 41"),
        1);
    // Both refused: off with the error, and no dispatch.
    reset_ffx_backend();
    device->properties = props;
    // Now the older record is refused too, leaving nothing to fall back on.
    d.result("ffxCreateContext", 9);
    be = make_ffx(device.get());
    ASSERT_NE(be, nullptr);
    d.clear();
    EXPECT_FALSE(be->evaluate(cmd, in));
    // Two attempts in one evaluation and then an end: the next evaluation below must not start
    // another pair.
    EXPECT_EQ(count_of(d.calls(), "ffxCreateContext"), 2);
    EXPECT_EQ(count_of(d.calls(), "ffxDispatch"), 0);
    EXPECT_EQ(count_of(text(), "fsr3: ffxCreateContext (upscale 1281x700 -> 640x1440) failed (9): FSR 3 off"),
              1);
    d.clear();
    EXPECT_FALSE(be->evaluate(cmd, in));
    EXPECT_EQ(d.calls(), "");
    // Done before the device is released, because the contexts were made on it. The double stays
    // open through its own handle, so its count of live contexts can still be read.
    reset_ffx_backend();
    EXPECT_EQ(d.live(), 0) << "every context made was destroyed";
    EXPECT_EQ(validation_stats(*device).errors, 0u);
    vktest::release(device);
}

} // namespace
