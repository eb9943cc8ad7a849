// The logger: line layout, level filter, message shaping, repeat limiter, options from the
// environment and the settings, file handling, echo and the two writers.
#include "core/config.h"
#include "core/log.h"
#include "platform/process.h"
#include "platform/thread_info.h"

#include "log_child.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>

using namespace zelk;
using logtest::read_file;
using logtest::run_child;

namespace {

// Tests the logger from the outside: it opens a log in a fresh folder, logs, and compares the
// file, the line counters or standard error with the expected text. LogFile gives a test its
// folder, its options and the lines read back after a flush. Where time matters, a fake clock
// stands still until the test moves it, and it is set before the log is opened. Log, clock,
// environment and settings belong to the whole process, so tests that end the process or watch
// standard error do so in a forked child.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

struct LogFile {
    std::string dir = logtest::temp_dir();
    // Built from dir, so dir must be declared first: members are initialised in the order of their
    // declaration.
    std::string path = dir + "/test.log";

    // A synchronous log at every level, no echo, the usual limit.
    LogOptions options(int32_t async = 0, int32_t repeat_limit = 30) const {
        LogOptions o;
        o.path = path;
        o.level = 4;
        o.echo = 0;
        o.echo_all = 0;
        // A second open with these options therefore moves the first run's file aside and starts
        // an empty one.
        o.keep_previous = 1;
        o.async = async;
        o.repeat_limit = repeat_limit;
        return o;
    }
    std::vector<std::string> lines() const {
        // Without the flush, lines still queued or buffered would be missing here. Tests about the
        // moment of writing read the file directly instead.
        flush_log_now();
        return split_lines(read_file(path));
    }
    // The message part of each line (after "category: ").
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const std::string& l : lines()) {
            size_t p = l.find("] ");
            size_t c = p == std::string::npos ? p : l.find(": ", p);
            // A line of another shape stays in the result, marked, so counts and indexes still
            // match the file and the failure shows it. The search for ": " starts at the bracket,
            // which also finds it when the category is empty.
            out.push_back(c == std::string::npos ? "<bad line " + l + ">" : l.substr(c + 2));
        }
        return out;
    }
};

std::atomic<uint64_t> g_fake_ticks{1000000};
uint64_t fake_ticks() {
    return g_fake_ticks.load();
}
constexpr uint64_t kFakeFreq = 1000; // one tick per millisecond

} // namespace

TEST(LogLine, PrefixHoldsTimeLevelThreadIdAndName) {
    LogFile f;
    open_log_file(f.options(), false);
    log_message(LOG_ERROR, "boot", "error %d", 0);
    log_message(LOG_WARN, "boot", "warn %s", "1");
    platform::set_current_thread_name("nvn-render");
    log_message(LOG_INFO, "gfx", "info");
    log_message(LOG_DEBUG, nullptr, "no category");
    // An empty name clears the one set above, and the prefix shows "-" again.
    platform::set_current_thread_name("");
    log_message(LOG_TRACE, "svc", "trace");

    const std::string tid = std::to_string(syscall(SYS_gettid));
    // The field is padded with spaces on the left, so a short time starts with some; the six
    // decimals are fixed.
    const std::string time = R"(\[ *[0-9]+\.[0-9]{6} )";
    const std::vector<std::string> expected = {
        time + "E t" + tid + R"( -\] boot: error 0)",
        time + "W t" + tid + R"( -\] boot: warn 1)",
        time + "I t" + tid + R"( nvn-render\] gfx: info)",
        time + "D t" + tid + R"( nvn-render\] : no category)",
        time + "T t" + tid + R"( -\] svc: trace)",
    };
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    // The time field is 10 characters wide, 6 decimals: "[  0.000123 E".
    EXPECT_EQ(lines[0][11], ' ') << lines[0];
    EXPECT_EQ(lines[0][12], 'E') << lines[0];
    // LF on this platform, nothing else.
    EXPECT_EQ(read_file(f.path).find('\r'), std::string::npos);
}

TEST(LogLine, TimeCountsFromTheLastOpen) {
    LogFile f;
    set_log_tick_source(fake_ticks, kFakeFreq);
    open_log_file(f.options(), false);
    // 12345 ticks at 1000 per second. Earlier moves of the fake clock lie before the open and do
    // not count.
    g_fake_ticks += 12345; // 12.345 s
    log_message(LOG_INFO, "t", "x");
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 12), "[ 12.345000 ");
}

// Levels compare as unsigned: a negative level is never written and never indexes the letters.
TEST(LogLevel, FilterKeepsOnlyLevelsUpToTheCurrentOne) {
    struct Case {
        int current;
        int level;
        bool written;
    };
    // Taken as unsigned, -1 is 4294967295 and lies above the current level, so it is dropped just
    // as 5 is at level 4. A signed comparison would let it through.
    const Case cases[] = {
        {2, LOG_ERROR, true},  {2, LOG_WARN, true},  {2, LOG_INFO, true},  {2, LOG_DEBUG, false},
        {2, LOG_TRACE, false}, {4, LOG_TRACE, true}, {0, LOG_WARN, false}, {4, 5, false},
        {4, -1, false},        {4, INT_MIN, false},  {4, INT_MAX, false},  {0, -1, false},
    };
    for (const Case& c : cases) {
        LogFile f;
        LogOptions o = f.options();
        o.level = static_cast<uint32_t>(c.current);
        open_log_file(o, false);
        EXPECT_EQ(log_enabled(c.level), c.written) << "current " << c.current << " level " << c.level;
        log_message(c.level, "lvl", "line");
        EXPECT_EQ(f.lines().size(), c.written ? 1u : 0u) << "current " << c.current << " level " << c.level;
        // Opening the log set the counters to zero, so the total speaks for this row alone. A
        // dropped line must not count under any level.
        auto counts = log_line_counts();
        uint64_t total = 0;
        for (uint64_t n : counts)
            total += n;
        EXPECT_EQ(total, c.written ? 1u : 0u);
    }
}

TEST(LogLevel, ParseLogLevelTable) {
    struct Case {
        const char* text;
        int expected;
    };
    // 9 is no level, so a row that expects it shows that the text was refused and the fallback
    // given. Case and blanks around the word do not matter, but a number must be a single digit
    // from 0 to 4: "04" and "5" are refused, as are "inf" and "debug extra".
    const Case cases[] = {
        {"error", 0},    {"warn", 1}, {"info", 2}, {"debug", 3}, {"trace", 4},   {" WARN\r\n", 1},
        {"\tTrace ", 4}, {"0", 0},    {"4", 4},    {" 3 ", 3},   {"warning", 9}, {"5", 9},
        {"-1", 9},       {"04", 9},   {"", 9},     {"inf", 9},   {nullptr, 9},   {"debug extra", 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_log_level(c.text, 9), c.expected) << (c.text ? c.text : "(null)");
}

TEST(LogMessage, ShapingOfTheMessageText) {
    const std::string two_byte = "\xC3\xA9"; // é
    std::string s1999(1999, 'a');
    struct Case {
        const char* name;
        std::string message;
        std::string expected;
    };
    // A message over 2000 bytes is cut at 2000, or just before the character that crosses it, and
    // gets three dots. With 1999 letters and a two-byte character, 1999 bytes stay; of 700
    // three-byte characters 666 stay, 1998 bytes, since the next would end at 2001. A carriage
    // return and a line feed each become a space, hence two in the first row.
    const Case cases[] = {
        {"line breaks become spaces", "a\r\nb\nc\rd", "a  b c d"},
        {"exactly 2000 bytes stay whole", std::string(2000, 'x'), std::string(2000, 'x')},
        {"2001 bytes, byte 2000 inside a character", s1999 + two_byte, s1999 + "..."},
        {"2001 ascii bytes", std::string(2001, 'y'), std::string(2000, 'y') + "..."},
        {"over the 4095-byte buffer", std::string(9000, 'z'), std::string(2000, 'z') + "..."},
        {"three-byte characters",
         [] {
             std::string s;
             for (int i = 0; i < 700; ++i)
                 s += "\xE2\x82\xAC";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 666; ++i)
                 s += "\xE2\x82\xAC";
             return s + "...";
         }()},
        {"empty", "", ""},
    };
    LogFile f;
    open_log_file(f.options(), false);
    // These rows share the format "%s" and with it one limiter window of 30, so a table longer
    // than that would lose rows.
    for (const Case& c : cases)
        log_message(LOG_INFO, "shape", "%s", c.message.c_str());
    log_message(LOG_INFO, "shape", nullptr);
    auto msgs = f.messages();
    ASSERT_EQ(msgs.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(msgs[i], cases[i].expected) << cases[i].name;
    EXPECT_EQ(msgs.back(), "") << "null format";
}

// Opens a synchronous log with a limit of 30 on the fake clock, so a test decides when a window
// ends: 10,000 ticks make the 10 s. Lines sent by spam share one format and fall into one window
// whatever their number.
class RepeatLimiter : public ::testing::Test {
  protected:
    LogFile f;
    void SetUp() override {
        set_log_tick_source(fake_ticks, kFakeFreq);
        open_log_file(f.options(0, 30), false);
    }
    static void spam(int n, const char* category = "net") {
        for (int i = 0; i < n; ++i)
            log_message(LOG_INFO, category, "packet %d arrived", i);
    }
    // Finds the limiter's own lines by the "log: " right after the prefix, and returns them
    // without the prefix.
    std::vector<std::string> summaries() const {
        std::vector<std::string> out;
        for (const std::string& l : f.lines()) {
            size_t p = l.find("] log: ");
            if (p != std::string::npos) out.push_back(l.substr(p + 2));
        }
        return out;
    }
};

TEST_F(RepeatLimiter, KeepsThirtyPerWindowThenSummarises) {
    spam(45);
    EXPECT_EQ(f.lines().size(), 30u);
    EXPECT_EQ(log_line_counts()[LOG_INFO], 30u) << "left-out lines are not counted";
    EXPECT_TRUE(summaries().empty()) << "no summary before the next window";

    // One tick short of the window's end: the next line is dropped as well, which makes 15 + 1 =
    // 16 for the summary.
    g_fake_ticks += 9999; // still inside the window
    spam(1);
    EXPECT_EQ(f.lines().size(), 30u);

    g_fake_ticks += 1;                                            // exactly 10 s after the window start
    log_message(LOG_INFO, "other", "packet %d arrived again", 7); // another format: own window
    // The category is new but the format is the same, so this line falls under net's window,
    // closes it and brings the summary out. The "other" line above did not, although it came just
    // as late.
    spam(1, "late");
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), 33u);
    EXPECT_EQ(lines[31].substr(lines[31].find("] ") + 2),
              "log: 16 more lines from net's \"packet %d arrived\" in 10 s were left out ([log] "
              "repeat_limit = 30)");
    EXPECT_EQ(lines[32].substr(lines[32].find("] ") + 2), "late: packet 0 arrived");
    EXPECT_EQ(lines[31].substr(0, lines[31].find("] ")), lines[32].substr(0, lines[32].find("] ")))
        << "the summary carries the prefix of the line it precedes";
}

TEST_F(RepeatLimiter, SummaryCutsLongFormatsAndNullCategory) {
    // 70 digits before the " %d": the summary quotes the first 60 characters, and a null category
    // appears as "?".
    const char* long_format = "0123456789012345678901234567890123456789012345678901234567890123456789 %d";
    // 31 lines are one over the limit, so the summary reports 1.
    for (int i = 0; i < 31; ++i)
        log_message(LOG_DEBUG, nullptr, long_format, i);
    g_fake_ticks += 10000;
    log_message(LOG_DEBUG, nullptr, long_format, 99);
    auto s = summaries();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], "log: 1 more lines from ?'s \"" + std::string(long_format, 60) +
                        "\" in 10 s were left out ([log] repeat_limit = 30)");
}

TEST_F(RepeatLimiter, NeverLimitsErrorsWarningsOrConfig) {
    // Well past the limit of 30 within one window, as the clock does not move. The information
    // lines escape the limit by their category "config".
    for (int i = 0; i < 100; ++i) {
        log_message(LOG_ERROR, "x", "same error %d", i);
        log_message(LOG_WARN, "x", "same warning %d", i);
        log_message(LOG_INFO, "config", "[%s] %s = %d", "a", "b", i);
    }
    EXPECT_EQ(f.lines().size(), 300u);
    auto counts = log_line_counts();
    EXPECT_EQ(counts[0], 100u);
    EXPECT_EQ(counts[1], 100u);
    EXPECT_EQ(counts[2], 100u);
}

// Texts made beforehand are limited by the kind the caller names, never by a "%s" that every
// such caller would share.
TEST_F(RepeatLimiter, PreparedTextsCountUnderTheirOwnKind) {
    // 30 of these 40 stay and use up the budget of the format "%s". The ten dropped ones get no
    // summary here, because no later line has that format.
    for (int i = 0; i < 40; ++i)
        log_message(LOG_INFO, "other", "%s", "a line through the shared format");
    // 30 of the 35 rows stay. With the 30 before and the one head line that makes 61, and the
    // first row is at index 30.
    for (int i = 0; i < 35; ++i)
        log_text(LOG_INFO, "stats", "statistics row", ("row " + std::to_string(i)).c_str());
    log_text(LOG_INFO, "stats", "statistics head", "head\nwith a break");
    auto msgs = f.messages();
    ASSERT_EQ(msgs.size(), 61u);
    EXPECT_EQ(msgs[30], "row 0") << "the shared format's budget is not the rows' budget";
    EXPECT_EQ(msgs[59], "row 29");
    EXPECT_EQ(msgs[60], "head with a break") << "a line of its own: breaks become spaces";
    g_fake_ticks += 10000;
    // A new text of the same kind closes the rows' window; the summary quotes the kind where a
    // format would stand.
    log_text(LOG_INFO, "stats", "statistics row", "row again");
    auto s = summaries();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], "log: 5 more lines from stats's \"statistics row\" in 10 s were left out ([log] "
                    "repeat_limit = 30)");
}

// A record of several lines keeps them: each one a line with the prefix and the category, cut
// on its own, and the record counted once by the limiter.
TEST_F(RepeatLimiter, ARecordOfLinesKeepsEveryLine) {
    // 40 items, one over-long line and the head make 42 lines. The line feed at the very end adds
    // no empty line.
    std::string rest;
    for (int i = 0; i < 40; ++i)
        rest += "item " + std::to_string(i) + "\n";
    rest += std::string(2500, 'w') + "\n";
    log_lines(LOG_INFO, "runtime", "summary", "summary:", rest);
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), 42u);
    // The clock stands still and one thread writes, so the whole record has this same prefix.
    const std::string prefix = lines[0].substr(0, lines[0].find("] ") + 2);
    EXPECT_EQ(lines[0], prefix + "runtime: summary:");
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(lines[size_t(i) + 1], prefix + "runtime: item " + std::to_string(i));
    EXPECT_EQ(lines[41], prefix + "runtime: " + std::string(2000, 'w') + "...");
    EXPECT_EQ(log_line_counts()[LOG_INFO], 42u);
    // The record above was the first, so these 29 fill the limit of 30. They count under the same
    // kind "summary" although the head text differs, and give three lines each: the head, a and b.
    for (int i = 0; i < 29; ++i)
        log_lines(LOG_INFO, "runtime", "summary", "again", "a\nb\n");
    EXPECT_EQ(f.lines().size(), 42u + 29 * 3) << "thirty records in the window, whatever their lines";
    // Record 31 is left out as a whole; none of its lines gets through.
    log_lines(LOG_INFO, "runtime", "summary", "again", "a\nb\n");
    EXPECT_EQ(f.lines().size(), 42u + 29 * 3);
}

TEST(RepeatLimit, ZeroOrNegativeTurnsTheLimiterOff) {
    for (int32_t limit : {0, -1}) {
        LogFile f;
        open_log_file(f.options(0, limit), false);
        for (int i = 0; i < 200; ++i)
            log_message(LOG_TRACE, "t", "again %d", i);
        EXPECT_EQ(f.lines().size(), 200u) << "limit " << limit;
    }
}

TEST(RepeatLimit, ReopeningStartsNewWindowsAndCounts) {
    LogFile f;
    open_log_file(f.options(0, 5), false);
    for (int i = 0; i < 10; ++i)
        log_message(LOG_INFO, "t", "again %d", i);
    EXPECT_EQ(log_line_counts()[LOG_INFO], 5u);
    // The reopen moves the first file aside, so lines() below sees the second run alone. The five
    // lines dropped before it must not turn up there as a summary.
    open_log_file(f.options(0, 5), false);
    EXPECT_EQ(log_line_counts()[LOG_INFO], 0u);
    for (int i = 0; i < 10; ++i)
        log_message(LOG_INFO, "t", "again %d", i);
    auto lines = f.lines();
    EXPECT_EQ(lines.size(), 5u);
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("log: "), std::string::npos) << "the old window's drops are forgotten";
}

TEST(LogOptionsFrom, EnvironmentTexts) {
    struct Case {
        const char* var;
        const char* value;
        int32_t async;
        int32_t repeat_limit;
        uint32_t level;
    };
    // "0" and "false", in any case, turn the queue off, while "no", "off" or an empty text leave
    // it on. The limit takes the number the text begins with, so "12abc" gives 12, "0x10" gives 0
    // and so does "abc". An unknown level leaves the one passed in, here 2.
    const Case cases[] = {
        {"ZELK_LOG_ASYNC", "no", 1, 30, 2},         {"ZELK_LOG_ASYNC", "", 1, 30, 2},
        {"ZELK_LOG_ASYNC", "0", 0, 30, 2},          {"ZELK_LOG_ASYNC", "false", 0, 30, 2},
        {"ZELK_LOG_ASYNC", "False", 0, 30, 2},      {"ZELK_LOG_ASYNC", "off", 1, 30, 2},
        {"ZELK_LOG_REPEAT_LIMIT", "0", 1, 0, 2},    {"ZELK_LOG_REPEAT_LIMIT", "0x10", 1, 0, 2},
        {"ZELK_LOG_REPEAT_LIMIT", " -5", 1, -5, 2}, {"ZELK_LOG_REPEAT_LIMIT", "12abc", 1, 12, 2},
        {"ZELK_LOG_REPEAT_LIMIT", "abc", 1, 0, 2},  {"ZELK_LOG_LEVEL", " Debug", 1, 30, 3},
        {"ZELK_LOG_LEVEL", "warning", 1, 30, 2},    {"ZELK_LOG_LEVEL", "4", 1, 30, 4},
    };
    for (const Case& c : cases) {
        platform::set_env(c.var, c.value);
        // The arguments after the path are level, echo, echo_all and keep_previous.
        LogOptions o = log_options(nullptr, 2, 1, 0, 1);
        EXPECT_EQ(o.async, c.async) << c.var << "=" << c.value;
        EXPECT_EQ(o.repeat_limit, c.repeat_limit) << c.var << "=" << c.value;
        EXPECT_EQ(o.level, c.level) << c.var << "=" << c.value;
        platform::unset_env(c.var);
    }
}

TEST(LogOptionsFrom, PathOrder) {
    // Either variable, set from outside, would win over the steps below. From here each step adds
    // a stronger source while the weaker ones stay set: the default name, the argument, the
    // setting, ZELK_LOG_PATH, ZELK_LOG.
    platform::unset_env("ZELK_LOG");
    platform::unset_env("ZELK_LOG_PATH");
    EXPECT_EQ(log_options(nullptr, 2, 1, 0, 1).path, "zelk.log");
    EXPECT_EQ(log_options("given.log", 2, 1, 0, 1).path, "given.log");
    set_setting("log", "path", "from_ini.log");
    EXPECT_EQ(log_options("given.log", 2, 1, 0, 1).path, "from_ini.log");
    platform::set_env("ZELK_LOG_PATH", "from_path_var.log");
    EXPECT_EQ(log_options("given.log", 2, 1, 0, 1).path, "from_path_var.log");
    platform::set_env("ZELK_LOG", "from_env.log");
    EXPECT_EQ(log_options("given.log", 2, 1, 0, 1).path, "from_env.log");
    platform::set_env("ZELK_LOG", "");
    EXPECT_EQ(log_options("given.log", 2, 1, 0, 1).path, "") << "an empty ZELK_LOG means no file";
}

TEST(LogOptionsFrom, Settings) {
    for (const char* var : {"ZELK_LOG_ASYNC", "ZELK_LOG_REPEAT_LIMIT", "ZELK_LOG_LEVEL"})
        platform::unset_env(var);
    // The four values alternate and differ from those used further down, so a mix-up of
    // neighbouring arguments would show.
    LogOptions d = log_options(nullptr, 1, 0, 1, 0);
    EXPECT_EQ(d.async, 1);
    EXPECT_EQ(d.repeat_limit, 30);
    EXPECT_EQ(d.level, 1u);
    EXPECT_EQ(d.echo, 0);
    EXPECT_EQ(d.echo_all, 1);
    EXPECT_EQ(d.keep_previous, 0);

    set_setting("log", "async", "false");
    set_setting("log", "repeat_limit", "7");
    set_setting("log", "level", "trace");
    LogOptions o = log_options(nullptr, 2, 1, 0, 1);
    EXPECT_EQ(o.async, 0);
    EXPECT_EQ(o.repeat_limit, 7);
    EXPECT_EQ(o.level, 4u);
    // The given level is 3 in the next call, so a result of 3 can come neither from the old
    // setting "trace" nor from the 2 used before.
    set_setting("log", "level", "nonsense");
    EXPECT_EQ(log_options(nullptr, 3, 1, 0, 1).level, 3u) << "an unknown level keeps the given one";
    platform::set_env("ZELK_LOG_LEVEL", "error");
    EXPECT_EQ(log_options(nullptr, 3, 1, 0, 1).level, 0u) << "the variable beats the setting";
}

TEST(LogFileHandling, KeepPreviousRenamesTheOldFile) {
    LogFile f;
    const std::string prev = f.path + ".prev";
    {
        std::FILE* o = std::fopen(f.path.c_str(), "w");
        std::fputs("old run\n", o);
        std::fclose(o);
    }
    {
        // A .prev file from a still older run is there already: the rename has to replace it, not
        // fail on it.
        std::FILE* o = std::fopen(prev.c_str(), "w");
        std::fputs("older run\n", o);
        std::fclose(o);
    }
    open_log_file(f.options(), false);
    log_message(LOG_INFO, "t", "new run");
    flush_log_now();
    EXPECT_EQ(read_file(prev), "old run\n");
    EXPECT_NE(read_file(f.path).find("t: new run"), std::string::npos);
    EXPECT_EQ(read_file(f.path).find("old run"), std::string::npos);
    EXPECT_EQ(log_file_path(), f.path);

    // The log now holds "new run". Opening without keep_previous empties it in place, so .prev
    // must still hold "old run".
    LogOptions no_keep = f.options();
    no_keep.keep_previous = 0;
    open_log_file(no_keep, false);
    EXPECT_EQ(read_file(prev), "old run\n") << "without keep_previous the file is truncated";
    EXPECT_EQ(read_file(f.path), "");
}

TEST(LogFileHandling, FirstMessageOpensTheLogAndStartUpReopensIt) {
    LogFile f;
    platform::set_env("ZELK_LOG", f.path.c_str());
    platform::set_env("ZELK_LOG_ASYNC", "0");
    // The test has opened no log: the logger does it by itself from the environment, at level 2.
    // LOG_DEBUG is 3, so this line is filtered.
    log_message(LOG_DEBUG, "early", "filtered at the default level 2");
    log_message(LOG_INFO, "early", "before start-up");
    EXPECT_EQ(log_file_path(), f.path);
    EXPECT_EQ(log_line_counts()[LOG_INFO], 1u);
    // Opens the same path again with keep_previous on, so the early line moves to .prev and the
    // counters start over.
    open_log(nullptr, 2, 0, 0, 1); // the start-up's open
    log_message(LOG_INFO, "boot", "after start-up");
    flush_log_now();
    EXPECT_NE(read_file(f.path + ".prev").find("early: before start-up"), std::string::npos);
    EXPECT_EQ(read_file(f.path + ".prev").find("filtered"), std::string::npos);
    auto lines = split_lines(read_file(f.path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("boot: after start-up"), std::string::npos);
    EXPECT_EQ(log_line_counts()[LOG_INFO], 1u);
}

TEST(LogFileHandling, BackslashesInTheConfiguredPathSeparateFolders) {
    LogFile f;
    ASSERT_EQ(mkdir((f.dir + "/logs").c_str(), 0755), 0);
    platform::set_env("ZELK_LOG", (f.dir + "\\logs\\run.log").c_str());
    open_log(nullptr, 2, 0, 0, 1);
    log_message(LOG_WARN, "t", "in the sub-folder");
    flush_log_now();
    EXPECT_EQ(log_file_path(), f.dir + "/logs/run.log");
    EXPECT_NE(read_file(f.dir + "/logs/run.log").find("t: in the sub-folder"), std::string::npos);
}

TEST(LogFileHandling, UnopenableFileIsReportedOnceAndLoggingGoesOn) {
    auto r = run_child([] {
        // echo and echo_all keep their defaults, under which the error reaches standard error and
        // the information line does not. Hence two lines are expected: the report and the error.
        LogOptions o;
        o.path = "/nonexistent-dir/sub/x.log";
        o.async = 0;
        open_log_file(o, false);
        log_message(LOG_ERROR, "t", "still echoed");
        log_message(LOG_INFO, "t", "counted");
        // Lines count even with no file behind them, and the path is empty as nothing was opened.
        // Code 3 marks a failed check, apart from the -1 that run_child gives for a signal.
        if (log_line_counts()[LOG_ERROR] != 1 || log_line_counts()[LOG_INFO] != 1 || !log_file_path().empty())
            _exit(3);
    });
    EXPECT_EQ(r.exit_code, 0);
    auto lines = split_lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], "zelk: cannot open log file '/nonexistent-dir/sub/x.log'");
    EXPECT_NE(lines[1].find(" E t"), std::string::npos);
    EXPECT_NE(lines[1].find("t: still echoed"), std::string::npos);
}

// A folder at the log path stays where it is, with what it holds; the run says why it has
// no log and goes on.
TEST(LogFileHandling, AFolderAtTheLogPathIsAnErrorAndIsNeverMoved) {
    LogFile f;
    const std::string folder = f.dir + "/logs-folder";
    // The inner folder shows afterwards that the outer one was neither replaced nor emptied.
    std::filesystem::create_directories(folder + "/inside");
    auto r = run_child([&] {
        // These options have keep_previous on, which renames an old log to .prev; a folder must be
        // recognised before that step. They also turn echo off, and the report appears all the
        // same.
        LogOptions o = f.options();
        o.path = folder;
        open_log_file(o, false);
        log_message(LOG_ERROR, "t", "still echoed");
        if (!log_file_path().empty()) _exit(3);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
    EXPECT_FALSE(std::filesystem::exists(folder + ".prev"));
    EXPECT_EQ(split_lines(r.err).at(0),
              "zelk: the log path '" + folder +
                  "' is a folder: no log file is written (--log, ZELK_LOG or [log] path should name a file)");
}

// A log on a full disk (/dev/full in the file's place) says so once on standard error instead of
// losing its lines without a word.
TEST(LogFileHandling, AFullDiskIsSaidOnceOnStandardError) {
    LogFile f;
    // /dev/full can be opened, but a write to it fails as on a disk with no space left.
    std::filesystem::create_symlink("/dev/full", f.path);
    auto r = run_child([&] {
        LogOptions o = f.options();
        // keep_previous renames what stands at the path, which would take the link away before the
        // first write.
        o.keep_previous = 0;
        open_log_file(o, false);
        for (int i = 0; i < 50; ++i)
            log_message(LOG_INFO, "t", "line %d", i);
        // The synchronous writer holds information lines back until a hundred have come in, so it
        // is this flush that meets the full disk.
        flush_log_now();
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "qorn: the log file '" + f.path +
                         "' cannot be written (is the disk full?): later lines may be missing from it\n");
}

TEST(LogFileHandling, EmptyPathMeansNoFileAndNoMessage) {
    auto r = run_child([] {
        platform::set_env("ZELK_LOG", "");
        // echo is on here, so the empty standard error also shows that having no file by choice is
        // not reported as an error.
        open_log(nullptr, 2, 1, 0, 1);
        log_message(LOG_INFO, "t", "nowhere");
        flush_log_now();
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

TEST(LogEcho, StandardErrorGetsErrorsAndWarningsOrEverything) {
    struct Case {
        uint8_t echo, echo_all;
        const char* letters; // level letters expected on standard error, in order
    };
    // echo is the main switch: echo_all widens it from errors and warnings to all levels, and does
    // nothing while echo is off.
    const Case cases[] = {{1, 0, "EW"}, {1, 1, "EWIDT"}, {0, 1, ""}, {0, 0, ""}};
    for (const Case& c : cases) {
        auto r = run_child([&] {
            LogFile f;
            // Uses the queueing writer. The child leaves through _exit with no flush of the log,
            // so echoed lines must not be left waiting in the queue.
            LogOptions o = f.options(1);
            o.echo = c.echo;
            o.echo_all = c.echo_all;
            open_log_file(o, false);
            for (int level = 0; level <= 4; ++level)
                log_message(level, "echo", "level %d", level);
        });
        std::string letters;
        for (const std::string& l : split_lines(r.err)) {
            ASSERT_GT(l.size(), 12u) << l;
            letters += l[12];
            EXPECT_NE(l.find("echo: level"), std::string::npos) << l;
        }
        EXPECT_EQ(letters, c.letters) << "echo " << int(c.echo) << " echo_all " << int(c.echo_all);
    }
}

TEST(LogEcho, SummariesReachStandardErrorOnlyWithEchoAll) {
    for (uint8_t echo_all : {0, 1}) {
        auto r = run_child([&] {
            set_log_tick_source(fake_ticks, kFakeFreq);
            LogFile f;
            // Limit 2: of five lines two stay and three are dropped, and the sixth, 10 s later,
            // brings out the summary with 3.
            LogOptions o = f.options(0, 2);
            o.echo = 1;
            o.echo_all = echo_all;
            open_log_file(o, false);
            for (int i = 0; i < 5; ++i)
                log_message(LOG_INFO, "echo", "spam %d", i);
            g_fake_ticks += 10000;
            log_message(LOG_INFO, "echo", "spam %d", 5);
        });
        const bool has_summary = r.err.find("log: 3 more lines from echo's \"spam %d\"") != std::string::npos;
        EXPECT_EQ(has_summary, echo_all == 1) << r.err;
    }
}

TEST(LogWriters, SyncWritesErrorsAtOnceAndInfoEveryHundredthLine) {
    LogFile f;
    // The limiter is off, as the 100 lines below share one format and only 30 of them would pass.
    open_log_file(f.options(0, 0), false);
    log_message(LOG_WARN, "t", "warning on disk at once");
    // Read directly, because f.lines() would flush first and hide whether the warning was written
    // at once.
    EXPECT_EQ(split_lines(read_file(f.path)).size(), 1u);
    // The warning has already been flushed, so the last of these 100 triggers the next flush: 1 +
    // 100 = 101 lines on disk.
    for (int i = 0; i < 100; ++i)
        log_message(LOG_INFO, "t", "info %d", i);
    // The hundredth line flushed everything before it, without flush_log_now.
    EXPECT_EQ(split_lines(read_file(f.path)).size(), 101u);
}

TEST(LogWriters, AsyncKeepsOrderAndAnErrorFlushesTheQueue) {
    LogFile f;
    open_log_file(f.options(1, 0), false);
    for (int i = 0; i < 500; ++i)
        log_message(LOG_INFO, "t", "info %d", i);
    // An error must not overtake the queue: the 500 lines before it go to disk first, with no call
    // of flush_log_now.
    log_message(LOG_ERROR, "t", "error after 500");
    // The error line went through the calling thread after everything queued before it.
    auto on_disk = split_lines(read_file(f.path));
    ASSERT_EQ(on_disk.size(), 501u);
    for (int i = 0; i < 500; ++i)
        EXPECT_NE(on_disk[i].find("t: info " + std::to_string(i)), std::string::npos) << on_disk[i];
    EXPECT_NE(on_disk[500].find("error after 500"), std::string::npos);

    // The writer thread names itself.
    bool found = false;
    // The new thread may not have set its name yet, so the search repeats for about a second.
    // /proc lists each thread as a folder whose comm file holds the name and a line feed.
    for (int tries = 0; tries < 1000 && !found; ++tries) {
        if (DIR* d = opendir("/proc/self/task")) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] != '.' &&
                    read_file(std::string("/proc/self/task/") + e->d_name + "/comm") == "log-writer\n")
                    found = true;
            }
            closedir(d);
        }
        if (!found) usleep(1000);
    }
    EXPECT_TRUE(found);
}

TEST(LogWriters, FlushLogNowPutsEveryQueuedLineOnDisk) {
    LogFile f;
    open_log_file(f.options(1, 0), false);
    for (int i = 0; i < 2000; ++i)
        log_message(LOG_DEBUG, "t", "queued %d", i);
    // With no error among the 2000 lines to push the queue out, this call has to do it.
    flush_log_now();
    EXPECT_EQ(split_lines(read_file(f.path)).size(), 2000u);
}

TEST(LogThreadName, RuntimeNameAndOsNameAreCutOnCharacterBoundaries) {
    struct Case {
        std::string name;
        std::string runtime_name;
        std::string os_name;
    };
    std::string e40;
    for (int i = 0; i < 40; ++i)
        e40 += "\xC3\xA9";
    // The runtime keeps up to 63 bytes of a name, the system 15. Both limits are odd, so with
    // two-byte characters the cuts go back to 62 bytes (31 characters) and 14 bytes (7
    // characters).
    const Case cases[] = {
        {std::string(100, 'n'), std::string(63, 'n'), std::string(15, 'n')},
        {"starve-guard", "starve-guard", "starve-guard"},
        {e40, e40.substr(0, 62), e40.substr(0, 14)},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        platform::set_current_thread_name(c.name.c_str());
        EXPECT_EQ(platform::current_thread_name(), c.runtime_name);
        EXPECT_EQ(read_file("/proc/thread-self/comm"), c.os_name + "\n");
    }
    platform::set_current_thread_name(nullptr);
    EXPECT_STREQ(platform::current_thread_name(), "");
}

TEST(LogWriters, QueuedLinesReachTheFileAtANormalExit) {
    LogFile f;
    auto r = run_child([&] {
        open_log_file(f.options(1, 0), false);
        for (int i = 0; i < 300; ++i)
            log_message(LOG_INFO, "t", "line %d", i);
        // std::exit runs the exit handlers, which the _exit at the end of run_child would skip.
        // The test calls no flush, so the queued lines depend on this orderly exit.
        std::exit(0);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(split_lines(read_file(f.path)).size(), 300u);
}

// Exit steps and static destructors still log on the main thread after its thread_locals are
// gone (a device torn down at exit reports through the validation callback): the line must
// reach the file and touch no freed memory (this test runs under AddressSanitizer).
TEST(LogWriters, LinesOfExitStepsAfterTheMainThreadsLocalsAreGone) {
    LogFile f;
    auto r = run_child([&] {
        open_log_file(f.options(1, 0), false);
        // Gives a string that the logger keeps per thread a heap buffer, so that using it after
        // its destruction would be an access to freed memory.
        log_message(LOG_INFO, "t", "a line long enough to leave the small-string buffer %d", 1);
        // std::exit destroys the main thread's thread_locals before it runs exit handlers.
        // Handlers run in reverse order, so this one comes before any that were registered when
        // the log was opened.
        std::atexit([] { log_message(LOG_ERROR, "t", "from an exit step, past the thread's locals"); });
        std::exit(0);
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string text = read_file(f.path);
    EXPECT_NE(text.find("from an exit step, past the thread's locals"), std::string::npos) << text;
}

// Forking while other threads log (test helpers and tools do this) must leave the child a
// working log: no lock held by a thread that does not exist there, no line written twice.
TEST(LogWriters, ForkWhileOtherThreadsLog) {
    LogFile f;
    // Queueing writer with the limiter off: with a limit, lines of the children could be left out
    // and the counts below would fail.
    open_log_file(f.options(1, 0), false);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; ++i)
                log_message(LOG_INFO, "busy", "thread %d line %d", t, i);
        });
    int children_ok = 0;
    for (int k = 0; k < 20; ++k) {
        // Only the calling thread lives on in the child. The writer thread and the four producers
        // are gone, while the memory, with its queue and locks, is copied as it was at that
        // moment.
        pid_t pid = fork();
        if (pid == 0) {
            // The error goes out through the calling thread and the information line through the
            // queue, so the child tries both ways.
            log_message(LOG_ERROR, "child", "child %d error", k);
            log_message(LOG_INFO, "child", "child %d info", k);
            // _exit skips exit handlers, so the child must flush for itself.
            flush_log_now();
            _exit(0);
        }
        // A deadlocked child is killed after 10 s and counts as failed.
        int status = 0;
        bool done = false;
        for (int waited = 0; waited < 10000 && !done; ++waited) {
            // With WNOHANG waitpid returns 0 while the child still runs, so a hung child cannot
            // block the test.
            done = waitpid(pid, &status, WNOHANG) == pid;
            if (!done) usleep(1000);
        }
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        // done stays false for a child that had to be killed, so it is not counted whatever its
        // status says.
        children_ok += done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(children_ok, 20);
    std::map<std::string, int> seen;
    for (const std::string& l : f.lines()) {
        size_t p = l.find("] ");
        ASSERT_NE(p, std::string::npos) << "torn line: " << l;
        // Time and thread id are left off so that equal texts meet under one key. The texts carry
        // a thread and line number or a child number, so each is unique, and a count of 2 would
        // mean that a line queued before the fork was written by both processes.
        ++seen[l.substr(p + 2)];
    }
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(seen["child: child " + std::to_string(k) + " error"], 1) << k;
        EXPECT_EQ(seen["child: child " + std::to_string(k) + " info"], 1) << k;
    }
    for (const auto& [text, n] : seen)
        EXPECT_EQ(n, 1) << "written twice: " << text;
}
