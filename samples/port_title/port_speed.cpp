// The fixture's speed and picture steps (variant "fps60"): the game's frame-rate object and
// frame clock, and each frame the sites the recompiled game passes through nx_site_inline
// with the values the game's code leaves in its registers: the gameplay frame-rate store, the
// measured frame step and a 1/29.97 s step constant. The checks read what the hooks wrote.
#include <velorecomp/ctx>

#include "guest/hook_registry.h"
#include "port/frame_rate.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace port_title {

namespace {

constexpr uint32_t kDtBits = 0x3D08AB86; // 1/29.97 as the game loads it
uint64_t& word(uint64_t address) { return *reinterpret_cast<uint64_t*>(address); }
int32_t& i32(uint64_t address) { return *reinterpret_cast<int32_t*>(address); }
float& f32(uint64_t address) { return *reinterpret_cast<float*>(address); }
float s_reg(const GuestContext& c, int n) { return std::bit_cast<float>(uint32_t(c.v[n].lo)); }

int check(bool ok, int code, const char* what) {
    std::printf("port_title: %s: %s\n", what, ok ? "ok" : "FAILED");
    std::fflush(stdout);
    return ok ? 0 : code;
}

// The measured steps of the frames (1/60 s frames at 60 fps): uneven, one far too long.
constexpr float kMeasured[] = {1.0f, 1.3f, 0.7f, 1.0f, 12.0f, 1.0f, 1.1f, 0.9f};

} // namespace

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
    if (int rc = check(too_long ? s_reg(c, 1) == 1.0f : s_reg(c, 1) >= 0.25f, 41, "the smooth step is in range (a far too long frame keeps the game's)"))
        return rc;
    // A 1/29.97 s constant: half of it at 60 fps; another value is the game's own.
    c.x[9] = kDtBits;
    nx_site_inline(&c, base + 0x107EAD8 + 4);
    if (int rc = check(c.x[9] != kDtBits && c.x[9] >> 32 == 0, 42, "a 1/29.97 step constant in X9 is rescaled")) return rc;
    if (frame == 1 && check(c.x[9] == std::bit_cast<uint32_t>(std::bit_cast<float>(kDtBits) * 0.5f), 43, "it is half the value at one frame's step"))
        return 43;
    c.x[9] = 0x3D088889;
    nx_site_inline(&c, base + 0x107EAD8 + 4);
    if (int rc = check(c.x[9] == 0x3D088889, 44, "a different value is left alone")) return rc;
    return frame == kSpeedFrames ? -1 : 0;
}

} // namespace port_title
