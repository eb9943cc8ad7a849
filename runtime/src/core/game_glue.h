#pragma once
// The game glue's operations table: what the port layer of a title offers the play layer, in
// entry order. A null entry is skipped by every caller. Settings and hosts are passed as opaque
// pointers here (core knows neither); the play layer casts them back.
#include <cstdint>

namespace zelk {

// Filled by `output_size`; without it the game draws 1600 x 900 with no aspect of its own.
struct OutputSize {
    int32_t width = 1600, height = 900;
    double aspect = 0; // <= 0: none
    uint8_t flags[2] = {};
};

// What `pointer_action` is given: the window's pixel size (0 x 0 while minimised or without a
// window), the game's output size, its aspect (at least 0) and [display] keep_aspect.
struct PictureMapping {
    int32_t window_width = 0, window_height = 0;
    int32_t output_width = 1600, output_height = 900;
    double aspect = 0;
    bool keep_aspect = true;
};

struct GameGlueOps {
    uint64_t flags = 0;               // bit 1: the menus offer an aspect-ratio choice
    uint64_t frame_update_offset = 0; // the game's frame-update function from the game base; 0 none
    void (*apply_display)(uint64_t game_base, const void* display, int32_t width, int32_t height) = nullptr;
    void (*install)(uint64_t game_base, void* game_host, const void* settings) = nullptr;
    void (*shutdown)() = nullptr;
    void (*settings_changed)(const void* settings) = nullptr;
    void (*before_frame)() = nullptr;
    void (*frame_ui)(bool playing, double step_s, void* frame_ui_state) = nullptr;
    void (*output_size)(void* output_size) = nullptr;
    void* reserved9 = nullptr;
    uint32_t (*pointer_action)(bool gate, void* mapping) = nullptr;
    void* motion_action = nullptr;
    void* motion_predicate = nullptr;
    bool (*in_menu)(bool cursor_and_in_game, bool in_game) = nullptr;
    void (*aim_text)(void* record) = nullptr;
    void (*status_text)(char* buffer, uint32_t capacity) = nullptr;
    void* binding_callback = nullptr;
    void* game_page = nullptr;
    void* quality_preset = nullptr;
    void (*draw_menu)(void* ui_host, void* overlay) = nullptr;
};
static_assert(sizeof(GameGlueOps) == 20 * 8, "the glue table is 20 entries of 8 bytes");

} // namespace zelk
