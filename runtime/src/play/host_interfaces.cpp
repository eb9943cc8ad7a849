/*
 * Gives the settings UI, the game and the self-test their access to the play runtime. Settings
 * changes take one path: a caller copies ui_settings(), edits the copy and hands it to
 * ui_apply_settings(), and the frame hook puts it to use on its next run. Aim goes to the game
 * through process_input, which takes the mouse motion gathered so far and leaves the stamps by
 * which the hook tells whether the game is being played.
 */
#include "play/host_interfaces.h"

#include "core/config.h"

#include "core/metrics.h"
#include "gfx/nvn/present/renderer_handle.h"
#include "gfx/overlay/overlay.h"
#include "hid/play_host.h"
#include "hid/play_settings_tables.h"
#include "platform/thread_info.h"
#include "play/host_pumps.h"
#include "play/play_runtime.h"
#include "play/play_state.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace zelk::play {
namespace {

double leading_number(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

bool corner_from_name(const std::string& name, uint8_t& out) {
    static const char* const names[] = {"top_left", "top_right", "bottom_left", "bottom_right"};
    // The position in the table is the stored value, so the order must stay; an unknown name
    // leaves out untouched.
    for (uint8_t i = 0; i < 4; ++i)
        if (name == names[i]) return out = i, true;
    return false;
}

bool prompt_style_from_name(const std::string& name, uint8_t& out) {
    // As with the corners, the position is the stored value: "auto" gives 4.
    static const char* const names[] = {"console", "xbox", "playstation", "keyboard", "auto"};
    for (uint8_t i = 0; i < 5; ++i)
        if (name == names[i]) return out = i, true;
    return false;
}

} // namespace

const char* present_mode_name(int mode) {
    // This order is the runtime's own, not that of Vulkan's present mode enum, where 0 is
    // immediate.
    static const char* const names[] = {"fifo", "fifo_relaxed", "mailbox", "immediate"};
    return mode >= 0 && mode < 4 ? names[mode] : "?";
}

hid::PlaySettings ui_settings() {
    PlayState& st = ensure_play_state();
    PlayRuntime& rt = play_runtime();
    std::lock_guard<std::mutex> lock(st.mutex);
    // A waiting change wins over the live settings, so two edits made before the next frame build
    // on each other instead of the second undoing the first.
    return rt.pending_set ? rt.pending : st.settings;
}

void ui_apply_settings(const hid::PlaySettings& settings) {
    PlayState& st = ensure_play_state();
    PlayRuntime& rt = play_runtime();
    std::lock_guard<std::mutex> lock(st.mutex);
    // Replaces the whole set, so the last call before the frame hook wins. Start from
    // ui_settings(), or fields not meant to change are overwritten.
    rt.pending = settings;
    rt.pending_set = true;
}

hid::PlaySettings UiHost::settings() {
    return ui_settings();
}
void UiHost::apply_settings(const hid::PlaySettings& settings) {
    ui_apply_settings(settings);
}
void UiHost::status(UiStatus* out) {
    if (!out) return;
    *out = UiStatus{};
    out->present_mode = present_mode_name(0);
}
std::string UiHost::settings_path() {
    return get_string("play", "controls", "controls.ini");
}
hid::PlaySettings UiHost::factory_settings() {
    hid::PlaySettings s;
    hid::factory_play_settings(s);
    return s;
}
void UiHost::begin_binding_capture() {
    hid::play_host().capture.begin();
}
bool UiHost::binding_capture_active() {
    return hid::play_host().capture.state.load() == 1;
}
bool UiHost::take_captured_input(hid::BoundInput* out) {
    return hid::play_host().capture.take(*out);
}
void UiHost::cancel_binding_capture() {
    hid::play_host().capture.state.store(0);
}
bool UiHost::is_overlay_key(const hid::BoundInput& input) {
    gfx::Overlay* o = play_runtime().overlay;
    if (input.kind != 1 || !o) return false;
    // A mods_key of 0 means none is set, so it is tested first and an input with code 0 cannot
    // match it.
    const uint32_t code = uint32_t(input.code);
    return code == o->input.overlay_key || (o->input.mods_key && code == o->input.mods_key);
}

namespace {
std::function<void(UiHost&)>& panel_slot() {
    // Built on first use, so a panel can be set even during static initialisation. It is empty
    // until then, and calling an empty std::function throws: test it first.
    static std::function<void(UiHost&)> panel;
    return panel;
}
} // namespace
void set_settings_panel(std::function<void(UiHost&)> draw) {
    panel_slot() = std::move(draw);
}
const std::function<void(UiHost&)>& settings_panel() {
    return panel_slot();
}

UiHost& ui_host() {
    static UiHost host;
    return host;
}

const hid::PlaySettings& GameHost::settings() {
    // A reference to the live settings, unlike ui_settings(): a pending change shows only once the
    // frame hook has applied it.
    return ensure_play_state().settings;
}

void GameHost::pointer_position(float* x, float* y) {
    PlaySource* s = play_runtime().source.get();
    if (x) *x = s ? s->right_x_unit.load() : 0.0f;
    if (y) *y = s ? s->right_y_unit.load() : 0.0f;
}

bool GameHost::pointer_button(bool include_gyro) {
    PlaySource* s = play_runtime().source.get();
    if (!s) return false;
    // Either sign counts: a right_y of -651 is enough, 650 is not.
    return std::abs(s->right_y.load()) >= 651 || (include_gyro && s->gyro_x_abs.load() > 0.02f);
}

bool GameHost::has_pointer() {
    return play_runtime().source != nullptr;
}

void GameHost::process_input(double* dx, double* dy) {
    PlayRuntime& rt = play_runtime();
    // Stamped before the early return below, so repeated calls within one frame still count as the
    // game running.
    rt.last_sample_ns = now_ns();
    rt.frames_at_sample = rt.frames.load();
    rt.sampled = true;
    rt.process_input_calls.fetch_add(1);
    if (dx) *dx = 0;
    if (dy) *dy = 0;
    // Motion is handed out once per frame hook: a second call before the next hook gets 0, 0, so
    // the same frame cannot turn the view twice.
    if (rt.hook_calls == rt.hook_calls_at_sample) return;
    rt.hook_calls_at_sample = rt.hook_calls;
    // With late_sample on, events are pumped once more just before the aim is taken, so motion
    // since the hook's own pump is included. This has the same thread rule as the hook.
    if (ensure_play_state().late_sample && rt.has_window && platform::current_thread_id() == rt.start_thread)
        pump_host_events(false, -1);
    MouseAim aim = take_mouse_aim();
    if (dx) *dx = aim.dx;
    if (dy) *dy = aim.dy;
}

void GameHost::add_aim(double, double) {
    play_runtime().aim_frames.fetch_add(1);
}
double GameHost::pitch_limit_deg() {
    return ensure_play_state().pitch_limit_deg;
}
bool GameHost::log_status_enabled() {
    return ensure_play_state().log_status;
}

GameHost& game_host() {
    static GameHost host;
    return host;
}

bool SelfTestHost::set_option(const std::string& name, const std::string& value) {
    hid::PlaySettings copy = ui_settings();
    // Text without a leading number reads as 0, so switches want "1": "on" would turn vsync off.
    double x = leading_number(value);
    // Scales the two source options: a yaw_source of "2" is stored as about 0.000768 radians.
    constexpr double kDegree = 0.00038397243543875244; // 0.022 degrees in radians
    if (name == "vsync")
        copy.display.vsync = x != 0;
    else if (name == "fps_cap" || name == "fps_limit")
        copy.display.fps_limit = static_cast<int32_t>(x);
    else if (name == "window_mode")
        copy.display.window_mode = value;
    else if (name == "yaw_source")
        copy.mouse.yaw = x * kDegree;
    else if (name == "pitch_source")
        copy.mouse.pitch = x * kDegree;
    else if (name == "invert_y")
        copy.mouse.invert_y = x != 0;
    else if (name == "invert_x")
        copy.mouse.invert_x = x != 0;
    else if (name == "fps")
        copy.fps.show = x != 0;
    else if (name == "fps_in_shots")
        copy.fps.in_screenshots = x != 0;
    else if (name == "fps_corner") {
        // An unknown name returns before ui_apply_settings, so nothing is queued.
        if (!corner_from_name(value, copy.fps.corner)) return false;
    } else if (name == "fps_detail")
        copy.fps.detail = std::clamp(static_cast<int32_t>(x), 0, 2);
    else if (name == "prompt_style") {
        if (!prompt_style_from_name(value, copy.prompts.style)) return false;
    } else
        return false;
    ui_apply_settings(copy);
    return true;
}

std::string SelfTestHost::present_mode() {
    nvn::Renderer* r = play_runtime().renderer;
    // The mode the renderer holds now, which can differ from one just requested; empty without a
    // renderer.
    return r ? present_mode_name(r->options.present_mode) : "";
}

std::string SelfTestHost::settings_file_text() {
    std::ifstream in(ensure_play_state().controls_path, std::ios::binary);
    if (!in) return "";
    std::string text;
    char chunk[4096];
    // The last, short read fails but still delivers bytes, which gcount catches: 5000 bytes come
    // as 4096 and 904, and the next read gives 0 and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        text.append(chunk, size_t(in.gcount()));
    return text;
}

SelfTestHost& selftest_host() {
    static SelfTestHost host;
    return host;
}

void toggle_fps_overlay() {
    // Starts from the pending copy, so two toggles before the next frame cancel out.
    hid::PlaySettings s = ui_settings();
    s.fps.show = !s.fps.show;
    ui_apply_settings(s);
}

} // namespace zelk::play
