// Play mode's start and stop: settings, mapper and input source, rumble and harness hooks, the
// self-test, the pumps, the window placement and the game glue's frame hook.
#include "play/play_mode.h"

#include <imgui.h>

#include <algorithm>

#include "core/config.h"
#include "core/game_glue.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/title_profile.h"
#include "gfx/nvn/present/renderer_handle.h"
#include "gfx/nvn/textures/texture_rescale.h"
#include "gfx/overlay/overlay.h"
#include "gfx/present/fps_limit.h"
#include "guest/guest_interface.h"
#include "guest/hook_registry.h"
#include "hid/haptics.h"
#include "hid/input_names.h"
#include "hid/input_source.h"
#include "hid/play_event.h"
#include "hid/play_host.h"
#include "hid/play_settings_file.h"
#include "hid/virtual_pad.h"
#include "kernel/kernel_lock.h"
#include "platform/process.h"
#include "platform/thread_info.h"
#include "play/harness_screenshot.h"
#include "play/host_interfaces.h"
#include "play/host_pumps.h"
#include "play/platform_layer.h"
#include "play/play_runtime.h"
#include "play/play_state.h"
#include "play/process_end.h"
#include "services/am/swkbd_applet.h"
#include "services/hid/hid_vibration.h"
#include "services/mods/code_mods.h"
#include "services/mods/mod_api.h"
#include "services/mods/mod_panels.h"
#include "tt/harness_shots.h"
#include "tt/held_inputs.h"
#include "tt/selftest_script.h"
#include "tt/tt_harness.h"

namespace zelk::play {
namespace {

// Feeds a harness pointer movement into both mouse paths: the sum that take_mouse_aim hands out,
// and the play event queue. The aim sum keeps the doubles, while the event carries them narrowed
// to float.
void inject_mouse_delta(double dx, double dy) {
    add_mouse_aim(dx, dy);
    hid::push_play_event(hid::make_motion_event(float(dx), float(dy), 0, 0, true, now_ns()));
}

// Needs rt.mapper to exist already, because the host receives a bare pointer to it and rt stays
// the owner. The three overlay hooks are left to start_overlay, since they are meaningful only
// once an overlay exists.
void connect_play_host(PlayRuntime& rt) {
    hid::PlayHost& host = hid::play_host();
    host.mapper = rt.mapper.get();
    host.own_window = rt.has_window;
    host.quit_on_close = ensure_play_state().quit_on_close;
    host.hooks.toggle_fullscreen = toggle_window_mode;
    host.hooks.toggle_fps_display = toggle_fps_overlay;
    host.hooks.end_run_window_closed = close_window;
}

// An empty setting means no self-test. A script that is named but does not load ends the process
// with code 2, so the run cannot carry on without its test.
void load_selftest_or_end() {
    std::string script = get_string("play", "selftest", "");
    if (script.empty()) return;
    std::string error;
    if (!tt::load_selftest(script, error)) {
        log_message(LOG_ERROR, "play", "[play] selftest: %s", error.c_str());
        // Flushed here because the process ends on the next line and the error text has to be out
        // before that.
        flush_log_now();
        platform::exit_process_now(2);
    }
    play_runtime().selftest_loaded = true;
    log_message(LOG_INFO, "play", "selftest script: %s", script.c_str());
}

// The overlay over the renderer's frames, its menu (the game glue's window, else a "Settings"
// window without a panel yet) and the host input's routing to it.
bool start_overlay(PlayRuntime& rt) {
    gfx::Renderer* vk = rt.renderer ? rt.renderer->vk.get() : nullptr;
    gfx::OverlayStart start;
    start.device = rt.device;
    start.renderer = vk;
    if (vk) {
        start.swapchain_format = VkFormat(gfx::swapchain_format(*vk));
        // A zero extent falls back to the offscreen size: extent_w 0 with offscreen_w 1280 gives a
        // width of 1280.
        start.width = vk->extent_w ? vk->extent_w : vk->offscreen_w;
        start.height = vk->extent_h ? vk->extent_h : vk->offscreen_h;
        start.image_count = uint32_t(vk->images.size());
        start.frames_in_flight = uint32_t(vk->slots.size());
        start.hdr_output = vk->output_in_use != gfx::kOutputSdr8;
    }
    std::string error;
    std::unique_ptr<gfx::Overlay> made = gfx::create_overlay(start, &error);
    if (!made) {
        // A failed overlay is not fatal: start carries on with overlay false, which also turns the
        // on-screen keyboard prompt off.
        log_message(LOG_WARN, "play", "no overlay: %s", error.c_str());
        return false;
    }
    // Ownership moves to the raw pointer in rt until stop_play takes it back. It has to be set
    // before apply_fps_overlay_settings below, which does nothing while rt.overlay is null.
    rt.overlay = made.release();
    gfx::Overlay& o = *rt.overlay;
    const GameGlueOps* glue = title_profile().glue;
    if (glue && glue->draw_menu) {
        o.menu_window = [glue](gfx::Overlay& overlay) { glue->draw_menu(&ui_host(), &overlay); };
    } else {
        // The panel is looked up on every draw, not captured, so one registered after play start
        // still appears.
        std::function<void()> panel = [] {
            if (settings_panel())
                settings_panel()(ui_host());
            else
                ImGui::TextUnformatted("This game has no settings window.");
        };
        gfx::add_overlay_window(o, "Settings", panel);
    }
    o.input.mods_window_available = [] { return services::mods::code_mod_panels_present(); };
    o.has_window = rt.has_window;
    o.window_mode_now = [] { return current_window_mode(); };
    gfx::install_on_renderer(o, *vk);
    apply_fps_overlay_settings(rt, ui_settings());
    hid::PlayHost& host = hid::play_host();
    // These hooks hold a reference to the overlay, so stop_play must clear them before it destroys
    // it.
    host.hooks.overlay_route = [&o](const hid::PlayEvent& e) { return hid::route_to_overlay(o.input, e); };
    host.hooks.overlay_owns_key = [&o](uint32_t scancode) {
        return hid::overlay_owns_key(o.input, scancode);
    };
    host.hooks.overlay_visible = [&o] { return o.input.visible.load(); };
    return true;
}

} // namespace

PlayRuntime& play_runtime() {
    static auto* rt = new PlayRuntime(); // never destroyed: the end of the process reads it
    return *rt;
}

void apply_fps_overlay_settings(PlayRuntime& rt, const hid::PlaySettings& s) {
    if (rt.overlay)
        gfx::apply_fps_overlay_settings(*rt.overlay, s.fps.show, s.fps.corner, s.fps.detail,
                                        s.fps.in_screenshots);
}

// Each request is taken with exchange, so one menu choice is applied once. The exchange stands
// first in the condition: a request that arrives without a renderer or window is used up as well
// and does not fire later.
void apply_overlay_requests(PlayRuntime& rt) {
    if (!rt.overlay) return;
    gfx::Overlay& o = *rt.overlay;
    if (o.present_request.pending.exchange(0) && rt.renderer && rt.renderer->vk)
        gfx::set_present_mode(*rt.renderer->vk, o.present_request.mode.load());
    static constexpr const char* kModes[] = {"windowed", "borderless", "exclusive"};
    // The clamp keeps the index inside kModes, whose order matches WindowMode: 5 becomes 2
    // (exclusive) and -1 becomes 0 (windowed).
    if (o.window_request.pending.exchange(0) && rt.has_window)
        set_window_mode(kModes[std::clamp(o.window_request.mode.load(), 0, 2)]);
}

void close_window() {
    end_process(0, "pass", "window closed");
}

// Builds the input side first, then the overlay, the pumps, the window placement and last the
// game's own hooks, as later steps use what earlier ones produced. The calling thread is recorded
// as the start thread, and the keyboard wait pump is registered for it.
bool start(const StartOptions& options) {
    PlayState& st = ensure_play_state();
    hid::load_play_settings();
    PlayRuntime& rt = play_runtime();
    if (rt.started) return true;
    rt.renderer = options.renderer;
    rt.device = options.device;
    // Asking for a window is not enough; without an existing one the run counts as windowless.
    rt.has_window = options.windowed && game_window() != nullptr;
    rt.start_thread = platform::current_thread_id();
    rt.start_thread_atomic = rt.start_thread;
    hid::PlaySettings settings;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        // Copied under the mutex so that the long start below works from one consistent set of
        // values without holding the lock.
        settings = st.settings;
    }
    uint64_t now = now_ns();
    rt.mapper = std::make_unique<hid::InputMapper>(settings, 4);
    rt.mapper->set_binding_context(4, now);
    rt.source = std::make_unique<PlaySource>(rt.mapper.get());
    // The deleter does nothing because rt.source owns the object. The handle lets the source be
    // registered as a shared pointer, and stop_play compares against it later.
    rt.source_handle = std::shared_ptr<hid::InputSource>(rt.source.get(), [](hid::InputSource*) {});
    hid::set_input_source(rt.source_handle);
    connect_play_host(rt);
    hid::play_host().fps_key = settings.fps.key;

    hid::set_vibration_callback(hid::on_guest_vibration, nullptr);
    const auto& pad = settings.pad;
    hid::set_haptic_settings(uint8_t(pad.haptic), pad.haptic_strength, pad.rumble_scale, pad.rumble);

    tt::set_tt_input_callback(hid::input_text_command);
    tt::TtHarness& harness = tt::tt_harness();
    harness.pointer_injector = inject_mouse_delta;
    harness.input_injector = hid::input_text_command;
    if (rt.renderer) tt::set_harness_screenshot(harness_screenshot, nullptr);

    // Runs before the overlay and the guest hooks are set up, so a bad script ends the process
    // before any of them exist.
    load_selftest_or_end();

    bool overlay = false;
    if (rt.renderer) {
        // With vsync off the present mode is 3. With vsync on it is 2 when fps_limit is 0, and 0
        // when a limit such as 60 is set.
        if (rt.has_window)
            rt.renderer->options.present_mode =
                settings.display.vsync ? (settings.display.fps_limit == 0 ? 2 : 0) : 3;
        // The value "force" brings the overlay up even if the options did not ask for it; the
        // default "true" does not. Either way a device is required.
        std::string prompt = get_string("applet", "swkbd_prompt", "true");
        if ((prompt == "force" || options.overlay) && rt.device) overlay = start_overlay(rt);
    }
    // The overlay flag is tested first because rt.overlay is null when no overlay was made.
    if (overlay && settings.fps.key.kind == 1 &&
        uint32_t(settings.fps.key.code) == rt.overlay->input.overlay_key)
        log_message(LOG_WARN, "play",
                    "[fps] key %s is also [gfx] overlay_key: it opens the menu, and the frame-rate display "
                    "needs another key (Display tab)",
                    hid::input_display_name(settings.fps.key).c_str());
    // Without an overlay nobody can answer on screen.
    services::set_swkbd_prompt(overlay);
    // A run with neither window nor overlay gets no svc pump, while the wait pump below is set in
    // every case.
    if (rt.has_window || overlay) set_svc_entry_hook(svc_pump);
    kernel::set_wait_pump(rt.start_thread, keyboard_wait_pump);

    if (rt.has_window) {
        // The display is chosen before the mode, so that a fullscreen mode takes effect on the
        // selected monitor. A monitor below 1 leaves the window where it is.
        if (settings.display.monitor >= 1) move_to_display(settings.display.monitor);
        if (settings.display.window_mode != "windowed") set_window_mode(settings.display.window_mode);
    }
    gfx::set_pacing_window(rt.has_window);
    // Read after the placement above, since another display can have another refresh rate.
    gfx::publish_display_refresh_hz(display_refresh_rate());
    gfx::apply_fps_limit(settings);
    nvn::set_play_render_scale(settings.display.render_scale);
    int out_w = 0, out_h = 0;
    if (rt.has_window) window_pixel_size(&out_w, &out_h);
    // Covers both the windowless run and a window that reports 0 x 0, for example while minimised:
    // the configured size is used instead.
    if (out_w < 1 || out_h < 1) {
        out_w = settings.display.width;
        out_h = settings.display.height;
    }

    // The first non-zero base wins: play state, then title profile, then the default.
    rt.game_base = st.game_base ? st.game_base
                                : (title_profile().game_base ? title_profile().game_base : kDefaultGameBase);
    const char* title = title_profile().display_title;
    const GameGlueOps* glue = title_profile().glue;
    // Zero stands for no frame update, either because there is no glue or because it names none.
    // No frame hook is added then, and the code mods are started with the same zero.
    uint64_t offset = glue ? glue->frame_update_offset : 0;
    if (glue && glue->apply_display) glue->apply_display(rt.game_base, &settings.display, out_w, out_h);
    // The hook sits at base plus offset: base 0x8000000 with offset 0x1200 gives 0x8001200. The id
    // is kept for stop_play to remove.
    if (offset)
        rt.frame_hook_id = add_entry_hook(rt.game_base + offset, on_game_frame_hook, nullptr);
    else
        log_message(LOG_WARN, "play", "the game (%s) names no frame update: play mode is not pumped", title);
    // The glue gets the live settings in PlayState, not the copy made above, so it can see later
    // changes.
    if (glue && glue->install) glue->install(rt.game_base, &game_host(), &st.settings);
    services::mods::set_mod_zstd_callbacks(services::mods::runtime_zstd_pair());
    services::mods::start_code_mods(rt.game_base, offset);

    // Set last, as stop_play returns at once while this is false.
    rt.started = true;
    log_message(LOG_INFO, "play", "play mode started (%s, overlay %s, base 0x%llx, game %s, frame hook %u)",
                rt.has_window ? "window" : "no window", overlay ? "on" : "off",
                static_cast<unsigned long long>(rt.game_base), title, rt.frame_hook_id);
    return true;
}

// Detaches whatever can still call into play mode before the objects behind it go away. The mapper
// and source stay allocated in rt.
void stop_play() {
    PlayRuntime& rt = play_runtime();
    if (!rt.started) return;
    tt::set_harness_screenshot(nullptr, nullptr);
    hid::vpad_detach();
    const GameGlueOps* glue = title_profile().glue;
    // The glue shuts down while the overlay still exists, because the overlay's menu may call the
    // glue's draw_menu.
    if (glue && glue->shutdown) glue->shutdown();
    if (rt.overlay) {
        hid::play_host().hooks.overlay_route = nullptr;
        hid::play_host().hooks.overlay_owns_key = nullptr;
        hid::play_host().hooks.overlay_visible = nullptr;
        // The renderer must stop calling back before the overlay is destroyed below.
        if (rt.renderer && rt.renderer->vk) gfx::set_frame_callback(*rt.renderer->vk, nullptr);
        // Takes back the ownership that start_overlay released. With rt.overlay null, the overlay
        // functions above return early.
        std::unique_ptr<gfx::Overlay> owned(rt.overlay);
        rt.overlay = nullptr;
        gfx::destroy_overlay(owned);
    }
    kernel::set_wait_pump(0, nullptr);
    set_svc_entry_hook(nullptr);
    // Zeroing the id keeps a later stop from removing the hook twice.
    if (rt.frame_hook_id) {
        remove_hook(rt.frame_hook_id);
        rt.frame_hook_id = 0;
    }
    hid::set_vibration_callback(nullptr, nullptr);
    hid::reset_rumble_state();
    // A source that someone else has installed since start is left in place.
    if (hid::get_input_source() == rt.source_handle) hid::set_input_source(nullptr);
    PlayState& st = ensure_play_state();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        // A window mode toggled during play is written to the settings file here, under the mutex
        // that guards both the flag and the settings.
        if (rt.window_toggle_dirty) {
            hid::save_play_settings(st.controls_path, st.settings, nullptr);
            rt.window_toggle_dirty = false;
        }
    }
    // From here start runs in full again instead of returning early.
    rt.started = false;
}

bool play_started() {
    return play_runtime().started;
}
uint32_t play_frame_hook_id() {
    return play_runtime().frame_hook_id;
}

} // namespace zelk::play
