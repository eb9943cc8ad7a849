// The movie source on FFmpeg: clips made by the ffmpeg tool, every picture and every PCM byte
// compared with ffmpeg's own decode, times with ffprobe's.
#include "media/movie_source.h"
#include "media/mp4_edit_scan.h"

#include "support/run_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <unistd.h>

using namespace zelk::media;

namespace {

// A file that is missing or cannot be opened gives an empty vector, not an error, so the tests
// assert on emptiness to notice a clip that was not made.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file made by the command in the build's cache folder (written to a temporary name first).
std::filesystem::path cached(const std::string& name, const std::string& command) {
    std::filesystem::path dir = std::filesystem::path(QORN_BINARY_DIR) / "media_clips";
    std::filesystem::create_directories(dir);
    std::filesystem::path path = dir / name;
    // An existing file is reused by name alone, whatever the command says. After changing a
    // command, change the name too or clear the folder, or the old clip is still tested.
    if (std::filesystem::exists(path)) return path;
    // The process id keeps test processes running at the same time from writing one temporary
    // file. The real extension stays last because ffmpeg picks the container from it when the
    // command has no -f for the output.
    std::string tmp = path.string() + ".tmp" + std::to_string(getpid()) + path.extension().string();
    std::string cmd = command;
    // The command must contain {out}: without it find gives npos and replace throws
    // std::out_of_range. Only the first one is replaced.
    cmd.replace(cmd.find("{out}"), 5, "'" + tmp + "'");
    int status = 0;
    qorn_test::run(cmd + " 2>/dev/null", &status);
    // The rename happens only after a zero exit status, so a half-written clip never gets the
    // final name and is never reused. On failure the returned path simply does not exist.
    if (status == 0 && std::filesystem::exists(tmp)) std::filesystem::rename(tmp, path);
    return path;
}

// One second at 30 pictures per second, with stereo 48 kHz sound. The picture test and the sound
// test share this one cached file.
std::filesystem::path mp4_clip() {
    return cached(
        "h264_aac_320x240.mp4",
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 {out}");
}

// The time ffprobe gives the stream's first packet (its stream start_time is 0 once FFmpeg
// itself has applied the edit list).
double ffprobe_first_packet(const std::filesystem::path& clip, const char* stream) {
    return std::stod(qorn_test::run("ffprobe -v error -select_streams " + std::string(stream) +
                                    " -show_entries packet=pts_time -of csv=p=0 '" + clip.string() +
                                    "' | head -1"));
}

int find_track(const MovieSource& s, int kind) {
    for (size_t i = 0; i < s.tracks().size(); ++i)
        if (s.tracks()[i].kind == kind) return static_cast<int>(i);
    return -1;
}

// Every decoded sample of one selected track, until the end.
std::vector<std::pair<int64_t, SampleRef>> read_all(MovieSource& s, int track) {
    std::vector<std::pair<int64_t, SampleRef>> out;
    // The bound ends the loop even if the source never reports an error or the end of the stream.
    for (int guard = 0; guard < 100000; ++guard) {
        uint32_t flags = 0;
        int64_t t = 0;
        SampleRef sample;
        if (s.read_sample(track, &flags, &t, &sample) < 0 || (flags & (kSampleError | kSampleEndOfStream)))
            break;
        // A read can succeed and still bring no sample; that call is skipped and reading goes on.
        if (sample) out.emplace_back(t, sample);
    }
    return out;
}

// An NV12 sample without the row padding of odd widths, as ffmpeg's rawvideo writes it.
std::vector<uint8_t> packed_nv12(const DecodedSample& s) {
    std::vector<uint8_t> out;
    // One chroma row holds a U and a V byte for every two pixels, so an odd width is rounded up:
    // width 5 gives 3 pairs, 6 bytes. An even width stays as it is.
    const size_t w = static_cast<size_t>(s.width), cw = w + (w & 1), pitch = static_cast<size_t>(s.pitch);
    for (int r = 0; r < s.height; ++r)
        out.insert(out.end(), &s.bytes[r * pitch], &s.bytes[r * pitch] + w);
    // The chroma plane follows the luma rows at their full pitch, not at the packed width. It has
    // half as many rows, rounded up.
    const uint8_t* uv = s.bytes.data() + pitch * static_cast<size_t>(s.height);
    for (int r = 0; r < (s.height + 1) / 2; ++r)
        out.insert(out.end(), uv + r * pitch, uv + r * pitch + cw);
    return out;
}

TEST(MovieSource, Mp4PicturesEqualFfmpegsNv12Decode) {
    auto clip = mp4_clip();
    auto data = read_file(clip);
    ASSERT_FALSE(data.empty()) << "ffmpeg could not make the clip";
    auto ref = read_file(cached("h264_aac_320x240.nv12", "ffmpeg -v error -y -i '" + clip.string() +
                                                             "' -an -f rawvideo -pix_fmt nv12 {out}"));
    MovieSource s;
    ASSERT_TRUE(s.open(data.data(), data.size(), kContainerMp4));
    int v = find_track(s, kTrackVideo);
    ASSERT_GE(v, 0);
    EXPECT_EQ(s.tracks()[static_cast<size_t>(v)].mime, "video/avc");
    EXPECT_NEAR(s.tracks()[static_cast<size_t>(v)].frame_rate, 30.0, 0.01);
    ASSERT_EQ(s.select_track(v), 0);
    auto pictures = read_all(s, v);
    // 76800 luma bytes plus half as many for chroma make 115200 bytes, so picture 2 starts at byte
    // 230400 of the reference.
    const size_t frame = 320 * 240 * 3 / 2;
    ASSERT_EQ(pictures.size(), ref.size() / frame);
    for (size_t i = 0; i < pictures.size(); ++i) {
        auto got = packed_nv12(*pictures[i].second);
        // All pictures were read before the first comparison, so a buffer reused between samples
        // would show up here as a mismatch.
        ASSERT_TRUE(std::equal(got.begin(), got.end(), ref.begin() + static_cast<long>(i * frame)))
            << "picture " << i;
    }
    // Back to the start: the first picture again.
    ASSERT_EQ(s.set_position(0), 0);
    uint32_t flags;
    int64_t t;
    SampleRef first;
    ASSERT_EQ(s.read_sample(v, &flags, &t, &first), 0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(packed_nv12(*first) == packed_nv12(*pictures[0].second));
}

TEST(MovieSource, AacPrimingIsTrimmedToFfmpegsPcm) {
    auto clip = mp4_clip();
    auto data = read_file(clip);
    ASSERT_FALSE(data.empty());
    auto ref = read_file(
        cached("h264_aac_320x240.s16", "ffmpeg -v error -y -i '" + clip.string() + "' -vn -f s16le {out}"));
    MovieSource s;
    ASSERT_TRUE(s.open(data.data(), data.size(), kContainerMp4));
    int a = find_track(s, kTrackAudio);
    ASSERT_GE(a, 0);
    const MovieTrack& track = s.tracks()[static_cast<size_t>(a)];
    EXPECT_EQ(track.mime, "audio/mp4a-latm");
    // 1024 priming samples at 48000 Hz last 21333.3 microseconds, and the offset moves them before
    // time zero.
    EXPECT_EQ(track.edit_offset_us, -21333);
    EXPECT_EQ(track.edit_offset_us, std::llround(ffprobe_first_packet(clip, "a") * 1e6));
    ASSERT_EQ(s.select_track(a), 0);
    std::vector<uint8_t> pcm;
    for (auto& [t100, sample] : read_all(s, a)) {
        // Sample times are in units of 100 ns, so dividing by 10 gives microseconds. A sample at
        // time 0 lands at -21333 once the offset is added.
        int64_t time_us = t100 / 10 + track.edit_offset_us;
        uint64_t skip = leading_trim_bytes(time_us, track.sample_rate, track.channels);
        // This must come before the insert: a skip larger than the sample would put the start of
        // the copied range past its end. A first sample of 4096 bytes at -21333 is dropped whole.
        if (time_us < 0 && skip >= sample->total_length()) continue; // wholly before the start
        pcm.insert(pcm.end(), sample->bytes.begin() + static_cast<long>(skip), sample->bytes.end());
    }
    ASSERT_EQ(pcm.size(), ref.size());
    EXPECT_TRUE(pcm == ref);
}

TEST(MovieSource, WebmOpensWithItsMimeTypes) {
    auto clip = cached("vp9_opus.webm",
                       "ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=30 -f lavfi -i "
                       "sine=sample_rate=48000 -t 0.3 -c:v libvpx-vp9 -deadline realtime -c:a libopus {out}");
    auto data = read_file(clip);
    ASSERT_FALSE(data.empty());
    MovieSource s;
    ASSERT_TRUE(s.open(data.data(), data.size(), kContainerWebm));
    std::set<std::string> mimes;
    for (const MovieTrack& t : s.tracks())
        mimes.insert(t.mime);
    // A set is compared, so the order of the tracks in the file does not matter.
    EXPECT_EQ(mimes, (std::set<std::string>{"video/x-vnd.on2.vp9", "audio/opus"}));
    int v = find_track(s, kTrackVideo);
    ASSERT_EQ(s.select_track(v), 0);
    EXPECT_FALSE(read_all(s, v).empty());
}

TEST(MovieSource, BadInputFailsWithoutACrash) {
    auto good = read_file(mp4_clip());
    ASSERT_FALSE(good.empty());
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(64);
    std::vector<uint8_t> random(70000);
    for (auto& b : random)
        b = static_cast<uint8_t>(rng());
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // False means the open must fail; true only means it may succeed.
        bool opens;
    } cases[] = {
        {"ten bytes", std::vector<uint8_t>(good.begin(), good.begin() + 10), false},
        {"random bytes", random, false},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
         true},
    };
    for (const Case& c : cases) {
        MovieSource s;
        bool opened = s.open(c.bytes.data(), c.bytes.size(), kContainerMp4);
        if (!c.opens) {
            EXPECT_FALSE(opened) << c.what;
            continue;
        }
        if (!opened) continue; // a truncated file may fail the open too; it must only not crash
        // Tracks are not deselected in between, so later ones are read with the earlier ones still
        // selected. The samples are thrown away; what counts is that reading ends.
        for (size_t i = 0; i < s.tracks().size(); ++i)
            if (s.select_track(static_cast<int>(i)) == 0) read_all(s, static_cast<int>(i));
    }
    MovieSource none;
    EXPECT_EQ(none.select_track(0), 4107);
}

// Box builders for the edit-list scan.
std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> b(8);
    uint32_t size = static_cast<uint32_t>(body.size() + 8);
    b[0] = size >> 24, b[1] = size >> 16, b[2] = size >> 8, b[3] = size & 0xFF;
    std::memcpy(&b[4], type, 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
void be32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<uint8_t>(x >> s));
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Each edit is a duration in the movie's timescale and a media time in the track's own; a media
// time of -1 marks an empty edit.
std::vector<uint8_t> trak(const char* handler, uint32_t scale,
                          std::vector<std::pair<uint32_t, int32_t>> edits) {
    // The zeros stand for the fields before the ones that matter: version and flags, then both
    // times in mdhd and the predefined field in hdlr. Version 0 makes the later fields 32 bits
    // wide.
    std::vector<uint8_t> mdhd(12, 0), hdlr(8, 0), elst(4, 0);
    be32(mdhd, scale);
    be32(mdhd, 0);
    hdlr.insert(hdlr.end(), handler, handler + 4);
    be32(hdlr, 0);
    be32(elst, static_cast<uint32_t>(edits.size()));
    for (auto [d, m] : edits)
        be32(elst, d), be32(elst, static_cast<uint32_t>(m)), be32(elst, 0x10000); // rate 1.0
    // The elst box is written even when there are no edits, with an entry count of 0.
    return box("trak", cat({box("edts", box("elst", elst)),
                            box("mdia", cat({box("mdhd", mdhd), box("hdlr", hdlr)}))}));
}

TEST(Mp4EditScan, EditListsGiveTheOffsets) {
    std::vector<uint8_t> mvhd(12, 0);
    be32(mvhd, 1000);
    be32(mvhd, 0);
    auto file = box("moov", cat({box("mvhd", mvhd), trak("vide", 90000, {{500, -1}, {1000, 0}}),
                                 trak("soun", 48000, {{1000, 1024}}), trak("soun", 48000, {})}));
    auto tracks = scan_mp4_edits(file.data(), file.size());
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_STREQ(tracks[0].handler, "vide");
    // The empty edit lasts 500 units of 1/1000 s, which delays the track by 500000 microseconds;
    // the second edit starts at media time 0 and changes nothing.
    EXPECT_EQ(tracks[0].edit_offset_us(), 500000);
    EXPECT_EQ(tracks[1].edit_offset_us(), -21333);
    EXPECT_TRUE(tracks[2].has_edit_list);
    EXPECT_EQ(tracks[2].edit_offset_us(), 0);
    // Cut anywhere, the scan stays inside the data.
    for (size_t n = 0; n < file.size(); ++n) {
        // Each prefix gets its own vector, so a read past the cut leaves the vector's elements
        // instead of landing in the rest of the file.
        std::vector<uint8_t> cut(file.begin(), file.begin() + static_cast<long>(n));
        scan_mp4_edits(cut.data(), cut.size());
    }
    // 21333 microseconds are 1023.98 frames, so the result has to be rounded to 1024, not cut to
    // 1023. Each frame is 4 bytes: two channels of 16 bits.
    EXPECT_EQ(leading_trim_bytes(-21333, 48000, 2), 1024u * 4);
    EXPECT_EQ(leading_trim_bytes(5, 48000, 2), 0u);
}

} // namespace
