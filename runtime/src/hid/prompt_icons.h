#pragma once
// Button-prompt icons: the icon pack "prompt_icons.pak", the game's icon textures remembered by
// hash, and filling a game texture with the icon its slot should show. Without a pack, or
// without the game's prompt table (from the title profile), the game's own icons stay.
#include "hid/play_settings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::hid {

inline constexpr int kPromptSlots = 19;

// The game glue's prompt-icon table.
struct PromptIconTable {
    struct Slot {
        uint8_t pad_input = 11;
        uint8_t pressed = 0;
        const char* name = "";
    };
    Slot slots[kPromptSlots];
    uint32_t edge = 0; // icons are edge x edge pixels
    bool rows_bottom_up = false;
    // Finds the game's icon textures under folder, calling found(slot, data, length, user) for
    // each; gives how many it recognised.
    int (*scan)(const char* folder, void (*found)(int, const uint8_t*, size_t, void*), void* user) = nullptr;
};

uint64_t fnv1a64(const uint8_t* data, size_t length);

// Parses a pack into the process's prompt state; false with prompt_pack_error().
bool parse_icon_pack(std::vector<uint8_t> bytes);
std::string prompt_pack_error();
void load_icon_pack(); // once per process
void register_icon_texture(int slot, const uint8_t* data, size_t length);

struct PromptTexture {
    uint32_t width = 0, height = 0;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};
bool replace_prompt_texture(const PromptTexture& texture, uint8_t* out_rgba);

using PromptTextureHook = bool (*)(const PromptTexture&, uint8_t* out, void* user);
void set_prompt_texture_hook(PromptTextureHook hook, void* user);
bool prompt_texture_hook_installed();

// The play layer's writes.
void set_prompt_style(uint8_t style);
uint8_t current_prompt_style();
void set_prompt_slot_name(int slot, const std::string& name);

struct PromptRequest {
    uint8_t style = 4;
    uint8_t label_layout = 0;
    uint8_t profile = 1;
    const PlaySettings* settings = nullptr;
};
std::string prompt_icon_name(const PromptRequest& request, int slot);

const PromptIconTable* prompt_icon_table();
std::string prompt_slot_name(int slot);

// Slots other rooms fill: the glue's table (the title profile's), the port layer's glyph names
// and glyph slots, and the texture code's refresh.
using GlyphNameFn = std::string (*)(uint8_t style, const uint64_t* padmap, uint8_t label_layout,
                                    uint8_t pad_input);
using GlyphSlotsFn = bool (*)(const PlaySettings& settings, uint8_t profile, uint8_t pad_input,
                              BoundInput& out);
void set_prompt_icon_table(const PromptIconTable* table);
void set_prompt_glyph_hooks(GlyphNameFn name, GlyphSlotsFn slots);
void set_refresh_prompt_textures(void (*refresh)());
// Where the game's files are (the RomFS folder) for the first scan; tests point it elsewhere.
void set_prompt_scan_folder_source(std::string (*folder)());
// Forgets the pack, the textures and the once-flags (tests).
void reset_prompt_state();

} // namespace zelk::hid
