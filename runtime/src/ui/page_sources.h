#pragma once
// What the settings pages read of the runtime parts that fill them later (the port layer's
// render-size and clock reports, the upscalers' live state and libraries, the low-latency back
// end, the ultrawide fix). Each is a slot: empty, the page reads it as missing (no renderer,
// nothing rendered, not available, not running, not installed).
#include <cstdint>
#include <functional>
#include <string>

namespace zelk::ui {

// One consistent copy of the upscalers' published state.
struct LiveRenderState {
    uint8_t seen = 0, configured = 0, active = 0, fallback = 0;
    char reason[128] = {};
    int32_t render_w = 0, render_h = 0, output_w = 0, output_h = 0, screen_w = 0, screen_h = 0;
    int32_t share = 0;
    uint8_t frame_gen_state = 0, dlss_fg = 0, fsr3_fg = 0, pause_reason = 0;
    uint32_t streamline_status = 0;
    uint32_t frames_shown = 0, game_frames = 0, generated = 0;
    double game_fps = 0, shown_fps = 0;
    uint8_t measured = 0;
};

struct UpscalerFacts {
    bool dlss_files = false, dlssg_files = false, fsr_dll = false, fsr3_fg_dll = false, xess_library = false;
    bool frame_gen_on = false, frame_gen_running = false, paused_for_vsync = false;
    std::string last_dlss_call; // empty: no DLSS call yet
};

struct LatencyStats {
    uint8_t kind = 0, active = 0; // 1 NVIDIA Reflex, 2 AMD Anti-Lag 2
    uint64_t frames = 0;
    double sleep_ms = 0, input_to_present_ms = 0, input_to_gpu_end_ms = 0, other_ms = 0;
    uint64_t markers = 0;
};

struct GameClockStatus {
    bool measured = false;
    double ratio = 0;
    int32_t seconds = 0, target_fps = 0, display_rate = 0;
    double step = 0;
    bool fps60 = false, fps120 = false, smooth_step = false;
    int32_t clock_log_s = 10;
};

struct UltrawideCounters {
    bool installed = false;
    int32_t output_w = 0, output_h = 0;
    double factor = 1;
    const char* names[12] = {};
    uint64_t counts[12] = {};
};

struct PageSources {
    std::function<LiveRenderState()> live_render_state;
    std::function<UpscalerFacts()> upscaler_facts;
    std::function<bool(const std::string& upscaler)> upscaler_ready_at_start;
    std::function<void(int32_t)> set_live_dlss_preset;
    std::function<void(const std::string&)> apply_shading_rate_live;
    std::function<bool(LatencyStats*)> latency_stats; // false: no latency back end
    std::function<bool(GameClockStatus*)> game_clock; // false: not running yet
    std::function<void(int32_t seconds)> live_clock_log;
    std::function<bool(UltrawideCounters*)> ultrawide;
    std::function<uint8_t()> graphics_preset_match; // 0..3, 255 custom
    std::function<void(int32_t)> live_render_size;
    std::function<int32_t()> dynres_scale_now; // percent while it runs, else 0
    std::function<void(int32_t, int32_t, int32_t)> set_live_dynres_values;
    std::function<bool()> rt_pool_overflow_active;
    std::function<bool(int32_t* x, int32_t* y, int32_t* w, int32_t* h, double* factor)> ultrawide_now;
    std::function<void()> haptics_test_buzz;
    std::function<bool(bool* mouse_mode, uint64_t* uses)> game_pointer_state; // false: not set up
};
PageSources& page_sources();

// Reads through the slots (the missing reading when empty).
LiveRenderState read_live_render_state();
bool read_latency_stats(LatencyStats* out);

} // namespace zelk::ui
