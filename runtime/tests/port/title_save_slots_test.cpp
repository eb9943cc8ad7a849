// The title-screen save slots' own rules: the chapter label read from a slot's Auto folder, the
// second A that loads within 6 s on an injected clock, the Save list's help texts and the
// plain-label check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "port/title_save_slots.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace zelk::port;

TEST(TitleSaveSlots, ChapterNameComesFromTheChapterFileOrTheGivenNumbers) {
    struct Case {
        std::vector<const char*> files;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{"Chapter_Rivermouth_3_2", "Save.dat"}, "Rivermouth 3-2"},
        {{"Chapter_AVeryLongChapterNameIndeed_10_1"}, "AVeryLongChapterName 10-1"},
        {{"Chapter_Two_Parts_1_2"}, "Ch. 4-5"},      // a name with "_" in it
        {{"Chapter__1_2"}, "Ch. 4-5"},               // no name
        {{"Chapter_Town_1"}, "Ch. 4-5"},             // one number
        {{"Chapter_Town_1_2x"}, "Ch. 4-5"},          // more after the numbers
        {{"chapter_Town_1_2", "Global"}, "Ch. 4-5"}, // the prefix is case-sensitive
        {{}, "Ch. 4-5"},
    };
    for (const Case& c : cases) {
        const fs::path dir = qorn_test::scratch_dir("chapter");
        for (const char* f : c.files)
            std::ofstream(dir / f) << "x";
        EXPECT_EQ(chapter_name(dir, 4, 5), c.expected) << (c.files.empty() ? "(empty)" : c.files[0]);
    }
    EXPECT_EQ(chapter_name(qorn_test::scratch_dir("chapter") / "missing", 1, 1), "Ch. 1-1");
}

TEST(TitleSaveSlots, ASecondAOnTheSameLoadRowWithinSixSecondsLoads) {
    constexpr uint64_t s = 1000000000ull;
    LoadArm arm;
    EXPECT_FALSE(arm.press(3, 10 * s));          // arms
    EXPECT_TRUE(arm.press(3, 16 * s));           // 6 s later: loads
    EXPECT_FALSE(arm.press(3, 20 * s));          // arms again
    EXPECT_FALSE(arm.press(3, 26 * s + s / 10)); // 6.1 s later: arms again instead of loading
    EXPECT_TRUE(arm.press(3, 27 * s));
    EXPECT_FALSE(arm.press(4, 28 * s)); // another row arms itself
    EXPECT_FALSE(arm.press(3, 29 * s));
}

TEST(TitleSaveSlots, HelpTextsAndPlainLabels) {
    EXPECT_EQ(save_list_help(true, true, false, "2026-12-01 10:00"),
              "Saved 2026-12-01 10:00. Loads this slot. Progress since your last save is lost.");
    EXPECT_EQ(save_list_help(false, true, true, "d"), "Saved d. Saves to the slot in use.");
    EXPECT_EQ(save_list_help(false, true, false, ""),
              "Saves over this slot. Its old contents are kept in a .bak folder.");
    EXPECT_EQ(save_list_help(false, false, false, ""),
              "Saves to a new slot and keeps the slot in use as it is.");
    EXPECT_TRUE(label_is_plain("Continue", 9));
    EXPECT_FALSE(label_is_plain("Con\x0etinue", 10));
}
