// The settings panel against a fake menus' host: the binding-capture protocol as one table, the
// hand-over's clamps read back by Python's configparser from the written controls.ini, and
// Factory defaults.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include <imgui.h>

#include "gfx/overlay/overlay.h"
#include "hid/play_settings_file.h"
#include "hid/play_settings_tables.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "support/ui_host_double.h"
#include "ui/settings_panel.h"

using namespace zelk;
using namespace zelk::ui;

namespace {

// A host whose capture hands over what the test scripts: the next taken input, or the end of a
// capture by Escape.
struct CaptureHost : qorn_test::UiHostDouble {
    bool active = false;
    // Counts starts, since active alone cannot tell a capture that was started again from one that
    // never stopped.
    int begun = 0;
    std::optional<hid::BoundInput> next;
    hid::PlaySettings factory_settings() override {
        hid::PlaySettings s;
        hid::factory_play_settings(s);
        return s;
    }
    void begin_binding_capture() override {
        active = true;
        ++begun;
    }
    bool binding_capture_active() override { return active; }
    // Without a scripted input, *out is left untouched. Taking one uses it up and ends the
    // capture, so a caller that refuses the input has to begin a new capture to go on listening.
    bool take_captured_input(hid::BoundInput* out) override {
        if (!next) return false;
        *out = *next;
        next.reset();
        active = false;
        return true;
    }
    void cancel_binding_capture() override { active = false; }
    // Matches kF1 and kF8 below; kF2 is left out because the counter's hotkey is refused by a
    // different rule.
    bool is_overlay_key(const hid::BoundInput& in) override {
        return in.kind == 1 && (in.code == 58 || in.code == 65);
    }
    // Only stores the input; the panel sees it at its next poll_binding_capture.
    void press(hid::BoundInput in) { next = in; }
    // Ends the capture with nothing to take, which is how the panel tells a cancel from a captured
    // input.
    void escape() { active = false; }
};

// The first number is the kind, 1 for keys and 2 for the mouse button; the second is the code
// within that kind.
constexpr hid::BoundInput kF1{1, 58}, kF8{1, 65}, kF2{1, 59}, kKeyQ{1, 20}, kKeyE{1, 8}, kMouse4{2, 4};

hid::Binding binding(hid::BoundInput in, uint8_t profile, uint8_t action,
                     uint8_t trigger = hid::kTriggerPress) {
    hid::Binding b;
    b.input = in;
    b.profile = profile;
    b.action = action;
    b.trigger = trigger;
    return b;
}

class SettingsPanelTest : public ::testing::Test {
  protected:
    CaptureHost host;
    void SetUp() override {
        // The panel state is shared and outlives a test, so it is reset here; otherwise a status
        // text or capture row would carry over into the next one.
        PanelState& p = panel_state();
        p = PanelState{};
        // The tests address these rows by index: 0 is Q for action 9, 1 is E for action 10, 2 is E
        // on hold for action 11, 3 is E in profile 1 for action 12, and 4 has no input and action
        // 13.
        host.current.bindings = {binding(kKeyQ, 0, 9), binding(kKeyE, 0, 10),
                                 binding(kKeyE, 0, 11, hid::kTriggerHold), binding(kKeyE, 1, 12),
                                 binding({}, 0, 13)};
        // A separate copy: edits to rows stay in the panel until they are applied.
        p.settings = host.current;
        p.initialised = true;
    }
};

TEST_F(SettingsPanelTest, CaptureProtocol) {
    struct Step {
        const char* what;
        std::function<void()> act;
        // A part of the expected status text; null skips the checks of both the text and the
        // warning flag.
        const char* status;
        bool warning;
        // -1 when no row is being captured, which includes a running capture of the counter's
        // hotkey.
        int32_t capture_row;
        bool capturing;
    };
    PanelState& p = panel_state();
    // The steps share one state and must run in this order: the second and third press a key into
    // the capture that the first one began on row 4.
    const Step steps[] = {
        {"the overlay key is refused and the capture goes on",
         [&] {
             begin_row_capture(host, 4);
             host.press(kF1);
         },
         "F1 opens this menu or the Mods window and cannot be bound. Press another input, Escape cancels.",
         true, 4, true},
        {"so is the Mods key", [&] { host.press(kF8); },
         "F8 opens this menu or the Mods window and cannot be bound. Press another input, Escape cancels.",
         true, 4, true},
        {"the counter's hotkey is refused", [&] { host.press(kF2); },
         "F2 is the frame rate counter hotkey and cannot be bound. Press another input, Escape cancels.",
         true, 4, true},
        {"a key of a press row of the same context names the first such row", [&] { host.press(kKeyQ); },
         "Q is also bound to ", true, -1, false},
        {"another trigger: plain",
         [&] {
             // Row 1 takes E again. The other E rows differ in trigger (row 2) or profile (row 3),
             // so neither counts as a conflict.
             begin_row_capture(host, 1);
             host.press(kKeyE);
         },
         "E bound.", false, -1, false},
        {"another context: plain",
         [&] {
             begin_row_capture(host, 3);
             host.press(kMouse4);
         },
         " bound.", false, -1, false},
        {"Escape cancels",
         [&] {
             begin_row_capture(host, 0);
             host.escape();
         },
         "Rebinding cancelled.", false, -1, false},
        {"the counter hotkey capture refuses the overlay key",
         [&] {
             // This capture belongs to no row, so capture_row stays -1 while the host is still
             // capturing.
             begin_fps_key_capture(host);
             host.press(kF1);
         },
         "F1 opens this menu or the Mods window and cannot be the frame rate hotkey. Press another key, "
         "Escape cancels.",
         true, -1, true},
        {"and takes another key at once into the running settings", [&] { host.press(kKeyE); }, nullptr,
         false, -1, false},
    };
    for (const Step& s : steps) {
        const int begun = host.begun;
        s.act();
        // A warning with the capture still running marks a refusal. The conflict on Q also warns,
        // but it binds the key and ends the capture.
        const bool refused_before = s.status && s.warning && s.capturing;
        poll_binding_capture(host);
        if (s.status) {
            EXPECT_NE(p.status.find(s.status), std::string::npos) << s.what << ": " << p.status;
            EXPECT_EQ(p.status_warning, s.warning) << s.what;
        }
        EXPECT_EQ(p.capture_row, s.capture_row) << s.what;
        EXPECT_EQ(host.active, s.capturing) << s.what;
        // In the second and third steps the action only presses a key, so the count can rise only
        // inside poll_binding_capture.
        if (refused_before) {
            EXPECT_GT(host.begun, begun) << s.what << ": a refusal starts a new capture";
        }
    }
    // The conflict names the first other row: action 9's own row is the captured one, so row 0.
    EXPECT_EQ(p.settings.bindings[4].input, kKeyQ);
    // The hotkey goes straight into the host's settings, while the rebound row above was changed
    // in the panel's copy.
    EXPECT_EQ(host.current.fps.key, kKeyE);
    EXPECT_TRUE(p.dirty);
}

TEST_F(SettingsPanelTest, ConflictTextAndRemovalAboveTheCapturedRow) {
    PanelState& p = panel_state();
    begin_row_capture(host, 4);
    host.press(kKeyQ);
    poll_binding_capture(host);
    // The text names the other row's action and profile, here row 0 with action 9 in profile 0,
    // not those of the captured row.
    EXPECT_EQ(p.status, std::string("Q is also bound to ") + hid::action_info(9).name + " (" +
                            hid::binding_profile_name(0) + "): both happen when it is pressed.");
    // A row removed above the captured one: the capture stays on its binding.
    begin_row_capture(host, 3);
    // The actions go from 9, 10, 11, 12, 13 to 9, 11, 12, 13, so the captured action 12 moves from
    // index 3 to 2 and capture_row must follow it.
    remove_panel_binding(host, 1);
    EXPECT_EQ(p.capture_row, 2);
    EXPECT_EQ(p.settings.bindings[2].action, 12);
    EXPECT_TRUE(host.active);
    host.press(kMouse4);
    poll_binding_capture(host);
    EXPECT_EQ(p.settings.bindings[2].input, kMouse4);
    // Removing the captured row ends its capture.
    begin_row_capture(host, 0);
    remove_panel_binding(host, 0);
    EXPECT_EQ(p.capture_row, -1);
    EXPECT_FALSE(host.active);
    // A new binding starts empty and capturing.
    add_panel_binding(host);
    EXPECT_EQ(binding_input_label(p.settings.bindings.back(), false), "<none>");
    EXPECT_EQ(p.settings.bindings.back().action, 9);
    // Two of the five rows are gone, so the new one lands at index 3.
    EXPECT_EQ(p.capture_row, int32_t(p.settings.bindings.size() - 1));
    EXPECT_TRUE(host.active);
}

TEST_F(SettingsPanelTest, ApplyClampsWhatConfigparserReadsBack) {
    PanelState& p = panel_state();
    hid::PlaySettings& s = p.settings;
    s.display.render_width = 100;
    s.display.render_height = 0;
    s.display.width = 0;
    s.hdr.peak_nits = 150;
    s.hdr.paper_white_nits = 40;
    s.audio.device = "";
    // Row 4 of the fixture has no input either, so applying has two rows to drop.
    s.bindings.push_back(binding({}, 0, 14)); // a binding without input
    s.bindings[0].ms = 9000;
    // Set on the host alone, after the panel took its copy in SetUp; the last value of the dump
    // expects the host's setting to survive the apply.
    host.current.fps.show = true;
    apply_panel_settings(host);
    EXPECT_FALSE(p.dirty);
    const auto dir = qorn_test::scratch_dir("settings_panel_");
    const auto file = dir / "controls.ini";
    std::string error;
    ASSERT_TRUE(hid::save_play_settings(file.string(), host.current, &error)) << error;
    int status = 0;
    // The text is cut at the first bindings section before parsing, so only the plain sections are
    // read. With interpolation off a percent sign is ordinary text, and strict=False accepts
    // repeated sections and keys.
    const std::string dump = qorn_test::run(
        "python3 -c \"import configparser,sys; t=open(sys.argv[1]).read(); "
        "t=t[:t.find('[bindings.')]; c=configparser.ConfigParser(interpolation=None, strict=False); "
        "c.read_string(t); d=c['display']; h=c['hdr']; "
        "print(d['render_width'], d['render_height'], d['width'], h['peak_nits'], h['paper_white_nits'], "
        "repr(c['audio']['device']), c['fps']['show'])\" '" +
            file.string() + "'",
        &status);
    ASSERT_EQ(status, 0) << dump;
    // Render width 100 rises to 320 while render height 0 stays 0; width 0 rises to 320, peak 150
    // to 200 and paper white 40 to 80. The newline comes from Python's print.
    EXPECT_EQ(dump, "320 0 320 200 80 'default' 1\n");
    // Bindings: the one without input is dropped, times clamped.
    for (const hid::Binding& b : host.current.bindings)
        EXPECT_NE(b.input.kind, 0);
    // The dropped rows came after this one, so index 0 is still the row whose 9000 was set above.
    EXPECT_EQ(host.current.bindings[0].ms, 5000);
}

TEST_F(SettingsPanelTest, FactoryDefaultsKeepTheCounterAndMarkUnsaved) {
    PanelState& p = panel_state();
    host.current.fps.show = true;
    host.current.fps.corner = 3;
    host.current.mouse.invert_y = true;
    // Copied after the host's changes, so panel and host start equal and each later difference
    // comes from loading the factory values.
    p.settings = host.current;
    load_factory_panel_settings(host);
    EXPECT_TRUE(p.dirty);
    EXPECT_TRUE(p.settings.fps.show);
    EXPECT_EQ(p.settings.fps.corner, 3);
    EXPECT_FALSE(p.settings.mouse.invert_y);
    // The factory values reach only the panel's copy; the host has not been asked to apply
    // anything.
    EXPECT_EQ(host.applied, 0) << "nothing changes before Apply and save";
    // Reverting takes the host's settings again, which brings back the inverted axis and clears
    // the unsaved mark.
    revert_panel_settings(host);
    EXPECT_FALSE(p.dirty);
    EXPECT_TRUE(p.settings.mouse.invert_y);
}

} // namespace
