// The settings panel's frame, its three buttons, the hand-over's clamps, the binding capture,
// and the Audio and Game tabs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <imgui.h>

#include "audio/output_settings.h"
#include "core/game_glue.h"
#include "core/title_profile.h"
#include "gfx/output/picture/output_settings.h"
#include "hid/input_names.h"
#include "hid/play_settings_tables.h"
#include "play/host_interfaces.h"
#include "ui/build_info.h"
#include "ui/imgui_compat.h"
#include "ui/settings_panel.h"

namespace zelk::ui {

namespace {

const ImVec4 kOrange(1.0f, 0.65f, 0.25f, 1.0f), kGreen(0.6f, 0.9f, 0.6f, 1.0f),
    kYellow(1.0f, 0.85f, 0.3f, 1.0f);

// The fps block can go live straight from a key capture, without Apply and save, so the host's
// copy counts as the current one. This is run before a set of settings is shown or applied;
// otherwise an older panel copy would put back the previous hotkey.
void copy_fps(hid::PlaySettings& to, const hid::PlaySettings& from) {
    to.fps = from.fps;
}

// Ends a capture this panel asked for. The host is told only if one of the two markers is set, so
// a capture running while both are idle is left alone. The markers are reset either way.
void cancel_capture(play::UiHost& host) {
    PanelState& p = panel_state();
    if ((p.capture_row >= 0 || p.capturing_fps_key) && host.binding_capture_active())
        host.cancel_binding_capture();
    p.capture_row = -1;
    p.capturing_fps_key = false;
}

void set_status(const std::string& text, bool warning) {
    PanelState& p = panel_state();
    p.status = text;
    p.status_warning = warning;
}

// Sends the four values to the picture output directly. reload needs this because it replaces the
// panel's copy without calling host.apply_settings.
void push_picture(const hid::PlaySettings& s) {
    gfx::set_picture_settings(float(s.picture.contrast), float(s.picture.saturation), float(s.picture.black),
                              float(s.picture.gamma));
}

// Replaces the panel's whole copy of the settings. The capture ends first because capture_row is
// an index into the bindings that are about to be replaced. The parameter is taken by value so
// that its fps block can be overwritten with the live one before the move. The console texts come
// last, as they are built from the new p.settings.
void reload(play::UiHost& host, hid::PlaySettings from) {
    PanelState& p = panel_state();
    cancel_capture(host);
    copy_fps(from, host.settings());
    p.settings = std::move(from);
    push_picture(p.settings);
    refresh_console_output_texts();
}

// Id 0 is answered here without a lookup in the action table.
std::string action_name(uint8_t id) {
    return id == 0 ? "none (input off)" : hid::action_info(id).name;
}

const GameGlueOps* glue() {
    return title_profile().glue;
}

void draw_audio_page() {
    PanelState& p = panel_state();
    hid::PlaySettings::Audio& a = p.settings.audio;
    separator_text("Volume");
    float percent = float(a.volume * 100);
    if (ImGui::SliderFloat("Master volume", &percent, 0, 200, "%.0f%%")) {
        // The slider works in percent and the setting is a gain, so 150 becomes 1.5. A value typed
        // into the slider can lie outside its range, hence the limits: 250 gives 2.0 and -5 gives
        // 0.0.
        a.volume = percent > 200 ? 2.0 : percent <= 0 ? 0.0 : percent / 100.0;
        p.dirty = true;
    }
    help_tooltip("The volume of everything the game plays, applied as a gain in the audio output. Above 100% "
                 "it is a boost (up to 200%) "
                 "with a limiter, so loud parts are held back instead of clipping. [audio] volume in the ini "
                 "or ZELK_AUDIO_VOLUME wins "
                 "at the start.");
    if (ImGui::Checkbox("Mute when the window is not in focus", &a.mute_unfocused)) p.dirty = true;
    separator_text("Output");
    if (!p.devices_filled) refresh_audio_devices();
    // An empty name and "default" both mean the system's device. Picking the entry writes
    // "default", the same form that normalize_panel_settings gives to an empty name.
    const bool system = a.device.empty() || a.device == "default";
    if (ImGui::BeginCombo("Output device", system ? "System default" : a.device.c_str())) {
        if (ImGui::Selectable("System default", system) && !system) {
            a.device = "default";
            p.dirty = true;
        }
        for (size_t i = 0; i < p.devices.size(); ++i) {
            // The index is the ImGui id of the entry, so two devices with the same name do not
            // clash.
            ImGui::PushID(int(i));
            const bool chosen = a.device == p.devices[i];
            if (ImGui::Selectable(p.devices[i].c_str(), chosen) && !chosen) {
                a.device = p.devices[i];
                p.dirty = true;
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    panel_restart_badge();
    help_tooltip("Where the sound plays. The game opens its audio device once, so a new choice takes effect "
                 "at the next start. [audio] "
                 "device in the ini wins over this.");
    // Any channel count other than 6 is shown as Stereo.
    const bool surround = a.channels == 6;
    if (ImGui::BeginCombo("Speakers", surround ? "5.1 surround" : "Stereo")) {
        if (ImGui::Selectable("Stereo", !surround) && surround) a.channels = 2, p.dirty = true;
        if (ImGui::Selectable("5.1 surround", surround) && !surround) a.channels = 6, p.dirty = true;
        ImGui::EndCombo();
    }
    panel_restart_badge();
    help_tooltip("The channel layout the game mixes for: Stereo, or 5.1 surround (front left and right, "
                 "centre, LFE, rear left and right). "
                 "A stereo device gets 5.1 downmixed to stereo, so pick 5.1 only for a 5.1 or 7.1 output. "
                 "Takes effect at the next start. "
                 "[audio] channels in the ini wins over this.");
    if (ImGui::Button("Refresh the device list")) refresh_audio_devices();
    ImGui::SameLine();
    ImGui::TextDisabled("%d devices", int(p.devices.size()));
    if (!system && std::find(p.devices.begin(), p.devices.end(), a.device) == p.devices.end())
        ImGui::TextColored(kOrange, "'%s' is not connected: the system default is used.", a.device.c_str());
}

} // namespace

// The one panel state that the pages and the capture functions share. It is built on the first
// call and lives until the program ends, so unsaved edits survive closing the panel.
PanelState& panel_state() {
    static PanelState p;
    return p;
}

// Belongs to the item submitted just before it, so call it directly after that item. The text goes
// through "%s" because help texts contain percent signs, which would otherwise be read as
// conversions.
void help_tooltip(const char* text) {
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

void panel_restart_badge() {
    ImGui::SameLine();
    ImGui::TextColored(kOrange, "restart");
    help_tooltip("Applies on restart: the game reads this once, when it starts.");
}

// Fills the device list again, leaving out empty names because an empty name stands for the system
// default. devices_filled is set even if nothing was found, so the audio page does not ask again
// on every frame.
void refresh_audio_devices() {
    PanelState& p = panel_state();
    p.devices.clear();
    for (const std::string& n : audio::ensure_audio_device_list())
        if (!n.empty()) p.devices.push_back(n);
    p.devices_filled = true;
}

// Rebuilds the text of each console action from p.settings and clears its error, dropping whatever
// the text held before. Run it whenever p.settings is replaced as a whole. Ids start at 1 because
// 0 stands for no action.
void refresh_console_output_texts() {
    PanelState& p = panel_state();
    for (int id = 1; id < hid::kActionCount; ++id) {
        const std::string t = hid::describe_pad_state(p.settings.console[id]);
        // The precision cuts the description to 127 characters, and snprintf ends the text with a
        // zero within the size of the array.
        std::snprintf(p.console_text[id], sizeof p.console_text[id], "%.127s", t.c_str());
        p.console_error[id].clear();
    }
}

// Brings a settings object into the ranges the panel hands over. It works in place, and rows
// without an input are erased, so row indices taken before the call may no longer fit.
void normalize_panel_settings(hid::PlaySettings& s) {
    std::erase_if(s.bindings, [](const hid::Binding& b) { return b.input.kind == 0; });
    for (hid::Binding& b : s.bindings)
        b.ms = std::clamp(b.ms, 0, 5000);
    s.display.width = std::clamp(s.display.width, 320, 16384);
    s.display.height = std::clamp(s.display.height, 320, 16384);
    // Zero or less is stored as 0 and skips the lower limit, while a positive size is held to 320
    // to 16384: -5 becomes 0, 100 becomes 320 and 1080 stays.
    auto render = [](int32_t& v) { v = v <= 0 ? 0 : std::clamp(v, 320, 16384); };
    render(s.display.render_width);
    render(s.display.render_height);
    // Same rule for brightness: 0 is kept as a value of its own, outside the range. A peak of 150
    // becomes 200, a peak of -1 becomes 0.
    auto nits = [](double& v, double lo, double hi) { v = v <= 0 ? 0 : std::clamp(v, lo, hi); };
    nits(s.hdr.peak_nits, 200, 10000);
    nits(s.hdr.paper_white_nits, 80, 500);
    s.hdr.highlight_boost = std::clamp(s.hdr.highlight_boost, 0.0, 2.0);
    s.upscale.sharpness = std::clamp(s.upscale.sharpness, 0.0, 1.0);
    const gfx::PictureValues pic = gfx::clamp_picture({float(s.picture.contrast), float(s.picture.saturation),
                                                       float(s.picture.black), float(s.picture.gamma)});
    // Values already in range keep their doubles (the float round trip would change them).
    auto keep = [](double& v, float clamped) {
        if (float(v) != clamped) v = clamped;
    };
    keep(s.picture.contrast, pic.contrast);
    keep(s.picture.saturation, pic.saturation);
    keep(s.picture.black, pic.black);
    keep(s.picture.gamma, pic.gamma);
    s.audio.volume = std::clamp(s.audio.volume, 0.0, 2.0);
    s.display.monitor = std::clamp(s.display.monitor, 0, 32);
    if (s.audio.device.empty()) s.audio.device = "default";
}

// Hands the panel's copy to the host. The capture is cancelled first because normalizing may erase
// rows and shift the one capture_row points at. The live fps block is then copied in so that
// applying does not undo it. Normalizing the panel's own copy makes the page show the values that
// were really applied.
void apply_panel_settings(play::UiHost& host) {
    PanelState& p = panel_state();
    cancel_capture(host);
    copy_fps(p.settings, host.settings());
    normalize_panel_settings(p.settings);
    host.apply_settings(p.settings);
    p.dirty = false;
}

// Goes back to the settings the host holds now, which makes the copy equal to them again and so
// clears the dirty mark.
void revert_panel_settings(play::UiHost& host) {
    reload(host, host.settings());
    panel_state().dirty = false;
}

// Loads the factory values into the panel's copy but keeps the live fps block, as reload does. The
// copy is marked dirty since the host has not been given it yet.
void load_factory_panel_settings(play::UiHost& host) {
    reload(host, host.factory_settings());
    panel_state().dirty = true;
}

// Finds the other rows that fire on the same event: same profile, input and trigger. If rows 0 and
// 3 match in all three, asking for row 0 returns {3}. The same key with another trigger or in
// another profile is no match. A row past the end gives an empty list.
std::vector<size_t> same_input_bindings(const hid::PlaySettings& s, size_t row) {
    std::vector<size_t> out;
    if (row >= s.bindings.size()) return out;
    const hid::Binding& b = s.bindings[row];
    for (size_t i = 0; i < s.bindings.size(); ++i) {
        const hid::Binding& o = s.bindings[i];
        if (i != row && o.profile == b.profile && o.input == b.input && o.trigger == b.trigger)
            out.push_back(i);
    }
    return out;
}

// Runs once per frame and settles a pending capture in one of three ways: an input has arrived,
// the host is still waiting, or the host has stopped waiting without an input. The frame rate
// hotkey is handled before the rows because it goes live at once, while a row's input stays in the
// panel until it is applied.
void poll_binding_capture(play::UiHost& host) {
    PanelState& p = panel_state();
    hid::BoundInput input;
    if (host.take_captured_input(&input)) {
        std::string name = hid::input_display_name(input);
        const bool overlay_key = host.is_overlay_key(input);
        if (p.capturing_fps_key) {
            if (overlay_key) {
                set_status(name + " opens this menu or the Mods window and cannot be the frame rate hotkey. "
                                  "Press another key, Escape cancels.",
                           true);
                // Asks for the next input and leaves capturing_fps_key set, so that input is still
                // taken for the hotkey.
                host.begin_binding_capture();
                return;
            }
            p.capturing_fps_key = false;
            // Only inputs of kind 1 can be the hotkey. Another kind ends the capture and leaves
            // the key as it was.
            if (input.kind == 1) {
                // Starts from the host's settings, not the panel's, so that setting the hotkey
                // does not also apply the panel's unsaved edits. The panel's copy then gets the
                // same key.
                hid::PlaySettings now = host.settings();
                now.fps.key = input;
                host.apply_settings(now);
                p.settings.fps.key = input;
            }
            p.capture_row = -1;
            return;
        }
        // The captured input is dropped if no row is waiting or if the waiting row no longer
        // exists.
        if (p.capture_row < 0 || size_t(p.capture_row) >= p.settings.bindings.size()) {
            p.capture_row = -1;
            return;
        }
        const hid::BoundInput fps_key = host.settings().fps.key;
        // The codes are compared only if both inputs are of kind 1, so an equal code of another
        // kind does not count as the hotkey.
        const char* refusal = overlay_key ? " opens this menu or the Mods window"
                              : (input.kind == 1 && fps_key.kind == 1 && input.code == fps_key.code)
                                  ? " is the frame rate counter hotkey"
                                  : nullptr;
        if (refusal) {
            set_status(name + refusal + " and cannot be bound. Press another input, Escape cancels.", true);
            host.begin_binding_capture();
            return;
        }
        const size_t row = size_t(p.capture_row);
        p.settings.bindings[row].input = input;
        p.dirty = true;
        // The check runs after the new input is stored, since same_input_bindings compares against
        // the row itself. A shared input is allowed and only reported, naming the first match.
        const std::vector<size_t> same = same_input_bindings(p.settings, row);
        if (same.empty())
            set_status(name + " bound.", false);
        else {
            const hid::Binding& o = p.settings.bindings[same[0]];
            set_status(name + " is also bound to " + action_name(o.action) + " (" +
                           hid::binding_profile_name(o.profile) + "): both happen when it is pressed.",
                       true);
        }
        p.capture_row = -1;
        return;
    }
    // A marker is still set but the host no longer waits and delivered nothing, which means the
    // capture was cancelled. With no marker set there is nothing to report.
    if ((p.capture_row < 0 && !p.capturing_fps_key) || host.binding_capture_active()) return;
    p.capture_row = -1;
    p.capturing_fps_key = false;
    set_status("Rebinding cancelled.", false);
}

// Only one capture can be pending, so a row that is waiting gives way to the hotkey.
// begin_row_capture does the same the other way round.
void begin_fps_key_capture(play::UiHost& host) {
    PanelState& p = panel_state();
    if (p.capture_row >= 0 && host.binding_capture_active()) host.cancel_binding_capture();
    p.capture_row = -1;
    p.capturing_fps_key = true;
    host.begin_binding_capture();
}

// The row is not checked here; poll_binding_capture checks it when the input arrives.
void begin_row_capture(play::UiHost& host, size_t row) {
    PanelState& p = panel_state();
    if (p.capturing_fps_key && host.binding_capture_active()) host.cancel_binding_capture();
    p.capturing_fps_key = false;
    p.status.clear();
    p.capture_row = int32_t(row);
    host.begin_binding_capture();
}

void remove_panel_binding(play::UiHost& host, size_t row) {
    PanelState& p = panel_state();
    if (row >= p.settings.bindings.size()) return;
    p.settings.bindings.erase(p.settings.bindings.begin() + std::ptrdiff_t(row));
    // Keeps capture_row on the same binding after the erase. If row 5 is waiting and row 2 goes,
    // the wait moves to row 4. If the waiting row itself goes, the capture ends with it.
    if (p.capture_row == int32_t(row)) {
        if (host.binding_capture_active()) host.cancel_binding_capture();
        p.capture_row = -1;
    } else if (p.capture_row > int32_t(row))
        --p.capture_row;
    p.dirty = true;
}

// Appends a row in the profile the page shows and waits for its input at once. If the capture ends
// without one and the row has no input, normalize_panel_settings drops the row at the next apply.
void add_panel_binding(play::UiHost& host) {
    PanelState& p = panel_state();
    hid::Binding b;
    b.profile = p.context;
    b.action = 9;
    b.trigger = hid::kTriggerPress;
    p.settings.bindings.push_back(b);
    begin_row_capture(host, p.settings.bindings.size() - 1);
    p.dirty = true;
}

std::string binding_input_label(const hid::Binding& b, bool captured) {
    if (captured) return "press a key...";
    if (b.input.kind == 0) return "<none>";
    const std::string n = hid::input_display_name(b.input);
    return n.empty() ? "?" : n;
}

bool draw_port_options_section(hid::PlaySettings::Tweaks& t) {
    separator_text("Start-up and menus");
    // The results are collected with |= so that each checkbox is drawn, whatever the ones before
    // it returned.
    bool changed = false;
    changed |= ImGui::Checkbox("Skip the opening cutscene of a new game", &t.skip_intro);
    help_tooltip("A new game starts after its opening cutscene.");
    changed |= ImGui::Checkbox("Skip the title intro movie", &t.skip_boot_logos);
    help_tooltip("The logos and the intro movie before the title screen are skipped.");
    changed |= ImGui::Checkbox("Faster menus", &t.fast_menus);
    help_tooltip("The game's menus open, close and scroll faster.");
    if (t.fast_menus) {
        // The slider works on a limited copy, so a stored speed of 9 is shown as 4x but stays 9,
        // without marking a change, until the slider is moved.
        int speed = std::clamp(t.menu_speed, 1, 4);
        if (ImGui::SliderInt("Menu speed", &speed, 1, 4, "%dx") && speed != t.menu_speed) {
            t.menu_speed = speed;
            changed = true;
        }
    }
    return changed;
}

void draw_settings_panel(play::UiHost& host) {
    PanelState& p = panel_state();
    // The host's settings are copied only on the first draw. Later frames keep the panel's copy,
    // otherwise edits would be lost on each frame.
    if (!p.initialised) {
        p.settings = host.settings();
        copy_fps(p.settings, host.settings());
        refresh_console_output_texts();
        p.initialised = true;
    }
    // Polled before anything is drawn, so a new binding shows in the same frame.
    poll_binding_capture(host);
    play::UiStatus status;
    host.status(&status);
    if (host.binding_capture_active())
        ImGui::TextColored(kYellow, "Press the key or mouse button for the binding, Escape cancels");
    else if (!p.status.empty())
        ImGui::TextColored(p.status_warning ? kOrange : kGreen, "%s", p.status.c_str());
    ImGui::TextDisabled("Settings file: %s", host.settings_path().c_str());
    if (p.dirty) {
        ImGui::SameLine();
        ImGui::TextColored(kOrange, "unsaved changes");
    }
    if (ImGui::Button("Apply and save")) apply_panel_settings(host);
    help_tooltip("Applies the changes to the running game (items marked 'restart' wait for the next start) "
                 "and writes them to the settings "
                 "file.");
    ImGui::SameLine();
    if (ImGui::Button("Revert")) revert_panel_settings(host);
    help_tooltip("Drops the changes made since the last Apply and save.");
    ImGui::SameLine();
    if (ImGui::Button("Factory defaults")) load_factory_panel_settings(host);
    help_tooltip("Loads the factory settings into the page. Nothing changes until Apply and save.");
    ImGui::Separator();
    // Controls take 42% of the width but at least 12.5 font heights. With a 16 pixel font that
    // minimum is 200: a width of 1000 gives 420, a width of 400 gives 200 instead of 168. The
    // matching PopItemWidth must run even if the tab bar is not drawn.
    ImGui::PushItemWidth(std::max(0.42f * ImGui::GetContentRegionAvail().x, 12.5f * ImGui::GetFontSize()));
    if (ImGui::BeginTabBar("settings_pages")) {
        if (ImGui::BeginTabItem("Display")) {
            draw_panel_display_page(host, status);
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Graphics")) {
            draw_panel_graphics_page(host);
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Controls")) {
            draw_panel_controls_page(host, status);
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("Audio")) {
            draw_audio_page();
            ImGui::EndTabItem();
        }
        // The tab exists only if the title's glue brings a page, and the start-up and menu options
        // are drawn only inside it.
        const GameGlueOps* g = glue();
        if (g && g->game_page && ImGui::BeginTabItem("Game")) {
            // The glue holds the page under another type. The function behind it must really take
            // a void* and return bool, and it must treat the pointer as the panel's
            // hid::PlaySettings. Its result says whether it changed something.
            auto page = reinterpret_cast<bool (*)(void*)>(g->game_page);
            if (page(&p.settings)) p.dirty = true;
            if (draw_port_options_section(p.settings.tweaks)) p.dirty = true;
            ImGui::EndTabItem();
        }
        if (ImGui::BeginTabItem("About")) {
            draw_build_info(host.settings_path());
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    ImGui::PopItemWidth();
}

} // namespace zelk::ui
