// The compute memo's and the compute alternate's rules on the CPU, frame by frame: which
// dispatches of a listed program run, and the name lists both read from the settings.
#include "gfx/nvn/replay/compute_memo.h"
#include "gfx/nvn/replay/dispatch_images.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace zelk::nvn;

// Runs frames 1..frames; each frame's dispatches get keys from keys(frame) (an empty key stands
// for a dispatch that is not memoisable). Answers per frame the string of verdicts: s, r, u.
std::vector<std::string> run_frames(ComputeMemo& memo, uint64_t frames,
                                    const std::function<std::vector<MemoKey>(uint64_t)>& keys) {
    // Frames are numbered from 1 and handed to the memo in rising order, one decide() per key in
    // dispatch order, so a character's place in a frame's string is the dispatch's place in that
    // frame.
    std::vector<std::string> out;
    for (uint64_t f = 1; f <= frames; ++f) {
        std::string v;
        for (const MemoKey& k : keys(f)) {
            // An empty key goes in as a null pointer, which is how decide() is told that a
            // dispatch can't be memoised.
            switch (memo.decide(f, k.empty() ? nullptr : &k)) {
            case ComputeMemo::Verdict::skip:
                v += 's';
                break;
            case ComputeMemo::Verdict::run:
                v += 'r';
                break;
            case ComputeMemo::Verdict::run_unmemoisable:
                v += 'u';
                break;
            }
        }
        out.push_back(v);
    }
    return out;
}

// Turns string positions back into frame numbers: index 0 is frame 1. A frame counts once however
// many of its verdicts match, so "rr" adds one entry.
std::vector<uint64_t> frames_with(const std::vector<std::string>& verdicts, char c) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < verdicts.size(); ++i)
        if (verdicts[i].find(c) != std::string::npos) out.push_back(i + 1);
    return out;
}

TEST(ComputeMemo, RefreshFramesRunEverythingAndTheRestSkipWhileInputsHold) {
    const auto same = [](uint64_t) { return std::vector<MemoKey>{{1, 2}, {3}}; };
    struct Case {
        int64_t refresh;
        std::vector<uint64_t> runs;
    };
    // 120: the first frame, then each 120th frame after a refresh; 0 and below: never again.
    for (const Case& c :
         {Case{120, {1, 120, 240, 360}}, Case{0, {1}}, Case{-5, {1}}, Case{2, {1, 2, 4, 6, 8, 10}}}) {
        // The expected runs after frame 1 fall on multiples of the interval, not on frame 1 plus
        // the interval: 120 gives frame 120 rather than 121, and 2 makes frame 2 run straight
        // after frame 1.
        ComputeMemo memo(c.refresh);
        const auto v = run_frames(memo, c.refresh == 2 ? 10 : 400, same);
        EXPECT_EQ(frames_with(v, 'r'), c.runs) << "refresh " << c.refresh;
        // A refresh covers the whole frame, so a mixed "rs" or "sr" would be an error while both
        // keys hold.
        for (const std::string& f : v)
            EXPECT_TRUE(f == "rr" || f == "ss") << "refresh " << c.refresh << ": " << f;
    }
    ComputeMemo memo(120);
    run_frames(memo, 5, same);
    EXPECT_EQ(memo.counters().frames_all_skipped, 3u) << "frames 2-4 (frame 5 is counted at the next frame)";
}

TEST(ComputeMemo, SkippingEndsAtTheFirstListedDispatchThatRuns) {
    struct Case {
        const char* name;
        std::vector<std::vector<MemoKey>> frames;
        // One character per dispatch, one string per frame.
        std::vector<std::string> verdicts;
        // Expected number of runs put down to a changed key. It is 1 in the first two cases though
        // three and two dispatches run in the changed frame: those that run behind the changed one
        // with their own keys unchanged are not added.
        uint64_t after_change;
    };
    const MemoKey a{1}, a2{11}, b{2}, b2{22}, c{3}, none{};
    // Keys are compared with those of the previous frame at the same position. In the second
    // case's frame 2, a matches and skips, b2 differs from b and runs, and c runs although its key
    // held. In the last case's frame 2, b has no counterpart in frame 1, so it runs without
    // counting as a change.
    const Case cases[] = {
        {"the first input changed: the whole frame runs",
         {{a, b, c}, {a, b, c}, {a2, b, c}, {a2, b, c}},
         {"rrr", "sss", "rrr", "sss"},
         1},
        {"a change in the middle", {{a, b, c}, {a, b2, c}, {a, b2, c}}, {"rrr", "srr", "sss"}, 1},
        {"an indirect dispatch first never lets the others skip",
         {{none, a}, {none, a}, {none, a}},
         {"ur", "ur", "ur"},
         0},
        {"an indirect dispatch ends skipping for the rest of the frame",
         {{a, none, b}, {a, none, b}},
         {"rur", "sur"},
         0},
        {"a frame with more dispatches than the previous one", {{a}, {a, b}, {a, b}}, {"r", "sr", "ss"}, 0},
    };
    for (const Case& t : cases) {
        // Interval 0 keeps refresh frames out, so each run after frame 1 comes from the keys
        // alone.
        ComputeMemo memo(0);
        const auto v = run_frames(memo, t.frames.size(), [&](uint64_t f) { return t.frames[f - 1]; });
        EXPECT_EQ(v, t.verdicts) << t.name;
        EXPECT_EQ(memo.counters().after_change, t.after_change) << t.name;
    }
}

TEST(ComputeMemo, TheReportComesEvery600FramesWithItsCounts) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC, "memo");
    ComputeMemo memo(0);
    const MemoKey a{1};
    // Frame 600 is 599 after the first and must stay silent; 601 triggers the report before its
    // own dispatch is counted. The report therefore covers the four frames seen, 1, 2, 3 and 600,
    // not the span of numbers: one first run and three skips.
    for (uint64_t f : {1ull, 2ull, 3ull, 600ull, 601ull})
        memo.decide(f, &a);
    EXPECT_EQ(log.count("compute memo: last "), 1u)
        << "only at frame 601, 600 after the first (which had nothing to report)";
    EXPECT_TRUE(log.has(
        "compute memo: last 4 frames: 3 dispatches skipped, 1 run (0 after a change, 1 refresh or first), "
        "3 frames skipped all, 0 not memoisable"))
        << log.text();
}

TEST(ComputeAlternate, ImagesAreRefreshedEveryNthFrameOnTheirOwnPhase) {
    struct Case {
        int64_t every;
        uint32_t period;
    };
    // The period is held between 2 and 16: 0 and 1 become 2, and 40 becomes 16.
    for (const Case& c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{3, 3}, Case{40, 16}}) {
        ComputeAlternate alt(c.every);
        EXPECT_EQ(alt.period(), c.period) << c.every;
        // Two images of one program: new in frame 1 (both run), then each on its phase.
        const int a = 0, b = 0;
        std::string runs_a, runs_b;
        for (uint64_t f = 1; f <= 2 * c.period + 1; ++f) {
            // decide() returns true when the dispatch may be left out, so a letter marks a run and
            // a dot a skip.
            runs_a += alt.decide("cs", &a, 7, false, f) ? '.' : 'A';
            runs_b += alt.decide("cs", &b, 9, false, f) ? '.' : 'B';
            // Noting the same serial each frame tells the alternate that nobody else wrote the
            // image; otherwise a serial mismatch would force runs and hide the phase.
            alt.note(&a, 7);
            alt.note(&b, 9);
        }
        std::string want_a = "A", want_b = "B";
        // Here f counts frames since the first one. The second image is one phase ahead, which
        // spreads the work: with period 3 the strings are "A..A..A" and "B.B..B.".
        for (uint32_t f = 1; f <= 2 * c.period; ++f) {
            want_a += f % c.period == 0 ? 'A' : '.';
            want_b += (f + 1) % c.period == 0 ? 'B' : '.';
        }
        EXPECT_EQ(runs_a, want_a) << "every " << c.every;
        EXPECT_EQ(runs_b, want_b) << "every " << c.every;
    }
}

TEST(ComputeAlternate, AnImageWrittenElsewhereOrByTheCpuRunsAtOnceAndOneFrameDecidesTogether) {
    ComputeAlternate alt(4);
    const int img = 0;
    EXPECT_FALSE(alt.decide("cs", &img, 5, false, 1)) << "new";
    // Records the serial the image has after this run; later decisions compare against it, which
    // is why 6 in frame 3 forces a run.
    alt.note(&img, 5);
    EXPECT_TRUE(alt.decide("cs", &img, 5, false, 2));
    EXPECT_TRUE(alt.decide("cs", &img, 6, false, 2))
        << "the frame's decision stands for every dispatch writing it";
    EXPECT_FALSE(alt.decide("cs", &img, 6, false, 3)) << "a draw or copy changed its serial";
    alt.note(&img, 6);
    EXPECT_TRUE(alt.decide("cs", &img, 6, false, 4));
    // The serial still equals the noted 6, so the CPU flag alone has to force this run.
    EXPECT_FALSE(alt.decide("cs", &img, 6, true, 5)) << "written by the CPU";
    for (uint64_t f : {6, 7, 8})
        EXPECT_TRUE(alt.decide("cs", &img, 6, false, f)) << f;
    EXPECT_FALSE(alt.decide("cs", &img, 6, false, 9)) << "its phase again: 8 frames seen, phase 0";
    // The forced runs are frames 1 (new), 3 (serial) and 5 (CPU). Frame 9 is a run by phase and
    // isn't counted.
    EXPECT_EQ(alt.counters().forced, 3u);
    // Entries without a decision for 1200 frames go at the next report.
    const int other = 0;
    // Frame 2000 is 1991 frames after the last decision for img, past the 1200 limit, so img's
    // entry is dropped and the new image's is the one left.
    alt.decide("cs", &other, 1, false, 2000);
    EXPECT_EQ(alt.images(), 1u);
}

TEST(ComputeNames, TokensAreLowerCasedAndCutAtSpacesCommasAndSemicolons) {
    // The doubled comma and the trailing space must not yield empty tokens: an empty string is a
    // prefix of every name and would list every program.
    EXPECT_EQ(program_name_tokens("AbC; de,,F0 "), (std::vector<std::string>{"abc", "de", "f0"}));
    EXPECT_TRUE(program_name_tokens(" ,;").empty());
    const auto t = program_name_tokens("ab,cd12");
    ASSERT_NE(listed_prefix(t, "abff00"), nullptr);
    // The result points to the token that matched, not to the program's name.
    EXPECT_EQ(*listed_prefix(t, "cd1234"), "cd12");
    EXPECT_EQ(listed_prefix(t, "cd1"), nullptr) << "a token longer than the name";
    // The match is anchored at the start of the name; "ab" further in does not count.
    EXPECT_EQ(listed_prefix(t, "xab"), nullptr);
}

} // namespace
