// 16 threads x 20,000 lines through each writer: every line keeps the prefix format, none is
// torn or interleaved, each thread's lines keep their order, the limiter's summaries appear,
// and the log stays valid UTF-8 although messages are cut inside multi-byte characters.
#include "core/log.h"
#include "platform/thread_info.h"

#include "log_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace zelk;
using logtest::read_file;

namespace {

// Drives the logger from 16 threads at once and then reads the finished file back line by line.
// run_stress opens a fresh log on a clock that moves one tick per reading, starts the producers,
// joins them, flushes, and parses each line to check its prefix, its thread's sequence and the
// limiter's summaries against the totals. It runs once with the queueing writer and once with the
// synchronous one, and a last test shows that the iconv check can fail.
constexpr int kThreads = 16;
#ifdef LOG_STRESS_LINES
constexpr int kLines = LOG_STRESS_LINES; // the thread-sanitizer build runs fewer
#else
constexpr int kLines = 20000;
#endif
constexpr int kSpamEvery = 4;  // one limited line beside every 4th line
constexpr int kCutEvery = 200; // one over-long line cut inside a character
constexpr int kErrorEvery = 1000;
constexpr int kLimit = 30;

// One tick per reading and (at 20,000 lines per thread) 1000 ticks per second: the 10-second
// windows of the limiter roll over every 10,000 lines, so a run spans dozens of windows in
// about a second.
constexpr uint64_t kTicksPerSecond = 1000ull * kLines / 20000;
std::atomic<uint64_t> g_ticks{0};
uint64_t next_tick() {
    return g_ticks.fetch_add(1, std::memory_order_relaxed);
}

const char* const kWide[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}; // 2, 3, 4 bytes

void producer(int t) {
    char name[16];
    std::snprintf(name, sizeof name, "stress-%02d", t);
    platform::set_current_thread_name(name);
    // "TT SSSSSS x" is 11 bytes before the wide characters: byte 2000 falls inside one of them.
    std::string long_payload = "x";
    // Long enough that the 2000-byte limit cuts it whichever character is used. Thread 0 has
    // two-byte characters after 11 bytes: the 1989 bytes left are odd, so the cut goes back to
    // 1999 and the dots make 2002.
    while (long_payload.size() < 2600)
        long_payload += kWide[t % 3];
    for (int i = 0; i < kLines; ++i) {
        const int level = i % kErrorEvery == 0 ? LOG_ERROR : LOG_WARN;
        if (i % kCutEvery == 0)
            log_message(level, "stress", "%02d %06d %s", t, i, long_payload.c_str());
        else
            log_message(level, "stress", "%02d %06d %s", t, i, "payload");
        if (i % kSpamEvery == 0) log_message(LOG_INFO, "spam", "from %02d %d", t, i);
    }
}

struct Parsed {
    double time = 0;
    char letter = 0;
    unsigned long tid = 0;
    std::string name, category, message;
};

// Hand-parses "[%10.6f %c t%lu %s] category: message"; false when the line has another shape.
bool parse_line(const std::string& l, Parsed& p) {
    // Fixed columns: the bracket, ten characters of time, a space at 11, the letter at 12, a space
    // at 13 and the t at 14, with the id from 15. From 1000 s on the time needs an eleventh
    // character and the line is refused.
    if (l.size() < 20 || l[0] != '[' || l[11] != ' ' || l[13] != ' ' || l[14] != 't') return false;
    const std::string time = l.substr(1, 10);
    if (time.size() != 10 || time[3] != '.' || time.find_first_not_of(" 0123456789.") != std::string::npos)
        return false;
    p.time = std::atof(time.c_str());
    p.letter = l[12];
    if (std::string("EWIDT").find(p.letter) == std::string::npos) return false;
    size_t sp = l.find(' ', 15);
    if (sp == std::string::npos || sp == 15 ||
        l.substr(15, sp - 15).find_first_not_of("0123456789") != std::string::npos)
        return false;
    p.tid = std::stoul(l.substr(15, sp - 15));
    size_t close = l.find("] ", sp);
    if (close == std::string::npos) return false;
    p.name = l.substr(sp + 1, close - sp - 1);
    std::string rest = l.substr(close + 2);
    size_t colon = rest.find(": ");
    // Limiter summaries keep their "log: " head and get an empty category, which is how run_stress
    // tells them from stress and spam lines.
    if (rest.rfind("log: ", 0) == 0) {
        p.category = "";
        p.message = rest;
        return true;
    }
    if (colon == std::string::npos) return false;
    p.category = rest.substr(0, colon);
    p.message = rest.substr(colon + 2);
    return true;
}

bool valid_utf8_per_iconv(const std::string& path) {
    // Converting UTF-8 to itself makes iconv read the whole text, and it ends with a failure code
    // on an invalid character. The path stands in single quotes, so it must not contain one.
    std::string cmd = "iconv -f UTF-8 -t UTF-8 '" + path + "' > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

void run_stress(int32_t async) {
    const std::string dir = logtest::temp_dir();
    const std::string path = dir + "/stress.log";
    // Set before the open, so that the log's start time and its later readings come from the same
    // clock.
    set_log_tick_source(next_tick, kTicksPerSecond);
    LogOptions o;
    o.path = path;
    o.level = 4;
    o.echo = 0;
    o.async = async;
    o.repeat_limit = kLimit;
    open_log_file(o, false);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(producer, t);
    for (auto& th : threads)
        th.join();
    // The producers are joined first, so nothing is queued after this flush and the file read
    // below is complete.
    flush_log_now();

    const std::string text = read_file(path);
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);

    std::vector<int> next_seq(kThreads, 0);
    std::map<std::string, unsigned long> tid_of_name;
    int spam_kept = 0, summaries = 0, bad = 0;
    uint64_t dropped_reported = 0;
    double last_time = -1;
    size_t start = 0;
    const std::string summary_head = "log: ";
    // The format's raw text and the limit are part of the summary; the 30 in it must follow kLimit
    // if that changes.
    const std::string summary_tail =
        " more lines from spam's \"from %02d %d\" in 10 s were left out ([log] repeat_limit = 30)";
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        Parsed p;
        if (!parse_line(line, p)) {
            if (++bad < 5) ADD_FAILURE() << "malformed line: " << line.substr(0, 200);
            continue;
        }
        EXPECT_GE(p.time, last_time) << "lines left the log mutex in this order";
        last_time = p.time;
        auto [it, fresh] = tid_of_name.emplace(p.name, p.tid);
        EXPECT_EQ(it->second, p.tid) << "one name, one thread id: " << p.name;
        ASSERT_EQ(p.name.rfind("stress-", 0), 0u) << line.substr(0, 200);
        const int t = std::stoi(p.name.substr(7));
        ASSERT_LT(t, kThreads);

        if (p.category == "stress") {
            int tt = -1, seq = -1;
            ASSERT_EQ(std::sscanf(p.message.c_str(), "%d %d", &tt, &seq), 2) << line.substr(0, 200);
            EXPECT_EQ(tt, t) << "a line carries its own thread's prefix";
            EXPECT_EQ(seq, next_seq[t]) << "thread " << t << " lost or reordered a line";
            // Going on from the line just seen reports a gap once instead of again for the lines
            // that follow.
            next_seq[t] = seq + 1;
            EXPECT_EQ(p.letter, seq % kErrorEvery == 0 ? 'E' : 'W');
            if (seq % kCutEvery == 0) {
                EXPECT_LE(p.message.size(), 2003u);
                EXPECT_GE(p.message.size(), 1997u);
                EXPECT_EQ(p.message.substr(p.message.size() - 3), "...");
            } else {
                // Two digits, a space, six digits and a space take 10 bytes: in "03 000042
                // payload" the text starts at 10.
                EXPECT_EQ(p.message.substr(10), "payload");
            }
        } else if (p.category == "spam") {
            EXPECT_EQ(p.letter, 'I');
            ++spam_kept;
        } else {
            ASSERT_EQ(p.message.rfind(summary_head, 0), 0u) << line.substr(0, 200);
            ASSERT_GT(p.message.size(), summary_head.size() + summary_tail.size());
            EXPECT_EQ(p.message.substr(p.message.size() - summary_tail.size()), summary_tail);
            // stoul stops at the space after the number: "log: 16 more lines" gives 16.
            dropped_reported += std::stoul(p.message.substr(summary_head.size()));
            EXPECT_EQ(p.letter, 'I');
            ++summaries;
        }
    }
    EXPECT_EQ(bad, 0);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next_seq[t], kLines) << "thread " << t;

    // 16 threads with 20000 / 4 lines each give 80,000. The division is exact only while kLines is
    // a multiple of kSpamEvery.
    const int spam_total = kThreads * (kLines / kSpamEvery);
    EXPECT_GE(summaries, 10) << "the run spans dozens of limiter windows";
    // A window that overflowed gives one summary and keeps at most 30 lines; the added one is the
    // window still open at the end.
    EXPECT_LE(spam_kept, (summaries + 1) * kLimit);
    // Every left-out line is reported except those of the last, still open window.
    EXPECT_LE(spam_kept + dropped_reported, uint64_t(spam_total));
    // The open window's drops have no summary yet. It lasts 10 s, which is 10,000 ticks in the
    // full run, so at most that many lines may be missing from the sum.
    EXPECT_GE(spam_kept + dropped_reported + 10 * kTicksPerSecond, uint64_t(spam_total));
    auto counts = log_line_counts();
    EXPECT_EQ(counts[LOG_ERROR] + counts[LOG_WARN], uint64_t(kThreads * kLines));
    EXPECT_EQ(counts[LOG_INFO], uint64_t(spam_kept));

    EXPECT_TRUE(valid_utf8_per_iconv(path)) << "the cuts split no character";
    std::string cmd = "rm -rf '" + dir + "'";
    (void)std::system(cmd.c_str());
}

} // namespace

#ifdef LOG_STRESS_LINES
#define STRESS_SUITE LogStressTsan
#else
#define STRESS_SUITE LogStress
#endif

TEST(STRESS_SUITE, AsyncWriter) {
    run_stress(1);
}

TEST(STRESS_SUITE, SyncWriter) {
    run_stress(0);
}

// The check above only means something if iconv rejects a cut character.
TEST(STRESS_SUITE, IconvRejectsACharacterCutInTwo) {
    const std::string dir = logtest::temp_dir();
    const std::string path = dir + "/cut.txt";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // The first two bytes of a three-byte character, followed by a line feed.
    std::fputs("ok \xE2\x82\n", f);
    std::fclose(f);
    EXPECT_FALSE(valid_utf8_per_iconv(path));
    std::remove(path.c_str());
    std::remove(dir.c_str());
}
