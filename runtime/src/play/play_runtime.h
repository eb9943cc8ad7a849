#pragma once
// The running part of play mode's state: what the start builds (mapper, input source), the
// frame hook's counters and per-frame memory, the pending settings the menus hand over and the
// window-toggle flag. The settings themselves stay in PlayState (play_state.h).
#include "hid/input_mapper.h"
#include "hid/play_event.h"
#include "hid/play_settings.h"
#include "play/play_source.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct GuestContext;

namespace zelk::gfx {
struct Device;
struct Overlay;
} // namespace zelk::gfx
namespace zelk::nvn {
class Renderer;
}

namespace zelk::play {

struct PlayRuntime {
    bool started = false;
    bool has_window = false;
    gfx::Device* device = nullptr;
    nvn::Renderer* renderer = nullptr;
    gfx::Overlay* overlay = nullptr; // the menus' overlay, from play start until play stop
    uint64_t start_thread = 0;
    std::atomic<uint64_t> start_thread_atomic{0};
    uint32_t frame_hook_id = 0;
    uint64_t game_base = 0;

    std::unique_ptr<hid::InputMapper> mapper;
    std::unique_ptr<PlaySource> source;
    std::shared_ptr<hid::InputSource> source_handle; // does not own: the runtime does

    // Pending settings from the menus (under PlayState's mutex).
    hid::PlaySettings pending;
    bool pending_set = false;
    bool window_toggle_dirty = false;
    uint64_t settings_generation = 0;
    std::atomic<int32_t> pending_present_mode{-1};

    // Frame hook counters and memory.
    std::atomic<uint64_t> frames{0}, process_input_calls{0}, aim_frames{0};
    uint64_t hook_calls = 0, hook_calls_at_sample = ~0ull;
    uint64_t last_sample_ns = 0, frames_at_sample = 0;
    bool sampled = false;
    std::atomic<uint64_t> last_pump_tick{0};
    bool menu_open_before = false, in_game_before = false, map_flag = false;
    uint64_t map_count_seen = 0;
    bool wrong_thread_warned = false;
    std::atomic<bool> wrong_thread{false};
    uint64_t status_reread_ns = 0, status_line_ns = 0;
    bool log_status = false;
    bool selftest_loaded = false;

    // No overlay in this build: no keyboard question is ever open.
    bool keyboard_question_open() const { return false; }
    void gather(uint64_t now);
};

PlayRuntime& play_runtime();

// Takes up to n play events from the ring; drains all in batches of `batch`, handling each.
size_t pop_play_events(hid::PlayEvent* out, size_t n);
size_t drain_play_events(uint64_t now, size_t batch);

// The frame-update entry hook.
int32_t on_game_frame_hook(::GuestContext* ctx, uint64_t site, void* user);
int32_t on_game_frame();

// The window-mode toggle, the frame-rate counter toggle and the close of the window.
void toggle_window_mode();
void toggle_fps_overlay();
// The overlay's frame-rate counter follows the play settings.
void apply_fps_overlay_settings(PlayRuntime& rt, const hid::PlaySettings& settings);
// The overlay's present-mode and window-mode choices, applied on the game's thread.
void apply_overlay_requests(PlayRuntime& rt);
void close_window();

} // namespace zelk::play
