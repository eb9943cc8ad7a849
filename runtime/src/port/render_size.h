#pragma once
// The game's render size and quality: the six render configurations the game reads (one per
// console mode and scene kind), rewritten from the output size, render size, shadow size,
// quality and [qorn] config_set edits at start, after every live change and whenever dynamic
// resolution asks for another scale; and which graphics preset the settings match.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::port {

// Offsets in the game's main module.
inline constexpr uint64_t kRenderConfigTable = 0x223E0B0; // six pointers, 16 bytes apart
inline constexpr uint64_t kRenderedSizeObject = 0x216A050;
inline constexpr uint64_t kRenderedSizeField = 0x33F8;
inline constexpr uint64_t kSettingsChangedByte = 0x22AB001;

// 128 bytes: sizes, then the quality fields (the shadow-map size first).
struct RenderConfig {
    uint32_t output_width, output_height;
    uint32_t render_width, render_height;
    uint32_t shadow_size;
    uint8_t quality[108];
};
static_assert(sizeof(RenderConfig) == 128, "a render configuration is 128 bytes");

struct ConfigEdit {
    uint64_t offset = 0;
    uint8_t value[4] = {};
    uint32_t size = 0; // 1 or 4
};

struct RenderSettings {
    int32_t output_width = 0, output_height = 0; // 0 x 0: the console's own
    int32_t render_width = 0, render_height = 0; // 0 x 0: not set
    double render_ratio = 0;                     // 0, or 0.25..1
    int32_t shadow_size = 0;                     // 0, or 512..8192
    bool quality_docked = false, quality_handheld = false;
    std::vector<ConfigEdit> edits;
};

// "%dx%d" with both at least 64.
bool parse_size(const std::string& text, int32_t* width, int32_t* height);
// The output override of an [qorn] output text (lower case), with its warnings.
void output_size_from(const std::string& text, bool ultrawide, int32_t window_width, int32_t window_height,
                      int32_t* width, int32_t* height);
std::vector<ConfigEdit> parse_config_edits(const std::string& text);
double snap_render_ratio(double ratio);
int32_t clamp_shadow_size(int64_t size);

// One configuration's sizes from the game's copy (pure: the rewrite's steps 3 to 7).
struct ConfigSizes {
    int32_t output_width, output_height, render_width, render_height;
    bool pool_cut; // cut to half the output for the render-target pool
};
ConfigSizes config_sizes(const RenderConfig& game, const RenderSettings& settings, bool pool_room,
                         float dynres_scale);

void output_size_settings();
void render_presets();
RenderSettings render_settings();

void set_game_base(uint64_t base);
RenderConfig* render_config(int index);
void apply_render_config();
void live_render_size(bool force);
bool live_dynamic_resolution(bool on);
// 0 Low, 1 Medium, 2 High, 3 Ultra, 255 Custom.
int graphics_preset_match();
void dynres_apply(float scale);
float dynres_scale();
// The render-size set-up at play start: settings, the dynamic-resolution link, the output
// size and ultrawide, then the first rewrite.
void render_size_setup(uint64_t game_base);

// Frames until the second rebuild after a forced live change (6 when the byte was set).
std::atomic<int32_t>& rebuild_countdown();
// The second rebuild: the height is back and the game rebuilds once more.
void second_rebuild();
// Each frame until the game's six configurations are there (their pointers are relocated after
// play start): the start-up rewrite once they are.
void apply_when_configs_appear();

} // namespace zelk::port
