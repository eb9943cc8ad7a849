#pragma once
// The gameplay frame rate (30, 60, 120 or 240) and the game's time step: the target the game
// stores, the smooth step that keeps the game clock exact when frames come unevenly, the map
// cursor's real-time step, the display-rate follower and the game-clock report. Installed once
// at play start by frame_rate_settings; the live operations are the menus' apply actions.
#include <velorecomp/ctx>

#include <cstdint>

namespace zelk::port {

// Offsets in the game's main module.
inline constexpr uint64_t kFrameRateObjectPtr = 0x21E60D8; // display +0x1D8, target +0x1DC, interval +0x1E0
inline constexpr uint64_t kFrameClockPtr = 0x22A6130; // real tick +0x18, last step +0x44, game tick +0x48
inline constexpr uint64_t kGameplayTargetSite = 0x7BF1C0;
inline constexpr uint64_t kSmoothStepSite = 0x180EF44;
inline constexpr uint64_t kMapCursorSites[2] = {0x7358B8, 0x735934};
inline constexpr uint64_t kMovieSites[2] = {0x1906550, 0x1906634};

// The configured target from the three keys; the highest true key wins.
int32_t target_from_keys(bool fps60, bool fps120, bool fps240);
// A live rate snapped to the four targets: above 239 -> 240, above 119 -> 120, below 60 -> 30.
int32_t snap_frame_rate(double rate);

// One frame of the smooth step, in 1/60 s frames; `applied` false leaves the game's step.
struct SmoothStep {
    float used = 0;
    float owed = 0;
    bool applied = false;
};
SmoothStep smooth_step(float owed, float measured, float game_step, int32_t target);

void frame_rate_settings(uint64_t game_base);
// Ends the two threads (joined), removes the hooks and clears the published rates.
void stop_frame_rate();

// The rates the present path and the frame limiter read (raised to at least 0).
void set_game_rate(double hz);
void set_gameplay_fps(double hz);

void live_frame_rate(double rate);
void reapply_frame_rate();
void live_smooth_step(int mode);
void live_clock_log(int seconds);
bool key_is_one(const char* key);
int fps_choice();

int32_t frame_rate_target();
bool smooth_step_on();

struct GameClockSnapshot {
    bool valid = false;
    double ratio = 0;
    int32_t newest = 0, target = 0, display = 0;
    float last_step = 0;
    int32_t clock_log = 0;
    bool fps60 = false, fps120 = false, fps240 = false, smooth_on = false;
};
GameClockSnapshot game_clock_snapshot();

// The hooks, for the fixture and the tests.
void smooth_time_step(GuestContext* ctx, uint64_t site, void* user);
void map_cursor_step(GuestContext* ctx, uint64_t site, void* user);
// One second of the game-clock report (the thread calls it once a second).
void game_clock_report_second();

} // namespace zelk::port
