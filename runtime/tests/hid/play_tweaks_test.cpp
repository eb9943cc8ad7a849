// The [tweaks] rows of controls.ini: written after [camera], read back by Python's configparser
// and our parser to the same records (menu_speed clamped), and the rows' refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hid/play_settings_parser.h"
#include "hid/play_settings_tables.h"
#include "hid/play_tweaks.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

using namespace zelk::hid;

// Each case takes one settings record through writer, file, Python reader and our parser, then
// compares what came back with what should survive. The written text is checked first, so a writer
// error shows up before the reader runs. The ASSERT checks leave the whole test, so a failure in
// one case skips the cases after it.
TEST(PlayTweaks, ConfigparserReadsTheRowsBackToTheSameRecords) {
    const auto dir = qorn_test::scratch_dir("play_tweaks_");
    struct Case {
        int32_t speed_in, speed_out;
        const char* language;
    };
    // One speed below 1..4, one above and one inside: the writer turns 0 into 1 and 9 into 4, and
    // leaves 3 alone. The languages cover unset, a real name and the literal word auto.
    for (const Case c : {Case{0, 1, ""}, Case{9, 4, "Japanese"}, Case{3, 3, "auto"}}) {
        PlaySettings s;
        default_play_settings(s);
        // skip_boot_logos is left at its default, which must come out as 0 in the rows below.
        s.tweaks.skip_intro = true;
        s.tweaks.fast_menus = true;
        s.tweaks.menu_speed = c.speed_in;
        s.tweaks.language = c.language;
        // What a state means depends on the row. On a set-or-off row such as hud_tint, 1 is set;
        // on a row that also takes auto, 0 is auto, 1 is off and 2 is set. So state 1 prints
        // 10,20,30 here but off for colours[2].
        s.colours[0] = {1, 10, 20, 30};  // set
        s.colours[1] = {0, 1, 2, 3};     // automatic
        s.colours[2] = {1, 4, 5, 6};     // off
        s.colours[3] = {2, 255, 0, 128}; // set
        s.colours[4] = {2, 7, 8, 9};     // state 2 on a set-or-off row: off
        // Black with state 1 must print as 0,0,0; a zero colour is not the same as off.
        s.colours[5] = {1, 0, 0, 0};
        const std::string text = write_play_settings_text(s);
        // Right after [camera], in record order.
        const size_t camera = text.find("[camera]"), tweaks = text.find("\n[tweaks]\n");
        ASSERT_NE(tweaks, std::string::npos);
        EXPECT_LT(camera, tweaks);
        EXPECT_EQ(text.find("[", camera + 1), tweaks + 1);
        // The newline, [tweaks] and second newline take 10 characters, so the rows start at tweaks
        // + 10. The search for the next section starts at tweaks + 1 to step past this header's
        // own newline and bracket. The expected text ends in a newline, so a blank line must stand
        // before the next section.
        const std::string rows = text.substr(tweaks + 10, text.find("\n[", tweaks + 1) - tweaks - 10);
        // An empty language and the word auto are both written as auto, so the file cannot tell
        // them apart.
        const std::string lang =
            std::string(c.language).empty() || std::string(c.language) == "auto" ? "auto" : c.language;
        // The comparison is exact, so a new, renamed or reordered row has to be changed here and
        // in the count of 11 below.
        EXPECT_EQ(rows, "skip_intro = 1\nskip_boot_logos = 0\nfast_menus = 1\nmenu_speed = " +
                            std::to_string(c.speed_out) + "\nlanguage = " + lang +
                            "\nhud_tint = 10,20,30\nsubtitle_colour = auto\nsubtitle_outline = "
                            "off\ncursor_colour = 255,0,128\n"
                            "map_marker_colour = off\ndamage_text_colour = 0,0,0\n");
        const auto file = dir / "controls.ini";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before Python opens it. Binary mode keeps the newlines as written.
        std::ofstream(file, std::ios::binary) << text;
        int status = 0;
        const std::string dump = qorn_test::run(
            "python3 " QORN_TEST_DIR "/play_settings_reader.py '" + file.string() + "'", &status);
        ASSERT_EQ(status, 0) << dump;
        // The second record starts from defaults and gets only the tweaks rows, so a tweaks value
        // that differs from its default must have come from the file.
        PlaySettings back;
        default_play_settings(back);
        std::istringstream lines(dump);
        int seen = 0;
        for (std::string line; std::getline(lines, line);) {
            // A dump line is section, tab, key, tab, value. Only the first two tabs split it, so
            // an empty value or one with a tab inside still arrives whole.
            const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
            if (line.substr(0, t1) != "tweaks") continue;
            bool known = false;
            std::string error;
            ASSERT_TRUE(apply_play_setting(section_id("tweaks"), line.substr(t1 + 1, t2 - t1 - 1),
                                           line.substr(t2 + 1), back, known, error))
                << error;
            // The parser can return true for a key it does not know, so known is checked as well.
            EXPECT_TRUE(known) << line;
            ++seen;
        }
        EXPECT_EQ(seen, 11);
        PlaySettings expect = s;
        expect.tweaks.menu_speed = c.speed_out;
        // The parser stores auto as an empty string, so the expected record differs from the one
        // written.
        if (std::string(c.language) == "auto") expect.tweaks.language = "";
        expect.colours[2] = {1, 255, 255, 255}; // off keeps no colour: the defaults'
        // Automatic and off rows carry no numbers in the file: 1,2,3 and 7,8,9 are lost and the
        // default 255,255,255 stays. Row 4 also changes state, from 2 to 0, which is off on a
        // set-or-off row.
        expect.colours[1] = {0, 255, 255, 255};
        expect.colours[4] = {0, 255, 255, 255};
        EXPECT_EQ(back.tweaks.skip_intro, expect.tweaks.skip_intro);
        EXPECT_EQ(back.tweaks.skip_boot_logos, expect.tweaks.skip_boot_logos);
        EXPECT_EQ(back.tweaks.fast_menus, expect.tweaks.fast_menus);
        EXPECT_EQ(back.tweaks.menu_speed, expect.tweaks.menu_speed);
        EXPECT_EQ(back.tweaks.language, expect.tweaks.language);
        for (int i = 0; i < PlaySettings::kColourRows; ++i)
            EXPECT_EQ(back.colours[i], expect.colours[i]) << i;
        // Comparing the full text also covers the other sections, which hold defaults in both
        // records.
        EXPECT_EQ(write_play_settings_text(back), write_play_settings_text(expect));
    }
}

// The reader is stricter than the writer: a menu_speed of 0 or 5 is refused here, while the writer
// clamps it. The second half lists the looser spellings that are accepted.
TEST(PlayTweaks, RefusedValues) {
    struct Case {
        const char *key, *value, *error;
    };
    // The message lists the words its row takes, so auto is refused for hud_tint but is offered in
    // the text for subtitle_colour.
    const Case cases[] = {
        {"menu_speed", "0", "menu_speed must be 1..4, got '0'"},
        {"menu_speed", "5", "menu_speed must be 1..4, got '5'"},
        {"menu_speed", "2.5", "menu_speed must be 1..4, got '2.5'"},
        {"menu_speed", "-1", "menu_speed must be 1..4, got '-1'"},
        {"hud_tint", "256,0,0", "hud_tint must be off or R,G,B (0..255 each), got '256,0,0'"},
        {"hud_tint", "auto", "hud_tint must be off or R,G,B (0..255 each), got 'auto'"},
        {"hud_tint", "1,2", "hud_tint must be off or R,G,B (0..255 each), got '1,2'"},
        {"damage_text_colour", "1,2,3,4",
         "damage_text_colour must be off or R,G,B (0..255 each), got '1,2,3,4'"},
        {"subtitle_colour", "none", "subtitle_colour must be auto, off or R,G,B (0..255 each), got 'none'"},
        {"cursor_colour", "-1,0,0", "cursor_colour must be auto, off or R,G,B (0..255 each), got '-1,0,0'"},
        {"subtitle_outline", "red", "subtitle_outline must be auto, off or R,G,B (0..255 each), got 'red'"},
        {"skip_intro", "maybe", "skip_intro must be 1/0 (or true/false, yes/no, on/off), got 'maybe'"},
    };
    for (const Case& c : cases) {
        PlaySettings s;
        // The copy is taken before the call, and both records are later compared through their
        // written text.
        const PlaySettings before = s;
        bool known = false;
        std::string error;
        EXPECT_FALSE(read_tweaks_row(c.key, c.value, s, known, error)) << c.key << " " << c.value;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(write_play_settings_text(s), write_play_settings_text(before))
            << "a refused value leaves the record";
    }
    // What is taken: off words and empty values, spaces around the parts, "AUTO".
    PlaySettings s;
    bool known = false;
    std::string error;
    for (const char* v : {"none", "", "OFF"}) {
        // The state is set to 1 before each word, so a call that changed nothing would fail the
        // check.
        s.colours[0].state = 1;
        ASSERT_TRUE(read_tweaks_row("hud_tint", v, s, known, error)) << v;
        EXPECT_EQ(s.colours[0].state, 0) << v;
    }
    ASSERT_TRUE(read_tweaks_row("hud_tint", "1, 2 ,3", s, known, error));
    EXPECT_EQ(s.colours[0], (PlaySettings::Colour{1, 1, 2, 3}));
    ASSERT_TRUE(read_tweaks_row("subtitle_colour", "AUTO", s, known, error));
    EXPECT_EQ(s.colours[1].state, 0);
    ASSERT_TRUE(read_tweaks_row("language", "AUTO", s, known, error));
    EXPECT_EQ(s.tweaks.language, "");
    // An unknown key is not a refusal: the call returns true, and known tells the caller that no
    // row took it.
    ASSERT_TRUE(read_tweaks_row("unknown_row", "1", s, known, error));
    EXPECT_FALSE(known);
}
