#pragma once
// The game glue's operations table: what the port layer of a title offers the play layer, in
// entry order. A null entry is skipped by every caller. Settings and hosts are passed as opaque
// pointers here (core knows neither); the play layer casts them back.
#include <cstdint>

namespace zelk {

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
