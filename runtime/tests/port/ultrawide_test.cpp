// Ultrawide hooks on guest memory through the registry's site exports: the 2560x1080 geometry
// on the camera and the UI projection, the exact patterns the sites act on, full-width panes,
// the 2D effect's scale and scissor pair, and the skip groups. Each test is its own process, so
// each installs the hooks once with its own settings.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "core/config.h"
#include "guest/address_space.h"
#include "guest/hook_registry.h"
#include "platform/process.h"
#include "port/ultrawide.h"

using namespace zelk;
using namespace zelk::port;

namespace {

constexpr uint64_t kBase = 0x7300000000ull; // the sites are only addresses here

uint64_t scratch(uint64_t size) {
    const uint64_t a = mem::alloc_kernel(size, 0x1000);
    std::memset(reinterpret_cast<void*>(a), 0, size);
    return a;
}
float& f32(uint64_t a) {
    return *reinterpret_cast<float*>(a);
}
uint32_t& u32(uint64_t a) {
    return *reinterpret_cast<uint32_t*>(a);
}
float s_reg(const GuestContext& c, int n) {
    return std::bit_cast<float>(uint32_t(c.v[n].lo));
}
void set_s(GuestContext& c, int n, float v) {
    c.v[n].lo = std::bit_cast<uint32_t>(v);
}

void install(const char* skip = "") {
    const std::string name = env_name_for("qorn", "ultrawide_skip");
    platform::set_env(name.c_str(), skip);
    install_ultrawide(kBase, 2560, 1080);
    platform::unset_env(name.c_str());
}

TEST(Ultrawide, GeometryOfA2560x1080OutputOnTheCameraAndTheUi) {
    install();
    const UltrawideCounters u = ultrawide_counters();
    ASSERT_TRUE(u.active);
    EXPECT_NEAR(u.wide, 1.3333f, 1e-4);
    EXPECT_EQ(ultrawide_hook_count(), 46u);
    EXPECT_EQ(default_output_size().width, 2560);

    GuestContext c{};
    const uint64_t cam = scratch(0x1000);
    f32(cam + 112) = 16, f32(cam + 116) = 9;
    c.x[0] = cam;
    nx_site_inline(&c, kBase + 0xB51440);
    EXPECT_NEAR(f32(cam + 112), 21.3333f, 1e-4);
    nx_site_inline(&c, kBase + 0xB51440); // already wide: left alone
    EXPECT_NEAR(f32(cam + 112), 21.3333f, 1e-4);

    const uint64_t info = scratch(0x1000);
    auto ui_info = [&](uint32_t y) {
        u32(info + 0x10) = 0x3A888889;
        u32(info + 0x24) = y;
        f32(info + 0x4C) = 1.0f;
    };
    const struct {
        uint32_t y;
        bool widened;
    } cases[] = {{0x3AF2B9D6, true}, {0xBAF2B9D6, true}, {0x3AF2B9D7, false}};
    c.x[0] = info;
    for (const auto& k : cases) {
        ui_info(k.y);
        nx_site_inline(&c, kBase + 0x576A10);
        EXPECT_EQ(u32(info + 0x10), k.widened ? std::bit_cast<uint32_t>(1.0f / 1280) : 0x3A888889u)
            << std::hex << k.y;
    }
    EXPECT_EQ(ultrawide_counters().counters[kUwCamera], 1u);
    EXPECT_EQ(ultrawide_counters().counters[kUwUiProjection], 2u);

    // World markers scale x by the output's width over 16:9; the map squeeze maps it back.
    set_s(c, 1, 300);
    nx_site_inline(&c, kBase + 0xB81BFC);
    EXPECT_NEAR(s_reg(c, 1), 400, 1e-3);
    set_s(c, 0, 1920);
    nx_site_inline(&c, kBase + 0x156C0FC);
    EXPECT_NEAR(s_reg(c, 0), 1680, 1e-3);
}

TEST(Ultrawide, FullWidthPanesAndListScissorsUseTheWidenedUiOnly) {
    install();
    const uint64_t pane = scratch(0x1000), info = scratch(0x1000);
    u32(info + 0x10) = std::bit_cast<uint32_t>(1.0f / 1280);
    f32(pane + 0x50) = 1920, f32(pane + 0x54) = 300, f32(pane + 0x70) = 1,
               f32(pane + 0x84) = 1; // centre anchor
    const float row[4] = {1, 0, 0, 10};
    std::memcpy(reinterpret_cast<void*>(info + 0x80), row, 16);
    GuestContext c{};
    c.x[19] = pane, c.x[20] = info;
    nx_site_inline(&c, kBase + 0x595784);
    EXPECT_NEAR(f32(info + 0x80), 1.3333f, 1e-4);
    EXPECT_NEAR(f32(info + 0x8C), 13.333f, 1e-3);
    f32(pane + 0x50) = 1000; // neither full width nor at an edge
    nx_site_inline(&c, kBase + 0x595784);
    EXPECT_NEAR(f32(info + 0x80), 1.3333f, 1e-4);
    EXPECT_EQ(ultrawide_counters().counters[kUwFullWidthPane], 1u);

    c.x[1] = info;
    set_s(c, 2, 1920), set_s(c, 3, 0), set_s(c, 5, 0), set_s(c, 7, 1920);
    nx_site_inline(&c, kBase + 0x5976D4);
    EXPECT_NEAR(s_reg(c, 5), 240, 1e-3); // (0 - 960) x 0.75 + 960
    EXPECT_NEAR(s_reg(c, 7), 1440, 1e-3);
    u32(info + 0x10) = 0x3A888889; // the game's own 1/960: another draw
    nx_site_inline(&c, kBase + 0x5976D4);
    EXPECT_NEAR(s_reg(c, 7), 1440, 1e-3);
}

// A 2D effect on a 16:9 target: the scale on the stack, then the scissor in the same frame.
struct Effect {
    uint64_t stack = scratch(0x1000), target = scratch(0x100);
    GuestContext c{};
    Effect() {
        reinterpret_cast<int32_t*>(target)[0] = 1280;
        reinterpret_cast<int32_t*>(target)[1] = 720;
        c.sp = stack;
        c.x[22] = target;
        f32(stack + 128) = 2.0f / 1280, f32(stack + 188) = 1.0f;
    }
    void run() {
        nx_site_inline(&c, kBase + 0xB768D4);
        c.x[1] = c.x[2] = 0, c.x[3] = 1280, c.x[4] = 720;
        nx_site_inline(&c, kBase + 0xB76BB0);
    }
};

TEST(Ultrawide, SkipGroupsLeaveTheirSitesOut) {
    const struct {
        const char* skip;
        size_t hooks;
        bool scaled, clipped;
    } cases[] = {{"", 46, true, true},
                 {" fx ", 42, false, false},
                 {"fxclip", 43, true, false},
                 {"FX", 46, true, true}};
    for (const auto& k : cases) {
        remove_ultrawide();
        install(k.skip);
        EXPECT_EQ(ultrawide_hook_count(), k.hooks) << k.skip;
        Effect e;
        e.run();
        EXPECT_EQ(f32(e.stack + 128) != 2.0f / 1280, k.scaled) << k.skip;
        EXPECT_EQ(e.c.x[1] == 160 && e.c.x[3] == 960, k.clipped)
            << k.skip << " " << e.c.x[1] << " " << e.c.x[3];
    }
}

TEST(Ultrawide, NothingForOutputsThatAreNotWiderThan16By9) {
    for (auto [w, h] : {std::pair{1920, 1080}, {1920, 1200}, {1938, 1080}}) {
        install_ultrawide(kBase, w, h);
        EXPECT_FALSE(ultrawide_counters().active) << w << "x" << h;
        EXPECT_EQ(ultrawide_hook_count(), 0u);
        EXPECT_EQ(default_output_size().width, 1920);
    }
}

} // namespace
