// The XeSS back end over a double of libxess.dll: the quality setting by the library's sizes
// or by the ratio, the instance and device requirements checked against lavapipe's real
// extensions and features, the device made with XeSS chosen, and one execution recorded on
// lavapipe (its barriers checked by validation with synchronization validation on).
#include "double_support.h"
#include "gfx/support/vk_test_support.h"

#include "core/config.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/upscale/upscale_pass.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/upscale/xess_api.h"
#include "gfx/upscale/xess_backend.h"
#include "platform/dynlib.h"
#include "platform/process.h"

#include <cstring>
#include <filesystem>

namespace {

using namespace zelk;
using namespace zelk::gfx::upscale;
using upscale_test::set_output_setting;
using upscale_test::set_setting;
using vktest::count_of;
namespace fs = std::filesystem;

// Steers the library double through its zxess_double_ functions. The back end loads the same path,
// so what is set here decides the answers it gets, and its calls can be read back as text. Making
// a Double resets the library's state.
struct Double : upscale_test::LibraryDouble {
    explicit Double(const char* path) : LibraryDouble(path) { fn<void (*)()>("zxess_double_reset")(); }
    // The recorded calls in order, one a line with the arguments that matter, so a test can
    // compare a whole sequence at once.
    std::string calls() { return fn<const char* (*)()>("zxess_double_calls")(); }
    void clear() { fn<void (*)()>("zxess_double_clear_calls")(); }
    // Makes the named XeSS function return r; the tests use negative values as failures.
    void result(const char* name, int32_t r) {
        fn<void (*)(const char*, int32_t)>("zxess_double_set_result")(name, r);
    }
    // Sets the extensions and the Vulkan version the library asks of the instance. The array of
    // pointers lives only for the call, the names themselves are literals in the tests.
    void instance(std::vector<const char*> names, uint32_t min_api) {
        fn<void (*)(uint32_t, const char* const*, uint32_t)>("zxess_double_set_instance")(
            uint32_t(names.size()), names.data(), min_api);
    }
    void device(std::vector<const char*> names) {
        fn<void (*)(uint32_t, const char* const*)>("zxess_double_set_device")(uint32_t(names.size()),
                                                                              names.data());
    }
    // Adds one required feature: the VkStructureType of a feature structure and the position of
    // the flag in it, counted from 0.
    void ask(int32_t type, uint32_t flag) {
        fn<void (*)(int32_t, uint32_t)>("zxess_double_ask_feature")(type, flag);
    }
};

class Xess : public ::testing::Test {
  protected:
    void SetUp() override {
        log = vktest::open_test_log();
        reset_xess();
    }
    // The settings and the back end's state outlive a test, so both are cleared here; otherwise
    // the next test would start with XeSS already chosen.
    void TearDown() override {
        set_output_setting("upscale", "xess_dll", nullptr);
        set_output_setting("dlss", "upscaler", nullptr);
        reset_xess();
    }
    std::string text() { return vktest::log_text(log); }
    fs::path log;
};

// A made-up answer table for from_table. The first index is the quality setting minus 100, the
// second is 0 for width and 1 for height.
struct Sizes {
    uint32_t optimal[7][2], min[7][2], max[7][2];
    bool answers[7];
};
// The size query handed to xess_quality, with a Sizes behind user. False means the library gives
// no answer for that setting. The table covers settings 100 to 106, and each copy of 8 bytes is
// one width and height pair.
bool from_table(void* user, int32_t q, uint32_t opt[2], uint32_t lo[2], uint32_t hi[2]) {
    const Sizes& s = *static_cast<const Sizes*>(user);
    if (!s.answers[q - 100]) return false;
    std::memcpy(opt, s.optimal[q - 100], 8);
    std::memcpy(lo, s.min[q - 100], 8);
    std::memcpy(hi, s.max[q - 100], 8);
    return true;
}

TEST_F(Xess, QualityByTheLibrarysSizesOrByTheRatio) {
    struct Case {
        uint32_t rw, rh, ow, oh;
        int32_t quality;
    };
    // Without a size query, output width over render width decides: 2560 / 1280 = 2 gives 102, 2.2
    // gives 101, 1.7 gives 103, 1.5 gives 104 and 1.2 gives 105; both 2.65 and 3 give 100. A
    // render size equal to the output or larger gives 106.
    const Case by_ratio[] = {
        {1280, 720, 2560, 1440, 102}, {1920, 1080, 1920, 1080, 106}, {2000, 1200, 1920, 1080, 106},
        {1000, 600, 3000, 1800, 100}, {1000, 600, 2200, 1320, 101},  {1000, 600, 1700, 1020, 103},
        {1000, 600, 1500, 900, 104},  {1000, 600, 1200, 720, 105},   {1000, 600, 2650, 1590, 100}};
    for (const Case& c : by_ratio)
        EXPECT_EQ(xess_quality(c.rw, c.rh, c.ow, c.oh, nullptr, nullptr), c.quality) << c.ow << "/" << c.rw;
    // The library's ranges: of those holding the render size, the nearest optimal width; the
    // first wins a tie; none holding it falls back to the ratio.
    Sizes s{};
    // Settings 100 to 105 answer with the same range, 800x450 to 1600x900. Setting 106 stays
    // without an answer.
    for (int q = 0; q < 6; ++q) {
        s.answers[q] = true;
        s.min[q][0] = 800, s.min[q][1] = 450, s.max[q][0] = 1600, s.max[q][1] = 900;
    }
    s.optimal[0][0] = 900, s.optimal[1][0] = 1100, s.optimal[2][0] = 1300, s.optimal[3][0] = 1100;
    s.answers[4] = false;
    s.min[5][0] = 1250; // 105 would be nearest but its range starts above the render width
    s.optimal[5][0] = 1200;
    // For a width of 1200, setting 100 is 300 away and 101, 102 and 103 are each 100 away, so the
    // first of those three wins. 104 gives no answer, and 105 is ruled out by its range.
    EXPECT_EQ(xess_quality(1200, 700, 2560, 1440, from_table, &s), 101);
    EXPECT_EQ(xess_quality(700, 400, 2560, 1440, from_table, &s), 100) << "outside every range: ratio 3.66";
    // Equal sizes mean native anti-aliasing even though the table has no answer for 106.
    EXPECT_EQ(xess_quality(2560, 1440, 2560, 1440, from_table, &s), 106);
}

TEST_F(Xess, RequirementsAgainstLavapipe) {
    // Made before XeSS is chosen, so its creation does not involve the library. The test calls the
    // requirement functions by hand and uses the device only for its real extensions and features.
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    // Not chosen: the library is never looked at, and the back end says why once.
    std::vector<const char*> wanted;
    xess_instance_requirements({}, wanted);
    // Called twice because the reason must be logged only once.
    EXPECT_EQ(make_xess(device.get()), nullptr);
    EXPECT_EQ(make_xess(device.get()), nullptr);
    EXPECT_EQ(
        count_of(text(),
                 "XeSS cannot run: it was not chosen when the game started (applies at the next start)"),
        1);
    EXPECT_EQ(count_of(text(), "libxess.dll"), 0);

    set_output_setting("dlss", "upscaler", "xess");
    set_output_setting("upscale", "xess_dll", XESS_DOUBLE);
    Double d(XESS_DOUBLE);
    auto& vk = gfx::vk_entry_points;
    uint32_t n = 0;
    // The usual pair of calls: the first fetches the count, the second fills the list. The same is
    // done for the GPU's extensions below.
    vk.vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> loader(n);
    vk.vkEnumerateInstanceExtensionProperties(nullptr, &n, loader.data());
    n = 0;
    vk.vkEnumerateDeviceExtensionProperties(device->physical_device, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> gpu(n);
    vk.vkEnumerateDeviceExtensionProperties(device->physical_device, nullptr, &n, gpu.data());

    // Instance: 1.3.1 refused; an extension the loader lacks refused; then accepted.
    d.instance({"VK_KHR_get_physical_device_properties2"}, VK_MAKE_API_VERSION(0, 1, 3, 1));
    xess_instance_requirements(loader, wanted);
    EXPECT_TRUE(wanted.empty());
    EXPECT_EQ(count_of(text(), "XeSS 2.0.1 loaded from " + std::string(XESS_DOUBLE)), 1);
    EXPECT_EQ(count_of(text(), "XeSS asks for Vulkan 1.3; the runtime makes a 1.3 instance: XeSS off"), 1);
    d.instance({"VK_KHR_get_physical_device_properties2", "VK_ZZ_not_here"}, VK_MAKE_API_VERSION(0, 1, 3, 0));
    xess_instance_requirements(loader, wanted);
    EXPECT_TRUE(wanted.empty());
    EXPECT_EQ(
        count_of(text(),
                 "the Vulkan loader lacks instance extension VK_ZZ_not_here, which XeSS asks for: XeSS off"),
        1);
    // A version below 1.3 is fine. The extension is already in the list, and must not be added a
    // second time.
    d.instance({"VK_KHR_get_physical_device_properties2"}, VK_MAKE_API_VERSION(0, 1, 2, 0));
    wanted = {"VK_KHR_get_physical_device_properties2"};
    xess_instance_requirements(loader, wanted);
    EXPECT_EQ(wanted.size(), 1u) << "already in the list";

    // Device: each refusal leaves the list and the chain alone.
    VkPhysicalDeviceFeatures2 have =
        gfx::vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    vk.vkGetPhysicalDeviceFeatures2(device->physical_device, &have);
    // VkPhysicalDeviceFeatures is a plain run of VkBool32 with robustBufferAccess first, so it can
    // be read as an array whose index is the flag number the double takes.
    const VkBool32* flags = &have.features.robustBufferAccess;
    // Looks for the first core feature this GPU does not have. It starts at 1 because flag 0,
    // robustBufferAccess, has a refusal row of its own.
    uint32_t lacking = 1;
    while (lacking < sizeof have.features / 4 && flags[lacking])
        ++lacking;
    ASSERT_LT(lacking, sizeof have.features / 4) << "lavapipe lacks some core feature";
    // That row is only meaningful if the GPU has the feature: the refusal then comes from the
    // runtime keeping it off.
    ASSERT_TRUE(have.features.robustBufferAccess);
    // One thing the library may ask for that the runtime must turn down, with the log line that
    // names it. Where a row asks for structure 51 first, that request can be met, so the check has
    // to go on to the next one.
    struct Refusal {
        const char* name;
        std::vector<const char*> extensions;
        std::vector<std::pair<int32_t, uint32_t>> features;
        std::string line;
    };
    const Refusal refusals[] = {
        {"an extension the GPU lacks",
         {"VK_KHR_push_descriptor", "VK_ZZ_gpu_lacks"},
         {},
         "the GPU lacks VK_ZZ_gpu_lacks, which XeSS asks for: XeSS off"},
        {"robust buffer access, which the GPU has",
         {},
         {{51, 0}, {1000059000, 0}},
         "the GPU lacks feature 0 of structure 1000059000 (or the runtime keeps it off), which XeSS asks "
         "for: XeSS off"},
        {"robust image access",
         {},
         {{53, 0}},
         "the GPU lacks feature 0 of structure 53 (or the runtime keeps it off)"},
        {"a core feature lavapipe lacks",
         {},
         {{1000059000, lacking}},
         "the GPU lacks feature " + std::to_string(lacking) +
             " of structure 1000059000 (or the runtime keeps it off)"},
        {"a structure the runtime does not check",
         {},
         {{51, 0}, {1000044000, 0}},
         "XeSS asks for features in structure 1000044000, which the runtime does not enable: XeSS off"},
    };
    // Starts with one entry, so the loop can tell that a refusal added nothing and removed
    // nothing.
    std::vector<const char*> device_wanted = {"VK_KHR_swapchain"};
    void* head = nullptr;
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        // Drops what the row before asked for; otherwise its refusal could come first and hide the
        // one under test.
        d.fn<void (*)()>("zxess_double_reset")();
        d.device(r.extensions);
        for (auto [type, flag] : r.features)
            d.ask(type, flag);
        xess_device_requirements(device->instance, device->physical_device, gpu, device_wanted, head);
        // The log grows over the whole loop, so each row needs a line that no other row produces.
        EXPECT_EQ(count_of(text(), r.line), 1);
        EXPECT_EQ(device_wanted.size(), 1u);
        EXPECT_EQ(head, nullptr);
        EXPECT_FALSE(xess_ready());
    }
    d.fn<void (*)()>("zxess_double_reset")();
    // The feature query itself fails here, which turns XeSS off just as an unmet request does.
    d.result("xessVKGetRequiredDeviceFeatures", -1);
    xess_device_requirements(device->instance, device->physical_device, gpu, device_wanted, head);
    EXPECT_EQ(count_of(text(), "XeSS gave no device feature list for this GPU: XeSS off"), 1);
    // Supported features in core structures: accepted, the extensions appended.
    d.fn<void (*)()>("zxess_double_reset")();
    // The swapchain extension is in the list already: it shows in the log among the extensions
    // asked for, but is not appended again.
    d.device({"VK_KHR_push_descriptor", "VK_KHR_swapchain"});
    d.ask(51, 0);         // sampler mirror clamp to edge
    d.ask(1000207000, 0); // timeline semaphore
    xess_device_requirements(device->instance, device->physical_device, gpu, device_wanted, head);
    EXPECT_EQ(device_wanted, (std::vector<const char*>{"VK_KHR_swapchain", "VK_KHR_push_descriptor"}));
    EXPECT_EQ(head, nullptr) << "no mutable-descriptor structure asked for";
    EXPECT_TRUE(xess_ready());
    EXPECT_EQ(
        count_of(
            text(),
            "the device is made with what XeSS needs (extensions: VK_KHR_push_descriptor, VK_KHR_swapchain)"),
        1);
    EXPECT_EQ(gfx::validation_stats(*device).errors, 0u);
    EXPECT_EQ(gfx::validation_stats(*device).warnings, 0u);
    vktest::release(device);
}

// Four images on the device in GENERAL layout, as the replay hands them over.
struct Images {
    Img colour, depth, motion, output;
    // Colour, depth and motion get the render size w by h, the output gets ow by oh. The chain
    // stops at the first failure, so the layout change is recorded only when all four images
    // exist.
    bool make(gfx::Device& d, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh) {
        return ensure_upscale_image(d, colour, w, h, VK_FORMAT_R16G16B16A16_SFLOAT, "t colour") &&
               ensure_upscale_image(d, depth, w, h, VK_FORMAT_R32_SFLOAT, "t depth") &&
               ensure_upscale_image(d, motion, w, h, VK_FORMAT_R16G16_SFLOAT, "t motion") &&
               ensure_upscale_image(d, output, ow, oh, VK_FORMAT_R16G16B16A16_SFLOAT, "t output") &&
               gfx::submit_once(d, [&](VkCommandBuffer cmd) {
                   for (Img* i : {&colour, &depth, &motion, &output})
                       make_general_once(cmd, *i);
               });
    }
    // Must run before the device is released, as the images are retired on it.
    void release(gfx::Device& d) {
        for (Img* i : {&colour, &depth, &motion, &output})
            retire(d, *i);
    }
};

// Records one evaluation in a command buffer of its own and returns the back end's answer. The
// buffer is submitted even when the answer is false, so barriers recorded on the failure path also
// go through validation.
bool evaluate(gfx::Device& device, TemporalBackend& be, const BackendInputs& in) {
    bool ok = false;
    EXPECT_TRUE(gfx::submit_once(device, [&](VkCommandBuffer cmd) { ok = be.evaluate(cmd, in); }));
    return ok;
}

TEST_F(Xess, DeviceMadeWithXessAndExecutionsRecorded) {
    // The settings and the double's answers have to be in place before make_device, because XeSS
    // is asked for its requirements while the instance and the device are made.
    set_output_setting("dlss", "upscaler", "xess");
    set_output_setting("upscale", "xess_dll", XESS_DOUBLE);
    Double d(XESS_DOUBLE);
    d.instance({"VK_KHR_get_physical_device_properties2"}, VK_MAKE_API_VERSION(0, 1, 3, 0));
    d.device({"VK_KHR_push_descriptor"});
    d.ask(51, 0);
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    // The order of device creation: instance extensions first, then the device extensions and
    // features for the chosen GPU. No context is made yet.
    EXPECT_EQ(d.calls(), "xessVKGetRequiredInstanceExtensions\nxessVKGetRequiredDeviceExtensions "
                         "gpu\nxessVKGetRequiredDeviceFeatures gpu\n");
    EXPECT_TRUE(xess_ready());
    TemporalBackend* be = backend_for(kXess, *device, false);
    ASSERT_NE(be, nullptr);
    EXPECT_STREQ(be->name(), "XeSS 2.0.1");

    Images img;
    ASSERT_TRUE(img.make(*device, 8, 8, 16, 16));
    BackendInputs in = backend_inputs(img.colour, img.depth, img.motion, img.output);
    in.jitter[0] = 0.25f;
    in.jitter[1] = -0.25f;
    in.reset = true;
    d.clear();
    ASSERT_TRUE(evaluate(*device, *be, in));
    // The first evaluation does the whole set-up: context, log callback, pipelines,
    // initialisation, velocity scale and then the execution. The scale is the render size, 8 by 8.
    // Each image is listed as its VkFormat and size: 97 is R16G16B16A16_SFLOAT, 83 is
    // R16G16_SFLOAT and 100 is R32_SFLOAT.
    EXPECT_EQ(d.calls(), "xessVKCreateContext device\nxessSetLoggingCallback ours level "
                         "2\nxessVKBuildPipelines ours cache none blocking 1 flags 258\n"
                         "xessVKInit ours out 16x16 quality 102 flags 258\nxessSetVelocityScale ours 8 8\n"
                         "xessVKExecute ours cmd colour 97:8x8 velocity 83:8x8 depth 100:8x8 output 97:16x16 "
                         "jitter 0.25 -0.25 exposure 1 reset 1 "
                         "input 8x8\n");
    EXPECT_EQ(count_of(text(), "xess: context made and its pipelines built in "), 1);
    EXPECT_EQ(count_of(text(), "xess: XeSS 2.0.1: 8x8 -> 16x16 (2.00x), quality setting 102, HDR, inverted "
                               "depth, auto exposure"),
              1);
    // The library's messages: warnings and worse.
    d.fn<void (*)(const char*, int32_t)>("zxess_double_log")("chatter", 1);
    d.fn<void (*)(const char*, int32_t)>("zxess_double_log")("careful", 2);
    d.fn<void (*)(const char*, int32_t)>("zxess_double_log")(nullptr, 3);
    EXPECT_EQ(count_of(text(), "chatter"), 0);
    EXPECT_EQ(count_of(text(), "xess: careful"), 1);

    // A render size that keeps the quality: only the velocity scale.
    in.input_height = 7;
    in.reset = false;
    d.clear();
    ASSERT_TRUE(evaluate(*device, *be, in));
    EXPECT_EQ(count_of(d.calls(), "xessVKInit"), 0);
    // The scale follows the new height, and the execution comes straight after it with nothing in
    // between.
    EXPECT_EQ(count_of(d.calls(), "xessSetVelocityScale ours 8 7\nxessVKExecute"), 1);
    // Equal sizes: native anti-aliasing, initialised again after the device went idle.
    in.input_width = in.input_height = 16;
    d.clear();
    ASSERT_TRUE(evaluate(*device, *be, in));
    EXPECT_EQ(count_of(d.calls(), "xessVKInit ours out 16x16 quality 106 flags 258"), 1);
    EXPECT_EQ(count_of(text(), "xess: XeSS 2.0.1: native AA at 16x16, HDR, inverted depth, auto exposure"),
              1);

    // A failing execution switches it off; the barriers back to GENERAL are still recorded.
    in.input_width = in.input_height = 8;
    d.result("xessVKExecute", -3);
    EXPECT_FALSE(evaluate(*device, *be, in));
    EXPECT_EQ(be->last_error(), "xessVKExecute failed (-3): XeSS off");
    EXPECT_EQ(count_of(text(), "xess: xessVKExecute failed (-3): XeSS off"), 1);
    // Once off, the back end returns false without calling the library again, so the call list
    // stays empty.
    d.clear();
    EXPECT_FALSE(evaluate(*device, *be, in));
    EXPECT_EQ(d.calls(), "");

    // The images go before the device, and the validation counters are read while the device still
    // exists.
    img.release(*device);
    const gfx::ValidationStats v = gfx::validation_stats(*device);
    EXPECT_EQ(v.errors, 0u) << v.first_error;
    EXPECT_EQ(v.warnings, 0u);
    vktest::release(device);
    // The double stays loaded after the device is gone, so the calls made during shut-down can
    // still be read.
    EXPECT_EQ(count_of(d.calls(), "xessDestroyContext ours"), 1) << "at device shut-down";
}

TEST_F(Xess, WithoutTheOptionalEntryPointsTheRatioDecides) {
    // Made while XeSS is not chosen; the requirement functions are then called by hand, which is
    // what lets make_xess return a back end.
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    set_output_setting("dlss", "upscaler", "xess");
    set_output_setting("upscale", "xess_dll", XESS_DOUBLE_BARE);
    // This build of the double lacks the functions the back end can do without.
    Double d(XESS_DOUBLE_BARE);
    std::vector<const char*> wanted;
    void* head = nullptr;
    xess_instance_requirements({}, wanted);
    xess_device_requirements(device->instance, device->physical_device, {}, wanted, head);
    TemporalBackend* be = make_xess(device.get());
    ASSERT_NE(be, nullptr);
    Images img;
    ASSERT_TRUE(img.make(*device, 8, 8, 16, 16));
    d.clear();
    ASSERT_TRUE(evaluate(*device, *be, backend_inputs(img.colour, img.depth, img.motion, img.output)));
    // Initialisation directly follows the context: no log callback is set and no pipelines are
    // built ahead. The quality of 102 comes from the ratio 16 / 8 = 2.
    EXPECT_EQ(count_of(d.calls(), "xessVKCreateContext device\nxessVKInit ours out 16x16 quality 102"), 1);
    EXPECT_EQ(count_of(text(), "8x8 -> 16x16 (2.00x), quality setting 102 by the ratio, HDR"), 1);
    // A failing initialisation: off with its name.
    reset_xess();
    set_output_setting("upscale", "xess_dll", XESS_DOUBLE_BARE);
    xess_instance_requirements({}, wanted);
    xess_device_requirements(device->instance, device->physical_device, {}, wanted, head);
    be = make_xess(device.get());
    ASSERT_NE(be, nullptr);
    // Set after the back end is made, because initialisation happens only in the first evaluation.
    d.result("xessVKInit", -7);
    EXPECT_FALSE(evaluate(*device, *be, backend_inputs(img.colour, img.depth, img.motion, img.output)));
    EXPECT_EQ(be->last_error(), "xessVKInit failed (-7): XeSS off");
    img.release(*device);
    EXPECT_EQ(gfx::validation_stats(*device).errors, 0u);
    vktest::release(device);
}

} // namespace
