// The movie title (samples/movie) through the real entry path: each build runs in a copy of its
// run folder, plays the clip in its RomFS through the game's movie calls and writes every frame
// and PCM block it received; those are compared with ffmpeg's own decode of the same clip.
#include "av1_clips.h"

#include "support/run_command.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum Kind : uint32_t { kFrame = 1, kPcm = 2, kPassEnd = 3 };

// What the game received in one pass through the movie.
struct Pass {
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> frame_times;
    std::vector<uint8_t> pcm;
    std::vector<int64_t> block_times;
};

struct TitleRun {
    int exit_code = -1;
    std::string log;
    std::vector<Pass> passes; // the last one may lack its end record (the AV1 player writes none)
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the build in a copy of its run folder whose settings end with `media` (a [media] section's
// lines) and whose RomFS holds `clip` (the built one when empty).
TitleRun run_title(const char* title, const fs::path& dir, const std::string& media = "",
                   const std::vector<uint8_t>& clip = {}, const std::string& prefix = "") {
    const fs::path built = fs::path(title).parent_path();
    std::ofstream(dir / "Tervalis.ini") << slurp(built / "Tervalis.ini") << "\n[media]\n" << media;
    fs::copy(built / "romfs", dir / "romfs");
    if (!clip.empty()) {
        const fs::path only = fs::directory_iterator(dir / "romfs")->path();
        std::ofstream(only, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(clip.data()), static_cast<std::streamsize>(clip.size()));
    }
    TitleRun r;
    int status = 0;
    qorn_test::run("cd '" + dir.string() + "' && MOVIE_TITLE_OUT=out.bin " + prefix + "'" + title +
                       "' --headless >out.txt 2>&1",
                   &status);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.log = slurp(dir / "zelk.log") + slurp(dir / "out.txt");
    const std::string out = slurp(dir / "out.bin");
    r.passes.emplace_back();
    for (size_t at = 0; at + 16 <= out.size();) {
        uint32_t head[2];
        int64_t time;
        std::memcpy(head, out.data() + at, 8);
        std::memcpy(&time, out.data() + at + 8, 8);
        at += 16;
        if (at + head[1] > out.size()) break;
        const auto* bytes = reinterpret_cast<const uint8_t*>(out.data() + at);
        at += head[1];
        Pass& p = r.passes.back();
        if (head[0] == kFrame) {
            p.frames.emplace_back(bytes, bytes + head[1]);
            p.frame_times.push_back(time);
        } else if (head[0] == kPcm) {
            p.pcm.insert(p.pcm.end(), bytes, bytes + head[1]);
            p.block_times.push_back(time);
        } else if (head[0] == kPassEnd) {
            r.passes.emplace_back();
        }
    }
    if (r.passes.back().frames.empty() && r.passes.back().pcm.empty()) r.passes.pop_back();
    return r;
}

// The built clip, copied out of the run folder so that reference files land beside the copy.
fs::path clip_copy(const char* title, const fs::path& dir) {
    const fs::path built = fs::directory_iterator(fs::path(title).parent_path() / "romfs")->path();
    fs::create_directories(dir / "ref");
    const fs::path copy = dir / "ref" / built.filename();
    fs::copy_file(built, copy);
    return copy;
}

TEST(MovieTitle, NewerModelGetsLibaomsPicturesAtFfprobesTimesInFramesSizedAsAdvertised) {
    struct Case {
        const char* what;
        const char* media;
        const char* start_line; // a part of the installer's line
        bool pictures;
        int processors = 0; // run under taskset on the first this many processors
    } cases[] = {
        {"defaults", "", "movie::VideoDecoder on the host: AV1 through dav1d", true},
        {"8 threads, frame delay 8", "video_decoder_threads = 8\nvideo_decoder_frame_delay = 8\n",
         "(8 threads at above normal priority, frame delay 8,", true},
        // The game's wait loop still ends: the end frame comes at the first packet.
        {"movies = skip", "movies = skip\n", "[media] movies = skip: movie::VideoDecoder on the host", false},
        // The automatic count follows the processors the process may run on, not the machine's.
        {"taskset 0-7", "", "(4 threads at above normal priority", false, 8},
        {"taskset 0-11", "", "(6 threads at above normal priority", false, 12},
    };
    const int usable = std::stoi(qorn_test::run("nproc"));
    const fs::path dir = qorn_test::scratch_dir("movie_av1_");
    // An odd size: frames sized by "output-buf-size" hold the last chroma pair of every row.
    const qorn_test::ReferenceFrames ref =
        qorn_test::reference_decode(clip_copy(MOVIE_TITLE_AV1, dir).string());
    ASSERT_EQ(ref.width, 319);
    ASSERT_EQ(ref.height, 179);
    ASSERT_FALSE(ref.nv12.empty()) << "ffmpeg could not decode the clip";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.processors > usable) continue; // a smaller machine cannot show it
        const fs::path run = dir / std::to_string(&c - cases);
        fs::create_directories(run);
        const std::string prefix =
            c.processors ? "taskset -c 0-" + std::to_string(c.processors - 1) + " " : std::string();
        TitleRun r = run_title(MOVIE_TITLE_AV1, run, c.media, {}, prefix);
        ASSERT_EQ(r.exit_code, 0) << r.log;
        EXPECT_NE(r.log.find(c.start_line), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("24 imports routed"), std::string::npos);
        if (c.processors) continue; // the pictures are the defaults' case
        if (!c.pictures) {
            EXPECT_TRUE(r.passes.empty());
            continue;
        }
        ASSERT_EQ(r.passes.size(), 1u);
        const Pass& p = r.passes[0];
        ASSERT_EQ(p.frames.size(), ref.nv12.size());
        for (size_t i = 0; i < p.frames.size(); ++i) {
            ASSERT_EQ(p.frames[i].size(), 319u * 179u + 90u * 320u) << "frame " << i;
            EXPECT_TRUE(p.frames[i] == ref.nv12[i]) << "frame " << i;
        }
        EXPECT_EQ(p.frame_times, ref.times_us);
    }
}

TEST(MovieTitle, OlderModelGetsFfmpegsPicturesAndPcmOnEachPassOfALoopingMovie) {
    const fs::path dir = qorn_test::scratch_dir("movie_mp4_");
    TitleRun r = run_title(MOVIE_TITLE_MP4, dir);
    ASSERT_EQ(r.exit_code, 0) << r.log;
    EXPECT_NE(r.log.find("movie:: on FFmpeg: 41 imports routed to the host"), std::string::npos) << r.log;
    // The title loops with SeekTo(0): the second pass starts from the samples decoded ahead.
    EXPECT_NE(r.log.find("SeekTo(0): loop restart from the samples decoded ahead"), std::string::npos)
        << r.log;

    const std::string clip = clip_copy(MOVIE_TITLE_MP4, dir).string();
    int status = 0;
    qorn_test::run("ffmpeg -v error -y -i '" + clip + "' -an -f rawvideo -pix_fmt nv12 '" + clip +
                       ".nv12' && ffmpeg -v error -y -i '" + clip + "' -vn -f s16le '" + clip + ".s16'",
                   &status);
    ASSERT_EQ(status, 0) << "ffmpeg could not decode the clip";
    const std::vector<uint8_t> nv12 = qorn_test::read_bytes(clip + ".nv12"),
                               pcm = qorn_test::read_bytes(clip + ".s16");
    const size_t frame = 320 * 240 * 3 / 2;
    ASSERT_FALSE(nv12.empty());
    ASSERT_EQ(r.passes.size(), 2u);
    for (size_t pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const Pass& p = r.passes[pass];
        ASSERT_EQ(p.frames.size(), nv12.size() / frame);
        for (size_t i = 0; i < p.frames.size(); ++i)
            ASSERT_TRUE(p.frames[i].size() == frame &&
                        std::equal(p.frames[i].begin(), p.frames[i].end(),
                                   nv12.begin() + static_cast<long>(i * frame)))
                << "frame " << i;
        ASSERT_EQ(p.pcm.size(), pcm.size());
        EXPECT_TRUE(p.pcm == pcm) << "first difference at byte "
                                  << std::mismatch(p.pcm.begin(), p.pcm.end(), pcm.begin()).first -
                                         p.pcm.begin();
        EXPECT_EQ(p.frame_times.front(), 0);
        EXPECT_TRUE(std::is_sorted(p.frame_times.begin(), p.frame_times.end()));
        EXPECT_EQ(p.block_times.front(), 0);
    }
}

// A cut movie in the RomFS: SetDataSource answers the game 4096 (the title's check 21) and the
// process ends normally.
TEST(MovieTitle, OlderModelTitleWithACutMovieIsRefusedWithoutACrash) {
    const fs::path dir = qorn_test::scratch_dir("movie_cut_");
    std::vector<uint8_t> clip = qorn_test::read_bytes(clip_copy(MOVIE_TITLE_MP4, dir).string());
    ASSERT_GT(clip.size(), 4096u);
    clip.resize(clip.size() / 3);
    TitleRun r = run_title(MOVIE_TITLE_MP4, dir, "", clip);
    EXPECT_EQ(r.exit_code, 21) << r.log;
    EXPECT_NE(r.log.find("movie title: MP4 movie failed (21)"), std::string::npos) << r.log;
}

} // namespace
