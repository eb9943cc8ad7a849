#pragma once
// The player's output choices (HDR, upscaling, latency, picture adjustment) as one published
// record, the values the render thread reads without locks each frame, and the published HDR
// state of the output (sequence-counted: readers never block the writer).
#include <cstdint>
#include <string>

namespace zelk::gfx {

// Output kinds: what the presented images hold.
inline constexpr uint8_t kOutputSdr8 = 0, kOutputHdr10 = 1, kOutputScrgb = 2;

struct OutputSettings {
    uint8_t hdr_mode = 1;   // 0 off, 1 auto, 2 on, 3 native
    uint8_t hdr_format = 0; // 0 auto, 1 hdr10, 2 scrgb
    double peak_nits = 0.0;
    double paper_white_nits = 0.0;
    double highlight_boost = 1.0;
    uint8_t upscale_mode = 0; // 0 off, 1 fsr1, 2 fsr3, 3 dlss, 4 xess, 5 nis, 6 dlaa
    uint8_t quality = 1;
    double sharpness = 0.8;
    int32_t dlss_preset = 0;
    int32_t scene_scale = 100;
    std::string fsr_dll, dlss_dll, xess_dll;
    bool frame_generation = false;
    uint8_t latency_mode = 0;
    int32_t frames_ahead = 1;
    bool log_timings = false;
    double contrast = 1.0, saturation = 1.0, black = 0.0, gamma = 1.0;
};

inline constexpr uint8_t kUpscaleOff = 0, kUpscaleFsr1 = 1, kUpscaleNis = 5;

struct OutputState {
    bool scene_hdr = false;
    uint8_t output_kind = 0; // 0 sdr8, 1 hdr10, 2 scrgb
    float paper_white_nits = 203.0f;
    float peak_nits = 1000.0f;
    float peak_ratio = 1.0f;
    bool display_hdr_on = false;
    float display_peak_nits = 0.0f;
    float display_sdr_white_nits = 80.0f;
    float vi_standard_nits = 0.0f;
    float vi_extended_nits = 0.0f;
    int32_t window_colour_space = -1;
    float content_max_cll = 0.0f;
    float content_max_fall = 0.0f;
    float window_display_max_nits = 0.0f;
    uint32_t metadata_changes = 0;
    bool native = false;
};

const char* output_kind_name(uint8_t kind);

OutputSettings read_output_settings();
OutputSettings output_settings();
void apply_output_settings(const OutputSettings& settings);
// Keys the environment or the main INI set win over the play settings' values.
void apply_output_overrides(OutputSettings& settings);
int32_t effective_upscale_mode(int32_t mode);
int32_t current_upscale_mode();
float upscale_sharpness();
int32_t published_dlss_preset();

struct PictureValues {
    float contrast = 1.0f, saturation = 1.0f, black = 0.0f, gamma = 1.0f;
};
PictureValues clamp_picture(PictureValues values);
void set_picture_settings(float contrast, float saturation, float black, float gamma);
// The published picture; false when it is neutral (values untouched then).
bool picture_values(PictureValues* out);

// Whether the game upscales its own scene (the title profile's fact; the port layer sets it).
void set_game_upscales_own_scene(bool on);

OutputState get_output_state();
void set_output_state(const OutputState& state);
// Hears every published state's scene HDR flag and peak ratio (the shaders' HDR variants), and
// the current one when set; the start-up sets it.
using OutputStateListener = void (*)(bool scene_hdr, float peak_ratio);
void set_output_state_listener(OutputStateListener listener);
// Publishes the kind the swapchain was really made with (the renderer calls it on a change).
void publish_output_kind(uint8_t kind);
// NVN display metadata: ten floats (r, g, b, white x/y, max and min luminance); content metadata:
// max content light level, max frame-average light level. Either may be null.
void set_window_hdr(int32_t colour_space, const float* display_metadata, const float* content_metadata);
void set_content_luminance(uint32_t kind, uint32_t first, uint32_t second);
void refresh_hdr_nits();
void report_native_hdr();

struct HdrNits {
    float paper_white = 203.0f, peak = 1000.0f;
};
HdrNits hdr_nits(const OutputSettings& settings, bool display_hdr_on, float display_peak,
                 float display_sdr_white);
float compute_peak_ratio(float peak, float paper_white, double boost);

} // namespace zelk::gfx
