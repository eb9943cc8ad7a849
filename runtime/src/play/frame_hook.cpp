// The per-frame hook on the game's frame update: pumps, settings, events, pads, the game glue's
// per-frame calls, the binding context, the pointer work (pointer_frame), the status line and
// the self-test.
#include "audio/output_settings.h"
#include "core/config.h"
#include "core/game_glue.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/title_profile.h"
#include "diag/watchdog.h"
#include "gfx/overlay/overlay.h"
#include "gfx/present/fps_limit.h"
#include "gfx/present/frame_pacing.h"
#include "hid/focus_mute.h"
#include "hid/haptics.h"
#include "hid/host_gamepads.h"
#include "hid/input_names.h"
#include "hid/play_host.h"
#include "hid/play_settings_file.h"
#include "hid/prompt_style.h"
#include "platform/thread_info.h"
#include "play/host_pumps.h"
#include "play/pad_gather.h"
#include "play/platform_layer.h"
#include "play/play_runtime.h"
#include "play/play_state.h"
#include "play/pointer_frame.h"
#include "play/selftest.h"
#include "tt/frame_step.h"
#include "tt/tt_harness.h"

#include <SDL2/SDL.h>

#include <cstdio>

namespace zelk::play {
namespace {

constexpr size_t kBatch = 128;

// The table may be null, and so may its single hooks, so callers test both before a call.
const GameGlueOps* glue() {
    return title_profile().glue;
}

// Hands pending menu settings over; the window and save work run with the mutex released.
void apply_pending_settings(PlayRuntime& rt, uint64_t now) {
    PlayState& st = ensure_play_state();
    hid::PlaySettings copy;
    hid::PlaySettings::Display old;
    {
        // The flag, the copy and the generation change under one lock, so settings handed over by
        // ui_apply_settings are taken whole. The old display values are saved before the overwrite
        // because the window steps below act only on what differs.
        std::lock_guard<std::mutex> lock(st.mutex);
        if (!rt.pending_set) return;
        copy = rt.pending;
        rt.pending_set = false;
        old = st.settings.display;
        st.settings = copy;
        ++rt.settings_generation;
    }
    if (rt.mapper) rt.mapper->apply_mapper_settings(copy, now);
    hid::play_host().fps_key = copy.fps.key;
    if (const GameGlueOps* g = glue(); g && g->settings_changed) g->settings_changed(&copy);
    // The number is an index in present_mode_name's order: vsync without a limit gives 2
    // (mailbox), vsync with a limit of 60 gives 0 (fifo), and vsync off gives 3 (immediate)
    // whatever the limit.
    rt.pending_present_mode = copy.display.vsync ? (copy.display.fps_limit == 0 ? 2 : 0) : 3;
    audio::apply_audio_settings({copy.audio.volume, copy.audio.device});
    const auto& pad = copy.pad;
    hid::set_haptic_settings(uint8_t(pad.haptic), pad.haptic_strength, pad.rumble_scale, pad.rumble);
    if (rt.has_window) {
        // A monitor of 0 or less leaves the window on its display.
        if (copy.display.monitor >= 1 && copy.display.monitor != old.monitor &&
            move_to_display(copy.display.monitor))
            reset_limiter_timing();
        if (copy.display.window_mode != old.window_mode) set_window_mode(copy.display.window_mode);
        // Tested against the mode after the switch above, not the old one, so one batch can go
        // from borderless to windowed and set the new size as well.
        if ((copy.display.width != old.width || copy.display.height != old.height) &&
            current_window_mode() == kWindowed)
            set_window_size(copy.display.width, copy.display.height);
        // Read after the window steps, since another display or mode can bring another refresh
        // rate.
        gfx::publish_display_refresh_hz(display_refresh_rate());
    }
    gfx::apply_fps_limit(copy);
    apply_fps_overlay_settings(rt, copy);
    std::string error;
    // A failed save is only logged: the settings are already in use and stay so for this run.
    if (hid::save_play_settings(st.controls_path, copy, &error))
        log_message(LOG_INFO, "play", "settings applied and saved to %s", st.controls_path.c_str());
    else
        log_message(LOG_WARN, "play", "cannot save %s: %s", st.controls_path.c_str(), error.c_str());
}

const char* profile_name(uint8_t context) {
    // Indexed by binding context. on_game_frame itself picks 1 (play), 3 (map) and 4 (menu);
    // frame_ui may choose another.
    static const char* const names[] = {"all", "play", "alt", "map", "menu", "inspect"};
    return context < 6 ? names[context] : "?";
}

void status_line(PlayRuntime& rt, uint64_t now, uint8_t context, bool in_game) {
    if (now - rt.status_reread_ns > 2000000000ull) {
        rt.status_reread_ns = now;
        rt.log_status = get_bool("play", "log_status", false);
    }
    // Lines are more than one second apart, while the switch itself is looked up again only after
    // two seconds, not every frame.
    if (!rt.log_status || now - rt.status_line_ns < 1000000001ull) return;
    rt.status_line_ns = now;
    const GameGlueOps* g = glue();
    // A local type can reach the glue only as an untyped pointer, so the compiler checks nothing:
    // field order and types must match what the glue writes. The same holds for FrameUiState in
    // on_game_frame.
    struct AimText {
        const char* text = "";
        double angle = 0;
    } aim;
    if (g && g->aim_text) g->aim_text(&aim);
    char status[512] = {};
    if (g && g->status_text) g->status_text(status, sizeof status);
    log_message(LOG_INFO, "play",
                "status: ctx=%s in_game=%d aim=%s frames=%llu process_input=%llu aim_frames=%llu events=%llu "
                "pads=%zu captured=%d%s",
                profile_name(context), in_game ? 1 : 0, aim.text ? aim.text : "",
                static_cast<unsigned long long>(rt.frames.load()),
                static_cast<unsigned long long>(rt.process_input_calls.load()),
                static_cast<unsigned long long>(rt.aim_frames.load()),
                static_cast<unsigned long long>(hid::play_host().handled.load()),
                hid::open_gamepad_ids().size(), rt.has_window && relative_mouse_enabled() ? 1 : 0, status);
}

} // namespace

void PlayRuntime::gather(uint64_t now) {
    PlayState& st = ensure_play_state();
    // Without a mapper the pads are gathered under 4, the menu context.
    uint8_t context = mapper ? mapper->active_binding_profile() : 4;
    gather_pads(source.get(), st.settings, context, keyboard_question_open(), now,
                overlay ? &overlay->input : nullptr);
}

size_t pop_play_events(hid::PlayEvent* out, size_t n) {
    return hid::take_play_events(out, n);
}

size_t drain_play_events(uint64_t now, size_t batch) {
    hid::PlayEvent events[kBatch];
    // The caller's batch must not exceed the stack buffer.
    batch = std::min(batch, kBatch);
    size_t total = 0;
    // Pops until nothing is left, so the batch sizes each pop and does not limit the total: 300
    // waiting events with a batch of 128 can come as 128, 128 and 44, and the result is 300.
    for (size_t got; (got = pop_play_events(events, batch)) > 0;) {
        for (size_t i = 0; i < got; ++i)
            hid::handle_play_event(hid::play_host(), events[i], now);
        total += got;
    }
    return total;
}

int32_t on_game_frame_hook(::GuestContext* ctx, uint64_t, void*) {
    tt::tt_source_boundary(tt::kSourceHook, ctx);
    return on_game_frame();
}

// Runs one frame in a fixed order: host events and settings, then input, then the in-game decision
// and the binding context that rests on it, then the pointer work, with pacing last. The steps
// share one timestamp taken at the start.
int32_t on_game_frame() {
    PlayRuntime& rt = play_runtime();
    PlayState& st = ensure_play_state();
    set_in_frame_hook(true);
    uint64_t now = now_ns();
    rt.frames.fetch_add(1);
    add_frame_tick(); // the game's own frame is progress for the watchdog until a present path counts them
    ++rt.hook_calls;
    // SDL wants events pumped on the thread that set up video. On another thread only the pump is
    // skipped; the rest of the frame still runs, and the warning is logged once.
    if (platform::current_thread_id() == rt.start_thread) {
        rt.last_pump_tick = sdl_ticks();
        if (rt.has_window) pump_host_events(false, -1);
    } else if (!rt.wrong_thread_warned) {
        rt.wrong_thread_warned = true;
        rt.wrong_thread = true;
        log_message(LOG_WARN, "play",
                    "the frame-boundary hook runs on another thread than the one that started play mode: SDL "
                    "events are not pumped");
    }
    // Comes before the drain and the gather, so this frame's input is already handled under the
    // new settings.
    apply_pending_settings(rt, now);
    apply_overlay_requests(rt);
    hid::audio_muted_unfocused().store(rt.has_window && st.settings.audio.mute_unfocused &&
                                       !window_focused());
    drain_play_events(now, kBatch);
    rt.gather(now);
    hid::update_prompt_style(st.settings);
    const GameGlueOps* g = glue();
    if (g && g->before_frame) g->before_frame();
    uint64_t map_count = 0; // the mapper keeps no map count yet: the map context never follows
    if (rt.mapper) {
        std::lock_guard<std::mutex> lock(rt.mapper->mutex());
        rt.mapper->frame_flag = true;
        ++rt.mapper->frame_count;
    }
    // The game counts as running while it keeps asking for aim; GameHost::process_input stamps
    // both values. Time covers high frame rates (at 240 fps, 100 ms is 24 frames) and the frame
    // count covers slow ones: after a 300 ms stall with one frame since the sample, 1 < 5 still
    // holds. The count also covers a sample stamped later than now, where the unsigned time
    // difference wraps.
    bool in_game =
        rt.sampled && (now - rt.last_sample_ns <= 100000000ull || rt.frames.load() - rt.frames_at_sample < 5);
    bool game_menu =
        in_game && g && g->in_menu && g->in_menu(st.settings.mouse.menu_cursor && in_game, in_game);
    bool playing = in_game && !game_menu;
    // These defaults stand when the glue has no frame_ui: unscaled aim and context 1, play.
    struct FrameUiState {
        float aim_scale = 1.0f;
        bool pulse = false;
        int32_t request_input = -1, request_value = 0;
        uint8_t context = 1;
    } ui;
    // Called in menus too, with playing false, and with a constant step of 1/60 s whatever the
    // real frame time.
    if (g && g->frame_ui) g->frame_ui(playing, 1.0 / 60.0, &ui);
    if (rt.source) rt.source->aim_scale.store(ui.aim_scale);
    uint8_t context;
    if (in_game) {
        if (map_count != rt.map_count_seen) rt.map_flag = true;
        if (!rt.in_game_before) rt.map_flag = false;
        // An open game menu overrides the context frame_ui chose.
        context = game_menu ? 4 : ui.context;
    } else
        context = rt.map_flag ? 3 : 4;
    rt.map_count_seen = map_count;
    rt.in_game_before = in_game;
    if (rt.mapper) rt.mapper->set_binding_context(context, now);
    bool menu_open = rt.keyboard_question_open();
    // Only on the frame where the question opens: inputs held at that moment are let go, so they
    // do not stay pressed behind it.
    if (menu_open && !rt.menu_open_before && rt.mapper) rt.mapper->release_all_inputs(now);
    rt.menu_open_before = menu_open;
    if (rt.has_window) set_text_input(menu_open);
    pointer_frame(rt, PointerFrame{playing, menu_open, context, now});
    // Outside play the gathered mouse motion is taken and dropped. Left in place, it would reach
    // the game as one jump at the next process_input.
    if (!playing) take_mouse_aim();
    status_line(rt, now, context, in_game);
    if (rt.selftest_loaded && selftest_steps_remain()) selftest_step(rt.renderer, frame_limiter());
    gfx::pace_frame_boundary(rt.has_window ? frame_limiter() : nullptr);
    set_in_frame_hook(false);
    return 0;
}

void toggle_window_mode() {
    PlayRuntime& rt = play_runtime();
    if (!rt.has_window) return;
    PlayState& st = ensure_play_state();
    std::string configured;
    {
        // The mutex covers only the copy here and the store at the end, not the window call
        // between them.
        std::lock_guard<std::mutex> lock(st.mutex);
        configured = st.settings.display.window_mode;
    }
    set_window_mode(current_window_mode() != kWindowed
                        ? "windowed"
                        : (configured == "exclusive" ? "exclusive" : "borderless"));
    std::lock_guard<std::mutex> lock(st.mutex);
    // Stores the mode read back from the window, not the one asked for.
    st.settings.display.window_mode = window_mode_name(current_window_mode());
    rt.window_toggle_dirty = true;
}

} // namespace zelk::play
