/*
 * Compares the JSON made from the game, update and set-up statuses with whole expected strings, so
 * key order and the null of unset values are fixed along with the values. A last test passes
 * states through a PlayState and asks whether the game counts as busy.
 */
#include "status_records.h"

#include <gtest/gtest.h>

namespace tervalis {
namespace {

TEST(StatusRecords, GameStatusJson) {
    EXPECT_EQ(game_status_json(GameStatus{}),
              R"({"state":"idle","code":null,"crashed":false,"files":[],"message":"","done":0,"total":0})");
    GameStatus s;
    s.state = "exited";
    s.code = -1073741819;
    s.crashed = true;
    s.files = {{"Tervalis_crash.txt", true}, {"Tervalis.log", false}};
    s.message = "The game \"crashed\".";
    // The largest 64-bit unsigned value: a detour through a double or a signed number would change
    // its digits.
    s.done = 18446744073709551615ull;
    s.total = 7;
    EXPECT_EQ(
        game_status_json(s),
        R"({"state":"exited","code":-1073741819,"crashed":true,"files":[{"name":"Tervalis_crash.txt","fresh":true},)"
        R"({"name":"Tervalis.log","fresh":false}],"message":"The game \"crashed\".","done":18446744073709551615,"total":7})");
}

TEST(StatusRecords, UpdateAndSetupStatusJson) {
    UpdateStatus u;
    u.state = "running";
    u.phase = "download";
    u.done = 10;
    u.total = 20;
    u.message = "Starting";
    u.version = "0.3.5";
    EXPECT_EQ(
        update_status_json(u),
        R"({"state":"running","phase":"download","done":10,"total":20,"message":"Starting","version":"0.3.5",)"
        R"("rebuild":null,"rebuild_reason":""})");
    // `rebuild` has three states: unset is written as null, as above, while a set false must come
    // out as false.
    u.rebuild = false;
    EXPECT_NE(update_status_json(u).find(R"("rebuild":false,"rebuild_reason":"")"), std::string::npos);

    SetupStatus s{"running", "python", 0, 0, "Starting..."};
    EXPECT_EQ(setup_status_json(s),
              R"({"state":"running","step":"python","done":0,"total":0,"message":"Starting..."})");
}

TEST(StatusRecords, InvalidTextIsReplacedNotThrown) {
    GameStatus s;
    // The byte 0xFF cannot occur in UTF-8. The three bytes expected in its place are U+FFFD, the
    // replacement character, and the text around it stays.
    s.message = "bad \xff byte";
    EXPECT_NE(game_status_json(s).find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

TEST(StatusRecords, GameBusyWhileRunningOrBuilding) {
    PlayState play;
    // One PlayState takes all four states in turn, so "exited" after "building" also shows that
    // busy falls back to false.
    for (const char* state : {"idle", "running", "building", "exited"}) {
        GameStatus s;
        s.state = state;
        play.set(s);
        EXPECT_EQ(game_busy(play), std::string(state) == "running" || std::string(state) == "building")
            << state;
    }
}

} // namespace
} // namespace tervalis
