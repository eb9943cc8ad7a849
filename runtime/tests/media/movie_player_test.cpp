// The game's view of movie::Extractor and movie::Decoder: its calls with `this` in X0, its
// stream reader called through its virtual table, and the play loop a cut-scene runs. What the
// game receives is compared with ffmpeg's own decode of the clip.
#include "av1_clips.h"
#include "media/movie_decoder.h"
#include "media/movie_extractor.h"
#include "media/movie_options.h"
#include "media/movie_replacements.h"

#include "core/metrics.h"
#include "guest/hle_thunks.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>

using namespace zelk::media;

namespace {

// Returns the first row whose mangled symbol contains name, so a text that fits several rows
// silently picks the earliest. The length digits of the mangling help to keep names apart:
// "Extractor4Read" cannot match a longer method name that merely starts with Read. Null when
// nothing matches.
GuestFn body(const char* name) {
    size_t n = 0;
    const HostFunctionRow* rows = movie_rows(&n);
    for (size_t i = 0; i < n; ++i)
        if (std::strstr(rows[i].symbol, name)) return rows[i].body;
    return nullptr;
}

// Calls a replacement the way the game does: arguments go to x0, x1 and so on in order, and the
// answer is read from x0. As x0 also carries `this`, a function that sets no answer leaves the
// object's address there, which is why such calls are cast to void.
struct GameCall {
    GuestContext c{};
    // name: a unique part of the mangled symbol, e.g. "Extractor13SetDataSource".
    uint64_t operator()(const char* name, std::initializer_list<uint64_t> args) {
        // Clears what the previous call left behind, so an argument that is not passed reads as 0.
        std::memset(c.x, 0, sizeof c.x);
        int i = 0;
        for (uint64_t a : args)
            c.x[i++] = a;
        GuestFn fn = body(name);
        EXPECT_NE(fn, nullptr) << name;
        if (fn) fn(&c);
        return c.x[0];
    }
};
template <typename T> uint64_t A(T* p) {
    return reinterpret_cast<uint64_t>(p);
}

// The game's movie::ClientStreamReader over a byte vector; read can be cut short.
std::vector<uint8_t> g_file;
// These globals steer and count the reader's callbacks, which get only a register context and no
// test object. SetUp restores the limit and the open flag, but the counters run on across tests.
int64_t g_read_limit = -1; // bytes the reader delivers before it answers 0
bool g_open_ok = true;
int g_reads = 0, g_closes = 0;
// Writes an 8-byte handle value of 7 through x2 and answers 1 for success, unlike size and close,
// where 0 is the good answer.
void reader_open(GuestContext* c) {
    std::memcpy(reinterpret_cast<void*>(c->x[2]), "\x07\0\0\0\0\0\0\0", 8);
    c->x[0] = g_open_ok ? 1 : 0;
}
// x2 holds the offset, x3 the destination and x4 the wanted size; the answer is the number of
// bytes delivered. With a limit of 1000 and a 5000-byte file, a read at offset 0 delivers 1000
// bytes and one at offset 1000 delivers 0.
void reader_read(GuestContext* c) {
    ++g_reads;
    const int64_t offset = static_cast<int64_t>(c->x[2]);
    int64_t n =
        std::min<int64_t>(static_cast<int64_t>(c->x[4]), static_cast<int64_t>(g_file.size()) - offset);
    if (g_read_limit >= 0) n = std::max<int64_t>(0, std::min(n, g_read_limit - offset));
    if (n > 0) std::memcpy(reinterpret_cast<void*>(c->x[3]), g_file.data() + offset, static_cast<size_t>(n));
    c->x[0] = static_cast<uint64_t>(n);
}
void reader_close(GuestContext* c) {
    ++g_closes;
    c->x[0] = 0;
}
// Reports the full size even when g_read_limit cuts the reads short, so the extractor can notice
// that bytes are missing.
void reader_size(GuestContext* c) {
    int64_t size = static_cast<int64_t>(g_file.size());
    std::memcpy(reinterpret_cast<void*>(c->x[2]), &size, 8);
    c->x[0] = 0;
}
// Imitates a C++ object with virtual methods: the first word of object points to the table, and
// slots 2 to 5 hold the addresses of the registered functions. Slots 0 and 1 stay null. The object
// points into its own vtable member, so a copy would still refer to the table of the original.
struct GameReader {
    uint64_t vtable[6] = {};
    uint64_t object[2] = {};
    GameReader() {
        vtable[2] = zelk::register_hle_function("test_reader_open", reader_open);
        vtable[3] = zelk::register_hle_function("test_reader_read", reader_read);
        vtable[4] = zelk::register_hle_function("test_reader_close", reader_close);
        vtable[5] = zelk::register_hle_function("test_reader_size", reader_size);
        object[0] = reinterpret_cast<uint64_t>(vtable);
    }
};

// The memory layout the replacements share with the game: size at byte 4, flags at 12, capacity at
// 24, time at 32 and base at 40. The assertion below checks only the total of 64 bytes, so
// swapping two fields of equal width would pass unnoticed.
struct Buffer {
    uint32_t offset, size, pad0, flags;
    uint64_t pad1, capacity;
    int64_t time_us;
    uint64_t base;
    uint64_t pad2[2];
};
static_assert(sizeof(Buffer) == 64);

// -1 stands for a gauge that does not exist, which keeps it apart from one that reads 0.
int64_t gauge(const char* name) {
    for (auto& [n, v] : zelk::snapshot_gauges())
        if (n == name) return v;
    return -1;
}

// One second of 30 pictures per second with a stereo 48 kHz tone. The cache goes by name alone, so
// another recipe needs another name here and for the two reference files derived from the clip.
std::string mp4_clip() {
    return qorn_test::cached_clip(
        "h264_aac_320x240.mp4",
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 {out}");
}

// What the game received from one pass through the movie.
struct Played {
    // Each entry of frames belongs to the entry of frame_times with the same index. The audio is
    // joined into one run of bytes, so block_times has one entry per block and not per byte.
    std::vector<std::vector<uint8_t>> frames;
    std::vector<int64_t> frame_times;
    std::vector<uint8_t> pcm;
    std::vector<int64_t> block_times;
};

// Plays the game's part with real movie objects: open_movie attaches the file,
// select_and_configure prepares a decoder for each track, and play pumps the samples through them.
// They have to run in that order, because play looks up the decoder and the mime type by track
// number.
class MoviePlayer : public ::testing::Test {
  protected:
    // The options and the reader's switches are process-wide, so each test starts by undoing what
    // an earlier one changed.
    void SetUp() override {
        movie_options() = MovieOptions{};
        movie_options().movie_async_close = false; // the close is over when the call returns
        g_read_limit = -1;
        g_open_ok = true;
        (void)call("MediaDataC1Ev", {A(media)});
    }
    void TearDown() override {
        // A zero first word means there is no object to destroy. A test that has already destroyed
        // its extractor leaves 0 there, and the destructor is not run twice.
        for (int i = 0; i < 2; ++i)
            if (decoder[i][0]) (void)call("DecoderD1Ev", {A(decoder[i])});
        if (extractor[0]) (void)call("ExtractorD1Ev", {A(extractor)});
        (void)call("MediaDataD1Ev", {A(media)});
    }

    uint64_t open_movie(const std::vector<uint8_t>& file) {
        // The bytes must be in place before SetDataSource, which pulls them through the reader
        // callbacks.
        g_file = file;
        (void)call("ExtractorC1E", {A(extractor), kContainerMp4, 0});
        return call("SetDataSource", {A(extractor), A(reader.object), A("movie.mp4")});
    }

    // Selects every track and makes a configured, started decoder for each.
    void select_and_configure() {
        int32_t count = 0;
        ASSERT_EQ(call("GetTrackCount", {A(extractor), A(&count)}), 0u);
        // The fixture has storage for two decoders, so another number of tracks must stop here.
        ASSERT_EQ(count, 2);
        for (int t = 0; t < count; ++t) {
            ASSERT_EQ(call("GetTrackConfiguration", {A(extractor), static_cast<uint64_t>(t), A(media)}), 0u);
            const char* mime = nullptr;
            ASSERT_EQ(call("FindString", {A(media), A("mime"), A(&mime)}), 1u);
            // Appended in track order, so mimes[t] describes track t. A second call on the same
            // fixture would append behind the old entries.
            mimes.push_back(mime);
            const bool video = mimes.back().rfind("video/", 0) == 0;
            (void)call("DecoderC1E", {A(decoder[t]), video ? 1u : 4u, video ? 4u : 0u, 0, 0});
            ASSERT_EQ(call("Decoder9Configure", {A(decoder[t]), A(media)}), 0u);
            ASSERT_EQ(call("Decoder5Start", {A(decoder[t])}), 0u);
            ASSERT_EQ(call("SelectTrack", {A(extractor), static_cast<uint64_t>(t)}), 0u);
        }
    }

    // Takes every output that is ready and stops at the first answer other than 0. The results go
    // into out because ASSERT works only in functions that return void.
    void drain(int t, bool video, Played& out) {
        int32_t index = 0, ready = 0;
        int64_t time = 0;
        uint32_t flags = 0;
        while (call("AcquireOutputBufferIndex", {A(decoder[t]), A(&index), A(&time), A(&flags), A(&ready)}) ==
               0) {
            // A 320x240 NV12 picture takes 320 * 240 * 3 / 2 = 115200 bytes; an audio block holds
            // at most 32768.
            std::vector<uint8_t> memory(video ? 320 * 240 * 3 / 2 : 32768);
            Buffer b{};
            b.base = A(memory.data());
            b.capacity = memory.size();
            ASSERT_EQ(call("GetOutputBufferEi", {A(decoder[t]), static_cast<uint64_t>(index), A(&b), 0}), 0u);
            // Keeps just the bytes the decoder reported, so a short block adds no zeros to the
            // PCM.
            memory.resize(b.size);
            if (video) {
                out.frames.push_back(memory);
                out.frame_times.push_back(b.time_us);
            } else {
                out.pcm.insert(out.pcm.end(), memory.begin(), memory.end());
                out.block_times.push_back(b.time_us);
            }
            ASSERT_EQ(call("ReleaseOutputBufferIndex", {A(decoder[t]), static_cast<uint64_t>(index)}), 0u);
        }
    }

    // The cut-scene loop: the next sample's track, its decoder's input, Read, send, Advance,
    // then every ready output; until no sample is left.
    Played play() {
        Played out;
        // Bounds the loop, so a source that never reports its end fails the comparison instead of
        // hanging the test.
        for (int guard = 0; guard < 10000; ++guard) {
            uint64_t track = 0;
            uint64_t r = call("GetTrackIndexForAvailableData", {A(extractor), A(&track)});
            if (r == kMovieNoMoreSamples) break;
            EXPECT_EQ(r, 0u);
            if (r != 0) break;
            const int t = static_cast<int>(track);
            int32_t index = 0, free_count = 0;
            EXPECT_EQ(call("AcquireInputBufferIndex", {A(decoder[t]), A(&index), A(&free_count)}), 0u);
            Buffer in{};
            EXPECT_EQ(call("GetInputBuffer", {A(decoder[t]), static_cast<uint64_t>(index), A(&in)}), 0u);
            // Read fills in size and time_us of the buffer, and the send below passes both on.
            // Advance comes only after the send, because a token that was read and not sent is
            // void once the extractor moves on.
            EXPECT_EQ(call("Extractor4Read", {A(extractor), A(&in)}), 0u);
            EXPECT_EQ(call("SendInputBufferForDecode", {A(decoder[t]), static_cast<uint64_t>(index), 0,
                                                        in.size, static_cast<uint64_t>(in.time_us), 0}),
                      0u);
            EXPECT_EQ(call("Extractor7Advance", {A(extractor)}), 0u);
            // Outputs are collected after each send and not again after the last sample. The
            // complete comparison with ffmpeg therefore also requires that each send makes its
            // output available at once.
            drain(t, mimes[static_cast<size_t>(t)].rfind("video/", 0) == 0, out);
        }
        return out;
    }

    // ffmpeg's own decode of the clip: NV12 pictures and the edit-list-trimmed PCM.
    void expect_as_ffmpeg_decodes(const Played& p, const std::string& clip) {
        auto nv12 = qorn_test::read_bytes(
            qorn_test::cached_clip("h264_aac_320x240.nv12", "ffmpeg -v error -y -i '" + clip +
                                                                "' -an -f rawvideo -pix_fmt nv12 {out}"));
        auto pcm = qorn_test::read_bytes(qorn_test::cached_clip(
            "h264_aac_320x240.s16", "ffmpeg -v error -y -i '" + clip + "' -vn -f s16le {out}"));
        const size_t frame = 320 * 240 * 3 / 2;
        // Thirty pictures make a reference file of 30 * 115200 = 3456000 bytes. The counts must
        // agree before the loop, which would otherwise read past the end of the reference.
        ASSERT_EQ(p.frames.size(), nv12.size() / frame);
        for (size_t i = 0; i < p.frames.size(); ++i) {
            ASSERT_EQ(p.frames[i].size(), frame);
            ASSERT_TRUE(std::equal(p.frames[i].begin(), p.frames[i].end(),
                                   nv12.begin() + static_cast<long>(i * frame)))
                << "frame " << i;
            if (i) {
                EXPECT_GT(p.frame_times[i], p.frame_times[i - 1]);
            }
        }
        EXPECT_EQ(p.frame_times.front(), 0);
        // The three-iterator std::mismatch below relies on both sides having the same length.
        ASSERT_EQ(p.pcm.size(), pcm.size());
        EXPECT_TRUE(p.pcm == pcm) << "first difference at byte "
                                  << std::mismatch(p.pcm.begin(), p.pcm.end(), pcm.begin()).first -
                                         p.pcm.begin();
        EXPECT_EQ(p.block_times.front(), 0);
    }

    GameCall call;
    GameReader reader;
    // Storage for objects the replacements construct in place. The first word is what the tests
    // look at: it is not 0 while the object lives.
    uint64_t extractor[4] = {};
    uint64_t decoder[2][4] = {};
    uint64_t media[1] = {};
    std::vector<std::string> mimes;
};

TEST_F(MoviePlayer, CutSceneGetsFfmpegsPicturesAndPcmAndLoopsFromTheLookAhead) {
    qorn_test::LogCapture log(zelk::LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    const std::string clip = mp4_clip();
    auto file = qorn_test::read_bytes(clip);
    ASSERT_FALSE(file.empty()) << "ffmpeg could not make the clip";
    ASSERT_EQ(open_movie(file), 0u);
    EXPECT_EQ(gauge("media.worker_threads"), 1);
    select_and_configure();
    EXPECT_EQ(mimes, (std::vector<std::string>{"video/avc", "audio/mp4a-latm"}));
    Played first = play();
    expect_as_ffmpeg_decodes(first, clip);

    // The game loops: the start was decoded ahead while the end played.
    ASSERT_EQ(call("SeekTo", {A(extractor), 0}), 0u);
    EXPECT_TRUE(log.has("SeekTo(0): loop restart from the samples decoded ahead")) << log.text();
    // This text belongs to a repositioned source, so its absence shows that the loop used the
    // samples decoded ahead.
    EXPECT_FALSE(log.has("SeekTo(0.000 s)"));
    // Without the look-ahead the same call repositions the source.
    movie_options().movie_lookahead = false;
    // This pass plays what the first SeekTo set up and has to match ffmpeg like the first one. The
    // option takes effect at its end, where the next SeekTo has nothing decoded ahead to use.
    expect_as_ffmpeg_decodes(play(), clip);
    ASSERT_EQ(call("SeekTo", {A(extractor), 0}), 0u);
    EXPECT_TRUE(log.has("SeekTo(0.000 s)"));
    expect_as_ffmpeg_decodes(play(), clip);

    // Everything sent was also drained, so no picture may be left queued.
    EXPECT_EQ(gauge("media.queued_video"), 0);
    (void)call("ExtractorD1Ev", {A(extractor)});
    EXPECT_EQ(extractor[0], 0u);
    EXPECT_EQ(gauge("media.worker_threads"), 0);
}

TEST_F(MoviePlayer, AsynchronousCloseReturnsAtOnceAndTheCloseThreadFinishes) {
    auto file = qorn_test::read_bytes(mp4_clip());
    ASSERT_EQ(open_movie(file), 0u);
    select_and_configure(); // the preroll fills the queues: the reader sleeps
    movie_options().movie_async_close = true;
    (void)call("ExtractorD1Ev", {A(extractor)});
    EXPECT_EQ(extractor[0], 0u);
    // The "movie-close" thread joins the reader and frees the decoders; the run's end waits for it.
    join_movie_closes();
    // Meaningful only after the join: until then the reader thread may still be counted.
    EXPECT_EQ(gauge("media.worker_threads"), 0);
}

TEST_F(MoviePlayer, ReadWithoutSampleAndTokensThatNoLongerNameOne) {
    qorn_test::LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    auto file = qorn_test::read_bytes(mp4_clip());
    ASSERT_EQ(open_movie(file), 0u);
    int64_t time = 0;
    EXPECT_EQ(call("GetSampleTime", {A(extractor), A(&time)}), kMovieNoMoreSamples); // nothing selected
    EXPECT_EQ(time, -1);
    select_and_configure();

    int32_t index = 0, free_count = 0;
    ASSERT_EQ(call("AcquireInputBufferIndex", {A(decoder[0]), A(&index), A(&free_count)}), 0u);
    Buffer in{};
    ASSERT_EQ(call("GetInputBuffer", {A(decoder[0]), static_cast<uint64_t>(index), A(&in)}), 0u);
    // A buffer of 31 bytes holds no token; the sample stays current.
    Buffer small = in;
    // A token takes 32 bytes, so 31 is the largest capacity that must be refused. The Read below
    // succeeds with the full buffer, which shows that the refusal did not use up the sample.
    small.capacity = 31;
    EXPECT_EQ(call("Extractor4Read", {A(extractor), A(&small)}), kMovieFailed);
    ASSERT_EQ(call("Extractor4Read", {A(extractor), A(&in)}), 0u);
    // The game overwrote the token's sample field: nothing is decoded from it.
    uint64_t* token = reinterpret_cast<uint64_t*>(in.base);
    // Flips one bit of the second 8-byte word: an id of 5 would become 0x45.
    token[1] ^= 0x40;
    // The send still answers 0, so the game does not see the problem as an error; the log line is
    // the only trace.
    EXPECT_EQ(call("SendInputBufferForDecode", {A(decoder[0]), static_cast<uint64_t>(index), 0, 32, 0, 0}),
              0u);
    EXPECT_TRUE(log.has("holds no sample token"));

    // A token read and never sent names nothing after Advance.
    ASSERT_EQ(call("AcquireInputBufferIndex", {A(decoder[0]), A(&index), A(&free_count)}), 0u);
    ASSERT_EQ(call("GetInputBuffer", {A(decoder[0]), static_cast<uint64_t>(index), A(&in)}), 0u);
    // No Advance came after the damaged token, so this reads the same sample again under a token
    // of its own.
    ASSERT_EQ(call("Extractor4Read", {A(extractor), A(&in)}), 0u);
    SampleToken kept;
    // The copy outlives the buffer's content, which lets the test redeem the token later,
    // independently of the decoder.
    std::memcpy(&kept, reinterpret_cast<void*>(in.base), sizeof kept);
    ASSERT_EQ(call("Extractor7Advance", {A(extractor)}), 0u);
    EXPECT_EQ(redeem_sample_token(kept), nullptr);

    // A live token sent twice: the second copy names nothing.
    ASSERT_EQ(call("Extractor4Read", {A(extractor), A(&in)}), 0u);
    std::memcpy(&kept, reinterpret_cast<void*>(in.base), sizeof kept);
    ASSERT_EQ(call("SendInputBufferForDecode", {A(decoder[0]), static_cast<uint64_t>(index), 0, 32, 0, 0}),
              0u);
    int32_t out = -1, ready = 0;
    uint32_t flags = 0;
    // The genuine send yields an output, so the null below means that this send has already
    // redeemed the token, not that the token was bad from the start.
    ASSERT_EQ(call("AcquireOutputBufferIndex", {A(decoder[0]), A(&out), A(&time), A(&flags), A(&ready)}), 0u);
    EXPECT_EQ(redeem_sample_token(kept), nullptr);
}

TEST_F(MoviePlayer, BadMoviesAnswer4096WithoutACrash) {
    qorn_test::LogCapture log(zelk::LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    auto good = qorn_test::read_bytes(mp4_clip());
    ASSERT_FALSE(good.empty());
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::vector<uint8_t> random(4096);
    for (auto& b : random)
        b = static_cast<uint8_t>(rng());
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"ten bytes", std::vector<uint8_t>(10, 0x41)},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 3))},
        {"random", random},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open_movie(bytes), kMovieFailed);
        // Starting at -1 shows that the failing call still writes 0 tracks, which keeps a game
        // that ignores the answer from looping over garbage.
        int32_t count = -1;
        EXPECT_EQ(call("GetTrackCount", {A(extractor), A(&count)}), kMovieFailed);
        EXPECT_EQ(count, 0);
        (void)call("ExtractorD1Ev", {A(extractor)});
    }
    EXPECT_TRUE(log.has("the movie data does not start with an MP4 'ftyp' box"));

    // 8 MiB and one byte come in two reads.
    std::vector<uint8_t> big(0x800001, 0x5A);
    // The counter still holds the reads of the cases above.
    g_reads = 0;
    EXPECT_EQ(open_movie(big), kMovieFailed);
    // 0x800001 bytes are 8388608 + 1, so the second read fetches a single byte.
    EXPECT_EQ(g_reads, 2);
    (void)call("ExtractorD1Ev", {A(extractor)});

    g_read_limit = 1000; // the game's reader stops early
    EXPECT_EQ(open_movie(good), kMovieFailed);
    EXPECT_TRUE(log.has("SetDataSource: read 1000 of " + std::to_string(good.size()) + " bytes"));
    (void)call("ExtractorD1Ev", {A(extractor)});
    // The read limit of 1000 is still set, but the open fails first and no byte is asked for.
    // TearDown destroys this last extractor.
    g_open_ok = false;
    EXPECT_EQ(open_movie(good), kMovieFailed);
    EXPECT_TRUE(log.has("SetDataSource: the game's reader could not open the movie"));
    // A bad object is answered without touching anything.
    uint64_t stranger[2] = {0x1234, 0};
    // The first word is not 0 yet does not belong to a movie object, so the call has to recognise
    // a stranger by more than a null check.
    EXPECT_EQ(call("GetTrackCount", {A(stranger), A(&stranger[1])}), kMovieBadObject);
}

TEST(MovieMediaData, FindsNumbersOfEitherWidthAndStringsOnlyAsStrings) {
    GameCall call;
    uint64_t media[1] = {};
    (void)call("MediaDataC1Ev", {A(media)});
    // The first word of the media object is the address of its store. The test fills the store
    // directly and reads it back through the game's own calls.
    MediaStore& s = *reinterpret_cast<MediaStore*>(media[0]);
    set_int32(s, "a", -1);
    set_int64(s, "b", 0x100000005);
    set_text(s, "c", "video/avc");
    int64_t wide = 0;
    int32_t narrow = 0;
    const char* text = nullptr;
    EXPECT_EQ(call("FindInt64", {A(media), A("a"), A(&wide)}), 1u);
    // The 32-bit -1 is sign-extended; zero extension would give 4294967295.
    EXPECT_EQ(wide, -1);
    EXPECT_EQ(call("FindInt32", {A(media), A("b"), A(&narrow)}), 1u);
    // A 64-bit value is cut to its low half: 0x100000005 gives 5.
    EXPECT_EQ(narrow, 5);
    EXPECT_EQ(call("FindString", {A(media), A("a"), A(&text)}), 0u);
    EXPECT_EQ(call("FindInt32", {A(media), A("c"), A(&narrow)}), 0u);
    EXPECT_EQ(call("FindInt32", {A(media), A("zz"), A(&narrow)}), 0u);
    uint64_t copy[1] = {};
    (void)call("MediaDataC1ERKS0_", {A(copy), A(media)});
    (void)call("MediaData5Clear", {A(media)});
    // The source was cleared after the copy was made, so the string must come from entries the
    // copy owns.
    EXPECT_EQ(call("FindString", {A(copy), A("c"), A(&text)}), 1u);
    EXPECT_STREQ(text, "video/avc");
    EXPECT_EQ(call("FindInt32", {A(media), A("a"), A(&narrow)}), 0u);
    (void)call("MediaDataD1Ev", {A(copy)});
    (void)call("MediaDataD1Ev", {A(media)});
    EXPECT_EQ(media[0], 0u);
}

// --- the decoder on samples made here -----------------------------------------------------

std::shared_ptr<DecodedSample> pcm_sample(size_t bytes) {
    // The pattern i * 7 repeats only every 256 bytes, so output shifted by any other distance,
    // such as the 400 trimmed bytes, does not compare equal.
    auto s = std::make_shared<DecodedSample>();
    s->bytes.resize(bytes);
    for (size_t i = 0; i < bytes; ++i)
        s->bytes[i] = static_cast<uint8_t>(i * 7);
    return s;
}

// sizes, times and flags have one entry per output, while bytes joins the contents of all of them.
struct Outputs {
    std::vector<uint32_t> sizes;
    std::vector<int64_t> times;
    std::vector<uint32_t> flags;
    std::vector<uint8_t> bytes;
};
Outputs drain(MovieDecoder& d, size_t capacity) {
    Outputs o;
    int32_t index, ready;
    int64_t time;
    uint32_t flags;
    while (d.acquire_output(&index, &time, &flags, &ready) == 0) {
        std::vector<uint8_t> mem(capacity);
        uint32_t copied = 0;
        // get_output writes time and flags again, and those values are the ones recorded.
        // Releasing the index afterwards frees the slot for later outputs.
        EXPECT_EQ(d.get_output(index, mem.data(), mem.size(), &copied, &time, &flags), 0u);
        o.sizes.push_back(copied);
        o.times.push_back(time);
        o.flags.push_back(flags);
        o.bytes.insert(o.bytes.end(), mem.begin(), mem.begin() + copied);
        d.release_output(index);
    }
    return o;
}

// Puts a token for the sample into the input buffer, as Extractor::Read does for the game. A null
// sample leaves the buffer without one, which is how the tests send an input with nothing to
// decode. The length of 32 is that of a token.
uint64_t send(MovieDecoder& d, SampleRef sample, int64_t time_us, uint32_t offset = 0, uint32_t flags = 0) {
    int32_t index, free_count;
    EXPECT_EQ(d.acquire_input(&index, &free_count), 0u);
    std::vector<uint64_t> ids;
    if (sample) {
        SampleToken t = hand_out_sample_token(std::move(sample), time_us, offset, ids);
        std::memcpy(d.input_buffer(index), &t, sizeof t);
    }
    return d.send_input(index, 32, 0, flags);
}

TEST(MovieDecoder, AudioBlocksAreWholeFramesWithTheirTimes) {
    // Stereo 16-bit PCM has 4 bytes per frame, so a full block of 32768 bytes holds 8192 frames,
    // or 170666 us at 48 kHz after truncation. Truncation happens per block, which is why the
    // third time is 1000 + 2 * 170666. Six channels need 12 bytes per frame: 2730 whole frames
    // fill 32760 bytes and last 56875 us. With an offset of 400, 39600 bytes remain, split into
    // 32768 and 6832, and the first block keeps the sample's own time.
    struct Case {
        int channels;
        size_t bytes;
        uint32_t offset;
        std::vector<uint32_t> sizes;
        std::vector<int64_t> times;
    } cases[] = {
        {2, 70000, 0, {32768, 32768, 4464}, {1000, 1000 + 170666, 1000 + 2 * 170666}},
        {6, 65520, 0, {32760, 32760}, {1000, 1000 + 56875}},
        {2, 40000, 400, {32768, 6832}, {1000, 1000 + 170666}}, // trimmed priming
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        MovieDecoder d(4, 0, 0);
        MediaStore config;
        set_int32(config, "sample-rate", 48000);
        set_int32(config, "channel-count", c.channels);
        d.configure(config);
        d.start();
        auto sample = pcm_sample(c.bytes);
        ASSERT_EQ(send(d, sample, 1000, c.offset), 0u);
        Outputs o = drain(d, 32768);
        EXPECT_EQ(o.sizes, c.sizes);
        EXPECT_EQ(o.times, c.times);
        EXPECT_TRUE(std::equal(o.bytes.begin(), o.bytes.end(), sample->bytes.begin() + c.offset));
    }
}

TEST(MovieDecoder, InputsOutsideTheProtocol) {
    qorn_test::LogCapture log(zelk::LOG_DEBUG,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    MovieDecoder d(4, 0, 0);
    d.start();
    EXPECT_EQ(d.send_input(3, 32, 0, 0), kMovieBadObject); // never acquired
    EXPECT_EQ(send(d, nullptr, 0), 0u);                    // no token: dropped
    EXPECT_EQ(send(d, nullptr, 0), 0u);
    // Two inputs without a token leave a single line, so a game that repeats the mistake does not
    // flood the log.
    EXPECT_EQ(log.count("holds no sample token"), 1u);
    EXPECT_TRUE(drain(d, 100).sizes.empty());
    EXPECT_EQ(send(d, nullptr, 0, 0, 4), 0u); // the end of the stream
    Outputs end = drain(d, 100);
    // The end of the stream arrives as an output of no bytes that carries the flag 4 it was sent
    // with.
    EXPECT_EQ(end.sizes, std::vector<uint32_t>{0});
    EXPECT_EQ(end.flags, std::vector<uint32_t>{4});
    // All eight inputs are free again.
    int32_t index, free_count = 0;
    ASSERT_EQ(d.acquire_input(&index, &free_count), 0u);
    // Of eight inputs, one has just been acquired here. Fewer than 7 left would mean that a
    // dropped or refused input was never given back.
    EXPECT_EQ(free_count, 7);
}

// An NV12 picture as the source delivers it: pitch, rows of the luma plane, then chroma.
std::shared_ptr<DecodedSample> picture(int w, int h, int pitch, int plane_rows) {
    auto s = std::make_shared<DecodedSample>();
    s->width = w;
    s->height = h;
    s->pitch = pitch;
    // A 1920-byte pitch with 1079 luma rows needs 540 chroma rows: 1920 * 1619 = 3108480 bytes.
    s->bytes.resize(static_cast<size_t>(pitch) * (plane_rows + (plane_rows + 1) / 2));
    // 251 is prime and divides neither pitch, so neighbouring rows start with different values and
    // a copy with the wrong pitch or starting row is noticed.
    for (size_t i = 0; i < s->bytes.size(); ++i)
        s->bytes[i] = static_cast<uint8_t>(i % 251);
    return s;
}

TEST(MovieDecoder, PicturesAreCopiedAsTheAdvertisedNv12) {
    // The advertised size is packed luma plus chroma rows of even width. For 1919x1079 that is
    // 1919 * 1079 = 2070601 and 1920 * 540 = 1036800, together 3107401. Padding of the source, as
    // in the 2048x1088 case, must not appear in the output.
    struct Case {
        int w, h, pitch, plane_rows;
        int32_t size;
    } cases[] = {
        {1920, 1080, 1920, 1080, 3110400},
        {1919, 1079, 1920, 1079, 3107401}, // odd: chroma rows of 1920 bytes keep the last pair
        {1920, 1080, 2048, 1088, 3110400}, // padded plane: chroma from row 1088
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        MovieDecoder d(1, 4, 0);
        MediaStore config, format;
        set_int32(config, "width", c.w);
        set_int32(config, "height", c.h);
        d.configure(config);
        int32_t size = 0, count = 0;
        d.output_buffer_size(&size, &count);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(count, 16);
        d.output_format(format);
        int64_t uv_stride = 0, uv_offset = 0;
        ASSERT_TRUE(find_number(format, "nv12-uv-stride", &uv_stride));
        ASSERT_TRUE(find_number(format, "nv12-uv-offset", &uv_offset));
        EXPECT_EQ(uv_stride, c.w + (c.w & 1));
        d.start();
        auto p = picture(c.w, c.h, c.pitch, c.plane_rows);
        ASSERT_EQ(send(d, p, 5), 0u);
        ASSERT_EQ(send(d, p, 6), 0u);
        // Both pictures come out with size 0 instead of a partial copy, and their slots are
        // released all the same, so the next send yields exactly one output.
        Outputs small = drain(d, static_cast<size_t>(size) - 1); // one byte short: empty
        EXPECT_EQ(small.sizes, (std::vector<uint32_t>{0, 0}));
        ASSERT_EQ(send(d, p, 7), 0u);
        Outputs o = drain(d, static_cast<size_t>(size));
        ASSERT_EQ(o.sizes, std::vector<uint32_t>{static_cast<uint32_t>(size)});
        std::vector<uint8_t> expect;
        for (int y = 0; y < c.h; ++y)
            expect.insert(expect.end(), p->bytes.begin() + y * c.pitch, p->bytes.begin() + y * c.pitch + c.w);
        // The chroma offset equals the packed luma size, so luma rows are w bytes apart even when
        // w is odd.
        ASSERT_EQ(static_cast<int64_t>(expect.size()), uv_offset);
        for (int y = 0; y < (c.h + 1) / 2; ++y) {
            // Chroma starts after plane_rows rows of the source, not after h: in the padded case
            // at 1088 * 2048 = 2228224.
            auto row = p->bytes.begin() + (c.plane_rows + y) * c.pitch;
            expect.insert(expect.end(), row, row + uv_stride);
        }
        EXPECT_TRUE(o.bytes == expect)
            << "first difference at byte "
            << std::mismatch(o.bytes.begin(), o.bytes.end(), expect.begin()).first - o.bytes.begin();
    }
}

} // namespace
