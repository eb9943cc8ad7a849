// Input recordings: Python writes with its own printf-style formatting and reads ours; the
// reader's errors as one table; the sparse recording and replay lookup rules; json_escape of
// every byte as Python's json reads it.
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "tt/frame_time_stats.h"
#include "tt/input_recording.h"
#include "tt/tt_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace zelk::tt;

namespace {

// A file that cannot be opened gives an empty string, so the comparison with it fails rather than
// the read.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fields not named here keep PadFrame's defaults, which the formatted recordings below show as 0.
PadFrame pad(uint64_t buttons, int16_t lx = 0, float mdx = 0) {
    PadFrame p;
    p.buttons = buttons;
    p.lx = lx;
    p.mouse_dx = mdx;
    return p;
}

} // namespace

TEST(InputRecording, PythonWrittenFileReadsAndOursReadsInPython) {
    fs::path dir = qorn_test::scratch_dir("tt_rec");
    fs::path py = dir / "rec.txt";
    // Python's own %-formatting of the same fields; an empty first line and a comment are fine.
    qorn_test::run(
        "python3 -c \"import "
        "sys\nrows=[(0,0x1,-32768,32767,5,-5,0.0,0.0),(7,0xdeadbeefcafe,0,0,0,0,1.5,-2.25),"
        "(8,0x0,0,0,0,0,0.1,3e-7)]\nout=open(sys.argv[1],'w')\nout.write('\\n# nxin 1\\n# made by "
        "python\\n')\n"
        "[out.write('%d 0x%x %d %d %d %d %.9g %.9g\\n' % r) for r in rows]\nout.write('end 20\\n')\" '" +
        py.string() + "'");
    // The three rows cover frames 0, 7 and 8. The blank line ahead of the header is accepted, and
    // the gap between 0 and 7 needs no entries.
    InputRecording rec;
    std::string error;
    ASSERT_TRUE(load_recording(rec, py.string(), &error)) << error;
    ASSERT_EQ(rec.entries.size(), 3u);
    // This value needs 48 bits, so it would be cut if the buttons passed through a 32-bit type.
    // The stick values below are the two ends of the int16_t range.
    EXPECT_EQ(rec.entries[1].pad.buttons, 0xdeadbeefcafeull);
    EXPECT_EQ(rec.entries[0].pad.lx, -32768);
    EXPECT_EQ(rec.entries[0].pad.ly, 32767);
    // Nine significant digits are enough to bring a float back unchanged, which is why both
    // writers use %.9g.
    EXPECT_FLOAT_EQ(rec.entries[2].pad.mouse_dy, 3e-7f);
    EXPECT_EQ(rec.end_frame, 20u);

    // Ours back through Python: the same numbers, and the same text as Python formats them.
    fs::path ours = dir / "ours.txt";
    ASSERT_TRUE(save_recording(rec, ours.string(), &error)) << error;
    std::string reread = qorn_test::run(
        "python3 -c \"import sys\nlines=open(sys.argv[1]).read().split('\\n')\nassert lines[0]=='# nxin 1'\n"
        "for l in lines[1:]:\n  f=l.split()\n  if not f: continue\n  if f[0]=='end': print('end', "
        "int(f[1])); continue\n"
        "  v=(int(f[0]),int(f[1],16))+tuple(int(x) for x in f[2:6])+tuple(float(x) for x in f[6:])\n"
        "  print('%d 0x%x %d %d %d %d %.9g %.9g' % v)\" '" +
        ours.string() + "'");
    // Python checks the header itself and does not print it, so it is put back here. If its assert
    // fails it prints no lines, and the comparison fails too.
    EXPECT_EQ("# nxin 1\n" + reread, slurp(ours));
    InputRecording again;
    // Parsing our text and formatting it again must give the same text, so a field lost or rounded
    // on the way shows without comparing entries one by one.
    ASSERT_TRUE(parse_recording(again, format_recording(rec), &error)) << error;
    EXPECT_EQ(format_recording(again), format_recording(rec));
}

TEST(InputRecording, ReaderErrorsAsOneTable) {
    // A null error marks a text that must parse; otherwise the message must match in full, line
    // number included.
    struct Row {
        const char* text;
        const char* error;
    };
    // The range rows sit one step past the limit: 32768 and -32769 for a stick, 2^64 for buttons
    // and for a frame. 1e39 is above the largest float, about 3.4e38, and is reported as
    // non-numeric. When an entry follows 'end', the error names the line of the 'end', 2, and not
    // that of the entry, 4. The last row shows what is allowed: tabs, CRLF, spaces within the
    // header, 0X and a leading plus.
    const Row rows[] = {
        {"# made first\n# nxin 1\n", "line 1: expected header '# nxin 1' as the first line"},
        {"", "line 1: missing header '# nxin 1'"},
        {"# nxin 1\n0 0x0 0 0 0 0 0\n", "line 2: expected 8 fields, got 7"},
        {"# nxin 1\n0 0x0 32768 0 0 0 0 0\n", "line 2: out of range stick lx '32768'"},
        {"# nxin 1\n0 0x0 0 -32769 0 0 0 0\n", "line 2: out of range stick ly '-32769'"},
        {"# nxin 1\n0 0x0 0 0 1e3 0 0 0\n", "line 2: non-numeric stick rx '1e3'"},
        {"# nxin 1\n0 0x0 0 0 0 + 0 0\n", "line 2: non-numeric stick ry '+'"},
        {"# nxin 1\n0 12 0 0 0 0 0 0\n", "line 2: non-numeric buttons '12'"},
        {"# nxin 1\n0 0x 0 0 0 0 0 0\n", "line 2: non-numeric buttons '0x'"},
        {"# nxin 1\n0 0x1g 0 0 0 0 0 0\n", "line 2: non-numeric buttons '0x1g'"},
        {"# nxin 1\n0 0x00000000000000001 0 0 0 0 0 0\n", nullptr}, // leading zeros are not significant
        {"# nxin 1\n0 0x10000000000000000 0 0 0 0 0 0\n",
         "line 2: out of range buttons '0x10000000000000000'"},
        {"# nxin 1\n18446744073709551616 0x0 0 0 0 0 0 0\n",
         "line 2: out of range frame '18446744073709551616'"},
        {"# nxin 1\n-1 0x0 0 0 0 0 0 0\n", "line 2: non-numeric frame '-1'"},
        {"# nxin 1\n5 0x0 0 0 0 0 0 0\n5 0x1 0 0 0 0 0 0\n", "line 3: frame 5 is not above previous frame 5"},
        {"# nxin 1\n0 0x0 0 0 0 0 nan 0\n", "line 2: non-numeric mouse-dx 'nan'"},
        {"# nxin 1\n0 0x0 0 0 0 0 0 inf\n", "line 2: non-numeric mouse-dy 'inf'"},
        {"# nxin 1\n0 0x0 0 0 0 0 1x 0\n", "line 2: non-numeric mouse-dx '1x'"},
        {"# nxin 1\n0 0x0 0 0 0 0 1e39 0\n", "line 2: non-numeric mouse-dx '1e39'"},
        {"# nxin 1\nend 3\n\n4 0x0 0 0 0 0 0 0\n", "line 2: 'end' must be the last line"},
        {"# nxin 1\nend 3\nend 4\n", "line 3: duplicate 'end' line"},
        {"# nxin 1\nend\n", "line 2: 'end' line needs exactly one frame number"},
        {"# nxin 1\nend x\n", "line 2: non-numeric end frame 'x'"},
        {"# nxin 1\n9 0x0 0 0 0 0 0 0\nend 8\n", "line 3: end frame 8 is below last entry frame 9"},
        {"\t\r\n  # \t nxin  1 \r\n# c\n0\t0X1F 1 -1 +2 0 0.5 -0.5\r\nend 1\n", nullptr},
    };
    for (const Row& row : rows) {
        InputRecording rec;
        std::string error;
        bool ok = parse_recording(rec, row.text, &error);
        if (row.error) {
            EXPECT_FALSE(ok) << row.text;
            EXPECT_EQ(error, row.error) << row.text;
        } else {
            EXPECT_TRUE(ok) << row.text << ": " << error;
        }
    }
    // A failed open has no line to name, so the message gives the path instead.
    InputRecording rec;
    std::string error;
    EXPECT_FALSE(load_recording(rec, "/nonexistent/rec.txt", &error));
    EXPECT_EQ(error, "cannot open /nonexistent/rec.txt");
}

TEST(InputRecording, SparseRecordingAndReplayLookup) {
    InputRecording still;
    // Thirty equal frames leave one entry, at frame 0. The end line still counts them: it is the
    // last recorded frame plus one, 29 + 1 = 30.
    for (uint64_t f = 0; f < 30; ++f)
        record_frame(still, f, pad(0));
    EXPECT_EQ(format_recording(still), "# nxin 1\n0 0x0 0 0 0 0 0 0\nend 30\n");

    InputRecording rec;
    for (uint64_t f = 0; f < 20; ++f) {
        // Buttons change at 5 and the stick at 15. The mouse moves in frame 10 alone, which takes
        // two entries: one at 10 with 2.5 and one at 11 that sets it back to 0. With the first
        // frame that makes five.
        PadFrame p = pad(f >= 5 ? 0x4 : 0, f >= 15 ? 100 : 0, f == 10 ? 2.5f : 0.0f);
        record_frame(rec, f, p);
    }
    record_frame(rec, 19, pad(0xff)); // a frame not above the last one is ignored
    ASSERT_EQ(rec.entries.size(), 5u);
    const uint64_t frames[] = {0, 5, 10, 11, 15};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(rec.entries[i].frame, frames[i]);
    // Without this zero at frame 11, the lookup for frame 12 would find the entry of frame 10,
    // which holds the movement.
    EXPECT_EQ(rec.entries[3].pad.mouse_dx, 0.0f);
    EXPECT_EQ(rec.end_frame, 20u);

    struct Look {
        uint64_t frame, buttons;
        int16_t lx;
        float mdx;
    };
    // A frame without an entry takes the nearest one before it: 9 reads the entry of 5, and 12
    // that of 11. Frame 99 lies past the end at 20 and still gets the last entry, from 15.
    const Look looks[] = {{4, 0, 0, 0},     {5, 4, 0, 0},  {9, 4, 0, 0},
                          {10, 4, 0, 2.5f}, {12, 4, 0, 0}, {99, 4, 100, 0}};
    for (const Look& l : looks) {
        PadFrame p = recorded_pad_at(rec, l.frame);
        EXPECT_EQ(p.buttons, l.buttons) << l.frame;
        EXPECT_EQ(p.lx, l.lx) << l.frame;
        EXPECT_EQ(p.mouse_dx, l.mdx) << l.frame;
    }
    InputRecording late;
    record_frame(late, 7, pad(1));
    EXPECT_EQ(recorded_pad_at(late, 3).buttons, 0u); // before the first entry: zeros
}

// Every byte, and malformed UTF-8 among good sequences: Python's json must read the text back,
// good sequences unchanged and every stray byte as U+FFFD.
TEST(JsonEscape, EveryByteAndMalformedUtf8ReadAsJson) {
    fs::path dir = qorn_test::scratch_dir("tt_json");
    std::string all;
    // In rising order the bytes from 0x80 up form no valid sequence: the continuation bytes come
    // first with no lead byte, and then each lead byte is followed by another lead byte. So 128
    // replacement characters are expected. The string also holds a NUL, so the escaping must go by
    // length.
    for (int b = 0; b < 256; ++b)
        all += char(b);
    // Good sequences of two, three and four bytes, then bad ones: an overlong form (2 bytes), a
    // surrogate (3), a byte that cannot start a sequence (1) and a sequence cut short (2). The
    // expected text has one U+FFFD for each of those bytes. The spaces also end the C++ hex
    // escapes, which would otherwise take in letters such as the b of "bad".
    const std::string mixed =
        "ok \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 bad \xc0\xaf \xed\xa0\x80 \xf5 \xe2\x82 end";
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before Python opens it.
    std::ofstream(dir / "a.json") << "[\"" << json_escape(all) << "\",\"" << json_escape(mixed) << "\"]";
    std::string out = qorn_test::run(
        "python3 -c \"import json,sys\nall_,mixed=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "exp=bytes(range(128)).decode()+'\\ufffd'*128\nprint(all_==exp)\n"
        "print(ascii(mixed))\" '" +
        (dir / "a.json").string() + "'");
    // ascii() spells characters outside ASCII as escapes, so the result does not hang on the
    // locale of the Python process.
    EXPECT_EQ(out, "True\n'ok \\xe9 \\u20ac \\U0001f600 bad \\ufffd\\ufffd \\ufffd\\ufffd\\ufffd \\ufffd "
                   "\\ufffd\\ufffd end'\n");
}

// Frame-time statistics against Python's statistics module on random samples, and the small
// cases: one sample, no samples, a 16.667 ms mean.
TEST(FrameTimeStats, MatchPythonStatistics) {
    // The fixed seed gives the same samples on each run with the same Python. It prints three
    // lines: 1000 intervals and 300 waits in nanoseconds, then the expected figures in
    // milliseconds.
    std::string text =
        qorn_test::run("python3 -c \"import random,statistics as st\nrandom.seed(7)\n"
                       "iv=[random.randrange(8000000,40000000) for _ in "
                       "range(1000)]\nw=[random.randrange(0,2000000) for _ in range(300)]\n"
                       "print(' '.join(map(str,iv)))\nprint(' '.join(map(str,w)))\nm=[v*1e-6 for v in "
                       "iv]\ns=sorted(m)\nws=sorted(v*1e-6 for v in w)\n"
                       "print('%.9f %.9f %.9f %.9f %.9f' % (st.fmean(m), st.pstdev(m), "
                       "s[min(len(s)-1,int(0.99*len(s)))], ws[min(len(ws)-1,int(0.99*len(ws)))], "
                       "sum(1 for v in ws if v>0.5)/len(ws)))\"");
    std::istringstream lines(text);
    std::string a, b, c;
    std::getline(lines, a), std::getline(lines, b), std::getline(lines, c);
    FrameTimeSamples samples;
    std::istringstream ia(a), ib(b), ic(c);
    for (uint64_t v; ia >> v;)
        samples.intervals_ns.push_back(v);
    for (uint64_t v; ib >> v;)
        samples.waits_ns.push_back(v);
    // Overruns are counted apart from the waits, and the share is taken over both: 100 / (300 +
    // 100) = 0.25.
    samples.overran = 100;
    double mean, sd, p99, late_p99, late_share;
    ic >> mean >> sd >> p99 >> late_p99 >> late_share;
    FrameTimeStats s = frame_time_stats(samples);
    EXPECT_EQ(s.count, 1000u);
    EXPECT_NEAR(s.mean, mean, 1e-6);
    // pstdev divides by n, not n - 1. With 1000 samples and a deviation of about 9 ms, the two
    // differ by far more than this tolerance.
    EXPECT_NEAR(s.stddev, sd, 1e-6);
    // The 99th percentile is a sample, not an interpolated value: element int(0.99 * 1000) = 990
    // of the sorted list, counted from 0. The index is capped at the last element, which matters
    // for very short lists.
    EXPECT_NEAR(s.p99, p99, 1e-9);
    EXPECT_NEAR(s.late_p99, late_p99, 1e-9);
    // The late share is the part of the 300 waits that is above 0.5 ms; the overruns do not enter
    // it.
    EXPECT_NEAR(s.late_share, late_share, 1e-8); // Python printed 9 decimals
    EXPECT_DOUBLE_EQ(s.overrun_share, 0.25);

    // One interval and no waits: 1000 / 16.667 is about 59.999 fps, and the wait figure must come
    // out as 0.
    FrameTimeStats one = frame_time_stats({{16667000}, {}, 0});
    EXPECT_DOUBLE_EQ(one.p99, 16.667);
    EXPECT_NEAR(one.fps, 60.0, 0.01);
    EXPECT_EQ(one.late_max, 0.0);
    // With no samples there is nothing to divide by, so the rates and shares must be 0 and not
    // NaN.
    FrameTimeStats none = frame_time_stats({});
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.fps, 0.0);
    EXPECT_EQ(none.overrun_share, 0.0);
}
