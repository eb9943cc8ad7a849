// movie::VideoDecoder on the host, driven the way a game drives it: packets in, registered
// frames out. Every picture is compared byte for byte with ffmpeg's libaom decode of the same
// clip, and every timestamp with ffprobe's.
#include "av1_clips.h"
#include "game_frames.h"
#include "media/video_decoder.h"

#include "kernel/handle_table.h"
#include "kernel/kobject.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

using namespace zelk::media;
using qorn_test::ClipRecipe;

namespace {

// Reads a value out of a guest frame by copying its bytes, so the offset needs no alignment. T
// must be a plain type that can be copied this way.
template <typename T> T field(uint64_t frame, size_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(frame) + offset, sizeof v);
    return v;
}

// What the game got out of the decoder. Pictures and times grow together, so one index serves
// both. Frames that arrive without a picture are only counted, and the end frame sets `ended`
// without being counted.
struct Received {
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<int64_t> times;
    int empty_frames = 0;
    bool ended = false;
};

// Plays the game's part: owns a decoder and the frames registered with it, sends packets and takes
// frames back. Tests that need a different order of calls reach into `decoder` and `owned`
// directly.
class Game {
  public:
    // The order matters: configure sets the picture size that frame_bytes() is worked out from,
    // and the frames must exist before they are registered. A capacity of 0 means the advertised
    // size; any other value lets a test make its frames too small.
    Game(int w, int h, int frames, size_t capacity = 0) : decoder(kMimeAv1, 0, 0) {
        decoder.configure(w, h, 0, 0, 0, nullptr, 0);
        owned = std::make_unique<qorn_test::GameFrames>(static_cast<size_t>(frames),
                                                        capacity ? capacity : decoder.frame_bytes());
        decoder.register_frames(owned->list.data(), static_cast<int>(owned->list.size()));
        decoder.start_worker();
        decoder.start();
    }

    void send(const qorn_test::IvfPacket& p) {
        decoder.decode_async(p.bytes.data(), p.bytes.size(), p.timestamp_us, 0);
    }
    // A null packet of size 0 with flag 8 marks the end of the stream. The decoder answers it with
    // a frame whose end byte is set.
    void end() { decoder.decode_async(nullptr, 0, 0, 8); }

    // Waits for the next frame (the output-ready event), takes its content and gives it back.
    bool take(Received& r) {
        for (;;) {
            // Clearing comes before the acquire so that no wake-up is lost: a frame that becomes
            // ready after a failed acquire sets the event again and the wait below returns at
            // once.
            zelk::kernel::clear_event_state(decoder.output_ready());
            if (uint64_t frame = decoder.acquire(nullptr)) {
                uint64_t luma = field<uint64_t>(frame, kFrameLumaBytes),
                         chroma = field<uint64_t>(frame, kFrameChromaBytes);
                // Tested before the luma size, so that an end frame is never taken for an empty
                // one.
                if (field<uint8_t>(frame, kFrameEnd)) {
                    r.ended = true;
                } else if (luma == 0) {
                    ++r.empty_frames;
                } else {
                    const uint8_t* b = reinterpret_cast<const uint8_t*>(field<uint64_t>(frame, kFrameBuffer));
                    // The picture is copied out before the release below, because the decoder may
                    // fill the frame again once it has it back. Luma and chroma lie one after the
                    // other, so a single range covers both.
                    r.pictures.emplace_back(b, b + luma + chroma);
                    r.times.push_back(field<int64_t>(frame, kFrameTimestamp));
                }
                decoder.release(frame);
                // False after the end frame and also after the 60-second limit. Callers tell the
                // two apart by `ended`.
                return !r.ended;
            }
            // The limit is set anew for each wait, so it bounds the gap between two frames and not
            // the length of the movie.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!decoder.output_ready()->signalled.load()) {
                if (std::chrono::steady_clock::now() > deadline)
                    return false; // a hang fails, it does not block ctest
                std::this_thread::yield();
            }
        }
    }

    // Sends the whole clip before taking a single frame. With 12 packets and 4 registered frames
    // the decoder has to hold the rest back until frames are released, without dropping any.
    Received play(const std::vector<qorn_test::IvfPacket>& packets) {
        for (const auto& p : packets)
            send(p);
        end();
        Received r;
        while (take(r)) {
        }
        return r;
    }

    HostVideoDecoder decoder;
    std::unique_ptr<qorn_test::GameFrames> owned;
};

// Compares the number of pictures first, then bytes and times one by one. An ASSERT that fails in
// here leaves only this function, so the calling test carries on with its next case.
void expect_equal(const qorn_test::ReferenceFrames& ref, const Received& got, const std::string& what) {
    ASSERT_FALSE(ref.nv12.empty()) << what << ": no reference decode";
    EXPECT_TRUE(got.ended) << what;
    auto times = [](const std::vector<int64_t>& t) {
        std::string s;
        for (int64_t v : t)
            s += std::to_string(v) + " ";
        return s;
    };
    // The loop below indexes both lists, so a wrong count has to stop here. The message prints
    // both lists of times, which shows which picture is missing.
    ASSERT_EQ(got.pictures.size(), ref.nv12.size())
        << what << ": got at " << times(got.times) << "; ffprobe " << times(ref.times_us);
    for (size_t i = 0; i < ref.nv12.size(); ++i) {
        EXPECT_TRUE(got.pictures[i] == ref.nv12[i]) << what << ": picture " << i << " differs";
        // The list of reference times may be shorter than the list of pictures; times are compared
        // as far as it reaches.
        if (i < ref.times_us.size()) {
            EXPECT_EQ(got.times[i], ref.times_us[i]) << what << ": picture " << i;
        }
    }
}

// The options are one object for the whole process. They are reset before and after each test, so
// a setting such as `skip` cannot leak into the next one.
class VideoDecoderTest : public ::testing::Test {
  protected:
    void SetUp() override { video_decoder_options() = VideoDecoderOptions{}; }
    void TearDown() override { video_decoder_options() = VideoDecoderOptions{}; }
};

struct ClipCase {
    ClipRecipe recipe;
    int threads, frame_delay;
};

TEST_F(VideoDecoderTest, EveryPictureEqualsTheReferenceDecode) {
    // Two encoders, even and odd sizes, one and several decoder threads. The last number is the
    // frame delay, which is 0 except in the two cases that also run 8 threads.
    const ClipCase cases[] = {
        {{"libaom-av1", 1920, 1080, 4, 30, "yuv420p"}, 4, 0},
        {{"libaom-av1", 1919, 1079, 4, 30, "yuv420p"}, 4, 0},
        {{"libaom-av1", 640, 360, 12, 30, "yuv420p"}, 4, 0},
        {{"libsvtav1", 1920, 1080, 4, 30, "yuv420p"}, 4, 0},
        {{"libsvtav1", 1919, 1079, 4, 30, "yuv420p"}, 4, 0},
        {{"libsvtav1", 640, 360, 12, 30, "yuv420p"}, 1, 0},
        {{"libsvtav1", 640, 360, 12, 30, "yuv420p"}, 4, 0},
        // Frame threads hold several packets inside dav1d: none may be lost.
        {{"libaom-av1", 640, 360, 12, 30, "yuv420p"}, 8, 8},
        {{"libsvtav1", 1919, 1079, 4, 30, "yuv420p"}, 8, 8},
    };
    for (const ClipCase& c : cases) {
        std::string what = std::string(c.recipe.encoder) + " " + std::to_string(c.recipe.width) + "x" +
                           std::to_string(c.recipe.height) + " threads " + std::to_string(c.threads);
        std::string clip = qorn_test::av1_clip(c.recipe);
        ASSERT_FALSE(clip.empty()) << what << ": ffmpeg could not encode";
        auto ref = qorn_test::reference_decode(clip);
        video_decoder_options().threads = c.threads;
        video_decoder_options().frame_delay = c.frame_delay;
        qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC, "vdec");
        Game game(ref.width, ref.height, 4);
        expect_equal(ref, game.play(qorn_test::read_ivf(clip)), what);
        // HasFailure stays true for the rest of the test, so after a first failing case the log of
        // each later case is printed too.
        if (::testing::Test::HasFailure()) std::printf("%s\n", log.text().c_str());
    }
}

TEST_F(VideoDecoderTest, UnconvertiblePicturesGiveOneWarningAndAnEndFrame) {
    // One format has 10 bits a sample and the other has full-size chroma, so neither matches the
    // 8-bit, half-size chroma layout of NV12. Each clip has three pictures, yet the warning must
    // come once and the end frame must still arrive.
    for (const char* fmt : {"yuv420p10le", "yuv444p"}) {
        qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC, "vdec");
        std::string clip = qorn_test::av1_clip({"libaom-av1", 640, 360, 3, 30, fmt});
        ASSERT_FALSE(clip.empty()) << fmt;
        Game game(640, 360, 4);
        Received r = game.play(qorn_test::read_ivf(clip));
        EXPECT_TRUE(r.ended) << fmt;
        EXPECT_TRUE(r.pictures.empty()) << fmt;
        EXPECT_EQ(log.count("a picture dropped:"), 1u) << fmt;
    }
}

TEST_F(VideoDecoderTest, AfterAFlushTheFollowingPicturesStillEqual) {
    std::string clip = qorn_test::av1_clip({"libaom-av1", 640, 360, 12, 30, "yuv420p"});
    ASSERT_FALSE(clip.empty());
    auto ref = qorn_test::reference_decode(clip);
    auto packets = qorn_test::read_ivf(clip);
    Game game(ref.width, ref.height, 4);
    Received first;
    for (int i = 0; i < 5; ++i)
        game.send(packets[static_cast<size_t>(i)]);
    // Taking one picture proves that decoding was under way before the flush. What it received is
    // thrown away.
    ASSERT_TRUE(game.take(first));
    game.decoder.flush();
    EXPECT_EQ(game.decoder.decoded_count(), 0u);
    // Starts again from the first packet. A picture left over from the five packets sent earlier
    // would make the count differ from the reference.
    expect_equal(ref, game.play(packets), "after flush");
}

TEST_F(VideoDecoderTest, SkipEndsTheMovieAtItsFirstPacket) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC, "vdec");
    video_decoder_options().skip = true;
    std::string clip = qorn_test::av1_clip({"libaom-av1", 640, 360, 12, 30, "yuv420p"});
    Game game(640, 360, 4);
    Received r = game.play(qorn_test::read_ivf(clip));
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.pictures.empty());
    // The end frame is the only one delivered: skipping does not hand out blank frames in place of
    // pictures.
    EXPECT_EQ(r.empty_frames, 0);
    EXPECT_EQ(log.count("[media] movies = skip: a movie ended at its first packet"), 1u);
}

TEST_F(VideoDecoderTest, AFrameOneByteShortStaysEmptyWithOneWarning) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC, "vdec");
    std::string clip = qorn_test::av1_clip({"libaom-av1", 1919, 1079, 4, 30, "yuv420p"});
    ASSERT_FALSE(clip.empty());
    auto packets = qorn_test::read_ivf(clip);
    // 3107401 - 1 = 3107400 bytes a frame. Each of the four packets then gives a frame with a luma
    // size of 0, and the end frame still follows, so the game's loop finishes.
    Game game(1919, 1079, 4, nv12_frame_bytes(1919, 1079) - 1);
    Received r = game.play(packets);
    EXPECT_TRUE(r.ended);
    EXPECT_TRUE(r.pictures.empty());
    EXPECT_EQ(r.empty_frames, static_cast<int>(packets.size()));
    EXPECT_EQ(log.count("does not fit its frame's"), 1u);
}

TEST_F(VideoDecoderTest, SizesOfOddAndEvenPictures) {
    // What delivery writes is what the frame requirements advertise.
    EXPECT_EQ(nv12_luma_bytes(1920, 1080), 2073600u);
    EXPECT_EQ(nv12_chroma_bytes(1920, 1080), 1036800u);
    // 1919 * 1079 = 2070601. Chroma rounds both halves up, to 960 by 540 pairs, so it takes the
    // same 1036800 bytes as the even size above.
    EXPECT_EQ(nv12_luma_bytes(1919, 1079), 2070601u);
    EXPECT_EQ(nv12_chroma_bytes(1919, 1079), 1036800u);
    EXPECT_EQ(nv12_frame_bytes(1919, 1079), 3107401u);
}

TEST_F(VideoDecoderTest, EightyFramesRegisterTheFirstSixtyFour) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC, "vdec");
    std::string clip = qorn_test::av1_clip({"libaom-av1", 640, 360, 12, 30, "yuv420p"});
    Game game(640, 360, 80);
    EXPECT_TRUE(log.has("80 frames registered, 64 used"));
    // With no frame given back, the game can hold all 64 and only those.
    auto packets = qorn_test::read_ivf(clip);
    for (const auto& p : packets)
        game.send(p);
    game.end();
    // Frames are kept here and not released, so each acquire has to return another one. Twelve
    // pictures and the end frame make 13 addresses.
    std::set<uint64_t> seen;
    for (;;) {
        zelk::kernel::clear_event_state(game.decoder.output_ready());
        uint64_t f = game.decoder.acquire(nullptr);
        if (!f) {
            // Another way out, for when nothing is decoded or ready and more frames than packets
            // have been seen. The usual way out is the end frame below.
            if (game.decoder.decoded_count() == 0 && game.decoder.ready_count() == 0 &&
                seen.size() > packets.size())
                break;
            while (!game.decoder.output_ready()->signalled.load())
                std::this_thread::yield();
            continue;
        }
        seen.insert(f);
        if (field<uint8_t>(f, kFrameEnd)) break;
    }
    // Each address handed out must be one of the first 64 in the registered list; one from the
    // remaining 16 fails.
    for (uint64_t f : seen) {
        bool first64 = false;
        for (int i = 0; i < 64; ++i)
            first64 |= game.owned->list[static_cast<size_t>(i)] == f;
        EXPECT_TRUE(first64);
    }
}

TEST_F(VideoDecoderTest, AcquireWithNothingRegisteredCountsAMiss) {
    HostVideoDecoder d(kMimeAv1, 0, 0);
    // The counter is shared by the whole process, so the test compares it with its value before
    // the call. The decoder here has been neither configured nor started.
    uint64_t misses = video_decoder_stats().misses.load();
    int index = 7;
    EXPECT_EQ(d.acquire(&index), 0u);
    EXPECT_EQ(index, -1);
    EXPECT_EQ(video_decoder_stats().misses.load(), misses + 1);
}

TEST_F(VideoDecoderTest, MovieClockSkipsLatePicturesOfAFasterMovie) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC, "vdec");
    video_decoder_options().movie_clock = true;
    std::string clip = qorn_test::av1_clip({"libaom-av1", 320, 180, 60, 60, "yuv420p"});
    ASSERT_FALSE(clip.empty());
    auto packets = qorn_test::read_ivf(clip);
    // One second of movie, 60 pictures, taken one every 33 ms. Showing them all would last about
    // two seconds, so with the movie clock on the decoder must leave many out. The bound of 10
    // below leaves room for an uneven machine.
    Game game(320, 180, 2);
    for (const auto& p : packets)
        game.send(p);
    game.end();
    Received r;
    // The game's own pace: 30 acquires a second.
    while (game.take(r))
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    EXPECT_GT(game.decoder.skipped_here(), 10u);
    EXPECT_LT(r.pictures.size(), packets.size());
    EXPECT_TRUE(log.has("movie clock: timestamps in us"));
    EXPECT_EQ(log.count("movie clock: late pictures skipped"), 1u);
}

TEST(Nv12Copy, InterleavesRowsOfEveryWidth) {
    for (int w : {1, 15, 16, 17, 33, 64, 127}) {
        // Both strides are wider than the rows, so a copy that steps by the width goes wrong from
        // the second row. For w = 17: cw = 9, ch = 3, stride = 26 and cstride = 14.
        const int h = 5, cw = (w + 1) / 2, ch = (h + 1) / 2, stride = w + 9, cstride = cw + 5;
        std::vector<uint8_t> y(static_cast<size_t>(stride * h)), u(static_cast<size_t>(cstride * ch)),
            v(u.size());
        for (size_t i = 0; i < y.size(); ++i)
            y[i] = static_cast<uint8_t>(i * 7);
        // U rises by 3 and V falls by 1 from 200, so the two differ at nearly every index and
        // swapped planes would show.
        for (size_t i = 0; i < u.size(); ++i)
            u[i] = static_cast<uint8_t>(i * 3), v[i] = static_cast<uint8_t>(200 - i);
        // One byte more than the frame, set to 0xEE. The check at the end of the loop finds it
        // changed if the copy runs past the frame.
        std::vector<uint8_t> out(nv12_frame_bytes(w, h) + 1, 0xEE);
        copy_picture_to_nv12(out.data(), w, h, y.data(), stride, u.data(), v.data(), cstride);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                ASSERT_EQ(out[static_cast<size_t>(r * w + c)], y[static_cast<size_t>(r * stride + c)]);
        // Chroma starts right after w * h luma bytes and its rows are packed, 2 * cw bytes apart.
        // For w = 17 the second row begins at uv[18].
        const uint8_t* uv = out.data() + w * h;
        for (int r = 0; r < ch; ++r)
            for (int c = 0; c < cw; ++c) {
                ASSERT_EQ(uv[2 * (r * cw + c)], u[static_cast<size_t>(r * cstride + c)]) << w;
                ASSERT_EQ(uv[2 * (r * cw + c) + 1], v[static_cast<size_t>(r * cstride + c)]) << w;
            }
        EXPECT_EQ(out.back(), 0xEE) << "written past the frame at width " << w;
    }
}

} // namespace
