// [boot] automation: the press list, the scripted source, the deadline, and the RomFS report.
#include "entry_test_support.h"

#include "app/boot_automation.h"
#include "core/config.h"
#include "hid/manual_input_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace zelk;

// Runs each text through the parser and compares both the steps and the reasons for skipped items.
// An item is a button name, then '@' with a time or '#' with a frame, then an optional ':' with
// the hold in milliseconds, which is 300 when absent.
TEST(BootPress, PressListsGoodAndBad) {
    // by_frame tells how to read when: 0 for a time after '@', 1 for a frame number after '#'.
    struct Step {
        uint64_t mask;
        double when;
        int32_t hold;
        uint8_t by_frame;
    };
    // An item lands in one of the two lists or, when it is empty, in neither.
    struct Case {
        const char* text;
        std::vector<Step> steps;
        std::vector<std::string> skipped_reasons;
    };
    // "ZR#120:50" gives mask 512, frame 120, a hold of 50 and by_frame 1. Names must match
    // exactly, so a lower-case letter or a leading space makes a button unknown. A bad item does
    // not stop the parser: the three unknown names in one text give three reasons.
    const Case cases[] = {
        {"A@2", {{1, 2.0, 300, 0}}, {}},
        {"A@2,B@1", {{1, 2.0, 300, 0}, {2, 1.0, 300, 0}}, {}}, // written order, not sorted
        {"ZR#120:50", {{512, 120.0, 50, 1}}, {}},
        {"PLUS@1.5:1000,MINUS@0,LEFT@3,UP@4,RIGHT@5,DOWN@6",
         {{1024, 1.5, 1000, 0},
          {2048, 0, 300, 0},
          {4096, 3, 300, 0},
          {8192, 4, 300, 0},
          {16384, 5, 300, 0},
          {32768, 6, 300, 0}},
         {}},
        {"X@,Y@x:10", {{4, 0.0, 300, 0}, {8, 0.0, 10, 0}}, {}}, // no digits give 0
        {"A@1#2", {{1, 1.0, 300, 0}}, {}},                      // '@' comes first
        {"L#3@1", {}, {"unknown button 'L#3'"}},                // the name runs to the '@'
        {",,R@1,,", {{128, 1.0, 300, 0}}, {}},                  // empty items skipped
        {"a@1", {}, {"unknown button 'a'"}},
        {" A@1", {}, {"unknown button ' A'"}},
        {"ZL", {}, {"no '@' or '#'"}},
        {"ABC@1,STICK@1,LSTICK@1",
         {},
         {"unknown button 'ABC'", "unknown button 'STICK'", "unknown button 'LSTICK'"}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PressListParse r = parse_press_list(c.text);
        // An ASSERT, because the loop below indexes both lists and a shorter result would be read
        // past its end.
        ASSERT_EQ(r.steps.size(), c.steps.size());
        for (size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(r.steps[i].mask, c.steps[i].mask) << i;
            EXPECT_DOUBLE_EQ(r.steps[i].when, c.steps[i].when) << i;
            EXPECT_EQ(r.steps[i].hold_ms, c.steps[i].hold) << i;
            EXPECT_EQ(r.steps[i].by_frame, c.steps[i].by_frame) << i;
        }
        ASSERT_EQ(r.skipped.size(), c.skipped_reasons.size());
        // Only the reason is compared, not the first half of the pair.
        for (size_t i = 0; i < r.skipped.size(); ++i)
            EXPECT_EQ(r.skipped[i].second, c.skipped_reasons[i]);
    }
}

// Follows one press from the list through the installed input source: idle, pressed, released,
// then torn down. "bogus" has neither '@' nor '#', so it is dropped and one step remains.
TEST(BootPress, ScriptedSourcePressesAndReleasesOnTime) {
    start_scripted_presses("B@0.2:400,bogus");
    auto source = hid::get_input_source();
    ASSERT_TRUE(source);
    // The cast brings both pointers to the base type, so this compares identity: the source handed
    // out must be the scripted one itself.
    ASSERT_EQ(source, std::static_pointer_cast<hid::InputSource>(scripted_input_source()));
    ASSERT_EQ(press_list().size(), 1u);
    hid::InputState s;
    // Polled before the press at 0.2 is due, so the pad has to be connected already with no button
    // down.
    source->poll(s);
    EXPECT_EQ(s.pads[0].connected, 1);
    EXPECT_EQ(s.pads[0].style, 1);
    EXPECT_EQ(s.pads[0].buttons, 0u);
    // Sample until the press shows, then until it is released (generous bounds: never a
    // timing assertion, only an order one).
    bool seen = false, released = false;
    // At least 5 ms per round gives the loop 5 seconds or more, while the press should be over
    // after about 0.6. A release counts only once the press was seen, otherwise the idle polls at
    // the start would pass for one.
    for (int i = 0; i < 1000 && !released; ++i) {
        source->poll(s);
        if (s.pads[0].buttons == 2) seen = true;
        if (seen && s.pads[0].buttons == 0) released = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(released);
    // The press list and the source are shared by the whole process, so they are cleared here and
    // the clearing is checked too.
    release_boot_automation();
    EXPECT_TRUE(press_list().empty());
    EXPECT_FALSE(scripted_input_source());
}

// The deadline ends the whole process, so it runs in a forked child and the parent reads the exit
// status.
TEST(BootDeadline, EndsTheProcessWith124) {
    entry_test::ScratchDir dir;
    pid_t pid = fork();
    if (pid == 0) {
        // Files the child writes under a relative path land in the scratch folder.
        std::filesystem::current_path(dir.path);
        start_deadline_thread(1);
        // The child must not leave this branch, or it would carry on with the parent's checks and
        // the remaining tests.
        for (;;) // only the deadline ends this process (or the test's timeout)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Checked first because the exit code means something only after a normal exit; a child killed
    // by a signal has none.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 124);
}

// Under Wine, drive Z: is the Linux root, so "z:\data" is shown as "/data", which is also its top
// folder. Other drives and a bare "Z:" keep their spelling and get a placeholder for the folder.
// Without Wine even a Z: path stays as written and the hint is left out.
TEST(BootRomfs, WineHintShowsTheLinuxPathAndTopFolder) {
    // The expected text is spelled out in full, so a change to the message's wording has to be
    // made here too.
    const std::string plain = "The game's files (the RomFS folder of your dump) cannot be read:\n  ";
    const std::string tail =
        "\n\nTervalis.ini ([fs] romfs) points there. If the dump was moved or deleted, run Set up "
        "again in the launcher with its new place, or set [fs] romfs to the dump's romfs folder.";
    // The hint is split in two because the top folder goes between the halves.
    const std::string wine1 =
        "\n\nOn Linux, Steam runs the game in a container (the Steam Linux Runtime) that sees only "
        "your home folder, /mnt, /media, /run/media and Steam's library folders. A dump anywhere "
        "else is invisible to the game. Move the dump under one of those and run Set up again, "
        "or put STEAM_COMPAT_MOUNTS=";
    const std::string wine2 = " %command% in the game's launch options in Steam.";
    struct Case {
        const char* path;
        bool wine;
        std::string expect;
    };
    const Case cases[] = {
        {"Z:\\home\\ana\\dump\\romfs", true, plain + "/home/ana/dump/romfs" + tail + wine1 + "/home" + wine2},
        {"z:\\data", true, plain + "/data" + tail + wine1 + "/data" + wine2},
        {"Z:\\home\\ana\\dump\\romfs", false, plain + "Z:\\home\\ana\\dump\\romfs" + tail},
        {"C:\\games\\romfs", true,
         plain + "C:\\games\\romfs" + tail + wine1 + "<the dump's top folder>" + wine2},
        {"Z:", true, plain + "Z:" + tail + wine1 + "<the dump's top folder>" + wine2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(romfs_unreadable_message(c.path, c.wine), c.expect) << c.path;
}
