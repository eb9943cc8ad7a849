#pragma once
// The play settings: the in-memory form of "controls.ini" (mouse, aim, pad, pad button map,
// timing, display, audio, HDR, upscaling, latency, picture, prompts, frame-rate counter, the
// console output of every game action and the key and mouse bindings). A plain value type.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::hid {

// What one action or one pad button presses on the console pad.
struct PadOutput {
    uint64_t buttons = 0;
    float ls_x = 0, ls_y = 0, rs_x = 0, rs_y = 0;
    bool operator==(const PadOutput&) const = default;
};

// kind 1 keyboard key (code: scancode), 2 mouse button (1..5), 3 wheel (+1 up, -1 down).
struct BoundInput {
    uint8_t kind = 0;
    int32_t code = 0;
    bool operator==(const BoundInput&) const = default;
};

enum TriggerKind : uint8_t {
    kTriggerPress = 0,
    kTriggerTap = 1,
    kTriggerHold = 2,
    kTriggerToggle = 3,
    kTriggerDoubleTap = 4
};

struct Binding {
    BoundInput input;
    uint8_t profile = 0; // 0 all, 1 play, 2 alt, 3 map, 4 menu, 5 inspect
    uint8_t action = 0;
    uint8_t trigger = kTriggerPress;
    int32_t ms = 0; // 0: the [timing] default of the trigger
    bool operator==(const Binding&) const = default;
};

inline constexpr int kActionCount = 46;
inline constexpr int kPadMapButtons = 16;
inline constexpr uint64_t kPadMapDefault = ~0ull;

struct PlaySettings {
    struct Mouse {
        double yaw = 0.000767945, pitch = 0.000767945, alt_yaw = 0.000767945, alt_pitch = 0.000767945;
        bool alt_camera = true, invert_y = false, invert_x = false, menu_cursor = true, wheel_cycles = true;
        double jc2_speed = 1.0, jc2_wake = 8.0;
        bool jc2_capture = true;
    } mouse;
    struct Aim {
        uint8_t lock_mode = 0; // 0 classic, 1 free
        double free_lock_margin = 0.15;
    } aim;
    struct Camera {
        bool smooth_follow = true; // [camera] smooth_follow
    } camera;
    // [tweaks]: the start-up and menu options, then the six colour options.
    struct Tweaks {
        bool skip_intro = false, skip_boot_logos = false, fast_menus = false;
        int32_t menu_speed = 2; // 1..4
        std::string language;   // empty: automatic
    } tweaks;
    // Entries 0, 4, 5: state 1 set, else off. Entries 1..3: state 1 off, 2 set, else automatic.
    struct Colour {
        uint8_t state = 0, red = 255, green = 255, blue = 255;
        bool operator==(const Colour&) const = default;
    };
    static constexpr int kColourRows = 6;
    Colour colours[kColourRows];
    uint64_t padmap[kPadMapButtons];
    struct Pad {
        bool label_abxy = true;
        double deadzone = 0.1, right_deadzone = 0.1, stick_max = 1.0;
        bool invert_y = false;
        double look_sens = 1.0, trigger_threshold = 0.35;
        bool gyro = true;
        double gyro_scale = 1.0;
        bool rumble = true;
        double rumble_scale = 1.0;
        uint32_t haptic = 0; // 0 auto, 1 off, 2 rumble, 3 dualsense
        int32_t haptic_strength = -1;
        double alt_orbit = 2.0;
    } pad;
    struct Timing {
        int32_t tap_ms = 200, hold_ms = 250, double_ms = 300, pulse_ms = 80;
    } timing;
    struct Display {
        std::string window_mode = "windowed";
        bool vsync = false;
        int32_t fps_limit = 60; // -1 auto
        int32_t width = 1280, height = 720;
        bool keep_aspect = true;
        int32_t render_scale = 100; // 0 auto
        int32_t render_width = 0, render_height = 0;
        double aspect = 0, fov_offset = 0;
        bool dynamic_resolution = false;
        int32_t anisotropy = 0;
        double lod_bias = 0;
        bool bloom = true, chromatic_aberration = true;
        std::string quality_preset = "console";
        double view_distance = 1.0;
        bool fast_gpu_memory = true, fewer_gpu_waits = true, shader_prewarm = true;
        std::string astc_quality = "high", astc_bc = "auto";
        int32_t monitor = 0;
    } display;
    struct Audio {
        double volume = 1.0;
        bool mute_unfocused = false;
        std::string device = "default";
        int32_t channels = 2;
    } audio;
    struct Hdr {
        uint8_t mode = 1, format = 0; // auto, auto
        double peak_nits = 0, paper_white_nits = 0, highlight_boost = 1.0;
    } hdr;
    struct Upscale {
        uint8_t mode = 0, quality = 1; // off, quality
        double sharpness = 0.8;
        int32_t dlss_preset = 0, scene_scale = 100;
        std::string fsr_dll, dlss_dll, xess_dll;
        bool frame_generation = false;
    } upscale;
    struct Latency {
        uint8_t mode = 0;
        int32_t frames_ahead = 1;
        bool log_timings = false;
    } latency;
    struct Picture {
        double contrast = 1.0, saturation = 1.0, black = 0, gamma = 1.0;
    } picture;
    struct Prompts {
        uint8_t style = 4; // 0 console, 1 xbox, 2 playstation, 3 keyboard, 4 auto
    } prompts;
    struct Fps {
        bool show = false;
        BoundInput key{1, 59}; // F2
        uint8_t corner = 0;
        int32_t detail = 1;
        bool in_screenshots = false;
    } fps;
    PadOutput console[kActionCount];
    std::vector<Binding> bindings;
    int32_t defaults_rev = 0;
    bool upgraded = false;
    std::string upgrade_note;

    PlaySettings() {
        for (uint64_t& b : padmap)
            b = kPadMapDefault;
    }
};

} // namespace zelk::hid
