// The [media] options of the movie replacements and the replacement tables.
#include "media/movie_options.h"
#include "media/movie_replacements.h"

#include "platform/process.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

using namespace zelk::media;

namespace {

// One row sets the variables in env, reads the options for a machine with that many processors,
// and passes them to check. The lambdas capture nothing, so they convert to the plain function
// pointer; warning is the flag the read has to leave behind.
struct OptionCase {
    const char* what;
    std::map<std::string, std::string> env;
    int processors;
    bool (*check)(const VideoDecoderOptions&);
    bool warning;
};

TEST(MovieOptions, VideoDecoderOptionsFollowTheTable) {
    // The rows pin the edges of each rule. Automatic threads are half the processors, at most 8:
    // 12 give 6, and 20 give 8 rather than 10. A negative count also means automatic, while an
    // explicit 40 is cut to 16. Decode ahead stays within 4 to 120, and 5 passes unchanged. The
    // priority ignores case, but "SKIP" does not count as "skip". An unknown priority falls back
    // to 1 and is the one case that warns.
    const OptionCase cases[] = {
        {"defaults, 8 processors",
         {},
         8,
         [](const VideoDecoderOptions& o) {
             return !o.skip && o.threads == 4 && o.frame_delay == 0 && o.decode_ahead == 30 &&
                    o.priority == 1 && !o.movie_clock;
         },
         false},
        {"12 processors give 6 threads",
         {},
         12,
         [](const VideoDecoderOptions& o) { return o.threads == 6; },
         false},
        {"20 processors give 8 threads",
         {},
         20,
         [](const VideoDecoderOptions& o) { return o.threads == 8; },
         false},
        {"-3 threads is automatic",
         {{"ZELK_MEDIA_VIDEO_DECODER_THREADS", "-3"}},
         12,
         [](const VideoDecoderOptions& o) { return o.threads == 6; },
         false},
        {"40 threads give 16",
         {{"ZELK_MEDIA_VIDEO_DECODER_THREADS", "40"}},
         8,
         [](const VideoDecoderOptions& o) { return o.threads == 16; },
         false},
        {"frame delay clamped",
         {{"ZELK_MEDIA_VIDEO_DECODER_FRAME_DELAY", "99"}},
         8,
         [](const VideoDecoderOptions& o) { return o.frame_delay == 16; },
         false},
        {"decode ahead 1 gives 4",
         {{"ZELK_MEDIA_VIDEO_DECODE_AHEAD", "1"}},
         8,
         [](const VideoDecoderOptions& o) { return o.decode_ahead == 4; },
         false},
        {"decode ahead 4 gives 4",
         {{"ZELK_MEDIA_VIDEO_DECODE_AHEAD", "4"}},
         8,
         [](const VideoDecoderOptions& o) { return o.decode_ahead == 4; },
         false},
        {"decode ahead 5 stays",
         {{"ZELK_MEDIA_VIDEO_DECODE_AHEAD", "5"}},
         8,
         [](const VideoDecoderOptions& o) { return o.decode_ahead == 5; },
         false},
        {"decode ahead 500 gives 120",
         {{"ZELK_MEDIA_VIDEO_DECODE_AHEAD", "500"}},
         8,
         [](const VideoDecoderOptions& o) { return o.decode_ahead == 120; },
         false},
        {"Highest is lower-cased",
         {{"ZELK_MEDIA_VIDEO_DECODER_PRIORITY", "Highest"}},
         8,
         [](const VideoDecoderOptions& o) { return o.priority == 2; },
         false},
        {"normal",
         {{"ZELK_MEDIA_VIDEO_DECODER_PRIORITY", "normal"}},
         8,
         [](const VideoDecoderOptions& o) { return o.priority == 0; },
         false},
        {"above_normal",
         {{"ZELK_MEDIA_VIDEO_DECODER_PRIORITY", "above_normal"}},
         8,
         [](const VideoDecoderOptions& o) { return o.priority == 1; },
         false},
        {"low warns and gives above",
         {{"ZELK_MEDIA_VIDEO_DECODER_PRIORITY", "low"}},
         8,
         [](const VideoDecoderOptions& o) { return o.priority == 1; },
         true},
        {"movies = skip",
         {{"ZELK_MEDIA_MOVIES", "skip"}},
         8,
         [](const VideoDecoderOptions& o) { return o.skip; },
         false},
        {"movies = SKIP decodes",
         {{"ZELK_MEDIA_MOVIES", "SKIP"}},
         8,
         [](const VideoDecoderOptions& o) { return !o.skip; },
         false},
    };
    for (const OptionCase& c : cases) {
        // The options are read from the process environment, so a row's variables have to be in
        // place before the read.
        for (auto& [k, v] : c.env)
            zelk::platform::set_env(k.c_str(), v.c_str());
        // Starts false for each row, so a warning from one row cannot carry over into the next.
        bool warning = false;
        VideoDecoderOptions o = read_video_decoder_options(c.processors, &warning);
        // EXPECT rather than ASSERT: a failed row must still reach the loop that removes its
        // variables, or they would leak into the rows after it.
        EXPECT_TRUE(c.check(o)) << c.what;
        EXPECT_EQ(warning, c.warning) << c.what;
        for (auto& [k, v] : c.env)
            zelk::platform::unset_env(k.c_str());
    }
    EXPECT_STREQ(priority_text(0), "normal");
    EXPECT_STREQ(priority_text(1), "above normal");
    EXPECT_STREQ(priority_text(2), "highest");
}

// Sends all names through a single llvm-cxxfilt process, one name per line, and gets one line back
// for each, so positions in the result follow the table. With aliases, a row that has one takes
// two neighbouring entries, symbol first. The names are put between single quotes for the shell,
// which suits mangled names because they contain no quotes.
std::vector<std::string> demangled(const HostFunctionRow* rows, size_t n, bool with_alias) {
    std::string input;
    for (size_t i = 0; i < n; ++i) {
        input += std::string(rows[i].symbol) + "\n";
        if (with_alias && rows[i].alias) input += std::string(rows[i].alias) + "\n";
    }
    std::string out = qorn_test::run("printf '%s' '" + input + "' | llvm-cxxfilt");
    std::vector<std::string> lines;
    std::istringstream in(out);
    // The newline after the last name adds no empty entry, because getline stops at the end of the
    // text.
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST(MovieReplacements, TablesNameTheSdkFunctionsInOrder) {
    size_t n = 0;
    const HostFunctionRow* rows = movie_rows(&n);
    auto movie = demangled(rows, n, false);
    // The checks below index up to 40, so a wrong size has to end the test here. They sample the
    // start, middle and end of the table: a row added or lost in between shifts the later ones and
    // shows up even if the count still fits.
    ASSERT_EQ(movie.size(), 41u);
    EXPECT_EQ(movie[0],
              "movie::SetAllocator(void* (*)(unsigned long, unsigned long, void*), void (*)(void*, void*), "
              "void* (*)(void*, unsigned long, void*), void*)");
    EXPECT_EQ(movie[1], "movie::SetCoreMask(unsigned long)");
    EXPECT_EQ(movie[2], "movie::GetThreadPriority()");
    EXPECT_EQ(movie[16], "movie::Extractor::Extractor(movie::ContainerType, movie::CacheSize)");
    EXPECT_EQ(movie[37], "movie::Decoder::SendInputBufferForDecode(int, int, int, long, unsigned int)");
    EXPECT_EQ(movie[40], "movie::Decoder::ReleaseOutputBufferIndex(int)");

    rows = video_decoder_rows(&n);
    // Here the aliases are listed too, so vd can have more entries than the n rows. Different
    // mangled names of one constructor or destructor demangle to the same text, which is why equal
    // neighbours in the expected list are no mistake.
    auto vd = demangled(rows, n, true);
    const char* expected[] = {
        "movie::VideoDecoder::VideoDecoder()",
        "movie::VideoDecoder::VideoDecoder()",
        "movie::VideoDecoder::~VideoDecoder()",
        "movie::VideoDecoder::~VideoDecoder()",
        "movie::VideoDecoder::Initialize(void*, unsigned long, nn::movie::MediaMimeType, "
        "movie::VideoDecoderOutputFormat, movie::VideoCodecMode)",
        "movie::VideoDecoder::Finalize()",
        "movie::VideoDecoder::Configure(nn::movie::MediaProperty const*, void const*, unsigned long)",
        "movie::VideoDecoder::GetVideoFrameRequirements(nn::movie::MediaProperty*)",
        "movie::VideoDecoder::GetOutputFrameProperties(nn::movie::MediaProperty*)",
        "movie::VideoDecoder::RegisterVideoFrame(movie::VideoFrame**, int)",
        "movie::VideoDecoder::GetInputReadyEvent(nn::os::SystemEventType**)",
        "movie::VideoDecoder::GetOutputReadyEvent(nn::os::SystemEventType**)",
        "movie::VideoDecoder::GetFormatChangedEvent(nn::os::SystemEventType**)",
        "movie::VideoDecoder::Start()",
        "movie::VideoDecoder::Stop()",
        "movie::VideoDecoder::DecodeAsync(nn::movie::Buffer const*)",
        "movie::VideoDecoder::AcquireVideoFrame(movie::VideoFrame**)",
        "movie::VideoDecoder::AcquireVideoFrame(movie::VideoFrame**, int*)",
        "movie::VideoDecoder::ReleaseVideoFrame(movie::VideoFrame*)",
        "movie::VideoDecoder::Flush()",
        "movie::VideoDecoder::SetThreadCoreMask(unsigned long)",
        "movie::VideoDecoder::GetThreadCoreMask()",
        "movie::VideoDecoder::SetThreadPriority(int)",
        "movie::VideoDecoder::GetThreadPriority()",
    };
    // Keeps the loop below within expected, which has 24 entries.
    ASSERT_EQ(vd.size(), std::size(expected));
    // The constant counts names with their aliases, not table rows.
    EXPECT_EQ(vd.size(), kVideoDecoderImports);
    for (size_t i = 0; i < vd.size(); ++i)
        EXPECT_EQ(vd[i], expected[i]) << i;
    // This loop runs over rows, so n is the right bound and not vd.size(). A row without a body
    // would give the game nothing to call.
    for (size_t i = 0; i < n; ++i)
        EXPECT_NE(rows[i].body, nullptr) << rows[i].symbol;
}

} // namespace
