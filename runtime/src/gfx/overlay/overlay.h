#pragma once
// The overlay: the runtime's own windows drawn with Dear ImGui over the presented picture, once
// per presented frame on the presenting thread. One record shared by the picture output (its
// frame callback), the host input (key routing and the pad, `input`) and the menus (the menu
// window, the extra windows, the keyboard and Mods windows).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>

#include "gfx/output/overlay_compositor.h"
#include "gfx/overlay/perf_counter.h"
#include "gfx/overlay/ui_renderer.h"
#include "gfx/vulkan/vk_api.h"
#include "hid/overlay_input.h"

namespace zelk::gfx {

struct Device;
class Renderer;
struct FrameInfo;

// What play start hands the overlay: the device and renderer and the swapchain facts it reads.
struct OverlayStart {
    Device* device = nullptr;
    Renderer* renderer = nullptr;
    VkFormat swapchain_format = VK_FORMAT_B8G8R8A8_UNORM;
    uint32_t width = 1280, height = 720;
    uint32_t image_count = 2, frames_in_flight = 2;
    bool hdr_output = false;
    std::string exe_folder; // where "fonts\ui.ttf" is looked for; empty: the executable's folder
};

struct Overlay {
    Device* device = nullptr;
    Renderer* renderer = nullptr;
    // The UI context (input.ui), the draw lock (input.ui_mutex), shown (input.visible), the Mods
    // window flag (input.mods_mode), the keys, the chord and the right stick live here.
    hid::OverlayInput input;
    ImGuiStyle base_style;
    float ui_scale = 0;
    bool ready = false;
    bool relative_mouse_was_on = false;
    int64_t last_frame_ns = 0;
    std::vector<std::pair<std::string, std::function<void()>>> extra_windows;
    std::function<void(Overlay&)> menu_window;
    // The menus' Mods window (drawn in the menu's place while input.mods_mode is set) and the
    // on-screen keyboard's window with its "question open" test; empty until the menus install them.
    std::function<void(Overlay&)> mods_window, keyboard_window;
    std::function<bool()> keyboard_question_open;
    std::atomic<bool> close_request{false};
    VkFormat ui_format = VK_FORMAT_UNDEFINED;
    // With HDR output the UI is drawn into the compositor's image and blended into the frame.
    bool hdr_composite = false;
    OverlayCompositor compositor;
    std::string notice_text;
    int64_t notice_refreshed_ns = 0;
    double notice_since = -1; // when the notice text became non-empty (s); -1 while empty
    // The shader note ([nvn] compile_note): shown 1.5 s after builds start, until they have been
    // idle for a second.
    int8_t compile_note_enabled = -1; // -1 until read on the first frame
    double note_start = -1, idle_since = -1;
    int32_t peak_builds = 0;
    // The frame-rate counter: settings, the interval ring and the lines (rebuilt 4 times a second).
    CounterSettings counter;
    FrameTimeRing frame_times;
    double counter_time = -1e9;
    std::vector<std::string> counter_text;
    // The drawn mouse pointer, in window pixels (the play layer writes it).
    struct Pointer {
        std::atomic<bool> shown{false}, shown_in_screenshots{false};
        std::atomic<float> x{0}, y{0};
    } pointer;
    uint64_t frames_drawn = 0;
    // The built-in Diagnostics window: the window flag, the last 120 UI frame times, and what
    // its choices ask of play mode (applied there, not on the render thread).
    bool has_window = false;
    std::function<int()> window_mode_now; // 0 windowed, 1 borderless, 2 exclusive
    std::vector<float> cpu_frame_ms = std::vector<float>(120, 0.0f);
    uint32_t cpu_frame_index = 0;
    struct PresentRequest {
        std::atomic<uint8_t> pending{0}, mode{0};
    } present_request;
    struct WindowRequest {
        std::atomic<uint8_t> pending{0};
        std::atomic<int32_t> mode{0};
    } window_request;
    uint32_t width = 0, height = 0;
    UiRenderer ui_renderer;
    std::string font_path; // the loaded font file; empty: the built-in font

    ~Overlay();
};

std::unique_ptr<Overlay> create_overlay(const OverlayStart& start, std::string* error);
// Asks the running overlay to show its window at its next frame (the game's own menus ask so;
// any thread). Without an overlay the request waits for the first one.
void request_overlay_open();
// What the menus give every new overlay (their keyboard and Mods windows); run by create_overlay.
void set_overlay_setup(std::function<void(Overlay&)> setup);
// Waits for the device, shuts the UI renderer down and frees the UI context and the overlay.
void destroy_overlay(std::unique_ptr<Overlay>& overlay);

void add_overlay_window(Overlay& overlay, const std::string& title, std::function<void()>& draw);
// The check the UI renderer reports results to: the first failure is logged once per process.
void overlay_vk_check(VkResult result);

// Builds one UI frame (under the draw lock) and records it into the frame's image, straight or
// through the compositor. A frame with nothing to show records nothing.
void overlay_frame(Overlay& overlay, const FrameInfo& frame);

// What a frame shows, decided before any UI work (the close request, the notice refresh, the
// shader note and the frame-time ring advance here). `screenshot`: this frame is captured.
struct OverlayPlan {
    bool menu = false, keyboard = false, counter = false, note = false, notice = false, pointer = false;
    bool any() const { return menu || keyboard || counter || note || notice || pointer; }
};
OverlayPlan plan_overlay_frame(Overlay& overlay, int64_t now_ns, bool screenshot);
// Builds the frame's draw data only (the caller holds the draw lock): what overlay_frame draws.
ImDrawData* build_overlay_frame(Overlay& overlay, uint32_t width, uint32_t height, int64_t now_ns);
ImDrawData* build_overlay_frame(Overlay& overlay, const OverlayPlan& plan, uint32_t width, uint32_t height,
                                int64_t now_ns);
// Draws the counter box (its lines refreshed at most every 0.25 s) on the foreground layer.
void draw_counter(Overlay& overlay, uint32_t width, uint32_t height, double t);
void draw_pointer(Overlay& overlay, uint32_t height);
// The counter settings from the play settings (any thread).
void apply_fps_overlay_settings(Overlay& overlay, bool show, int32_t corner, int32_t detail,
                                bool in_screenshots);
// Makes overlay_frame the renderer's frame callback.
void install_on_renderer(Overlay& overlay, Renderer& renderer);

void draw_notice_banner(Overlay& overlay, uint32_t width, uint32_t height);
// The built-in "Diagnostics" window (device, target, presentation, window, timing, NVN counts).
void draw_diagnostics_window(Overlay& overlay, uint32_t width, uint32_t height);
void draw_diagnostics_contents(Overlay& overlay);
// The VRR-friendly cap under a display's refresh r: max(1, r - max(r^2 / 3600, 3)).
double vrr_friendly_cap(double refresh_hz);
void draw_shader_banner(Overlay& overlay, uint32_t width, uint32_t height);

// Pipeline and shader builds still queued; the pipeline builders publish it.
int32_t shader_builds_pending();
void set_shader_builds_pending(int32_t count);

// The settings read at creation, as pure functions.
int32_t overlay_key_from_setting(const std::string& name);
int32_t mods_key_from_setting(const std::string& name, int32_t overlay_key);
uint64_t pad_chord_from_setting(const std::string& text);
// The font file for [gfx] ui_font and ui_language; empty: the built-in font. `quiet` tells
// whether the built-in font is the plain choice (no warning).
std::string choose_ui_font(const std::string& ui_font, const std::string& language,
                           const std::string& exe_folder, bool* quiet);
// The library's own font at the menus' 16 pixels (its default is 13).
void add_builtin_ui_font();
int32_t notice_banner_size(uint32_t height);
int32_t shader_banner_size(uint32_t height);
// max(1, round(height / 1080 x 20) / 20), at most 3.
float overlay_ui_scale(uint32_t height);

} // namespace zelk::gfx
