// The audio-out and audio-in streams through real IPC: the ports' answers, the buffer limits,
// playback through the paced sink released in order, a sink that will not open (released by
// the wall clock), input buffers handed back as silence.
#include "../ipc/session_client.h"
#include "audio_test_sinks.h"

#include "audio/audio_sink.h"
#include "ipc/service_registry.h"
#include "kernel/handle_table.h"
#include "services/audout/audio_stream.h"
#include "services/service_families.h"

#include "platform/process.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace audio = zelk::audio;
using namespace std::chrono_literals;

namespace {

// Lays the values out as little-endian bytes, lowest byte first, to form the raw arguments of a
// request.
std::vector<uint8_t> u64s(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> out;
    for (uint64_t v : values)
        for (int i = 0; i < 8; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    return out;
}
// A service name takes exactly eight bytes: `audout:u` fills them, `audin:u` gets one zero, and a
// longer name is cut.
std::vector<uint8_t> name8(const std::string& name) {
    std::vector<uint8_t> out(8, 0);
    std::memcpy(out.data(), name.data(), std::min<size_t>(8, name.size()));
    return out;
}
// Reply data is addressed in 32-bit words, so word 2 starts at byte 8.
uint32_t word(const ipctest::Reply& r, size_t i) {
    return ipctest::Client::read32(r.data, 4 * i);
}

// Runs each test through real requests. The guest addresses double as host pointers, so a test
// fills buffers and reads results directly. Tests that choose a sink do so in their own body,
// after this setup and before a stream plays.
struct Streams : ::testing::Test {
    void SetUp() override {
        zelk::platform::set_env("ZELK_AUDIO_STATS_INTERVAL", "0");
        zelk::services::register_all_services();
        names = ipctest::guest_alloc(0x1000);
        records = ipctest::guest_alloc(0x1000);
        samples = ipctest::guest_alloc(0x40000);
        tags = ipctest::guest_alloc(0x1000);
    }
    // Asks the service manager for a session on the named port. A refusal returns no handle and
    // gives 0.
    uint32_t port(const char* name) {
        const uint32_t sm = client.connect("sm:");
        ipctest::Reply r = client.call(sm, 1, name8(name));
        return r.message.move_handles.empty() ? 0 : r.message.move_handles[0];
    }
    // Open with a name (empty: none), the raw rate and channels; the stream session or 0.
    ipctest::Reply open(uint32_t session, const std::string& name, uint32_t rate, uint16_t channels) {
        ipctest::Extras e;
        // Clears both halves, the name sent and the name returned at +0x100. Otherwise an answer
        // from an earlier open could satisfy a later check.
        std::memset(reinterpret_cast<void*>(names), 0, 0x200);
        std::memcpy(reinterpret_cast<void*>(names), name.data(), name.size());
        // An empty name is tested as a request with no input buffer at all, not as a buffer of
        // zeros.
        if (!name.empty()) e.a.push_back({names, 256, 0});
        e.b.push_back({names + 0x100, 256, 0});
        return client.call(session, 1, ipctest::u32s({rate, channels}), e);
    }
    static uint32_t stream_of(const ipctest::Reply& r) {
        return r.message.move_handles.empty() ? 0 : r.message.move_handles[0];
    }
    // A buffer record at slot i of `records` pointing at `frames` stereo frames at `at`.
    uint32_t append(uint32_t stream, int i, uint64_t at, uint64_t bytes, uint64_t offset = 0,
                    uint64_t capacity = 0) {
        // A record is five 64-bit values, 40 bytes, so slot i starts at 40 * i. Without an
        // explicit capacity the buffer just fits offset plus size; a test passes a smaller one to
        // make the samples unreadable.
        uint64_t* rec = reinterpret_cast<uint64_t*>(records + 40 * i);
        rec[0] = 0;
        rec[1] = at;
        rec[2] = capacity ? capacity : bytes + offset;
        rec[3] = bytes;
        rec[4] = offset;
        ipctest::Extras e;
        e.a.push_back({records + 40 * i, 40, 0});
        // The address of the record is also its tag: the stream hands this value back once the
        // buffer is released. Reusing a slot therefore queues the same tag several times.
        return client.call(stream, 3, u64s({records + 40 * i}), e).result;
    }
    // `bytes` limits how many tags can come back, at 8 bytes each. The first reply word is the
    // count, and the tags are then read from guest memory. An empty result means nothing was
    // released yet, or that the space was below 8 bytes.
    std::vector<uint64_t> collect(uint32_t stream, uint64_t bytes = 512) {
        ipctest::Extras e;
        e.b.push_back({tags, bytes, 0});
        ipctest::Reply r = client.call(stream, 5, {}, e);
        std::vector<uint64_t> out(word(r, 0));
        std::memcpy(out.data(), reinterpret_cast<void*>(tags), out.size() * 8);
        return out;
    }
    // Collects until `n` tags came back (bounded); the tags in order.
    std::vector<uint64_t> collect_all(uint32_t stream, size_t n) {
        std::vector<uint64_t> all;
        // Gives up after about 2000 * 2 ms = 4 s, so a stream that stalls fails the caller's size
        // check instead of hanging the run.
        for (int i = 0; i < 2000 && all.size() < n; ++i) {
            for (uint64_t t : collect(stream))
                all.push_back(t);
            if (all.size() < n) std::this_thread::sleep_for(2ms);
        }
        return all;
    }
    ipctest::Client client;
    uint64_t names = 0, records = 0, samples = 0, tags = 0;
};

} // namespace

TEST_F(Streams, OpenAnswersTheFormatAndTheDeviceName) {
    // Unsuitable formats are replaced, not refused: a rate of 7000 becomes 48000 and three input
    // channels become two. Mono is widened to stereo for output but kept for input. An unknown
    // device name is the one case here that fails.
    struct Case {
        const char* port;
        const char* name;
        uint32_t rate;
        uint16_t channels;
        uint32_t result, rate_out, channels_out;
    } cases[] = {
        {"audout:u", "", 44100, 6, 0, 44100, 6},      {"audout:u", "", 7000, 2, 0, 48000, 2},
        {"audout:u", "", 48000, 1, 0, 48000, 2},      {"audout:u", "DeviceOut", 48000, 2, 0, 48000, 2},
        {"audout:u", "Other", 48000, 2, 0x299, 0, 0}, {"audin:u", "", 48000, 4, 0, 48000, 4},
        {"audin:u", "", 48000, 3, 0, 48000, 2},       {"audin:u", "BuiltInHeadset", 16000, 1, 0, 16000, 1},
    };
    for (const Case& c : cases) {
        ipctest::Reply r = open(port(c.port), c.name, c.rate, c.channels);
        ASSERT_EQ(r.result, c.result) << c.port << " " << c.name << " " << c.rate;
        // A refused open has no format or session to check.
        if (c.result) continue;
        EXPECT_EQ(word(r, 0), c.rate_out) << c.port << " " << c.rate;
        EXPECT_EQ(word(r, 1), c.channels_out) << c.port << " " << c.channels;
        EXPECT_EQ(word(r, 2), 2u);
        EXPECT_EQ(word(r, 3), 1u);
        EXPECT_NE(stream_of(r), 0u);
        // Read from the output half of the page, so it is the service's answer even when no name
        // was sent.
        EXPECT_STREQ(reinterpret_cast<const char*>(names + 0x100),
                     std::string(c.port) == "audout:u" ? "DeviceOut" : "BuiltInHeadset");
    }
    ipctest::Extras e;
    e.b.push_back({names, 256, 0});
    ipctest::Reply list = client.call(port("audout:u"), 0, {}, e);
    EXPECT_EQ(word(list, 0), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(names), "DeviceOut");
    EXPECT_EQ(word(client.call(port("audin:u"), 4), 0), 0u); // no buffer: nothing listed
}

TEST_F(Streams, AtMostSixtyFourBuffersInFlightAndCollectingMakesRoom) {
    const uint32_t stream = stream_of(open(port("audout:u"), "", 48000, 2));
    // One record is enough, since the limit counts queued entries, not distinct ones. The stream
    // has not been started, so nothing is released while the queue fills up to 64.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(append(stream, 0, samples, 1920), 0u) << i;
    EXPECT_EQ(append(stream, 0, samples, 1920), 0x1099u);
    EXPECT_EQ(word(client.call(stream, 9), 0), 64u);
    // Stopped: Stop and Flush leave them queued.
    EXPECT_EQ(client.call(stream, 2).result, 0u);
    // The call succeeds, but its answer byte is 0: a stopped stream flushes nothing, and the count
    // stays at 64.
    ipctest::Reply flush = client.call(stream, 11);
    EXPECT_EQ(flush.result, 0u);
    EXPECT_EQ(flush.data.at(0), 0);
    EXPECT_EQ(word(client.call(stream, 9), 0), 64u);
    EXPECT_EQ(client.call(stream, 1).result, 0u);
    EXPECT_EQ(client.call(stream, 1).result, 0x499u); // started already
    // Once started, the same call answers 1 and releases the queued buffers. They still occupy the
    // limit until their tags are collected.
    ipctest::Reply flushed = client.call(stream, 11);
    EXPECT_EQ(flushed.data.at(0), 1);
    EXPECT_TRUE(collect(stream, 4).empty()); // too small for one tag
    // The fill pattern shows how far the service writes: 64 tags of 8 bytes end at byte 512, so
    // that byte must keep its 0xEE. All 64 tags arriving also shows that the collect with too
    // little space lost none.
    std::memset(reinterpret_cast<void*>(tags), 0xEE, 1024);
    EXPECT_EQ(collect(stream, 1024).size(), 64u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(tags)[512], 0xEE); // 512 bytes at most
    EXPECT_EQ(append(stream, 0, samples, 1920), 0u);
}

TEST_F(Streams, PlaysThroughThePacedSinkAndReleasesInOrder) {
    // Has to come before anything plays, because the sink is chosen once for the process.
    zelk::platform::set_env("ZELK_AUDIO_SINK", "paced");
    const uint32_t stream = stream_of(open(port("audout:u"), "", 48000, 2));
    ipctest::Reply event = client.call(stream, 4);
    ASSERT_EQ(event.message.copy_handles.size(), 1u);
    // Service and test share a process, so the event can be looked up by its handle and its state
    // read directly.
    auto state = zelk::kernel::lookup_event(event.message.copy_handles[0])->state;
    ASSERT_EQ(client.call(stream, 1).result, 0u);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(append(stream, i, samples + 1920 * i, 1920), 0u);
    // The last buffer has 50 ms of sound queued ahead of it, so it is still held when asked about
    // right after the append.
    EXPECT_EQ(client.call(stream, 6, u64s({records + 40 * 5})).data.at(0), 1);
    const std::vector<uint64_t> got = collect_all(stream, 6);
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(got[i], records + 40 * i);
    // Six buffers of 1920 bytes are 480 stereo frames each, 2880 in all. The stream's own count
    // and the sink's `frames_written` must both give exactly this, so no extra frames were
    // offered.
    EXPECT_EQ(ipctest::Client::read32(client.call(stream, 10).data, 0), 6u * 480u);
    EXPECT_EQ(state->signalled.load(), 0); // every tag collected: the event is clear
    EXPECT_EQ(client.call(stream, 6, u64s({records})).data.at(0), 0);
    client.call(stream, 2);
    EXPECT_EQ(audio::current_sink_stats().frames_written, 6u * 480u);
}

TEST_F(Streams, WithASinkThatWillNotOpenABufferIsReleasedByTheWallClock) {
    qorn_test::LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    // Installed before the stream starts, so this sink is used in place of one chosen from the
    // settings. The `false` makes its open fail.
    ASSERT_TRUE(audio::install_host_audio_sink(std::make_shared<audiotest::RecordingSink>(false)));
    const uint32_t stream = stream_of(open(port("audout:u"), "", 48000, 2));
    ASSERT_EQ(client.call(stream, 1).result, 0u);
    // Taken before the append, so the measured span can only be longer than the real one. The
    // check at 9.9 ms leaves a little room for rounding.
    const auto appended = std::chrono::steady_clock::now();
    ASSERT_EQ(append(stream, 0, samples, 1920), 0u);
    ASSERT_EQ(collect_all(stream, 1).size(), 1u);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - appended).count();
    // 480 frames at 48 kHz: never before 10 ms of wall time have passed.
    EXPECT_GE(ms, 9.9);
    std::printf("480 frames released after %.1f ms\n", ms);
    EXPECT_TRUE(log.has("host sink recording would not open at 48000 Hz, 2 channels: playing without sound"));
    client.call(stream, 2);
}

TEST_F(Streams, UnreadableSamplesPlayAsSilenceAfterOneWarning) {
    qorn_test::LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    auto rec = std::make_shared<audiotest::RecordingSink>();
    ASSERT_TRUE(audio::install_host_audio_sink(rec));
    const uint32_t stream = stream_of(open(port("audout:u"), "", 48000, 2));
    // A non-zero pattern, so zeros in the recorded write can only be substituted silence.
    std::fill_n(reinterpret_cast<int16_t*>(samples), 960, int16_t(1234));
    // 64 + 1920 = 1984 exceeds the capacity of 1920. The append still succeeds, and the warning is
    // already logged before the stream starts.
    ASSERT_EQ(append(stream, 0, samples, 1920, 64, 1920), 0u); // offset + size beyond the capacity
    EXPECT_EQ(log.count("is not readable: played as silence"), 1u);
    ASSERT_EQ(client.call(stream, 1).result, 0u);
    ASSERT_EQ(collect_all(stream, 1).size(), 1u);
    client.call(stream, 2);
    // The sink is written from another thread, so its record is read under its lock.
    std::lock_guard<std::mutex> lock(rec->mutex);
    ASSERT_EQ(rec->writes.size(), 1u);
    EXPECT_EQ(rec->writes[0].samples, std::vector<int16_t>(960, 0));
}

TEST_F(Streams, InputBuffersComeBackAsSilenceAtTheStreamsRate) {
    zelk::platform::set_env("ZELK_AUDIO_SINK", "null");
    const uint32_t stream = stream_of(open(port("audin:u"), "", 16000, 4));
    // Filled with a non-zero pattern first, so the zeros found later must have been written by the
    // stream. 3200 bytes are 400 frames, 25 ms at 16000 Hz.
    std::memset(reinterpret_cast<void*>(samples), 0x55, 3200);
    ASSERT_EQ(client.call(stream, 1).result, 0u);
    ASSERT_EQ(append(stream, 0, samples, 3200), 0u); // 400 frames of 4 channels
    ASSERT_EQ(collect_all(stream, 1).size(), 1u);
    const std::vector<uint8_t> zero(3200, 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(samples), zero.data(), 3200), 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(samples)[3200], 0); // (guest_alloc zeroed the rest)
    client.call(stream, 2);
}

// A stereo stream played and stopped, then a six-channel one: alone, each opens the sink in
// its own format, so the WAV copy of the paced sink begins a second file for the second
// format, and neither stream's frames are folded into the other's file (sox reads both).
TEST_F(Streams, ASixChannelStreamAfterAStereoOneOpensTheSinkInItsOwnFormat) {
    const std::filesystem::path dir = qorn_test::scratch_dir("formats_");
    zelk::platform::set_env("ZELK_AUDIO_SINK", "paced");
    zelk::platform::set_env("ZELK_AUDIO_WAV_DUMP", (dir / "out.wav").string().c_str());
    struct Pass {
        uint16_t channels;
        uint32_t buffers;
    } passes[] = {{2, 10}, {6, 2}};
    // 50 ms a buffer. The ten stereo buffers hold 500 ms, more than the 120 ms the paced sink
    // takes ahead, so the stream has to wait for the sink between writes.
    constexpr uint32_t kFrames = 2400;
    for (const Pass& pass : passes) {
        const uint32_t stream = stream_of(open(port("audout:u"), "", 48000, pass.channels));
        ASSERT_NE(stream, 0u);
        const uint64_t bytes = uint64_t(kFrames) * pass.channels * 2;
        int16_t* at = reinterpret_cast<int16_t*>(samples);
        // Every channel carries its own constant, so a lost, swapped or mixed channel shows up in
        // any frame of the file.
        for (size_t i = 0; i < size_t(kFrames) * pass.channels * pass.buffers; ++i)
            at[i] = static_cast<int16_t>(100 * (1 + i % pass.channels)); // 100, 200, ... by channel
        ASSERT_EQ(client.call(stream, 1).result, 0u);
        for (uint32_t b = 0; b < pass.buffers; ++b)
            ASSERT_EQ(append(stream, int(b), samples + b * bytes, bytes), 0u);
        // All tags must be back before Stop, because stopping leaves unplayed buffers in the queue
        // and their frames would be missing from the file.
        ASSERT_EQ(collect_all(stream, pass.buffers).size(), pass.buffers) << pass.channels;
        EXPECT_EQ(client.call(stream, 2).result, 0u); // Stop: this writer leaves the sink
    }
    // Has to come before the files are read, since the sizes checked below need finished files.
    audio::shut_down_host_audio(); // the end of the run: both files complete
    auto soxi = [](const char* flag, const std::filesystem::path& p) {
        return qorn_test::run(std::string("soxi ") + flag + " '" + p.string() + "'");
    };
    EXPECT_EQ(soxi("-c", dir / "out.wav"), "2\n");
    EXPECT_EQ(soxi("-s", dir / "out.wav"), std::to_string(10 * kFrames) + "\n");
    ASSERT_TRUE(std::filesystem::exists(dir / "out.1.wav"));
    EXPECT_EQ(soxi("-c", dir / "out.1.wav"), "6\n");
    EXPECT_EQ(soxi("-s", dir / "out.1.wav"), std::to_string(2 * kFrames) + "\n");
    // The six channels as the stream wrote them, after the 68-byte extensible header.
    std::ifstream in(dir / "out.1.wav", std::ios::binary);
    in.seekg(68);
    int16_t frame[6];
    uint32_t frames = 0;
    // A trailing partial frame ends the loop without being counted, so the frame total checked
    // afterwards also catches a truncated file.
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) {
        for (int c = 0; c < 6; ++c)
            ASSERT_EQ(frame[c], 100 * (c + 1)) << "frame " << frames;
        ++frames;
    }
    EXPECT_EQ(frames, 2 * kFrames);
}

TEST(StreamSettings, AReleaseMarginAbove200MsActsAs200) {
    // Set before the margin is read. A value that is too large is cut to the maximum instead of
    // being replaced by a default.
    zelk::platform::set_env("ZELK_AUDIO_OUT_LATENCY_MS", "500");
    EXPECT_EQ(zelk::services::audout::out_latency_ms(), 200u);
}
