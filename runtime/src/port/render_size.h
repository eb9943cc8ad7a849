#pragma once
// The game's render size: the six render configurations the game reads (a stand-in of the game
// glue's records and rewrite rule until the game glue lands), the dynamic-resolution listener that
// resizes them and sets the game's settings-changed byte, the game-start install step, and the
// output-size choices the menus offer for [qorn] output.
#include <atomic>
#include <cstdint>
#include <string>

namespace zelk::port {

// Offsets in the game's main module.
inline constexpr uint64_t kRenderConfigTable = 0x223E0B0; // six pointers, 16 bytes apart
inline constexpr uint64_t kRenderedSizeObject = 0x216A050;
inline constexpr uint64_t kRenderedSizeField = 0x33F8;
inline constexpr uint64_t kSettingsChangedByte = 0x22AB001;

struct RenderConfig {
    int32_t output_width, output_height;
    uint32_t render_width, render_height;
    uint32_t shadow_size;
};

// The game glue's render settings (stand-in: [qorn] output and render as WxH, render_ratio,
// shadow_size).
struct RenderSettings {
    int32_t output_width = 0, output_height = 0;
    uint32_t render_width = 0, render_height = 0;
    double render_ratio = 0;
    uint32_t shadow_size = 0;
    bool docked_quality = false, handheld_quality = false;
};
RenderSettings read_render_settings();
bool render_overrides_set(const RenderSettings& settings);

void set_game_base(uint64_t base);
RenderConfig* render_config(int index);
// Rewrites the six configurations from the settings; a render-scale factor below 1 scales the
// render sizes (even, at least 64).
void apply_render_config(const RenderSettings& settings);
void set_render_scale_factor(float factor);
float render_scale_factor();

void dynres_apply_to_game(float scale);
// Frames until the second render-target rebuild after a forced live render-size change (6 when
// it set the settings-changed byte, 0 cancels); the per-frame UI patches count it down.
std::atomic<int32_t>& rebuild_countdown();
void install_render_size(uint64_t main_module_base);

std::string output_choice(int index, const std::string& display_size);
int output_choice_count(const std::string& display_size);
int output_choice_index();

} // namespace zelk::port
