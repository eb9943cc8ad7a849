// controls.ini: the factory file written, read and written again; Python's configparser reading
// the written file the same way; the parser's messages; loading and saving in scratch folders.
#include "audio/output_volume.h"
#include "core/config.h"
#include "core/title_profile.h"
#include "hid/bindings.h"
#include "hid/input_names.h"
#include "hid/play_settings_file.h"
#include "hid/play_settings_parser.h"
#include "hid/play_settings_tables.h"
#include "play/play_state.h"
#include "port/title_profile.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace zelk::hid;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps line ends and a byte-order mark as they are, so comparisons are byte for byte.
// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The stream is a temporary, so the file is flushed and closed before the function returns and the
// code under test can read it at once. Existing content is replaced.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}
// The digests are only compared with one another, to show that a file's bytes did or did not
// change. The quotes around the path let it contain spaces.
std::string sha256(const fs::path& p) {
    return qorn_test::run("sha256sum '" + p.string() + "' | cut -d' ' -f1");
}

// Gives each test the game's controls profile, which must be loaded before factory settings or
// action names are used, and a scratch folder of its own.
class PlaySettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        zelk::load_title_profile(); // this game's controls profile
        dir = qorn_test::scratch_dir("controls_");
    }
    // A fresh load of `path` as a new process would make it.
    bool load(const fs::path& path) {
        zelk::play::PlayState& st = zelk::play::ensure_play_state();
        // The play state is shared by the whole process, and clearing this flag is what makes the
        // next call read the file again. The result is true when the settings came from the file
        // and false when the factory ones are in use, even if they were written out successfully.
        st.loaded = false;
        zelk::set_setting("play", "controls", path.string());
        return load_play_settings();
    }
    fs::path dir;
};

} // namespace

TEST_F(PlaySettingsFile, FactoryTextWritesReadsAndWritesTheSame) {
    PlaySettings factory;
    factory_play_settings(factory);
    EXPECT_EQ(factory.defaults_rev, 1);
    ASSERT_EQ(factory.bindings.size(), 35u);
    const std::string text = write_play_settings_text(factory);
    PlaySettings again;
    std::string error;
    ASSERT_TRUE(parse_play_settings(text, again, error)) << error;
    // Comparing the two texts covers every written setting in one check, so a new setting is
    // included without a change here.
    EXPECT_EQ(write_play_settings_text(again), text);
    // 35 lines under [bindings.all], the other five sections empty.
    const size_t all = text.find("[bindings.all]\n"), play = text.find("\n[bindings.play]\n");
    ASSERT_NE(all, std::string::npos);
    // 36 is the section header plus 35 bindings. The search for play includes the blank line's
    // newline, so the range stops before it and it is not counted.
    EXPECT_EQ(std::count(text.begin() + all, text.begin() + play, '\n'), 36);
    EXPECT_NE(text.find("\n[bindings.play]\n\n[bindings.alt]\n\n[bindings.map]\n\n[bindings.menu]\n\n["
                        "bindings.inspect]\n"),
              std::string::npos);
    // rfind with position 0 can match only at the very start, so this reads as "starts with".
    EXPECT_EQ(text.rfind("# Tervalis, play mode: controls and display.\n", 0), 0u);
}

TEST_F(PlaySettingsFile, ConfigparserReadsTheWrittenFileAsWeDo) {
    PlaySettings s;
    factory_play_settings(s);
    std::string error;
    // A record away from the defaults in every kind of value.
    const char* changes =
        "[mouse]\nalt_sensitivity = 3\nalt_pitch = 0.002\ninvert_x = yes\n[aim]\nlock_mode = FREE\n"
        "[tweaks]\nlanguage = fr\n[pad]\nhaptic = dualsense\ndeadzone = 0.2\n[padmap]\nsouth = B+X\n"
        "[display]\nfps_limit = auto\naspect = 16:9\nrender_scale = auto\nwindow_mode = Borderless\n"
        "[hdr]\nmode = game\n[upscale]\nmode = spatial\ndlss_preset = K\nfsr_dll = C:\\x\\fsr.dll\n"
        "[prompts]\nstyle = PS5\n[fps]\nkey = Left Ctrl\ncorner = bottom-right\n[console]\njump = A+b + "
        "ls_up\n"
        "[bindings.all]\nSpace = jump hold\n= = pause\n# = map tap 150\n[bindings.menu]\nMouse2 = "
        "back\nWheelUp = dpad_up\n";
    ASSERT_TRUE(parse_play_settings(changes, s, error)) << error;
    const std::string text = write_play_settings_text(s);
    const fs::path file = dir / "controls.ini";
    write_file(file, text);
    int status = 0;
    // The script prints one setting per line as section, tab, key, tab, value. Its exit status is
    // checked first, because the output of a failed run would only lead to confusing errors below.
    const std::string dump =
        qorn_test::run("python3 " QORN_TEST_DIR "/play_settings_reader.py '" + file.string() + "'", &status);
    ASSERT_EQ(status, 0) << dump;

    PlaySettings back;
    default_play_settings(back);
    // The list is emptied so that the bindings compared at the end come from the dump alone.
    back.bindings.clear();
    std::istringstream lines(dump);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // Only the first two tabs split the line, so a further tab would stay in the value. For a
        // binding the value holds the whole line, input name included, which is why key is not
        // used there.
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
        const std::string section = line.substr(0, t1), key = line.substr(t1 + 1, t2 - t1 - 1),
                          value = line.substr(t2 + 1);
        if (section.rfind("bindings.", 0) == 0) {
            const auto profile = find_binding_profile(section.substr(9));
            ASSERT_TRUE(profile) << section;
            ASSERT_TRUE(parse_binding_line(value, *profile, back, error)) << error;
            continue;
        }
        // An unknown key is not a parse error, so success alone would not show that the key was
        // recognised. The flag is reset for each line and checked separately.
        bool known = false;
        ASSERT_TRUE(apply_play_setting(section_id(section), key, value, back, known, error))
            << line << ": " << error;
        EXPECT_TRUE(known) << line;
    }
    // Guards against an empty or short dump, with which the loop would pass having checked little
    // or nothing.
    EXPECT_GT(count, 150u);
    EXPECT_EQ(write_play_settings_text(back), text);
    // A few of the written forms.
    for (const char* expected :
         {"alt_sensitivity = 3\n", "alt_pitch = 0.002\n", "lock_mode = free\n", "mode = native\n",
          "mode = fsr1\n", "dlss_preset = k\n", "style = playstation\n", "key = Left Ctrl\n",
          "jump = A+B+LS_UP\n", "south = B+X\n", "fps_limit = auto\n", "right_deadzone = 0.2\n",
          "Space = jump hold\n", "= = pause\n", "# = map tap 150\n", "Mouse2 = back\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
}

TEST(PlaySettingsParser, RefusedLinesNameTheirLineAndValue) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"[display]\n\n\n\n\n\nwidth = 200\n", "line 7: width must be 320..16384, got 200"},
        {"[audio]\nvolume = loud", "line 2: volume must be a number, got 'loud'"},
        {"[Display]\nWIDTH = 99999", "line 2: width must be 320..16384, got 99999"},
        {"[display]\nvsync = y", "line 2: vsync must be 1/0 (or true/false, yes/no, on/off), got 'y'"},
        {"[display\n", "line 1: section header without ']'"},
        {"[pad]\ndeadzone\n", "line 2: expected 'key = value', got 'deadzone'"},
        {"[hdr]\nmode = bright", "line 2: mode must be off, auto, on or native, got 'bright'"},
        {"[upscale]\ndlss_preset = g", "line 2: dlss_preset: default, e, f, j, k, l or m"},
        {"[display]\nwidth = 12.5", "line 2: width must be a whole number, got '12.5'"},
        {"[display]\nastc_bc = bc7", "line 2: astc_bc must be auto, off or bc1, got bc7"},
        {"[display]\nwindow_mode = tiny",
         "line 2: window_mode must be windowed, borderless or exclusive, got 'tiny'"},
        {"[display]\naspect = 7:1", "line 2: aspect must be 0 (auto) or 1.0..5.0, got 7:1"},
        {"[display]\nanisotropy = 3", "line 2: anisotropy must be 0, 2, 4, 8 or 16, got 3"},
        {"[display]\nrender_width = 100", "line 2: render_width must be 0 or 320..16384, got 100"},
        {"[hdr]\npeak_nits = 50", "line 2: peak_nits must be 0 (auto) or 200..10000, got 50"},
        {"[audio]\nchannels = 4", "line 2: channels must be 2 (stereo) or 6 (5.1 surround), got '4'"},
        {"[pad]\nhaptic = Auto", "line 2: haptic must be auto, off, rumble or dualsense, got 'Auto'"},
        {"[padmap]\nsouth = LS_UP",
         "line 2: south can press console buttons only (no stick directions), got 'LS_UP'"},
        {"[console]\njump = A++B", "line 2: empty term in output 'A++B'"},
        {"[console]\njump = A+Q", "line 2: unknown output term 'Q'"},
        {"[fps]\nkey = Mouse1",
         "line 2: key must be a keyboard key name (F2, Tab, Left Ctrl ...), got 'Mouse1'"},
        {"[picture]\npreset = warm", "line 2: preset must be neutral or vivid"},
        {"[bindings.all]\nNoSuchKey = jump", "line 2: unknown input 'NoSuchKey'"},
        {"[bindings.all]\nW = jump hold 10 20",
         "line 2: expected '<action> [trigger [ms]]', got 'jump hold 10 20'"},
        {"[bindings.all]\nW = leap", "line 2: unknown action 'leap'"},
        {"[bindings.all]\nW = jump hover", "line 2: unknown trigger 'hover'"},
        {"[bindings.all]\nW = jump hold 0", "line 2: ms must be 1..5000, got '0'"},
        {"[bindings.all]\nmouse6 = jump", "line 2: unknown input 'mouse6'"},
    };
    for (const Case& c : cases) {
        PlaySettings target;
        // No case sets this width, so it would change if a failed parse had reset the target to
        // its defaults or stored part of the text.
        target.display.width = 4321;
        std::string error;
        EXPECT_FALSE(parse_play_settings(c.text, target, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(target.display.width, 4321) << "a failed parse leaves the target alone";
    }
}

TEST(PlaySettingsParser, LineFormsAndBindings) {
    // This is a plain TEST without the fixture above, so it has to load the profile itself before
    // action names and factory bindings can be used.
    zelk::load_title_profile();
    PlaySettings s;
    std::string error;
    // A remark after a value needs a space before its mark: "0.2 ; a remark" reads as 0.2, while
    // "high#x" is one value and is refused. An unknown section such as [nope] is passed over
    // without an error.
    const std::string lf =
        "[pad]\ndeadzone = 0.2 ; a remark\n[display]\nquality_preset = high#x\n[nope]\nwidth = 1\n"
        "[bindings.all]\n# W = move_forward\nLeftCtrl = jump double-tap 200\nleft ctrl = pause\n"
        "Space = jump\nSpace = back\n[bindings.nobody]\nW = jump\n";
    ASSERT_FALSE(parse_play_settings(lf, s, error)) << "quality_preset keeps its '#x'";
    EXPECT_EQ(error, "line 4: quality_preset must be console, high, ultra or custom, got 'high#x'");
    std::string fixed = lf;
    fixed.replace(fixed.find("high#x"), 6, "high #x");
    ASSERT_TRUE(parse_play_settings(fixed, s, error)) << error;
    EXPECT_EQ(s.pad.deadzone, 0.2);
    // The file sets only deadzone, and the right stick takes the same value when it has none of
    // its own.
    EXPECT_EQ(s.pad.right_deadzone, 0.2);
    EXPECT_EQ(s.display.quality_preset, "high");
    // The file's own four come first; the factory's are not taken whole, only those its
    // revision 0 lacks are added (W is bound only in a section of no profile, so it is added).
    ASSERT_EQ(s.bindings.size(), 4u + 34u);
    EXPECT_EQ(s.bindings[0].trigger, kTriggerDoubleTap);
    EXPECT_EQ(s.bindings[0].ms, 200);
    // "LeftCtrl" and "left ctrl" name the same key. Binding one input twice is allowed, and both
    // entries stay in file order, as the two Space lines do.
    EXPECT_EQ(s.bindings[0].input, s.bindings[1].input);
    EXPECT_EQ(s.bindings[2].action, *find_action("jump"));
    EXPECT_EQ(s.bindings[3].action, *find_action("back"));
    EXPECT_TRUE(s.upgraded) << "no [meta]: revision 0, so the missing factory bindings were added";

    // CRLF and a byte-order mark read the same as LF (the mark is the file reader's to drop).
    std::string crlf;
    // Turns each line end into CRLF, leaving the other characters as they are. The written texts
    // are compared afterwards, so a carriage return left at the end of a value would show.
    for (char c : fixed)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    PlaySettings t;
    ASSERT_TRUE(parse_play_settings(crlf, t, error)) << error;
    EXPECT_EQ(write_play_settings_text(t), write_play_settings_text(s));

    // Only a [pad] deadzone: both follow it; with right_deadzone too, each keeps its own.
    ASSERT_TRUE(parse_play_settings("[pad]\ndeadzone = 0.2\nright_deadzone = 0.15\n", t, error));
    EXPECT_EQ(t.pad.right_deadzone, 0.15);
    // Shortcut keys set their fields and are never written.
    ASSERT_TRUE(parse_play_settings(
        "[mouse]\nyaw_source = 2\nalt_sensitivity = 2\n[picture]\npreset = vivid\n", t, error));
    EXPECT_EQ(t.mouse.yaw, 0.0007679448708775049);
    EXPECT_EQ(t.mouse.alt_pitch, 0.0007679448708775049);
    EXPECT_EQ(t.picture.saturation, 1.15);
    const std::string w = write_play_settings_text(t);
    EXPECT_EQ(w.find("yaw_source"), std::string::npos);
    // alt_pitch holds the value that follows from alt_sensitivity, so writing alt_sensitivity is
    // enough. The configparser test sets a different pitch, 0.002, and there it is written.
    EXPECT_EQ(w.find("alt_pitch"), std::string::npos);
    EXPECT_NE(w.find("alt_sensitivity = 2\n"), std::string::npos);
    PadOutput both;
    ASSERT_TRUE(parse_pad_output("LS_LEFT+LS_RIGHT", both));
    // Opposite directions add up to zero, so the output is valid but presses nothing and is
    // described as "none".
    EXPECT_EQ(both.ls_x, 0.0f);
    EXPECT_EQ(describe_pad_state(both), "none");
    // Trigger words are written only when they say something.
    PlaySettings b;
    // Three bindings of W to jump. A plain press needs no trigger word, but one with a time must
    // name it, since the time can only follow a trigger: "jump press 150", not "jump 150".
    b.bindings = {{{1, 26}, 0, 12, kTriggerPress, 150},
                  {{1, 26}, 0, 12, kTriggerHold, 0},
                  {{1, 26}, 0, 12, kTriggerPress, 0}};
    EXPECT_NE(write_binding_sections(b).find("[bindings.all]\nW = jump press 150\nW = jump hold\nW = jump\n"),
              std::string::npos);
    // Numbers stay short when the short form reads back exactly. 1/3 has no such form and gets 17
    // digits, enough to restore any double.
    EXPECT_EQ(format_setting_number_exact(0.1), "0.1");
    EXPECT_EQ(format_setting_number_exact(1.0 / 3.0), "0.33333333333333331");
}

TEST(InputNames, DisplayNamesLabelsAndLookups) {
    EXPECT_EQ(input_display_name({2, 4}), "Mouse4");
    EXPECT_EQ(input_display_name({3, -1}), "WheelDown");
    EXPECT_EQ(input_display_name({1, 0}), "");
    // Lookup ignores case and spaces, so "left ctrl" and "LEFTCTRL" give the same input.
    // compact_key_name shows the folding: spaces and tabs go, letters become lower case.
    const auto ctrl = parse_bound_input("left ctrl");
    ASSERT_TRUE(ctrl);
    EXPECT_EQ(input_key_name(*ctrl), "kbm/left ctrl");
    EXPECT_EQ(parse_bound_input("LEFTCTRL"), ctrl);
    EXPECT_EQ(parse_bound_input("MOUSE3"), (BoundInput{2, 3}));
    EXPECT_FALSE(parse_bound_input("mouse6"));
    EXPECT_EQ(compact_key_name(" Left\t C trl "), "leftctrl");
    // Short names are put in capitals and longer ones cut to three letters, so "numlock" gives
    // NUM. The keypad prefix is dropped for "keypad 0", but "keypad +" goes through the plain cut
    // and gives KEY. Enter and backspace give a control character in place of letters.
    const std::pair<const char*, const char*> labels[] = {{"a", "A"},
                                                          {"f5", "F5"},
                                                          {"fx", "FX"},
                                                          {"keypad 0", "0"},
                                                          {"keypad enter", "\x01"},
                                                          {"backspace", "\x05"},
                                                          {"numlock", "NUM"},
                                                          {"keypad +", "KEY"},
                                                          {"print screen", "PRI"},
                                                          {"escape", "ESC"}};
    for (const auto& [name, label] : labels)
        EXPECT_EQ(short_key_label(name), label) << name;
    EXPECT_EQ(glyph_sheet_entry(11), 14);
    EXPECT_FALSE(glyph_sheet_entry(10));
    // A horizontal stroke through the middle row of a full cap cuts that row out.
    CoverageImage cap{4, 3, std::vector<uint8_t>(12, 160)};
    GlyphStrokes strokes;
    strokes.segments.push_back({0, 1.5f, 4, 1.5f});
    strokes.segment_half_width = 0.5f;
    const CoverageImage cut = carve_glyph_strokes(cap, strokes);
    EXPECT_EQ(cut.pixels[4], 0);
    EXPECT_EQ(cut.pixels[0], 160);
}

TEST_F(PlaySettingsFile, FirstRunWritesTheFactoryFileAndABrokenOneStaysUntouched) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
    // The folder "sub" does not exist yet, so writing the factory file has to create it.
    const fs::path file = dir / "sub" / "controls.ini";
    EXPECT_FALSE(load(file));
    EXPECT_TRUE(log.has("play: wrote the factory settings to " + file.string()));
    PlaySettings factory;
    factory_play_settings(factory);
    EXPECT_EQ(read_file(file), write_play_settings_text(factory));

    const fs::path broken = dir / "broken.ini";
    write_file(broken, "[display]\nwidth = 1280\nheight = tall\n");
    const std::string before = sha256(broken);
    EXPECT_FALSE(load(broken));
    EXPECT_TRUE(
        log.has(broken.string() +
                ": line 3: height must be a whole number, got 'tall' (the factory settings are in use)"))
        << log.text();
    EXPECT_EQ(sha256(broken), before);
    // 35 bindings is the full factory set, so the player still has working controls after a
    // refused file.
    EXPECT_EQ(zelk::play::ensure_play_state().settings.bindings.size(), 35u);
}

// An empty controls.ini gets the factory settings written into it (it used to log "cannot open"
// and stay empty); one linked to a device is refused by name, not read to 8 GB.
TEST_F(PlaySettingsFile, AnEmptyFileGetsTheFactorySettingsAndADeviceIsRefused) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
    const fs::path empty = dir / "empty.ini";
    write_file(empty, "");
    EXPECT_FALSE(load(empty));
    EXPECT_TRUE(log.has("play: wrote the factory settings to " + empty.string())) << log.text();
    EXPECT_FALSE(log.has("cannot open"));
    PlaySettings factory;
    factory_play_settings(factory);
    EXPECT_EQ(read_file(empty), write_play_settings_text(factory));

    const fs::path zero = dir / "zero.ini";
    // Reading this device never reaches an end, so it has to be recognised by its type before the
    // contents are read.
    fs::create_symlink("/dev/zero", zero);
    EXPECT_FALSE(load(zero));
    EXPECT_TRUE(
        log.has("cannot read " + zero.string() + ": it is a device (the factory settings are in use)"))
        << log.text();
    // is_symlink looks at the link and not at its target. Replacing the path with a newly written
    // file would leave an ordinary file here.
    EXPECT_TRUE(fs::is_symlink(zero)) << "left as it is";
}

TEST_F(PlaySettingsFile, AnOlderFileIsUpgradedOnceWithABackup) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
    const fs::path file = dir / "controls.ini";
    // Both keys are bound to something other than the factory's choice. The upgrade may add
    // bindings for unused keys but must leave these two lines and the remark alone.
    write_file(file,
               "# my own remark\n[meta]\ndefaults_rev = 0\n\n[bindings.all]\nW = jump\nSpace = pause\n");
    const std::string before = sha256(file);
    EXPECT_TRUE(load(file));
    // The backup has to hold the file as it was before the upgrade, so its digest is compared with
    // the one taken before loading.
    EXPECT_EQ(sha256(file.string() + ".bak"), before);
    EXPECT_TRUE(log.has("kept the previous " + file.string() + " as " + file.string() + ".bak"));
    EXPECT_TRUE(
        log.has("controls.ini updated to defaults revision 1 (added: S = move_back in [bindings.all], "))
        << log.text();
    EXPECT_EQ(log.count("W = move_forward in"), 0u) << "W is bound already";
    const std::string upgraded = read_file(file);
    EXPECT_EQ(upgraded.rfind("# my own remark\n", 0), 0u);
    EXPECT_NE(upgraded.find("defaults_rev = 1"), std::string::npos);
    // Added lines go after the player's own in the same section, so S comes right behind Space.
    EXPECT_NE(upgraded.find("W = jump\nSpace = pause\nS = move_back\n"), std::string::npos) << upgraded;
    // A second start finds revision 1 and changes nothing.
    const std::string after = sha256(file);
    EXPECT_TRUE(load(file));
    EXPECT_EQ(sha256(file), after);
    // The capture covers both loads, so a count of 1 means that only the first reported an update.
    EXPECT_EQ(log.count("controls.ini updated"), 1u);
}

TEST_F(PlaySettingsFile, SavesKeepThePlayersLinesOrRefuseWhole) {
    const fs::path file = dir / "controls.ini";
    write_file(file,
               "\xEF\xBB\xBF[pad]\ngyro = 0\n\n# the big screen\n[display]\nwidth = 1920\nmine = kept\n");
    PlaySettings s;
    std::string error;
    ASSERT_TRUE(read_play_settings_file(file.string(), s, error)) << error;
    // Only the height changes. The save has to work it into the existing text, keeping the remark
    // and the unknown key "mine", and not write the file anew from the settings.
    s.display.height = 1080;
    ASSERT_TRUE(save_play_settings(file.string(), s, &error)) << error;
    const std::string saved = read_file(file);
    EXPECT_NE(saved.find("# the big screen\n[display]\nwidth = 1920\nmine = kept\n"), std::string::npos)
        << saved;
    EXPECT_NE(saved.find("height = 1080"), std::string::npos);
    // The byte-order mark is the one thing from the old text that is not kept. Sections the file
    // lacked, such as the bindings, are added.
    EXPECT_EQ(saved.find("\xEF\xBB\xBF"), std::string::npos);
    EXPECT_NE(saved.find("[bindings.all]\nW = move_forward\n"), std::string::npos);

    // Read-only file, read-only folder, a folder where the file should be: refused, nothing left.
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(save_play_settings(file.string(), s, &error));
    EXPECT_EQ(error.rfind("cannot replace " + file.string() + ": ", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    EXPECT_EQ(read_file(file), saved);
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    // Without write permission the temporary file cannot be created, which is the failure expected
    // here. This needs an ordinary user, since permission bits do not hold back root on Linux.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(save_play_settings((locked / "controls.ini").string(), s, &error));
    EXPECT_EQ(error, "cannot write " + (locked / "controls.ini").string() + ".tmp");
    EXPECT_TRUE(fs::is_empty(locked));
    // Write permission is given back so that the scratch folder can be removed later.
    fs::permissions(locked, fs::perms::owner_all);
    const fs::path folder = dir / "folder.ini";
    // The folder has something in it, so the check at the end can show that neither it nor its
    // contents were replaced.
    fs::create_directories(folder / "inside");
    EXPECT_FALSE(save_play_settings(folder.string(), s, &error));
    EXPECT_EQ(error.rfind("cannot read " + folder.string() + ": ", 0), 0u) << error;
    EXPECT_TRUE(fs::exists(folder / "inside"));
}

TEST_F(PlaySettingsFile, TheMainIniWinsForSharedKeys) {
    const fs::path file = dir / "controls.ini";
    write_file(file, "[audio]\nvolume = 0.5\ndevice = Speakers\n[display]\nfast_gpu_memory = 0\n");
    // Stands for a value from the main ini and is set before loading. The file says 0.5, so 1.5 in
    // both checks shows that the shared key won and that loading passed it on to the audio side.
    zelk::set_setting("audio", "volume", "1.5");
    EXPECT_TRUE(load(file));
    zelk::play::PlayState& st = zelk::play::ensure_play_state();
    EXPECT_EQ(st.settings.audio.volume, 1.5);
    EXPECT_EQ(zelk::audio::audio_volume(), 1.5);
    // fast_gpu_memory = 0 in the file appears here as the setting pool_mirror = off, so loading
    // also feeds settings that are read under another name.
    EXPECT_EQ(zelk::get_string("nvn", "pool_mirror", ""), "off");
    EXPECT_EQ(st.settings.display.fast_gpu_memory, false);
    WindowSettings w;
    play_window_options(&w);
    // The file gives no width, so this is the default one.
    EXPECT_EQ(w.width, 1280u);
    EXPECT_EQ(w.present_mode, 3);
    write_file(file, "[tweaks]\nlanguage =  de  \n");
    // There is no load between writing the file and this call, so the language is read from the
    // file directly and not from the play state. The spaces around the value are trimmed.
    EXPECT_EQ(read_play_language(), "de");
}
