// The renderer on a real SDL2 window under Xvfb (lavapipe presents on the x11 surface), with
// validation and synchronization validation on: what the runtime's screenshot saw equals what
// xwd reads back from the window, a resize remakes the swapchain, a minimised window skips
// silently, and faked acquire and present results take the recovery paths.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <functional>

#include "gfx/present/vk_renderer.h"
#include "gfx/support/present_test_support.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "play/host_pumps.h"
#include "play/platform_layer.h"
#include "play/xvfb_session.h"
#include "support/run_command.h"

using namespace zelk;
using namespace zelk::gfx;
using namespace vktest;

namespace {

// Used both as the window's title and inside a quoted xdotool pattern anchored with ^ and $, so it
// must hold no single quote and no character special to a regular expression.
constexpr const char* kTitle = "present window test";

// Pumps the window's events until the state holds; a state that never comes fails the test
// at the bound instead of hanging it.
bool pump_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        play::pump_host_events(true, 20);
    }
    return true;
}

// The X session and its window are shared by the whole suite, while the log, device and renderer
// are made anew for each test. Tests therefore hand the window on to each other, and SetUp has to
// bring it back to a known size.
class WindowPresent : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The session comes first because the platform layer opens its window on that display.
        // Failures are only noted here, in session, window_up and window_id, and SetUp turns them
        // into a failure of each test.
        session = new xvfb::Session();
        if (!session->ok()) return;
        play::platform_init(play::PlatformOptions{false});
        play::WindowRequest request;
        request.title = kTitle;
        request.width = 320;
        request.height = 180;
        request.resizable = true;
        window_up = play::create_window(request);
        // The --sync option makes xdotool wait until the window is visible, and timeout ends that
        // wait after 10 seconds. The result is then an empty id, which SetUp refuses.
        std::string id =
            qorn_test::run(std::string("timeout 10 xdotool search --sync --onlyvisible --name '^") + kTitle +
                           "$' 2>/dev/null | head -1");
        // xdotool ends the id with a newline, which would break the xwd command line that the id
        // is put into.
        while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
            id.pop_back();
        window_id = id;
    }
    static void TearDownTestSuite() {
        // The window goes while its X server still runs; the session is ended after it.
        play::shut_down_platform();
        delete session;
        session = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(session && session->ok()) << "no X server with a window manager";
        ASSERT_TRUE(window_up);
        ASSERT_FALSE(window_id.empty());
        // An earlier test may have left the window at 400x300. The window manager applies a new
        // size later, so the wait is needed before the swapchain takes its extent from the window.
        ASSERT_TRUE(play::set_window_size(320, 180));
        ASSERT_TRUE(pump_until([] { return size_is(320, 180); }));
        log_path = open_test_log();
        DeviceOptions options;
        options.validation = 1;
        options.headless = 0;
        std::string error;
        device = vktest::create_device(options, &error);
        ASSERT_TRUE(device) << error;
        ASSERT_NE(device->surface, VK_NULL_HANDLE);
        RendererConfig config;
        config.present_mode = 3; // immediate: each present reaches the window inside the call
        create_renderer(renderer, device.get(), config, &error);
        ASSERT_TRUE(renderer) << error;
        ASSERT_FALSE(renderer_headless(*renderer));
    }
    void TearDown() override {
        // A test stopped early by a failed ASSERT never reaches its own clean-up, so the fakes are
        // taken out here first. Otherwise they would act on the renderer's teardown and on the
        // next test.
        clear_vk_entry_overrides();
        renderer.reset();
        if (device) {
            const ValidationStats v = validation_stats(*device);
            EXPECT_EQ(v.errors, 0u) << v.first_error;
        }
        release(device);
    }
    static bool size_is(int w, int h) {
        int pw = 0, ph = 0;
        play::window_pixel_size(&pw, &ph);
        return pw == w && ph == h;
    }
    // The window's pixels as X holds them, read by xwd and decoded by a script of ours.
    std::vector<uint8_t> window_pixels(uint32_t* w, uint32_t* h) {
        const auto dump = test_dir() / "window.xwd";
        // Without this a failing xwd could leave the previous dump to be decoded as the current
        // window.
        std::filesystem::remove(dump);
        std::vector<uint8_t> px;
        const std::string cmd = "xwd -silent -id " + window_id + " -out '" + dump.string() + "'";
        // A failed read gives an empty vector, which can never equal a screenshot, so the caller's
        // loop tries again.
        if (std::system(cmd.c_str()) != 0 || !decode_raw_with_python(XWD_PIXELS_PY, dump, w, h, &px))
            px.clear();
        return px;
    }
    // The screenshot of a present, then xwd until X shows that present: the lavapipe surface
    // writes the window from its present call, so the first read normally holds it already.
    void expect_window_shows_screenshot(Source& src, PresentSource how) {
        std::vector<uint8_t> shot = present_source(*renderer, src, how, true);
        ASSERT_EQ(shot.size(), size_t{renderer->extent_w} * renderer->extent_h * 4);
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> seen;
        // Up to 20 reads. Each mismatch presents the same source again, which leaves the expected
        // picture unchanged and gives X another chance to show it.
        for (int i = 0; i < 20 && seen != shot; ++i) {
            seen = window_pixels(&w, &h);
            if (seen != shot) present_source(*renderer, src, how, false);
        }
        ASSERT_EQ(w, renderer->extent_w);
        ASSERT_EQ(h, renderer->extent_h);
        // Counts differing bytes, not pixels. first starts past the end so that min() takes the
        // first mismatch; with 4 bytes a pixel, byte 1285 is pixel 321, which in a window 320 wide
        // is column 1 of row 1.
        size_t differ = 0, first = shot.size();
        for (size_t i = 0; i < shot.size() && i < seen.size(); ++i)
            if (shot[i] != seen[i]) {
                ++differ;
                first = std::min(first, i);
            }
        EXPECT_EQ(differ, 0u) << "first difference at pixel " << first / 4;
    }

    static inline xvfb::Session* session = nullptr;
    static inline bool window_up = false;
    static inline std::string window_id;
    std::filesystem::path log_path;
    std::unique_ptr<Device> device;
    RendererOwner renderer;
};

} // namespace

TEST_F(WindowPresent, ScreenshotEqualsTheWindowAcrossAResizeAndAMinimisedWindowSkipsSilently) {
    EXPECT_EQ(renderer->extent_w, 320u);
    EXPECT_EQ(renderer->extent_h, 180u);
    EXPECT_GE(renderer->images.size(), 3u);
    EXPECT_TRUE(renderer->screenshots_possible); // the surface offers transfer-source use
    Source src(*device, 320, 180, gradient);
    PresentSource how;
    expect_window_shows_screenshot(src, how); // 1:1: the source bytes themselves
    std::vector<uint8_t> shot = present_source(*renderer, src, how, true);
    for (uint32_t y = 0; y < 180; y += 7)
        for (uint32_t x = 0; x < 320; x += 11)
            ASSERT_TRUE(same(at(shot, 320, x, y), gradient(x, y, 320, 180)));

    const uint64_t made = renderer->stats.swapchains_made;
    // 320x180 on 400x300 scales by min(1.25, 1.67) = 1.25 to 400x225, so the bars share the other
    // 75 rows. The swapchain must be remade exactly once, however many presents the comparison
    // below needs.
    ASSERT_TRUE(play::set_window_size(400, 300));
    ASSERT_TRUE(pump_until([] { return size_is(400, 300); }));
    expect_window_shows_screenshot(src, how); // letterboxed and scaled
    EXPECT_EQ(renderer->stats.swapchains_made, made + 1);
    EXPECT_EQ(renderer->extent_w, 400u);
    EXPECT_EQ(renderer->extent_h, 300u);

    SDL_MinimizeWindow(play::game_window());
    ASSERT_TRUE(pump_until([] { return play::window_minimized(); }));
    // Read once the window is minimised, so frames presented before that do not count. Each
    // refused acquire must add one skip and no present.
    const uint64_t skipped = renderer->stats.skipped, presented = renderer->stats.presented;
    FrameInfo info;
    EXPECT_FALSE(acquire_frame(*renderer, &info));
    EXPECT_FALSE(acquire_frame(*renderer, &info));
    EXPECT_EQ(renderer->stats.skipped, skipped + 2);
    EXPECT_EQ(renderer->stats.presented, presented);
    EXPECT_EQ(log_text(log_path).find("frame skipped"), std::string::npos); // silently

    SDL_RestoreWindow(play::game_window());
    // Both conditions are needed: the window may count as restored before it has its old size
    // back.
    ASSERT_TRUE(pump_until([] { return !play::window_minimized() && size_is(400, 300); }));
    expect_window_shows_screenshot(src, how);
}

namespace {
PFN_vkAcquireNextImageKHR g_real_acquire = nullptr;
PFN_vkQueuePresentKHR g_real_present = nullptr;
int g_acquire_result_left = 0;
VkResult g_acquire_result = VK_SUCCESS;
int g_suboptimal_presents = 0;

// Returns the chosen result for the next g_acquire_result_left calls. A timeout or error must not
// reach the driver: it would acquire an image and signal the semaphore while the renderer believes
// it has neither. Suboptimal is a success code that does hand over an image, so there the real
// call is made and only a plain success is relabelled.
VKAPI_ATTR VkResult VKAPI_CALL fake_acquire(VkDevice d, VkSwapchainKHR s, uint64_t timeout, VkSemaphore sem,
                                            VkFence f, uint32_t* index) {
    if (g_acquire_result_left > 0) {
        --g_acquire_result_left;
        if (g_acquire_result != VK_SUBOPTIMAL_KHR) return g_acquire_result; // nothing acquired
        VkResult r = g_real_acquire(d, s, timeout, sem, f, index);
        return r == VK_SUCCESS ? VK_SUBOPTIMAL_KHR : r;
    }
    return g_real_acquire(d, s, timeout, sem, f, index);
}

VKAPI_ATTR VkResult VKAPI_CALL fake_present(VkQueue q, const VkPresentInfoKHR* info) {
    // The real present runs first, so the image truly goes back to the swapchain. Only a success
    // is relabelled, so a genuine error still reaches the renderer and uses up no fake.
    VkResult r = g_real_present(q, info);
    if (r == VK_SUCCESS && g_suboptimal_presents > 0) {
        --g_suboptimal_presents;
        return VK_SUBOPTIMAL_KHR;
    }
    return r;
}

} // namespace

TEST_F(WindowPresent, FakedAcquireAndPresentResultsTakeTheirRecoveries) {
    Source src(*device, 320, 180, quadrants);
    PresentSource how;
    // One ordinary frame goes through before the fakes, so what follows starts from a working
    // swapchain. The real entries are saved next, before the overrides replace them.
    present_source(*renderer, src, how, false);
    g_real_acquire = vk_entry_points.vkAcquireNextImageKHR;
    g_real_present = vk_entry_points.vkQueuePresentKHR;
    override_vk_entry("vkAcquireNextImageKHR", reinterpret_cast<PFN_vkVoidFunction>(&fake_acquire));
    override_vk_entry("vkQueuePresentKHR", reinterpret_cast<PFN_vkVoidFunction>(&fake_present));

    // Ten timeouts in a row: a warning at the 1st and the 10th, a remake after the 3rd, 6th, 9th.
    uint64_t made = renderer->stats.swapchains_made;
    g_acquire_result = VK_TIMEOUT;
    g_acquire_result_left = 10;
    FrameInfo info;
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(acquire_frame(*renderer, &info)) << i;
    EXPECT_EQ(renderer->stats.swapchains_made, made + 3);
    const std::string log = log_text(log_path);
    EXPECT_EQ(count_of(log, "frame skipped"), 2u);
    EXPECT_NE(log.find("(1 in a row): frame skipped"), std::string::npos);
    EXPECT_NE(log.find("(10 in a row): frame skipped"), std::string::npos);
    present_source(*renderer, src, how, false); // the 10th asked for no remake: this frame goes on
    EXPECT_EQ(renderer->stats.swapchains_made, made + 3);
    // One frame that goes through ends the row, so a later timeout would count from 1 again.
    EXPECT_EQ(renderer->skips_in_row, 0u);

    // Out of date gives no image, so the frame is dropped; the suboptimal results still give a
    // usable one, so the frame is presented first. All three must ask for a remake.
    struct Case {
        const char* what;
        VkResult acquire;
        int suboptimal_presents;
        bool frame_goes_on;
    } cases[] = {
        {"acquire out of date", VK_ERROR_OUT_OF_DATE_KHR, 0, false},
        {"acquire suboptimal", VK_SUBOPTIMAL_KHR, 0, true},
        {"present suboptimal", VK_SUCCESS, 1, true},
    };
    for (const Case& c : cases) {
        made = renderer->stats.swapchains_made;
        const uint64_t presented = renderer->stats.presented;
        g_acquire_result = c.acquire;
        // VK_SUCCESS in the table means the acquire is left alone and only the present is faked.
        g_acquire_result_left = c.acquire == VK_SUCCESS ? 0 : 1;
        g_suboptimal_presents = c.suboptimal_presents;
        const bool went_on = acquire_frame(*renderer, &info);
        EXPECT_EQ(went_on, c.frame_goes_on) << c.what;
        // The frame is built by hand, because the acquire's own result has to be seen before the
        // present. Without an acquired frame there is no command buffer to record into. The upload
        // is recorded before the blit that reads the source.
        if (went_on) {
            PresentSource whole;
            whole.image = src.image.image;
            whole.width = src.w;
            whole.height = src.h;
            src.record_upload(info.cmd);
            record_present_blit(info.cmd, whole, info.image, info.width, info.height);
            present_frame(*renderer, nullptr);
        }
        EXPECT_EQ(renderer->stats.presented, presented + (went_on ? 1 : 0)) << c.what;
        // The remake is only asked for here and not yet done. The next frame does it and clears
        // the flag, which gives exactly one new swapchain for each case.
        EXPECT_TRUE(renderer->needs_remake) << c.what;
        present_source(*renderer, src, how, false); // the next frame remakes first, then presents
        EXPECT_EQ(renderer->stats.swapchains_made, made + 1) << c.what;
        EXPECT_FALSE(renderer->needs_remake) << c.what;
    }
    EXPECT_EQ(g_suboptimal_presents, 0);
    // src is destroyed when the test body ends, before TearDown, so the GPU must be done with it.
    wait_idle(*device);
}
