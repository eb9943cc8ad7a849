// Events to the page: payload shapes, the ".nup" throttle, the set-up log
// batches and delivery from any thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "events.h"

namespace tervalis {
namespace {

// Keeps every event of a hub in order of arrival. The listener holds a pointer to this object and
// is not removed, so a Recorder has to stay in place until the last emit. The lock is there
// because a listener runs on whichever thread emits.
struct Recorder {
    explicit Recorder(EventHub& hub) {
        hub.listen([this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(name, payload);
        });
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

TEST(Events, PayloadsAreCompactWithMembersInOrder) {
    EventHub hub;
    Recorder rec(hub);
    emit_setup_status(hub, {"cancelled", "", 0, 0, "Paused. Set up continues where it stopped."});
    emit_setup_log(hub, {"> uv sync", "line \"two\""});
    emit_download_progress(hub, {"77", 5, 9});
    PlayState play;
    GameStatus g;
    g.state = "running";
    // Besides sending the event, this stores the status in the PlayState, which is read back on
    // the next line.
    emit_game_status(play, hub, g);
    EXPECT_EQ(play.get(), g);
    ASSERT_EQ(rec.events.size(), 4u);
    EXPECT_EQ(
        rec.events[0],
        (std::pair<std::string, std::string>{
            "setup-status",
            R"({"state":"cancelled","step":"","done":0,"total":0,"message":"Paused. Set up continues where it stopped."})"}));
    // The log payload is a bare array of lines, and quotes inside a line are escaped.
    EXPECT_EQ(rec.events[1].second, R"(["> uv sync","line \"two\""])");
    EXPECT_EQ(rec.events[2].second, R"({"file_id":"77","done":5,"total":9})");
    EXPECT_EQ(rec.events[3].first, "game-status");
}

TEST(Events, NupProgressIsThrottledToAboutOnePerCent) {
    EventHub hub;
    Recorder rec(hub);
    // Carries the throttle's state from one call to the next, so each separate run of progress
    // needs its own variable.
    uint64_t last = 0;
    // One per cent of 10000 is 100, and the first multiple of 7 to reach it is 105. About every
    // fifteenth call is therefore sent, some 95 events in all, which is why the bounds are loose.
    // The loop stops at 9996.
    for (uint64_t done = 0; done <= 10000; done += 7)
        emit_nup_progress(hub, last, done, 10000, "romfs/a.bin");
    // Only 4 past the loop's last value, yet completion has to be sent, or the page would stay
    // just short of the end.
    emit_nup_progress(hub, last, 10000, 10000, "");
    EXPECT_GE(rec.events.size(), 95u);
    EXPECT_LE(rec.events.size(), 105u);
    EXPECT_EQ(rec.events.back().second, R"({"done":10000,"total":10000,"file":""})");
    rec.events.clear();
    emit_nup_progress(hub, last, 3, 10000, "again.bin"); // went back: sent at once
    uint64_t zero_last = 0;
    emit_nup_progress(hub, zero_last, 0, 0, "a"); // total 0: every file
    emit_nup_progress(hub, zero_last, 0, 0, "b");
    // One event for the step back and one for each of the two files with a total of 0.
    EXPECT_EQ(rec.events.size(), 3u);
}

TEST(Events, SetupLogComesInBatches) {
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<std::vector<std::string>> batches;
    SetupLogBatcher batcher([&](std::vector<std::string> b) { batches.push_back(std::move(b)); },
                            [&] { return now; });
    // The clock stands still here, so only the number of lines splits them. A batch leaves once it
    // holds more than 200 lines, hence 201, 201 and the remaining 98, which finish() sends.
    for (int i = 0; i < 500; ++i)
        batcher.add("line " + std::to_string(i));
    batcher.finish();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 201u);
    EXPECT_EQ(batches[1].size(), 201u);
    EXPECT_EQ(batches[2].size(), 98u);
    EXPECT_EQ(batches[2].back(), "line 499");
    // A slow child: the waiting lines go out once 250 ms have passed, on the
    // next line or on a pass that brought none.
    batches.clear();
    batcher.add("a");
    now += std::chrono::milliseconds(251);
    // The line that finds the time elapsed goes out with the waiting ones, so "b" does not start a
    // new batch.
    batcher.add("b");
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], (std::vector<std::string>{"a", "b"}));
    // The last batch restarted the wait, so "c" is held, and a poll at the same instant sends
    // nothing.
    batcher.add("c");
    batcher.poll();
    EXPECT_EQ(batches.size(), 1u);
    now += std::chrono::milliseconds(251);
    batcher.poll();
    ASSERT_EQ(batches.size(), 2u);
    batcher.finish();
    EXPECT_EQ(batches.size(), 2u) << "nothing waits, nothing is sent";
}

TEST(Events, EmittingFromManyThreadsSurvivesListenersThatFailOrLeave) {
    EventHub hub;
    std::atomic<int> seen{0};
    // Registered first on purpose: its exception must neither reach the emitting thread nor keep
    // the event from the listeners after it.
    hub.listen([](const std::string&, const std::string&) { throw std::runtime_error("web view gone"); });
    hub.listen([&](const std::string&, const std::string&) { ++seen; });
    const int leaving = hub.listen([](const std::string&, const std::string&) {});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                emit_update_status(hub, {});
        });
    // Removed while the threads may still be emitting, so the list of listeners changes during
    // delivery.
    hub.unlisten(leaving);
    for (auto& t : threads)
        t.join();
    // 8 threads with 100 events each. The count is read after the joins, when no emit is left
    // running.
    EXPECT_EQ(seen.load(), 800);
    EXPECT_TRUE(valid_event_name("mods-download"));
    for (const char* bad : {"", "game status", "x\"y", "a.b"})
        EXPECT_FALSE(valid_event_name(bad)) << bad;
    // An invalid name is dropped without reaching a listener, so the count stays at 800.
    hub.emit("bad name", "{}");
    EXPECT_EQ(seen.load(), 800);
}

} // namespace
} // namespace tervalis
