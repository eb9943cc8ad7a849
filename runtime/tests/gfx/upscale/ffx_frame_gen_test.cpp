// FSR 3 frame generation over the FidelityFX double and a recorded device function table:
// the queue rule, the interceptors (first creation, remake, a handle the library destroyed, the
// plain swapchain after a refusal), generation off on the first eligible frame and on at the
// second, off on a held frame, the prepare dispatch's values and the reset handed to the present
// thread.
#include "double_support.h"
#include "gfx/support/vk_test_support.h"

#include "core/config.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/upscale/dlss_frame_gen.h"
#include "gfx/upscale/ffx_frame_gen.h"
#include "gfx/upscale/frame_gen_present.h"
#include "gfx/upscale/upscale_pass.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_memory.h"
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

// The device's own swapchain functions: each call recorded.
std::string g_table;
// Formats one line of at most 159 characters, as snprintf cuts anything longer, and appends it
// with a newline to g_table. Tests compare the whole string, so the order of device calls is
// checked along with their arguments.
template <class... A> void rec(const char* fmt, A... a) {
    char b[160];
    std::snprintf(b, sizeof b, fmt, a...);
    g_table += b;
    g_table += '\n';
}
// Turns the queue index into the handle: index 0 gives 0x100, the value SetUp stores in
// device.queue, and the three extra queues get 0x101 to 0x103.
VKAPI_ATTR void VKAPI_CALL fake_get_queue(VkDevice, uint32_t family, uint32_t index, VkQueue* q) {
    rec("device queue %u %u", family, index);
    *q = reinterpret_cast<VkQueue>(uintptr_t(0x100 + index));
}
// Returns 0x9000 for every creation, while the double's replacement swapchain shows up as 5001, so
// the handle alone tells a test which side made the swapchain.
VKAPI_ATTR VkResult VKAPI_CALL fake_create(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                           const VkAllocationCallbacks*, VkSwapchainKHR* out) {
    rec("device create %ux%u", info->imageExtent.width, info->imageExtent.height);
    *out = reinterpret_cast<VkSwapchainKHR>(uintptr_t(0x9000));
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL fake_destroy(VkDevice, VkSwapchainKHR s, const VkAllocationCallbacks*) {
    rec("device destroy %llx", (unsigned long long)uintptr_t(s));
}
// Answers two images where the double's replacement answers three. A caller that reads 2 was
// served by the device function, one that reads 3 by the library.
VKAPI_ATTR VkResult VKAPI_CALL fake_images(VkDevice, VkSwapchainKHR s, uint32_t* n, VkImage*) {
    rec("device images %llx", (unsigned long long)uintptr_t(s));
    *n = 2;
    return VK_SUCCESS;
}
// Answers image 0 where the replacement answers 1, for the same reason as the image count above.
VKAPI_ATTR VkResult VKAPI_CALL fake_acquire(VkDevice, VkSwapchainKHR s, uint64_t, VkSemaphore, VkFence,
                                            uint32_t* i) {
    rec("device acquire %llx", (unsigned long long)uintptr_t(s));
    *i = 0;
    return VK_SUCCESS;
}
// Records the swapchain count alone, because presents with one swapchain and with two take
// different routes through the interceptor.
VKAPI_ATTR VkResult VKAPI_CALL fake_present(VkQueue, const VkPresentInfoKHR* p) {
    rec("device present %u", p->swapchainCount);
    return VK_SUCCESS;
}

using Double = upscale_test::FfxDouble;

// Runs on made-up handles with no Vulkan device behind them. This works because the swapchain and
// queue entries of the global function table point to the fakes above, and the handles are
// compared or passed on, not dereferenced.
class FsrFrameGen : public ::testing::Test {
  protected:
    void SetUp() override {
        log = vktest::open_test_log();
        root = vktest::test_dir() / "fg";
        fs::remove_all(root);
        fs::create_directories(root / "upscalers" / "fsr");
        // The library is looked for under this directory. SetUp makes the upscalers/fsr folder but
        // leaves it empty, so a test that does not call install_double() sees a missing library.
        platform::set_env("ZELK_LAUNCHER_DIR", root.c_str());
        set_setting("dlss", "frame_gen", "fsr3");
        // Comes after the setting is written, so that a value read by an earlier test does not
        // stay in force.
        reset_upscaler_settings();
        // A full copy, taken before the first overwrite, because both the fakes and the
        // interceptors under test write into this same global table.
        saved = gfx::vk_entry_points;
        auto& vk = gfx::vk_entry_points;
        vk.vkGetDeviceQueue = fake_get_queue;
        vk.vkCreateSwapchainKHR = fake_create;
        vk.vkDestroySwapchainKHR = fake_destroy;
        vk.vkGetSwapchainImagesKHR = fake_images;
        vk.vkAcquireNextImageKHR = fake_acquire;
        vk.vkQueuePresentKHR = fake_present;
        // Null stands for a device without the HDR metadata extension, which the interceptors must
        // leave null and not replace.
        vk.vkSetHdrMetadataEXT = nullptr;
        g_table.clear();
        device.device = reinterpret_cast<VkDevice>(uintptr_t(0x77));
        device.physical_device = reinterpret_cast<VkPhysicalDevice>(uintptr_t(0x66));
        device.queue = reinterpret_cast<VkQueue>(uintptr_t(0x100));
    }
    void TearDown() override {
        // Both resets run while the fakes are still in the table. The saved table goes back
        // afterwards, so no function pointer they put back can outlive the test.
        reset_fsr3_frame_gen();
        reset_dlss_frame_gen();
        gfx::vk_entry_points = saved;
        set_setting("dlss", "frame_gen", nullptr);
        reset_upscaler_settings();
        platform::unset_env("ZELK_LAUNCHER_DIR");
    }
    // Copies the double under the file name the loader looks for and opens the same path, so the
    // test and the code under test share one loaded library and its call record. It must run
    // before the first call that looks for the library.
    Double install_double() {
        fs::copy_file(FFX_DOUBLE, root / "upscalers" / "fsr" / "amd_fidelityfx_vk.dll");
        return Double((root / "upscalers" / "fsr" / "amd_fidelityfx_vk.dll").string());
    }
    // Calls through the table, so the request reaches the interceptor when one is installed and
    // fake_create otherwise. The result goes to last_result because the return value is the
    // handle, and gtest's ASSERT macros cannot be used in a function that returns a value.
    VkSwapchainKHR create(uint32_t w, uint32_t h) {
        VkSwapchainCreateInfoKHR info =
            gfx::vk_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
        info.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
        info.imageExtent = {w, h};
        info.oldSwapchain = reinterpret_cast<VkSwapchainKHR>(uintptr_t(0x1234));
        VkSwapchainKHR s = VK_NULL_HANDLE;
        last_result = gfx::vk_entry_points.vkCreateSwapchainKHR(device.device, &info, nullptr, &s);
        return s;
    }
    // One frame: the evaluation's staged inputs, then the step after the acquire.
    void frame(bool staged, bool hold = false, bool reset = false) {
        // With staged false nothing is written here, which plays a frame whose evaluation gave no
        // inputs.
        if (staged) {
            FsrFrameInputs& in = fsr_frame_inputs();
            in.depth = reinterpret_cast<VkImage>(uintptr_t(0xD0));
            in.motion = reinterpret_cast<VkImage>(uintptr_t(0xE0));
            in.render_width = 32;
            in.render_height = 16;
            in.jitter[0] = 0.25f;
            in.jitter[1] = -0.5f;
            // The scale is the render size with y negated, 32 and -16, and must come out unchanged
            // in the prepare dispatch as "mv 32 -16".
            in.mv_scale[0] = 32;
            in.mv_scale[1] = -16;
            in.reset = reset;
            in.depth_inverted = true;
            in.tagged = true;
        }
        // A picture with bars: 4 rows above, 24 rows of image and 4 below make up the 32 rows of
        // the output.
        Rect rect{0, 4, 64, 24};
        fsr3_frame_step(reinterpret_cast<VkCommandBuffer>(uintptr_t(0xC0)), {64, 32}, rect, hold);
        // Moves the frame index on after the step, so the first call of frame() in a test runs at
        // index 0, the second at index 1.
        frame_gen_next_frame();
    }
    std::string text() { return vktest::log_text(log); }
    fs::path log, root;
    gfx::VkEntryPoints saved;
    gfx::Device device;
    VkResult last_result = VK_SUCCESS;
};

TEST_F(FsrFrameGen, QueuesAndTheMissingLibrary) {
    // Four queues would be enough, so the 0 here comes from the missing library and not from the
    // queue rule.
    EXPECT_EQ(fsr3_queue_count(4), 0u);
    EXPECT_EQ(count_of(text(), "[dlss] frame_gen = fsr3, but amd_fidelityfx_vk.dll (FidelityFX SDK v1.1.4, "
                               "PrebuiltSignedDLL) is in none of "),
              1);
    // Installing without a library has to leave the table as it was, even when the caller claims
    // three extra queues.
    install_fsr3_frame_gen(device, 3);
    EXPECT_EQ(gfx::vk_entry_points.vkCreateSwapchainKHR, &fake_create) << "nothing installed";
}

TEST_F(FsrFrameGen, InterceptorsAndTheFrameStep) {
    Double d = install_double();
    // Three queues are one short: the device's own queue plus three extra ones are needed. With 16
    // available the answer is still 3, since the count is what the library needs and not what is
    // left over.
    EXPECT_EQ(fsr3_queue_count(3), 0u);
    EXPECT_EQ(count_of(text(), "FSR 3 frame generation needs 4 queues in the graphics family, it has 3: off"),
              1);
    EXPECT_EQ(fsr3_queue_count(16), 3u);
    install_fsr3_frame_gen(device, 3);
    // Indices 1 to 3 are fetched and index 0 is not, as that one is already in device.queue.
    EXPECT_EQ(g_table, "device queue 0 1\ndevice queue 0 2\ndevice queue 0 3\n");
    EXPECT_EQ(
        count_of(text(),
                 "amd_fidelityfx_vk.dll loaded, swapchain calls go through it (3 extra queues in family 0)"),
        1);
    EXPECT_EQ(gfx::vk_entry_points.vkSetHdrMetadataEXT, nullptr) << "the device has none: not intercepted";

    // First creation: the swapchain context with all four queues, the replacements, the pacing.
    g_table.clear();
    const VkSwapchainKHR sc = create(64, 32);
    ASSERT_EQ(last_result, VK_SUCCESS);
    // An empty device record shows that the creation went to the library alone, without a device
    // swapchain being made first.
    EXPECT_EQ(g_table, "");
    // take() hands over the double's record and empties it, so each check sees the calls made
    // since the last one. Format 44 is the numeric value of VK_FORMAT_B8G8R8A8_UNORM, set in
    // create().
    EXPECT_EQ(
        d.take(),
        "ffxCreateContext swapchain 64x32 format 44 queues gpac\nffxQuery swapchain functions swapchain\n"
        "ffxConfigure swapchain pacing key 2 margin 0.01 variance 0.3 spin 0 2 wait 0\n");
    EXPECT_EQ(count_of(text(), "FSR 3 frame generation swapchain 64x32, format 44"), 1);
    EXPECT_EQ(count_of(text(), "FSR 3 frame pacing: margin 0.01 ms, variance factor 0.3"), 1);
    EXPECT_TRUE(fsr3_swapchain_active());
    // The swapchain calls on it go to the replacements; others to the device.
    uint32_t n = 0, index = 9;
    gfx::vk_entry_points.vkGetSwapchainImagesKHR(device.device, sc, &n, nullptr);
    gfx::vk_entry_points.vkAcquireNextImageKHR(device.device, sc, 0, VK_NULL_HANDLE, VK_NULL_HANDLE, &index);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(index, 1u);
    // Both entries name the library's swapchain. With a count of 1 the replacement presents it;
    // with a count of 2 the call goes to the device even though the handles are the library's.
    VkSwapchainKHR two[2] = {sc, sc};
    VkPresentInfoKHR p = gfx::vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
    p.swapchainCount = 1;
    p.pSwapchains = two;
    gfx::vk_entry_points.vkQueuePresentKHR(device.queue, &p);
    p.swapchainCount = 2;
    gfx::vk_entry_points.vkQueuePresentKHR(device.queue, &p);
    gfx::vk_entry_points.vkDestroySwapchainKHR(device.device,
                                               reinterpret_cast<VkSwapchainKHR>(uintptr_t(0x42)), nullptr);
    EXPECT_EQ(d.take(), "replacement images 5001\nreplacement acquire 5001\nreplacement present queue\n");
    EXPECT_EQ(g_table, "device present 2\ndevice destroy 42\n");

    // Frame 1 without inputs: nothing configured. The first eligible frame makes the context and
    // configures generation off; the second turns it on with the prepare dispatch.
    frame(false);
    // The context is made lazily: a swapchain alone is not enough, the first frame with tagged
    // inputs triggers it.
    EXPECT_EQ(d.take(), "");
    frame(true);
    // The frame number given to the library is the frame index plus one. This is the second call
    // of frame(), index 1, so it reads "frame 2".
    EXPECT_EQ(d.take(),
              "ffxCreateContext framegen flags 72 display 64x32 render 64x32 format 14 +0x3 +0x20009 loader\n"
              "ffxConfigure framegen message level 0xfffffff\n"
              "ffxConfigure framegen generation 0 swapchain 5001 present-cb none gen-cb set async 0 hudless "
              "none/0:0x0/0/0 rect 0 4 64 24 "
              "frame 2\n");
    EXPECT_EQ(count_of(text(), "framegen: FidelityFX: hi"), 1);
    EXPECT_EQ(count_of(text(), "FSR 3 frame generation context: display 64x32, render up to 64x32"), 1);
    // Eligible for the second time in a row, now with a reset. The library gets frame 3 (index 2
    // plus one), while the log names the index itself, "on at frame 2". The configure call comes
    // before the prepare dispatch.
    frame(true, false, true);
    EXPECT_EQ(d.take(), "ffxConfigure framegen generation 1 swapchain 5001 present-cb none gen-cb set async "
                        "0 hudless none/0:0x0/0/0 rect 0 4 64 24 "
                        "frame 3\n"
                        "ffxDispatch prepare framegen frame 3 cmd render 32x16 jitter 0.25 -0.5 mv 32 -16 dt "
                        "1 reset 1 camera 0.1 1000 1 1 "
                        "depth 28:32x16 motion 18:32x16 +0x2000a up 1 forward 1\n");
    EXPECT_EQ(count_of(text(), "FSR 3 frame generation on at frame 2"), 1);
    EXPECT_TRUE(fsr3_generating());
    // The reset reaches the present thread's dispatch once.
    EXPECT_EQ(d.generate(), 0u);
    EXPECT_EQ(d.generate(), 0u);
    EXPECT_EQ(d.take(), "ffxDispatch generate framegen reset 1\nffxDispatch generate framegen reset 0\n");
    // A held frame (presented again without new inputs) switches off at once.
    frame(true, true);
    EXPECT_EQ(count_of(d.take(), "generation 0"), 1);
    EXPECT_EQ(count_of(text(), "FSR 3 frame generation off at frame 3"), 1);
    EXPECT_FALSE(fsr3_generating());
    // The count of eligible frames starts again after a hold: the first of these two keeps
    // generation off, the second turns it on, which gives a single prepare dispatch for the pair.
    frame(true);
    frame(true);
    EXPECT_EQ(count_of(d.take(), "ffxDispatch prepare"), 1) << "on again at the second eligible frame";
    // A present with the context logs its steps once.
    p.swapchainCount = 1;
    gfx::vk_entry_points.vkQueuePresentKHR(device.queue, &p);
    gfx::vk_entry_points.vkQueuePresentKHR(device.queue, &p);
    EXPECT_EQ(
        count_of(text(), "FSR 3 frame generation: first present with the frame generation context done"), 1);
    // Drops the records of the two presents, so that the next check starts with the re-creation.
    d.take();

    // Re-creation: off, the old swapchain and the context go, the new one through the library.
    const VkSwapchainKHR sc2 = create(80, 40);
    ASSERT_EQ(last_result, VK_SUCCESS);
    // The order matters: generation goes off while its swapchain still exists, then the old
    // swapchain and the generation context go, and the new swapchain comes last. The swapchain
    // context itself is kept. Six frames have passed, so the index is 6 and the library gets frame
    // 7. Pacing is configured again for the new swapchain.
    EXPECT_EQ(d.take(), "ffxConfigure framegen generation 0 swapchain 5001 present-cb none gen-cb set async "
                        "0 hudless none/0:0x0/0/0 rect 0 0 0 0 "
                        "frame 7\n"
                        "replacement destroy 5001\nffxDestroyContext framegen\nreplacement create 80x40\n"
                        "ffxConfigure swapchain pacing key 2 margin 0.01 variance 0.3 spin 0 2 wait 0\n");
    EXPECT_EQ(count_of(text(), "FSR 3 frame generation swapchain remade 80x40"), 1);
    // The caller destroys the old handle: the library already did, so it is only forgotten.
    gfx::vk_entry_points.vkDestroySwapchainKHR(device.device, sc, nullptr);
    EXPECT_EQ(d.take(), "");
    // The device record has not grown since the earlier presents, so the stale handle was not
    // passed on to the device's destroy function either.
    EXPECT_EQ(g_table, "device present 2\ndevice destroy 42\n");
    // The next eligible frame makes the context at the new extent.
    frame(true);
    EXPECT_EQ(count_of(d.take(), "ffxCreateContext framegen flags 72 display 64x32"), 1)
        << "the step's extent decides";
    // Destroying the frame-generation swapchain tears everything down.
    gfx::vk_entry_points.vkDestroySwapchainKHR(device.device, sc2, nullptr);
    // Searching for both lines as one string also pins their order: the swapchain context is
    // destroyed before the generation context.
    EXPECT_EQ(count_of(d.take(), "ffxDestroyContext swapchain\nffxDestroyContext framegen\n"), 1);
    EXPECT_FALSE(fsr3_swapchain_active());
    release_fsr3_frame_gen();
    EXPECT_EQ(gfx::vk_entry_points.vkCreateSwapchainKHR, &fake_create)
        << "the device's own functions are back";
}

TEST_F(FsrFrameGen, RefusalsLeaveThePlainSwapchain) {
    Double d = install_double();
    install_fsr3_frame_gen(device, 3);
    // Makes the double leave out its acquire function. The context is created at first, but the
    // set of replacements is incomplete, so it has to be destroyed again before the plain
    // swapchain is made.
    d.result("no acquire", 1);
    g_table.clear();
    EXPECT_EQ(uintptr_t(create(64, 32)), 0x9000u);
    EXPECT_EQ(count_of(text(), "FSR 3 frame generation: no replacement swapchain functions: plain swapchain"),
              1);
    EXPECT_EQ(count_of(d.take(), "ffxDestroyContext swapchain"), 1);
    EXPECT_EQ(g_table, "device create 64x32\n");
    EXPECT_FALSE(fsr3_swapchain_active());
    // From now on everything goes to the device, without asking the library.
    EXPECT_EQ(uintptr_t(create(64, 32)), 0x9000u);
    // Two eligible frames would turn generation on if the library's swapchain were active. The
    // empty record shows that the step does nothing without it.
    frame(true);
    frame(true);
    EXPECT_EQ(d.take(), "");
    EXPECT_EQ(g_table, "device create 64x32\ndevice create 64x32\n");
}

TEST_F(FsrFrameGen, ContextRefusedTheFirstTime) {
    Double d = install_double();
    install_fsr3_frame_gen(device, 3);
    // Here the creation itself fails with result 6, so there is no context to destroy, and the
    // code in the log line is the one the double returned.
    d.result("ffxCreateContext.swapchain", 6);
    EXPECT_EQ(uintptr_t(create(64, 32)), 0x9000u);
    EXPECT_EQ(
        count_of(text(), "FSR 3 frame generation: the swapchain context was not made (6): plain swapchain"),
        1);
    // The record was not cleared after the install, so the three queue lookups come before the
    // single device creation.
    EXPECT_EQ(g_table, "device queue 0 1\ndevice queue 0 2\ndevice queue 0 3\ndevice create 64x32\n");
}

// Time in nanoseconds, moved on by the test itself, so that the rates in the log line are exact.
int64_t g_now = 0;
int64_t test_clock() {
    return g_now;
}

// The statistics line covers a window of two seconds and takes the shown frames from the library's
// present count. The numbers checked below follow from 21 frames spaced 0.1 s apart with two
// presents each.
TEST_F(FsrFrameGen, StatisticsWindowFromTheSwapchainsPresentCount) {
    Double d = install_double();
    install_fsr3_frame_gen(device, 3);
    create(64, 32);
    ASSERT_TRUE(fsr3_swapchain_active());
    reset_frame_gen_present();
    set_frame_gen_clock(test_clock);
    g_now = 5'000'000'000;
    uint64_t presents = 0;
    // Hides the fixture's frame(): this one goes through the general present step and
    // end_frame_gen_frame(), which is the path that keeps the statistics.
    auto frame = [&] {
        FsrFrameInputs& in = fsr_frame_inputs();
        in.depth = reinterpret_cast<VkImage>(uintptr_t(0xD0));
        in.motion = reinterpret_cast<VkImage>(uintptr_t(0xE0));
        in.render_width = 32;
        in.render_height = 16;
        in.tagged = true;
        frame_gen_present_step(reinterpret_cast<VkCommandBuffer>(uintptr_t(0xC0)), {64, 32}, {0, 0, 64, 32},
                               false);
        presents += 2;
        // Sets the count that the double reports as its last present, two for each game frame: the
        // real one and the generated one.
        d.fn<void (*)(uint64_t)>("zffx_double_set_last_present")(presents);
        end_frame_gen_frame();
        g_now += 100'000'000;
    };
    // Frame 20 comes at 6.9 s, 1.9 s after the first at 5.0 s, so the window is not full yet and
    // nothing is logged.
    for (int i = 0; i < 20; ++i)
        frame();
    EXPECT_EQ(count_of(text(), "FSR 3: "), 0);
    frame();
    // Frame 21 comes at 7.0 s and closes the window: 21 frames in 2 s are 10.5 game fps. The
    // present count has risen by 40 since the first frame, which is 20.0 shown fps. The first
    // eligible frame runs with generation off, hence 20 of 21.
    EXPECT_EQ(count_of(text(), "framegen: FSR 3: 10.5 game fps, 20.0 shown fps (swapchain presents), "
                               "generation on 20 of 21 frames\n"),
              1);
    // Shown frames per game frame over the same window, 40 / 21 or about 1.905; the one frame
    // without generation keeps it below 2.
    EXPECT_NEAR(frame_gen_ratio().load(), 40.0f / 21.0f, 1e-5f);
    const LiveFrameGenState st = live_frame_gen_state();
    EXPECT_TRUE(st.fg_is_fsr3);
    EXPECT_EQ(st.fg_state, 4);
    EXPECT_EQ(frame_gen_frame().index, 21u);
    // The swapchain was remade (its count starts again): a new window, no line for the old one.
    presents = 0;
    for (int i = 0; i < 19; ++i)
        frame();
    EXPECT_EQ(count_of(text(), "FSR 3: "), 1);
    // The clock is global, so it is unhooked here and does not stay in place for later tests.
    set_frame_gen_clock(nullptr);
}

// On lavapipe (one queue in the graphics family): no interceptors, but the evaluation's inputs are
// still staged, copied upside down for a flipped picture with jitter y and the motion scale's y
// negated.
TEST(FsrFrameGenOnLavapipe, OneQueueAndTheFlippedStaging) {
    const auto log = vktest::open_test_log();
    const fs::path root = vktest::test_dir() / "fgl";
    fs::remove_all(root);
    fs::create_directories(root / "upscalers" / "fsr");
    fs::copy_file(FFX_DOUBLE, root / "upscalers" / "fsr" / "amd_fidelityfx_vk.dll");
    platform::set_env("ZELK_LAUNCHER_DIR", root.c_str());
    set_setting("dlss", "frame_gen", "fsr3");
    // The settings and the library must be in place before make_device(), because the queue check
    // and its log line happen while the device is created.
    reset_upscaler_settings();
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(count_of(vktest::log_text(log),
                       "FSR 3 frame generation needs 4 queues in the graphics family, it has 1: off"),
              1);
    EXPECT_FALSE(fsr3_swapchain_active());

    constexpr uint32_t W = 4, H = 4;
    Img depth, motion;
    ASSERT_TRUE(ensure_upscale_image(*device, depth, W, H, VK_FORMAT_R32_SFLOAT, "t depth"));
    ASSERT_TRUE(ensure_upscale_image(*device, motion, W, H, VK_FORMAT_R16G16_SFLOAT, "t motion"));
    gfx::Buffer up, down;
    // Four bytes for each texel, the size of one R32_SFLOAT value; the readback buffer has the
    // same size.
    ASSERT_EQ(gfx::alloc_buffer(*device, W * H * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gfx::BUFFER_UPLOAD, up),
              0);
    ASSERT_EQ(
        gfx::alloc_buffer(*device, W * H * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, down),
        0);
    float rows[W * H];
    // Integer division gives the row number: texels 0 to 3 hold 0, texels 4 to 7 hold 1, up to 3
    // in the last row. A vertical flip then shows in every row.
    for (uint32_t i = 0; i < W * H; ++i)
        rows[i] = float(i / W); // each row its own depth
    std::memcpy(up.mapped, rows, sizeof rows);
    // Makes the written values visible to the GPU even when the mapped memory is not coherent.
    gfx::flush_buffer(*device, up);
    // The same region serves the upload and the readback. Its zero offset and row length mean
    // tightly packed rows, so row y starts at element y * W in both buffers.
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {W, H, 1};
    ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
        make_general_once(cmd, depth);
        make_general_once(cmd, motion);
        general_to_transfer(cmd, depth, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        gfx::vk_entry_points.vkCmdCopyBufferToImage(cmd, up.buffer, depth.image.image,
                                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
        // Back to the general layout, in which the staging step is handed its source images.
        transfer_to_general(cmd, depth, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    }));
    FrameGenInputs in;
    in.depth = depth.image.image;
    in.motion = motion.image.image;
    in.width = W;
    in.height = H;
    in.jitter[0] = 0.25f;
    in.jitter[1] = 0.5f;
    // Asks for a flipped picture: the depth is copied upside down, jitter y goes from 0.5 to -0.5
    // and the y motion scale from 4 to -4, while the x values stay as they are.
    in.flip = true;
    ASSERT_TRUE(
        gfx::submit_once(*device, [&](VkCommandBuffer cmd) { tag_frame_gen_inputs(*device, cmd, in); }));
    const FsrFrameInputs staged = fsr_frame_inputs();
    ASSERT_TRUE(staged.tagged);
    ASSERT_TRUE(staged.depth);
    EXPECT_EQ(staged.jitter[1], -0.5f);
    EXPECT_EQ(staged.mv_scale[0], float(W));
    EXPECT_EQ(staged.mv_scale[1], -float(H));
    ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
        // The staged image is left in the general layout. The barrier makes the copy wait for the
        // writes of the staging and moves the image to the layout a copy source needs.
        gfx::image_barrier(
            cmd, staged.depth,
            {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT},
            {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
             VK_ACCESS_2_TRANSFER_READ_BIT});
        gfx::vk_entry_points.vkCmdCopyImageToBuffer(cmd, staged.depth, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                    down.buffer, 1, &c);
    }));
    // Needed before the CPU reads, so that non-coherent memory does not show old contents.
    gfx::invalidate_buffer(*device, down);
    const auto* got = static_cast<const float*>(down.mapped);
    // Row 0 must hold 3 and row 3 must hold 0. The first texel of each row is enough, because a
    // row holds one value throughout.
    for (uint32_t y = 0; y < H; ++y)
        EXPECT_EQ(got[y * W], float(H - 1 - y)) << "row " << y << " comes from row " << H - 1 - y;

    // The images and buffers may be given up once the GPU has finished with them.
    gfx::wait_idle(*device);
    retire(*device, depth);
    retire(*device, motion);
    gfx::free_buffer(*device, up);
    gfx::free_buffer(*device, down);
    // Read while the device still exists and after the clean-up calls, so messages caused by those
    // count as well.
    const gfx::ValidationStats v = gfx::validation_stats(*device);
    EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
    vktest::release(device);
    reset_dlss_frame_gen();
    set_setting("dlss", "frame_gen", nullptr);
    platform::unset_env("ZELK_LAUNCHER_DIR");
}

} // namespace
