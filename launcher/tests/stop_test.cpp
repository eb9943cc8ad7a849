// Stopping the windowless launcher: queued commands are dropped and their
// requests answered, a stop never waits on a command without bound, and a
// second stop request ends the process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "main_queue.h"
#include "platform/browser_bridge.h"
#include "platform/stop_signal.h"
#include "test_support.h"

namespace tervalis {
namespace {

TEST(MainQueue, QuitDropsQueuedAndLaterJobsUnrun) {
    MainQueue queue;
    auto witness = std::make_shared<int>(0);
    bool ran = false;
    queue.post([witness, &ran] { ran = true; });
    EXPECT_EQ(witness.use_count(), 2);
    queue.quit();
    EXPECT_EQ(witness.use_count(), 1) << "the queued job should be destroyed by quit";
    queue.post([witness, &ran] { ran = true; });
    EXPECT_EQ(witness.use_count(), 1) << "a job posted after quit should be dropped";
    queue.run();
    EXPECT_FALSE(ran);
}

// The bridge's "main thread" here never runs what it is given: a request
// waiting on such a command is answered when the job is dropped, and when the
// bridge stops.
TEST(BridgeStop, RequestsWaitingOnTheMainThreadAreAnswered) {
    testing::TempDir home;
    setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    App app;
    std::mutex mutex;
    std::condition_variable posted;
    std::vector<std::function<void()>> jobs;
    BrowserBridge bridge(app, [&](std::function<void()> job) {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        posted.notify_all();
    });
    ASSERT_TRUE(bridge.start().ok());
    const auto request = [&] {
        return std::async(std::launch::async, [&] {
            return testing::run_command(
                "curl -s --max-time 60 -o - -w ' %{http_code}' -X POST -H 'X-Tervalis-Token: " +
                bridge.token() + "' -d '{}' " + bridge.origin() + "/cmd/get_config");
        });
    };
    const auto wait_for_jobs = [&](size_t n) {
        std::unique_lock lock(mutex);
        posted.wait(lock, [&] { return jobs.size() >= n; });
    };
    auto dropped = request();
    wait_for_jobs(1);
    {
        std::lock_guard lock(mutex);
        jobs.clear(); // as a stopped queue does
    }
    EXPECT_EQ(dropped.get(), "\"The launcher is stopping.\" 400");

    auto waiting = request();
    wait_for_jobs(1);
    std::promise<void> stopped;
    std::thread([&] {
        bridge.stop();
        stopped.set_value();
    }).detach();
    ASSERT_EQ(stopped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "stop waited on a command that never ran";
    EXPECT_EQ(waiting.get(), "\"The launcher is stopping.\" 400");
}

TEST(StopSignals, SecondRequestEndsTheProcess) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A stop that never finishes, like a main thread stuck in a slow command.
        platform::watch_stop_signals([&] {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = write(ready[1], &byte, 1);
        });
        raise(SIGTERM);
        for (;;)
            pause();
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1); // the first request reached the stop
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    close(ready[0]);
    close(ready[1]);
}

} // namespace
} // namespace tervalis
