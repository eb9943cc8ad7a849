// The platform layer under the logger: clock, thread id, process and file helpers, message box.
#include "platform/clock.h"
#include "platform/msgbox.h"
#include "platform/process.h"
#include "platform/thread_info.h"

#include "log_child.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sys/syscall.h>
#include <thread>

using namespace zelk::platform;
using logtest::read_file;
using logtest::run_child;

// Checks the platform helpers against the system itself: the kernel's thread id, the C library's
// clock and environment, the real file system. Helpers that end the process or write to standard
// error run in a forked child through run_child, and the parent judges the exit code and the
// captured text. The environment and the current folder belong to the whole process, so the tests
// set or clear what they depend on before they check it.
TEST(PlatformClock, CounterIsSteadyNanosecondsAndWallClockIsRealTime) {
    EXPECT_EQ(perf_frequency(), 1000000000u);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Taken before the first reading: if the counter ran on a clock with a later zero point, a
    // would fall below it.
    uint64_t before = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
    uint64_t a = perf_counter();
    sleep_ns(2000000);
    uint64_t b = perf_counter();
    EXPECT_GE(a, before);
    EXPECT_GE(b - a, 2000000u) << "sleep_ns sleeps at least the time asked";
    EXPECT_LT(b - a, 2000000000u);
    EXPECT_LE(std::llabs(wall_clock_ns() / 1000000000 - int64_t(std::time(nullptr))), 1);
}

TEST(PlatformThread, IdIsTheKernelThreadIdAndFollowsFork) {
    EXPECT_EQ(current_thread_id(), uint64_t(syscall(SYS_gettid)));
    uint64_t other = 0;
    std::thread([&] { other = current_thread_id(); }).join();
    EXPECT_NE(other, current_thread_id());
    // The parent has already asked for its id, so fork would carry a cached value into the child;
    // the child compares with a direct system call.
    auto r = run_child([] {
        if (current_thread_id() != uint64_t(syscall(SYS_gettid))) _exit(1);
    });
    EXPECT_EQ(r.exit_code, 0) << "a forked child must not keep its parent's cached id";
}

TEST(PlatformThread, NamesArePerThread) {
    set_current_thread_name("main-thread");
    std::string seen_in_other;
    std::thread([&] {
        seen_in_other = current_thread_name();
        set_current_thread_name("worker");
    }).join();
    EXPECT_EQ(seen_in_other, "");
    EXPECT_STREQ(current_thread_name(), "main-thread");
    // Linux keeps 15 bytes of a thread name plus the closing zero, so the text is cut after "nam".
    // The runtime's own name must stay as it was.
    set_os_thread_name("only-the-os-name-here");
    EXPECT_EQ(read_file("/proc/thread-self/comm"), "only-the-os-nam\n");
    EXPECT_STREQ(current_thread_name(), "main-thread");
}

TEST(PlatformThread, Utf8CutTable) {
    struct Case {
        const char* text;
        size_t max;
        size_t expected;
    };
    // The result is the largest length up to max that ends between characters. With "ab" and a
    // two-byte character, max 3 would keep half of it, so the cut goes back to 2, while max 4
    // keeps all. A first character wider than max leaves 0.
    const Case cases[] = {
        {"abcdef", 3, 3},
        {"abc", 10, 3},
        {"ab\xC3\xA9", 3, 2},
        {"ab\xC3\xA9", 4, 4},
        {"\xE2\x82\xAC"
         "x",
         2, 0},
        {"\xF0\x9F\x98\x80"
         "x",
         4, 4},
        {"\xF0\x9F\x98\x80"
         "x",
         3, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8_cut(c.text, std::strlen(c.text), c.max), c.expected) << c.text << " max " << c.max;
}

TEST(PlatformProcess, Environment) {
    unset_env("QORN_TEST_VAR");
    EXPECT_FALSE(get_env("QORN_TEST_VAR").has_value());
    EXPECT_FALSE(has_env("QORN_TEST_VAR"));
    ASSERT_TRUE(set_env("QORN_TEST_VAR", ""));
    ASSERT_TRUE(get_env("QORN_TEST_VAR").has_value()) << "set to the empty text is still set";
    EXPECT_EQ(*get_env("QORN_TEST_VAR"), "");
    ASSERT_TRUE(set_env("QORN_TEST_VAR", "a=b c"));
    EXPECT_EQ(*get_env("QORN_TEST_VAR"), "a=b c");
    EXPECT_STREQ(std::getenv("QORN_TEST_VAR"), "a=b c");
    EXPECT_TRUE(unset_env("QORN_TEST_VAR"));
    EXPECT_FALSE(has_env("QORN_TEST_VAR"));
    // A name with '=' in it is refused, since the first '=' ends the name in an environment entry.
    EXPECT_FALSE(set_env("BAD=NAME", "x"));
    EXPECT_FALSE(get_env(nullptr).has_value());
}

TEST(PlatformProcess, FoldersAndExecutable) {
    namespace fs = std::filesystem;
    EXPECT_EQ(current_directory(), fs::current_path().string());
    std::string dir = logtest::temp_dir();
    ASSERT_TRUE(set_current_directory(dir));
    EXPECT_EQ(fs::canonical(current_directory()), fs::canonical(dir));
    EXPECT_FALSE(set_current_directory(dir + "/missing"));
    // The process still stands in this folder; Linux lets an empty current folder be removed. The
    // executable's path asked for next must therefore not depend on the current folder.
    fs::remove(dir);

    std::string exe = executable_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(fs::path(exe).filename(), "log_platform_test");
    EXPECT_TRUE(fs::equivalent(exe, QORN_BINARY_DIR "/runtime/tests/core/log_platform_test"));
}

TEST(PlatformProcess, ExitCodesAndTheImmediateExitSkipsHandlers) {
    auto normal = run_child([] {
        // exit_process must run exit handlers, and the text written by this one is the proof; 10
        // is the length of "atexit ran".
        std::atexit([] { write_stderr("atexit ran", 10); });
        exit_process(7);
    });
    EXPECT_EQ(normal.exit_code, 7);
    EXPECT_EQ(normal.err, "atexit ran");
    auto now = run_child([] {
        std::atexit([] { write_stderr("atexit ran", 10); });
        exit_process_now(42);
    });
    EXPECT_EQ(now.exit_code, 42);
    EXPECT_EQ(now.err, "");
}

TEST(PlatformFiles, RenameReplacesRemoveReportsAndTextModeIsLf) {
    std::string dir = logtest::temp_dir();
    std::string a = dir + "/a.txt", b = dir + "/b.txt";
    std::FILE* f = open_text_file(a, "w");
    ASSERT_NE(f, nullptr);
    std::fputs("one\ntwo\n", f);
    std::fclose(f);
    EXPECT_EQ(read_file(a), std::string("one") + text_line_ending() + "two" + text_line_ending());
    EXPECT_STREQ(text_line_ending(), "\n");

    f = open_text_file(b, "w");
    std::fputs("old", f);
    std::fclose(f);
    EXPECT_TRUE(rename_file(a, b)) << "the target is replaced";
    EXPECT_FALSE(file_exists(a));
    EXPECT_EQ(read_file(b), "one\ntwo\n");
    EXPECT_FALSE(rename_file(a, b)) << "a missing source fails";
    // The no-replace rename: a taken name keeps both files as they were; a free one is taken.
    f = open_text_file(a, "w");
    std::fputs("new", f);
    std::fclose(f);
    EXPECT_EQ(rename_to_new_name(a, b), NewNameResult::Taken);
    EXPECT_EQ(read_file(a), "new");
    EXPECT_EQ(read_file(b), "one\ntwo\n");
    EXPECT_EQ(rename_to_new_name(a, dir + "/c.txt"), NewNameResult::Moved);
    EXPECT_FALSE(file_exists(a));
    EXPECT_EQ(read_file(dir + "/c.txt"), "new");
    EXPECT_EQ(rename_to_new_name(a, dir + "/d.txt"), NewNameResult::Failed) << "a missing source";
    EXPECT_TRUE(remove_file(b));
    EXPECT_FALSE(remove_file(b));
    EXPECT_EQ(open_text_file(dir + "/no/such/file", "w"), nullptr);
    std::filesystem::remove_all(dir);
}

TEST(PlatformMessageBox, DecisionTable) {
    struct Case {
        const char* display;
        const char* wayland;
        const char* ci;
        const char* marker;
        bool allowed;
    };
    // Empty and unset differ by variable: an empty DISPLAY or WAYLAND_DISPLAY counts as no
    // display, an empty CI still forbids the box, and the marker forbids it at "1" but not at "0"
    // or empty.
    const Case cases[] = {
        {":0", nullptr, nullptr, nullptr, true},     {nullptr, "wayland-0", nullptr, nullptr, true},
        {nullptr, nullptr, nullptr, nullptr, false}, {"", "", nullptr, nullptr, false},
        {":0", nullptr, "", nullptr, false},         {":0", nullptr, "true", nullptr, false},
        {":0", nullptr, nullptr, "1", false},        {":0", nullptr, nullptr, "0", true},
        {":0", nullptr, nullptr, "", true},
    };
    // A null clears the variable. Each row puts all four, because values left by the row before,
    // or by the machine running the test, would change the decision.
    auto put = [](const char* name, const char* v) { v ? set_env(name, v) : unset_env(name); };
    for (const Case& c : cases) {
        put("DISPLAY", c.display);
        put("WAYLAND_DISPLAY", c.wayland);
        put("CI", c.ci);
        put("QORN_NO_MSGBOX", c.marker);
        EXPECT_EQ(message_box_allowed(), c.allowed)
            << (c.display ? c.display : "-") << " " << (c.wayland ? c.wayland : "-") << " "
            << (c.ci ? c.ci : "-") << " " << (c.marker ? c.marker : "-");
    }
}

TEST(PlatformMessageBox, TextGoesToStandardErrorAndNothingWaitsUnderCi) {
    auto r = run_child([] {
        // DISPLAY is set so that CI alone holds the box back; a true result would mean a box was
        // shown and ends the child with 1.
        set_env("DISPLAY", ":0");
        set_env("CI", "1");
        if (show_message_box("qorn", "Tervalis.exe and qorn_rt.dll are from different releases")) _exit(1);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "qorn: Tervalis.exe and qorn_rt.dll are from different releases\n");
}

// A real X server (Xvfb) with nobody at it: the box appears and closes itself after its
// time-out. Here the dialog program is a stand-in on PATH that records its arguments and its
// standard input, so the test shows what the box is given without waiting for the time-out.
TEST(PlatformMessageBox, DialogGetsTheTextOnStandardInputNotAsOptions) {
    std::string dir = logtest::temp_dir();
    std::string fake = dir + "/xmessage";
    {
        std::FILE* f = std::fopen(fake.c_str(), "w");
        // The doubled percent signs and backslash leave a plain shell printf in the script: it
        // writes one argument per line to args, then cat copies standard input to stdin.
        std::fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s/args'\ncat > '%s/stdin'\n", dir.c_str(),
                     dir.c_str());
        // Closed before use: this writes out the buffered script, and Linux refuses to run a file
        // that is still open for writing.
        std::fclose(f);
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    }
    auto r = run_child([&] {
        // The folder comes first in PATH so that its xmessage is found before an installed one;
        // /usr/bin and /bin stay for the cat the script calls.
        set_env("PATH", (dir + ":/usr/bin:/bin").c_str());
        set_env("DISPLAY", ":99");
        unset_env("WAYLAND_DISPLAY");
        // CI or the marker, if inherited from the machine running the test, would stop the box
        // before the script runs.
        unset_env("CI");
        unset_env("QORN_NO_MSGBOX");
        if (!show_message_box("qorn: this processor is too old", "-display evil; $(touch x)",
                              MessageBoxIcon::error))
            _exit(1);
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/stdin"), "-display evil; $(touch x)");
    std::string args = read_file(dir + "/args");
    // With one argument per line, this match shows that the title, spaces included, is a single
    // argument right after -title.
    EXPECT_NE(args.find("-title\nqorn: this processor is too old\n"), std::string::npos) << args;
    EXPECT_NE(args.find("-timeout\n300\n"), std::string::npos) << args;
    EXPECT_EQ(args.find("evil"), std::string::npos) << args;
    std::filesystem::remove_all(dir);
}
