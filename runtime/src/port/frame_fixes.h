#pragma once
// Frame-rate fixes: the game's code loads constants tuned for a 30 fps step; above 30 fps each
// one is rescaled as it is loaded, by the share of a native 30 Hz step in the current frame, so
// that physics, cloth, shakes, map, menus and dialogue typing keep their 30 fps speed. Groups
// can be skipped one by one; at the native rate nothing changes.
#include <velorecomp/ctx>

#include <atomic>
#include <cstdint>
#include <string>

namespace zelk::port {

enum FixGroup : int {
    kFixDt,
    kFixShader,
    kFixPhysics,
    kFixCloth,
    kFixQuake,
    kFixAnim,
    kFixMap,
    kFixUi,
    kFixText,
    kFixGroupCount
};
const char* fix_group_name(int group);

// The skip mask of a comma-separated list of group names (unknown words warn once each).
uint32_t parse_fix_groups(const std::string& text);

void install_frame_fixes(uint64_t game_base);
// Every frame, from the smooth-step hook: the step in force (1/60 s frames) and the game's target.
void update_fix_step(float step, int32_t target);
double frame_fix_scale(int group);
double frame_fix_ratio(int group);
bool fix_tick();
// 1 - (1 - k)^f with 1 - k clamped to 0..1, through the thread's power cache.
float lerp_step(float k, float f);
// base^exponent through the thread's 16-entry cache.
float cached_pow(float base, float exponent);
// The cloth's gravity and wind factor for the turn-back factor k (mode 5).
float cloth_gravity_factor(float f, float k);
void live_frame_fixes(bool on);

struct FixStats {
    bool installed = false, enabled = false;
    float step_factor = 1;
    int32_t native_rate = 0;
    bool quake_found = false;
    uint64_t counters[kFixGroupCount] = {};
    uint64_t quake_held = 0;
};
FixStats fix_stats_snapshot();
void log_frame_fix_summary();

// The inline constant sites' shared callback (user: the site's table entry).
void constant_site(GuestContext* ctx, uint64_t site, void* user);
struct ConstantSite {
    uint32_t offset;
    uint8_t reg;
    uint32_t bits;
    uint8_t mode; // 0 x f, 1 x f^2, 2 ^f, 3 lerp_step, 4 / f, 5 x cloth gravity
    uint8_t group;
};
const ConstantSite* constant_sites(size_t* count);

// Sets the factors directly (tests): step factor, rate ratio, native rate.
void set_fix_factors_for_test(float step_factor, float rate_ratio, bool enabled, uint32_t skip_mask);

} // namespace zelk::port
