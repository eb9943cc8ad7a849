// A game's own controls profile (its own process: the first published title profile wins): an
// upgrade over several revisions adds the new factory bindings and moves defaults the player
// kept, and the game's vocabulary renames actions, profiles and keys in both directions.
#include "core/title_profile.h"
#include "hid/controls_profile.h"
#include "hid/play_settings_parser.h"
#include "hid/play_settings_tables.h"

#include <gtest/gtest.h>

using namespace zelk::hid;

namespace {

// Publishes a title profile with its own action, profile and key names, then parses two settings
// texts under it. The first is at revision 1 and goes through the upgrade to 3; the second has no
// bindings and takes the factory text. The first is also written out again, so the names are
// covered on reading and on writing.
ActionInfo g_actions[kActionCount];
constexpr const char* kProfileNames[6] = {"everywhere", "walk", "swim", "chart", "pause_menu", "look"};
// The fields are revision, profile index, key and action index. A file at revision 1 is offered
// the last three: Space and E are added, while the second W is dropped because that key is already
// bound in profile 0.
constexpr FactoryBinding kBindings[] = {{1, 0, "W", 1}, {2, 0, "Space", 12}, {3, 1, "E", 33}, {3, 0, "W", 2}};
// Revision, section, key, old value and new value. A change applies only where the value still
// equals the old one, so a deadzone of 0.1 becomes 0.15 and a width of 1920 stays. The unknown
// section is passed over without a note.
constexpr DefaultsChange kChanges[] = {
    {2, "pad", "deadzone", "0.1", "0.15"},
    {3, "Display", "width", "1280", "1600"},
    {2, "nowhere", "x", "1", "2"},
};

// The objects are static because the published profile is reached through pointers after this
// function has returned.
void publish() {
    for (uint8_t i = 0; i < kActionCount; ++i)
        g_actions[i] = action_info(i);
    g_actions[12].name = "leap";
    static ControlsVocabulary vocabulary;
    vocabulary.actions = g_actions;
    vocabulary.profile_names = kProfileNames;
    vocabulary.mouse_keys[4] = "second_camera";
    static ControlsProfile controls;
    controls.factory_text =
        "[meta]\ndefaults_rev = 3\n[bindings.everywhere]\nW = move_forward\nSpace = leap\n";
    controls.revision = 3;
    controls.bindings = kBindings;
    controls.binding_count = 4;
    controls.vocabulary = &vocabulary;
    controls.changes = kChanges;
    controls.change_count = 3;
    static zelk::TitleProfile profile;
    profile.display_title = "";
    profile.controls = &controls;
    zelk::publish_title_profile(&profile);
}

} // namespace

TEST(ControlsProfile, UpgradeAcrossRevisionsAndTheGamesNames) {
    publish();
    PlaySettings s;
    std::string error;
    ASSERT_TRUE(
        parse_play_settings("[meta]\ndefaults_rev = 1\n[mouse]\nsecond_camera = 0\n[display]\nwidth = 1920\n"
                            "[bindings.everywhere]\nW = move_forward\n[bindings.all]\nQ = leap\n",
                            s, error))
        << error;
    EXPECT_FALSE(s.mouse.alt_camera);
    EXPECT_TRUE(s.upgraded);
    EXPECT_EQ(s.defaults_rev, 3);
    EXPECT_EQ(s.pad.deadzone, 0.15) << "the player kept the old default";
    EXPECT_EQ(s.display.width, 1920) << "the player's own value stays";
    EXPECT_EQ(
        s.upgrade_note,
        "Space = leap in [bindings.everywhere], E = btn_a in [bindings.walk], deadzone = 0.15 in [pad]");
    ASSERT_EQ(s.bindings.size(), 3u) << "[bindings.all] names no profile of this game; W is bound already";
    const std::string text = write_play_settings_text(s);
    EXPECT_EQ(text.rfind("# Play mode: controls and display.\n", 0), 0u);
    for (const char* expected :
         {"second_camera = 0\n", "leap = none\n", "[bindings.everywhere]\nW = move_forward\nSpace = leap\n",
          "[bindings.walk]\nE = btn_a\n", "[bindings.look]\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    EXPECT_EQ(text.find("alt_camera"), std::string::npos);

    // Without binding sections a file takes the factory bindings whole and the current revision.
    PlaySettings plain;
    ASSERT_TRUE(parse_play_settings("[meta]\ndefaults_rev = 0\n", plain, error)) << error;
    EXPECT_EQ(plain.defaults_rev, 3);
    EXPECT_FALSE(plain.upgraded);
    // W and Space come from the factory text; E, listed only in kBindings, is not added here.
    EXPECT_EQ(plain.bindings.size(), 2u);
}
