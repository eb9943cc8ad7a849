#pragma once
// The PC mouse joined to the game's own mouse controls (those it offers for the Joy-Con 2
// mouse, which the PC mouse plays): the game's mouse mode switches at once when the mouse
// touches or leaves the surface, the game's pointer starts where the desktop pointer is, the
// desktop pointer follows the game's pointer while the mode is on, and the switches are counted
// and logged. Guest main thread only.
#include <cstdint>

namespace zelk::port {

inline constexpr uint64_t kControllerPointer = 0x216A4B0, kMouseBlock = 0x2C8, kInputProcessor = 0x22983A8;
inline constexpr int kGameSpaceWidth = 1920, kGameSpaceHeight = 1080;

struct GamePointerState {
    bool valid = false, active = false, forced_any = false, allowed = false, enabled = false;
    int32_t movement[2] = {}, pointer[2] = {};
    float on_frames = 0, move_square = 0, six_axis = 0, six_axis_frames = 0, off_frames = 0;
    uint64_t frames = 0, active_frames = 0, entries = 0, exits = 0, on_at_once = 0, off_at_once = 0;
};

// The game's 256-byte mouse block read into a snapshot (counters not filled).
GamePointerState mouse_block_state(const uint8_t block[256]);
// Follows the controller pointer chain; all zero when any link is unreadable.
GamePointerState game_pointer_state();

// What the window side provides: the desktop pointer on the picture (0..1; false when not
// known) and moving the desktop pointer to a picture point. Unset: neither is done.
struct PointerHostOps {
    bool (*picture_pointer)(double* x, double* y) = nullptr;
    void (*warp_to_picture)(double x, double y) = nullptr;
    double (*wide_factor)() = nullptr; // the ultrawide widening when active, else 1 or unset
};
void set_pointer_host_ops(const PointerHostOps& ops);

// A picture point (0..1) as the game's pointer, with the ultrawide widening k, clamped.
void picture_to_game_pointer(double x, double y, double k, int32_t out[2]);
void game_pointer_to_picture(const int32_t pointer[2], double k, double* x, double* y);
// The movement trace logs events 1 to 40, then every tenth up to the 400th.
bool movement_event_logged(uint64_t event);

void install_game_pointer(uint64_t game_base, bool switch_now);
void place_game_pointer();
void reset_game_pointer();

} // namespace zelk::port
