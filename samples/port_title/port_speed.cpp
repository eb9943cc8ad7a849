// The fixture's speed and picture steps. Variant "fps60": the game's frame-rate object and
// frame clock, and each frame the sites the recompiled game passes through nx_site_inline
// with the values the game's code leaves in its registers: the gameplay frame-rate store, the
// measured frame step and a 1/29.97 s step constant. Variant "picture": the six render
// configurations, a forced live change with its second rebuild, and ultrawide sites. The
// checks read what the hooks wrote.
#include <velorecomp/ctx>

#include "core/title_profile.h"
#include "guest/hook_registry.h"
#include "platform/process.h"
#include "port/frame_rate.h"
#include "port/game_clock.h"
#include "port/render_size.h"
#include "port/ultrawide.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace port_title {

namespace {

constexpr uint32_t kDtBits = 0x3D08AB86; // 1/29.97 as the game loads it
uint64_t& word(uint64_t address) {
    return *reinterpret_cast<uint64_t*>(address);
}
int32_t& i32(uint64_t address) {
    return *reinterpret_cast<int32_t*>(address);
}
float& f32(uint64_t address) {
    return *reinterpret_cast<float*>(address);
}
float s_reg(const GuestContext& c, int n) {
    return std::bit_cast<float>(uint32_t(c.v[n].lo));
}

int check(bool ok, int code, const char* what) {
    std::printf("port_title: %s: %s\n", what, ok ? "ok" : "FAILED");
    std::fflush(stdout);
    return ok ? 0 : code;
}

// The measured steps of the frames (1/60 s frames at 60 fps): uneven, one far too long.
constexpr float kMeasured[] = {1.0f, 1.3f, 0.7f, 1.0f, 12.0f, 1.0f, 1.1f, 0.9f};

// The frame-step sites this fixture's profile lists (the game itself lists none): the frame
// start, and one place that loads the step into W3.
const zelk::StepUseSite kStepUses[] = {{0x1E00000, 1, 3, {}, 0}};

} // namespace

extern const zelk::FrameStepSites kFixtureFrameSteps;
const zelk::FrameStepSites kFixtureFrameSteps = {0x1D00000, kStepUses, 1, 0, 0, 0, 0, 0};

constexpr uint32_t kSpeedFrames = sizeof(kMeasured) / sizeof(kMeasured[0]);

// One game frame of the speed steps; 0 goes on, -1 ends with 0, else the failed check.
int speed_frame(GuestContext* ctx, uint32_t frame, uint64_t base, uint64_t objects) {
    const uint64_t rate = objects + 0x1000, clock = objects + 0x1200;
    if (frame == 1) {
        std::memset(reinterpret_cast<void*>(rate), 0, 0x400);
        i32(rate + 0x1D8) = 60; // display rate
        i32(rate + 0x1E0) = 2;  // longest present interval
        word(base + zelk::port::kFrameRateObjectPtr) = rate;
        word(base + zelk::port::kFrameClockPtr) = clock;
    }
    GuestContext c = *ctx;
    // The game starts its frame (the step clock's frame hook), then loads the step.
    nx_hook_entry(&c, base + kFixtureFrameSteps.frame_step);
    c.x[3] = 0;
    nx_site_midhook(&c, base + kStepUses[0].offset);
    if (int rc =
            check(c.x[3] == std::bit_cast<uint32_t>(zelk::published_step()) && zelk::published_step() > 0, 45,
                  "the step clock's frame hook ran and the step site holds the published step"))
        return rc;
    // The game stores its gameplay frame-rate target (X8 the object, X9 the value).
    c.x[8] = rate;
    c.x[9] = 30;
    nx_site_inline(&c, base + zelk::port::kGameplayTargetSite);
    i32(rate + 0x1DC) = int32_t(c.x[9]);
    if (int rc = check(c.x[9] == 60, 40, "the gameplay frame-rate store holds 60 ([qorn] fps60)")) return rc;
    // The game has measured the frame: X19 the clock, S0 measured, S1 the step it will use.
    c.x[19] = clock;
    c.v[0].lo = std::bit_cast<uint32_t>(kMeasured[frame - 1]);
    c.v[1].lo = std::bit_cast<uint32_t>(1.0f);
    nx_site_inline(&c, base + zelk::port::kSmoothStepSite);
    f32(clock + 0x44) = s_reg(c, 1);
    const bool too_long = kMeasured[frame - 1] > 8.0f;
    if (int rc = check(too_long ? s_reg(c, 1) == 1.0f : s_reg(c, 1) >= 0.25f, 41,
                       "the smooth step is in range (a far too long frame keeps the game's)"))
        return rc;
    // A 1/29.97 s constant: half of it at 60 fps; another value is the game's own.
    c.x[9] = kDtBits;
    nx_site_inline(&c, base + 0x107EAD8 + 4);
    if (int rc =
            check(c.x[9] != kDtBits && c.x[9] >> 32 == 0, 42, "a 1/29.97 step constant in X9 is rescaled"))
        return rc;
    if (frame == 1 && check(c.x[9] == std::bit_cast<uint32_t>(std::bit_cast<float>(kDtBits) * 0.5f), 43,
                            "it is half the value at one frame's step"))
        return 43;
    c.x[9] = 0x3D088889;
    nx_site_inline(&c, base + 0x107EAD8 + 4);
    if (int rc = check(c.x[9] == 0x3D088889, 44, "a different value is left alone")) return rc;
    return frame == kSpeedFrames ? -1 : 0;
}

} // namespace port_title

// --- Variant "picture": the render configurations, the forced live change, ultrawide ------------

namespace port_title {

namespace {

uint32_t& u32(uint64_t address) {
    return *reinterpret_cast<uint32_t*>(address);
}
uint64_t config(uint64_t base, int i) {
    return word(base + zelk::port::kRenderConfigTable + 16 * uint64_t(i));
}
uint8_t& changed_byte(uint64_t base) {
    return *reinterpret_cast<uint8_t*>(base + zelk::port::kSettingsChangedByte);
}

// Every configuration holds these exact fields.
bool configs_are(uint64_t base, uint32_t ow, uint32_t oh, uint32_t rw, uint32_t rh, uint32_t shadow) {
    for (int i = 0; i < 6; ++i) {
        const uint64_t c = config(base, i);
        if (u32(c) != ow || u32(c + 4) != oh || u32(c + 8) != rw || u32(c + 12) != rh ||
            u32(c + 16) != shadow) {
            std::printf("port_title: config %d is %ux%u render %ux%u shadow %u\n", i, u32(c), u32(c + 4),
                        u32(c + 8), u32(c + 12), u32(c + 16));
            return false;
        }
    }
    return true;
}

} // namespace

int picture_frame(GuestContext* ctx, uint32_t frame, uint64_t base, uint64_t objects) {
    GuestContext c = *ctx;
    if (frame == 1) {
        // [qorn] output 2560x1080, render_ratio 0.665 (2/3), shadow_size 100 (512), quality
        // "Docked" (console): the start-up rewrite.
        if (int rc = check(configs_are(base, 2560, 1080, 1706, 720, 512), 50,
                           "the six render configurations hold the start-up sizes"))
            return rc;
        if (int rc = check(zelk::port::ultrawide_counters().active, 51, "ultrawide is on for 2560x1080"))
            return rc;
        return 0;
    }
    if (frame == 2) {
        const uint64_t cam = objects + 0x1800, wide_cam = objects + 0x1900, info = objects + 0x1A00,
                       stack = objects + 0x1C00;
        std::memset(reinterpret_cast<void*>(cam), 0, 0x600);
        f32(cam + 112) = 16, f32(cam + 116) = 9;
        f32(wide_cam + 112) = 21, f32(wide_cam + 116) = 9;
        c.x[0] = cam;
        nx_site_inline(&c, base + 0xB51440);
        c.x[0] = wide_cam;
        nx_site_inline(&c, base + 0xB51440);
        if (int rc = check(f32(cam + 112) > 21.333f && f32(cam + 112) < 21.334f && f32(wide_cam + 112) == 21,
                           52, "a 16:9 camera is widened to 21.333:9, another one is left alone"))
            return rc;
        u32(info + 0x10) = 0x3A888889, u32(info + 0x24) = 0x3AF2B9D6, f32(info + 0x4C) = 1;
        c.x[0] = info;
        nx_site_inline(&c, base + 0x576A10);
        if (int rc = check(u32(info + 0x10) == std::bit_cast<uint32_t>(1.0f / 1280), 53,
                           "the UI projection's x scale is 1/1280"))
            return rc;
        // [qorn] ultrawide_skip = fx: the 2D effect on a 16:9 target keeps its scale.
        const uint64_t target = objects + 0x1B00;
        i32(target) = 1280, i32(target + 4) = 720;
        f32(stack + 128) = 2.0f / 1280, f32(stack + 188) = 1;
        c.sp = stack;
        c.x[22] = target;
        nx_site_inline(&c, base + 0xB768D4);
        if (int rc = check(f32(stack + 128) == 2.0f / 1280, 54,
                           "the skipped 2D effect group leaves its site alone"))
            return rc;
        return 0;
    }
    if (frame == 3) {
        // A forced live change, as the settings window's quality row makes it.
        zelk::platform::set_env("ZELK_QORN_RENDER_RATIO", "1");
        changed_byte(base) = 0;
        zelk::port::live_render_size(true);
        if (int rc = check(changed_byte(base) == 1 && configs_are(base, 2560, 1080, 2560, 1078, 512), 55,
                           "the forced change sets the settings-changed byte, 1080 written as 1078"))
            return rc;
        changed_byte(base) = 0;
        return 0;
    }
    if (frame < 9) {
        if (int rc = check(changed_byte(base) == 0 && configs_are(base, 2560, 1080, 2560, 1078, 512), 56,
                           "the height stays two rows short"))
            return rc;
        return 0;
    }
    if (int rc = check(changed_byte(base) == 1 && configs_are(base, 2560, 1080, 2560, 1080, 512), 57,
                       "six frames later the second rebuild: the height is back and the byte set again"))
        return rc;
    return -1;
}

} // namespace port_title
