#pragma once
// The game's pointer record: where the game's menu pointer is (0..1 of the picture), whether it
// shows, the menu-cursor switch and which stick the pointer's movement should play. The game
// glue's pointer patch writes it; the play layer's frame hook reads it and copies
// [mouse] menu_cursor into it. Process-wide, under its own mutex.
namespace zelk::hid {

struct GamePointer {
    float x = 0, y = 0;
    bool visible = false;
    bool menu_cursor = true;
    bool use_left_stick = false, use_right_stick = false;
};

GamePointer game_pointer();
void set_game_pointer(const GamePointer& pointer);
void set_game_pointer_menu_cursor(bool on);

} // namespace zelk::hid
