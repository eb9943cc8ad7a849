// The settings pages' value rules: output sizes, aspect names, share words, the next-start line,
// the variable-refresh cap, the entries stored values select, and the Debug tab's frame-time
// figures against Python's statistics on the same values.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <imgui.h>

#include "core/log.h"
#include "diag/hitch_log.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "ui/menu_pages.h"
#include "ui/page_values.h"
#include "ui/setting_rows.h"

using namespace zelk;
using namespace zelk::ui;

TEST(PageValues, OutputSizePreview) {
    // The window size matters only to the "window" cases, so the others pass 0 x 0.
    struct Case {
        const char* text;
        bool wide;
        int32_t window_w, window_h, w, h;
    };
    // Worked through: 5120 x 2160 is scaled by 3840 / 5120 = 0.75 to 3840 x 1620, and the 16:9 box
    // in a 2560 x 1080 window is 1080 x 16 / 9 = 1920 wide. Texts without a fixed size, such as
    // "console" and "junk", give 0 x 0, and so does "window" while the window size is unknown.
    const Case cases[] = {
        {"720p", true, 0, 0, 1280, 720},
        {"4K", true, 0, 0, 3840, 2160},
        {"2160p", false, 0, 0, 3840, 2160},
        {"5120x2160", true, 0, 0, 3840, 1620},  // wide and too large: drawn smaller, shape kept
        {"5120x2160", false, 0, 0, 5120, 2160}, // without wide the text stands
        {"1920x1200", true, 0, 0, 1920, 1080},  // narrower than 16:9: cut to 16:9
        {"3440x1440", true, 0, 0, 3440, 1440},
        {"window", true, 2560, 1080, 2560, 1080},
        {"window", false, 2560, 1080, 1920, 1080}, // a 16:9 box in the window
        {"window", true, 1001, 1000, 1000, 562},   // 1000 x 562.5, both even
        {"window", true, 0, 0, 0, 0},
        {"console", true, 0, 0, 0, 0},
        {"1280x", true, 0, 0, 1280, 0},
        {"junk", true, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // 0 is a valid answer here, so starting at -1 shows up a call that leaves an output
        // unwritten.
        int32_t w = -1, h = -1;
        output_size_preview(c.text, c.wide, c.window_w, c.window_h, &w, &h);
        EXPECT_EQ(w, c.w) << c.text << " " << c.wide;
        EXPECT_EQ(h, c.h) << c.text << " " << c.wide;
    }
}

TEST(PageValues, AspectNamesAndWideTest) {
    struct Case {
        int32_t w, h;
        const char* name;
        bool wider;
    };
    // Names go by nearness: 3440 / 1440 = 2.39 and 2560 / 1080 = 2.37 are both "21:9". The name
    // and the wide test have separate tolerances, so 1940 x 1080 is still called 16:9 yet counts
    // as wider. A zero side gives an empty name and false.
    const Case cases[] = {
        {1920, 1080, "16:9", false},
        {2560, 1600, "16:10", false},
        {3440, 1440, "21:9", true},
        {2560, 1080, "21:9", true},
        {5120, 1440, "32:9", true},
        {1280, 1024, "1.25:1", false},
        {0, 1080, "", false},
        // More than 1% wider than 16:9: 1940 x 9 = 17460 > 1080 x 16 x 1.01 = 17452.8, 1939 x 9 = 17451 is
        // not.
        {1940, 1080, "16:9", true},
        {1939, 1080, "16:9", false},
        {1280, 0, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(aspect_name(c.w, c.h), c.name) << c.w << "x" << c.h;
        EXPECT_EQ(wider_than_16_9(c.w, c.h), c.wider) << c.w << "x" << c.h;
    }
}

TEST(PageValues, ShareWords) {
    // Most shares sit on either side of a limit: 67 and 66, 59 and 58, 33 and 32, 1 and 0. Zero
    // and negative shares are "unknown" rather than very low.
    const std::pair<int32_t, const char*> cases[] = {{99, "native (DLAA)"},
                                                     {100, "native (DLAA)"},
                                                     {67, "quality"},
                                                     {66, "balanced"},
                                                     {59, "balanced"},
                                                     {58, "performance"},
                                                     {50, "performance"},
                                                     {33, "ultra performance"},
                                                     {32, "below ultra performance"},
                                                     {1, "below ultra performance"},
                                                     {0, "unknown"},
                                                     {-5, "unknown"}};
    for (auto [share, word] : cases)
        EXPECT_STREQ(share_word(share), word) << share;
}

TEST(PageValues, NextStartLine) {
    struct Case {
        const char *output, *ultrawide, *ratio;
        bool overflow;
        const char* line;
    };
    // The ratio scales the output per side: 0.5 of 3840 x 1620 is 1920 x 810. "0" and unreadable
    // text count as 0.5, and 1.5 is held at 1. The overflow flag lifts the limit of half per side
    // above 1440p, so the same settings give 1920 x 1080 without it and 3840 x 2160 with it. "OFF"
    // is accepted in capitals, and "console" gives no line because its size is not known
    // beforehand.
    const Case cases[] = {
        {"2160p", "auto", "1.0", false,
         "Next start: 1920 x 1080 rendered into 3840 x 2160 (above 1440p the game's render-target pool holds "
         "half per side at most)"},
        {"2160p", "auto", "1.0", true, "Next start: 3840 x 2160 rendered into 3840 x 2160"},
        {"1080p", "auto", "0", false, "Next start: 960 x 540 rendered into 1920 x 1080"},
        {"1080p", "auto", "junk", false, "Next start: 960 x 540 rendered into 1920 x 1080"},
        {"1080p", "auto", "0.1", false, "Next start: 480 x 270 rendered into 1920 x 1080"}, // clamped to 0.25
        {"1080p", "auto", "1.5", false, "Next start: 1920 x 1080 rendered into 1920 x 1080"},
        {"5120x2160", "auto", "0.5", false, "Next start: 1920 x 810 rendered into 3840 x 1620, ultrawide"},
        {"5120x2160", "OFF", "0.5", false,
         "Next start: 2560 x 1080 rendered into 5120 x 2160"}, // 2560 x 1080 is exactly half: no pool note
        {"console", "auto", "1", false, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(next_start_line(c.output, c.ultrawide, c.ratio, c.overflow, 0, 0), c.line)
            << c.output << " " << c.ratio;
}

// The figures fit the lower of hz - 3 and hz - hz x hz / 3600, with a floor of 1. At 60 that is 57
// against 59, at 144 it is 138.24 against 141, and at 165 it is 157.4375, cut to 157. At 2 both
// fall below the floor.
TEST(PageValues, VrrFrameCap) {
    EXPECT_DOUBLE_EQ(vrr_frame_cap(60), 57);
    EXPECT_DOUBLE_EQ(vrr_frame_cap(144), 138.24);
    EXPECT_EQ(int(vrr_frame_cap(165)), 157);
    EXPECT_DOUBLE_EQ(vrr_frame_cap(2), 1);
}

// One table for the rule each row uses to pick its entry from the stored value.
TEST(PageValues, IndexRules) {
    struct Case {
        const char* what;
        int got, want;
    };
    hid::PlaySettings::Picture vivid{1.1, 1.15, -0.03, 1.0};
    // The product differs from 1.15 in its last digits, so an exact comparison would lose the
    // preset after a slider had been moved away and back.
    hid::PlaySettings::Picture nudged{1.1, 23 * 0.05, -0.03, 1.0}; // a slider's 23 steps: 1.1500000000000001
    hid::PlaySettings::Picture custom{1.15, 1.15, -0.03, 1.0};
    // Entry 0 is the default device, so listed names start at 1. "Speakers" stands at positions 0
    // and 2, and the later one gives entry 3.
    const std::vector<std::string> devices{"Speakers", "Headset", "Speakers"};
    // -1 means that no entry fits the stored value, but the rules differ by row. An unmatched
    // window mode falls back to 0, while an unknown language gives -1 and only an empty one gives
    // 0. Letter case counts for window modes and devices, not for languages or frame generation.
    // An entry's number need not be its value: frame generation "3" is entry 2, and "2" has none.
    const Case cases[] = {
        {"window mode borderless", window_mode_index("borderless"), 1},
        {"window mode Borderless", window_mode_index("Borderless"), 0},
        {"window mode exclusive", window_mode_index("exclusive"), 2},
        {"monitor 3 of 2", monitor_index(3, 2), -1},
        {"monitor 2 of 2", monitor_index(2, 2), 2},
        {"window 1366 x 768", window_size_index(1366, 768), -1},
        {"window 2560 x 1440", window_size_index(2560, 1440), 3},
        {"filter 2", filter_index(2), -1},
        {"filter 5", filter_index(5), 2},
        {"frame generation 3", frame_gen_index("3"), 2},
        {"frame generation 2", frame_gen_index("2"), -1},
        {"frame generation DLSS", frame_gen_index("DLSS"), 1},
        {"pad map 8192", padmap_choice(8192), 12},
        {"pad map 3", padmap_choice(3), -1},
        {"pad map 0", padmap_choice(0), 1},
        {"pad map default", padmap_choice(hid::kPadMapDefault), 0},
        {"pad map right stick", padmap_choice(1u << 5), 17},
        {"haptic 7", haptic_index(7), 3},
        {"language japanese", language_index("japanese"), 3},
        {"language empty", language_index(""), 0},
        {"language Klingon", language_index("Klingon"), -1},
        {"device DEFAULT", device_index("DEFAULT", devices), -1},
        {"device default", device_index("default", devices), 0},
        {"device Speakers (last wins)", device_index("Speakers", devices), 3},
        {"picture vivid", picture_preset_index(vivid), 1},
        {"picture vivid after a nudge", picture_preset_index(nudged), 1},
        {"picture contrast 1.15", picture_preset_index(custom), -1},
        {"picture neutral", picture_preset_index({1, 1, 0, 1}), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // Choices map back to the values they were read from.
    for (int c = 0; c < 18; ++c)
        EXPECT_EQ(padmap_choice(padmap_value(c)), c);
    // The lookup ignores case, but the table holds the spelling "Japanese", so an entry chosen
    // from it has the standard form.
    EXPECT_STREQ(kLanguageValues[language_index("japanese")], "Japanese");
}

TEST(PageValues, OutputSizeListKeptForTheSameMonitor) {
    OutputSizeList list;
    build_output_size_list(list, 3440, 1440);
    // Twelve fixed sizes plus the monitor's own, added last. The assertion guards the reads of
    // index 12 below.
    ASSERT_EQ(list.values.size(), 13u);
    EXPECT_EQ(list.this_monitor, 12);
    EXPECT_EQ(list.values[12], "3440x1440");
    EXPECT_EQ(list.labels[12], "This monitor: 3440 x 1440 (21:9)");
    EXPECT_EQ(list.labels[8], "21:9 ultrawide  5120 x 2160 (drawn at 3840 x 1620)");
    EXPECT_EQ(list.labels[1], "16:9  1280 x 720");
    EXPECT_EQ(list.labels[0], "Console (the game's choice: 1440p docked)");
    // The pointers refer to the strings in labels, so they have to be renewed whenever that list
    // is rebuilt.
    EXPECT_STREQ(list.label_ptrs[12], list.labels[12].c_str());
    build_output_size_list(list, 3440, 1440);
    EXPECT_EQ(list.rebuilds, 1u);
    // Odd sides are rounded down to even, so 3441 x 1441 gives "3440x1440" again and the list is
    // kept.
    build_output_size_list(list, 3441, 1441); // the same even size text
    EXPECT_EQ(list.rebuilds, 1u);
    // Without a monitor size the thirteenth entry goes away. That changes the list, so this call
    // counts as the second rebuild.
    build_output_size_list(list, 0, 0);
    EXPECT_EQ(list.rebuilds, 2u);
    EXPECT_EQ(list.values.size(), 12u);
    EXPECT_EQ(list.this_monitor, -1);
}

TEST(PageValues, FrameTimeFiguresMatchPythonStatistics) {
    std::vector<float> ms;
    uint32_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        // A fixed seed and wrapping unsigned arithmetic give the same 300 values on each run, from
        // 10 to just under 30 ms. The shift drops the low bits, which repeat quickly in such a
        // generator.
        x = x * 1103515245u + 12345u;
        ms.push_back(10.0f + float((x >> 8) % 20000) / 1000.0f);
    }
    const auto dir = qorn_test::scratch_dir("frame_figures_");
    const auto file = dir / "ms.txt";
    {
        // The inner block closes the stream, so the values are on disk before Python opens the
        // file.
        std::ofstream out(file);
        for (float v : ms) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.17g\n", double(v)); // exact: the float as a double
            out << buf;
        }
    }
    int status = 0;
    // Index 297 of the sorted values is 0.99 x 300 counted from zero, which leaves two values
    // above it. repr prints enough digits for the doubles to be read back exactly.
    const std::string py =
        qorn_test::run("python3 -c \"import statistics,sys; v=[float(l) for l in open(sys.argv[1])]; "
                       "print(repr(statistics.fmean(v)), repr(sorted(v)[297]), repr(max(v)))\" '" +
                           file.string() + "'",
                       &status);
    ASSERT_EQ(status, 0) << py;
    std::istringstream in(py);
    double mean = 0, p99 = 0, worst = 0;
    in >> mean >> p99 >> worst;
    const FrameTimeFigures f = frame_time_figures(ms);
    // The mean depends on how the sum is rounded, so it gets a tolerance. The 99th percentile and
    // the worst are values picked from the list and must match exactly.
    EXPECT_NEAR(f.average, mean, 1e-9);
    EXPECT_DOUBLE_EQ(f.p99, p99);
    EXPECT_DOUBLE_EQ(f.worst, worst);
    EXPECT_NEAR(f.fps, 1000 / mean, 1e-9);

    // The graph's top stays above the longest frame: 41.65 over 40 ms here, and 34 over 20 ms for
    // the single frame below.
    EXPECT_NEAR(frame_time_figures({16.0f, 40.0f}).scale_top, 41.65f, 1e-4);
    EXPECT_FLOAT_EQ(frame_time_figures({20.0f}).scale_top, 34.0f);
    // An empty list must give zeros instead of dividing by its length.
    const FrameTimeFigures none = frame_time_figures({});
    EXPECT_EQ(none.average, 0);
    EXPECT_EQ(none.p99, 0);
    EXPECT_EQ(none.worst, 0);
}

// The Debug tab's phase sampler on injected totals and present counts.
TEST(PhaseSampler, NothingOnTheFirstSampleThenPerFrameTimesAndShares) {
    PhaseSampler s;
    double totals[23] = {};
    for (double& t : totals)
        t = 10;
    // The totals are running sums, so the first sample only sets the starting point. The 10 ms
    // already in each total must not appear as time per frame.
    sample_frame_phases(s, 1.0, 100, totals);
    EXPECT_EQ(s.frame_ms, 0);
    EXPECT_EQ(s.per_frame[1], 0);
    EXPECT_FALSE(s.sampled_twice);
    totals[1] = 40; // 30 ms of replay over the next 30 frames
    totals[9] = 25;
    sample_frame_phases(s, 1.2, 130, totals); // under half a second: nothing
    EXPECT_EQ(s.per_frame[1], 0);
    // Exactly half a second after the first sample is enough. The skipped call did not move the
    // starting point: (40 - 10) / 30 = 1.0 and (25 - 10) / 30 = 0.5 ms per frame, over 500 ms.
    sample_frame_phases(s, 1.5, 130, totals);
    EXPECT_DOUBLE_EQ(s.per_frame[1], 1.0);
    EXPECT_DOUBLE_EQ(s.per_frame[9], 0.5);
    EXPECT_DOUBLE_EQ(s.per_frame[0], 0);
    EXPECT_NEAR(s.frame_ms, 500.0 / 30, 1e-9);
    EXPECT_NEAR(s.per_frame[1] * 100 / s.frame_ms, 6.0, 1e-9); // the share column
    // No frame presented since: only the totals move on.
    totals[1] = 100;
    // The old figures stay, as there are no frames to divide by, but the 60 ms added to the total
    // are absorbed.
    sample_frame_phases(s, 2.1, 130, totals);
    EXPECT_DOUBLE_EQ(s.per_frame[1], 1.0);
    sample_frame_phases(s, 2.7, 160, totals);
    // The total has not grown since the previous call. Had that call left the totals alone, this
    // would be (100 - 40) / 30 = 2.
    EXPECT_DOUBLE_EQ(s.per_frame[1], 0.0);
    // Time and frame count still run from the sample at 1.5 s, so the span is 2.7 - 1.5 = 1.2 s.
    EXPECT_NEAR(s.frame_ms, 1200.0 / 30, 1e-9); // since the last counted sample
}

TEST(PhaseSampler, SummaryButtonLogsTheDiagnosticsText) {
    const auto dir = qorn_test::scratch_dir("frame_summary_");
    const auto log = dir / "zelk.log";
    // The log must be open before the summary is written, because the test reads its text back
    // from this file.
    open_log(log.c_str(), LOG_INFO, 0, 0, 0);
    ImGuiContext* ctx = ImGui::CreateContext();
    write_frame_time_summary();
    EXPECT_EQ(row_state().save_message, "Frame time summary written to the log.");
    EXPECT_FALSE(row_state().save_error);
    ImGui::DestroyContext(ctx);
    // Without the flush, the message could still be waiting in memory when the file is read.
    flush_log_now();
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    // The log keeps a message on one line: its line break is written as a blank.
    const std::string text = ss.str(), summary = diag::describe_frame_times(30);
    // Only the summary's first line is compared, since the log has no line breaks within a
    // message. The summary is built a second time here, so both calls must give the same first
    // line.
    EXPECT_NE(text.find("menu: frame times (F1 menu): " + summary.substr(0, summary.find('\n'))),
              std::string::npos)
        << text;
}
