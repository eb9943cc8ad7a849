// The game's view of movie::VideoDecoder: its calls with `this` in X0, the guest SDK's
// property store and system events answered by stand-ins of the game's SDK, and the threads
// the decoder starts.
#include "av1_clips.h"
#include "game_frames.h"
#include "media/video_decoder.h"
#include "media/video_decoder_hle.h"

#include "guest/hle_thunks.h"
#include "kernel/handle_table.h"
#include "kernel/kobject.h"
#include "platform/thread_sched.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <thread>

using namespace zelk::media;

namespace {

// The game's SDK side: a property object is a map, events remember their handles.
std::map<std::string, int64_t> g_props;
// Handles in the order the decoder attached them. The test wants exactly two after Initialize, the
// first of them not zero.
std::vector<uint32_t> g_attached;
int g_created = 0;

// The key arrives in X2, the address for the answer in X1. An unknown key answers 0 and leaves the
// caller's integer untouched, so the decoder must look at X0 before it uses the value.
void prop_get_int32(GuestContext* c) {
    auto it = g_props.find(reinterpret_cast<const char*>(c->x[2]));
    if (it == g_props.end()) {
        c->x[0] = 0;
        return;
    }
    // The map keeps 64-bit values because the size setter shares it. Exactly four bytes are
    // written back, since the caller passes the address of a 32-bit integer.
    int32_t v = static_cast<int32_t>(it->second);
    std::memcpy(reinterpret_cast<void*>(c->x[1]), &v, 4);
    c->x[0] = 1;
}
// Serves both the int32 and the size setter: key in X1, value in X2. The property object in X0 is
// ignored, so one map stands for every object the decoder is handed.
void prop_set(GuestContext* c) {
    g_props[reinterpret_cast<const char*>(c->x[1])] = static_cast<int64_t>(c->x[2]);
    c->x[0] = 0;
}
// The handle comes in X1, after the event object in X0, which is left alone.
void attach(GuestContext* c) {
    g_attached.push_back(static_cast<uint32_t>(c->x[1]));
    c->x[0] = 0;
}
void create(GuestContext* c) {
    ++g_created;
    c->x[0] = 0;
}

// Searches the decoder's own table of exported functions by symbol or alias, so the test enters
// through the same bodies that a game's import would reach. A symbol that is not in the table
// gives null.
GuestFn body(const char* symbol) {
    size_t n = 0;
    const HostFunctionRow* rows = video_decoder_rows(&n);
    for (size_t i = 0; i < n; ++i)
        if (!std::strcmp(rows[i].symbol, symbol) || (rows[i].alias && !std::strcmp(rows[i].alias, symbol)))
            return rows[i].body;
    return nullptr;
}

// Puts the arguments in X0, X1 and so on, runs the body and returns X0. The context is kept
// between calls, so registers a call does not set still hold what the previous one left.
struct GameCall {
    GuestContext c{};
    uint64_t call(const char* symbol, std::initializer_list<uint64_t> args) {
        int i = 0;
        for (uint64_t a : args)
            c.x[i++] = a;
        GuestFn fn = body(symbol);
        EXPECT_NE(fn, nullptr) << symbol;
        // EXPECT_NE does not stop the test, so a missing body has to be stepped over here. The
        // call then returns its own first argument.
        if (fn) fn(&c);
        return c.x[0];
    }
};

class VideoDecoderHle : public ::testing::Test {
  protected:
    void SetUp() override {
        GuestMovieCalls& calls = guest_movie_calls();
        calls.create_system_event = zelk::register_hle_function("test_CreateSystemEvent", create);
        calls.attach_readable_handle = zelk::register_hle_function("test_Attach", attach);
        calls.property_get_int32 = zelk::register_hle_function("test_GetInt32", prop_get_int32);
        calls.property_set_int32 = zelk::register_hle_function("test_SetInt32", prop_set);
        calls.property_set_size = zelk::register_hle_function("test_SetSize", prop_set);
        g_props.clear();
        g_attached.clear();
        g_created = 0;
        video_decoder_options() = VideoDecoderOptions{};
    }
};

TEST_F(VideoDecoderHle, AGamePlaysAClipThroughItsCalls) {
    std::string clip = qorn_test::av1_clip({"libaom-av1", 1919, 1079, 3, 30, "yuv420p"});
    ASSERT_FALSE(clip.empty());
    auto ref = qorn_test::reference_decode(clip);
    auto packets = qorn_test::read_ivf(clip);
    ASSERT_EQ(ref.width, 1919);

    // The first eight bytes come to hold the pointer to the host decoder and the next eight a tag,
    // both of which the test reads directly. Starting from zeros shows that the tag was written by
    // the calls.
    alignas(16) uint8_t object[64] = {};
    const uint64_t self = reinterpret_cast<uint64_t>(object);
    GameCall g;
    g.call("_ZN5movie12VideoDecoderC1Ev", {self});
    std::vector<uint64_t> before = zelk::platform::process_thread_ids();
    video_decoder_options().threads = 4;
    // After `this` the mangled name lists a pointer, an unsigned long and three enums, so the 3 is
    // the mime type. The thread option is set before this call, and the thread count near the end
    // relies on it.
    ASSERT_EQ(g.call("_ZN5movie12VideoDecoder10InitializeEPvmN2nn5movie13MediaMimeTypeENS_"
                     "24VideoDecoderOutputFormatENS_14VideoCodecModeE",
                     {self, 0, 0, 3, 0, 0}),
              0u);
    uint64_t tag;
    std::memcpy(&tag, object + 8, 8);
    EXPECT_EQ(tag, 0x5A454C434D564443ull);
    ASSERT_EQ(g_attached.size(), 2u);
    EXPECT_NE(g_attached[0], 0u);
    EXPECT_EQ(g_created, 1);

    g_props = {{"width", 1919}, {"height", 1079}};
    g.call("_ZN5movie12VideoDecoder9ConfigureEPKN2nn5movie13MediaPropertyEPKvm", {self, 1, 0, 0});
    g_props.clear();
    g.call("_ZN5movie12VideoDecoder25GetVideoFrameRequirementsEPN2nn5movie13MediaPropertyE", {self, 1});
    EXPECT_EQ(g_props["width"], 1919);
    // Luma is 1919 * 1079 = 2070601 and chroma is 960 * 540 * 2 = 1036800, together 3107401. The
    // usual w*h*3/2 gives 3105901, which is 1500 bytes short.
    EXPECT_EQ(g_props["output-buf-size"], 3107401) << "what delivery writes, not w*h*3/2";
    EXPECT_EQ(g_props["input-buf-size"], 4194304);

    uint64_t events[2] = {};
    g.call("_ZN5movie12VideoDecoder19GetOutputReadyEventEPPN2nn2os15SystemEventTypeE",
           {self, reinterpret_cast<uint64_t>(&events[0])});
    EXPECT_NE(events[0], 0u);

    // Frames sized by the advertised figure.
    qorn_test::GameFrames frames(3, static_cast<size_t>(g_props["output-buf-size"]));
    auto& list = frames.list;
    auto& buffers = frames.buffers;
    g.call("_ZN5movie12VideoDecoder18RegisterVideoFrameEPPNS_10VideoFrameEi",
           {self, reinterpret_cast<uint64_t>(list.data()), 3});
    g.call("_ZN5movie12VideoDecoder5StartEv", {self});
    // One turn more than there are packets: the last sends a null address, size 0 and flag 8,
    // which ends the stream. The buffer holds the address at 0, the size at 16, the time at 24 and
    // the flags at 32.
    for (size_t i = 0; i <= packets.size(); ++i) {
        alignas(8) uint8_t buffer[40] = {};
        uint64_t address = i < packets.size() ? reinterpret_cast<uint64_t>(packets[i].bytes.data()) : 0;
        uint64_t size = i < packets.size() ? packets[i].bytes.size() : 0;
        int64_t ts = i < packets.size() ? packets[i].timestamp_us : 0;
        uint32_t flags = i < packets.size() ? 0 : 8;
        std::memcpy(buffer, &address, 8);
        std::memcpy(buffer + 16, &size, 8);
        std::memcpy(buffer + 24, &ts, 8);
        std::memcpy(buffer + 32, &flags, 4);
        g.call("_ZN5movie12VideoDecoder11DecodeAsyncEPKN2nn5movie6BufferE",
               {self, reinterpret_cast<uint64_t>(buffer)});
    }
    auto* host = *reinterpret_cast<HostVideoDecoder**>(object);
    size_t got = 0;
    bool ended = false;
    while (!ended) {
        // Cleared before the acquire, not after it. A picture that becomes ready between a failed
        // acquire and the wait then leaves the event set, and the wait ends at once.
        zelk::kernel::clear_event_state(host->output_ready());
        uint64_t frame = 0;
        int index = -2;
        uint64_t r = g.call("_ZN5movie12VideoDecoder17AcquireVideoFrameEPPNS_10VideoFrameEPi",
                            {self, reinterpret_cast<uint64_t>(&frame), reinterpret_cast<uint64_t>(&index)});
        // 123 is the answer for "no frame yet", and the frame pointer must be null with it.
        if (r == 123) {
            EXPECT_EQ(frame, 0u);
            while (!host->output_ready()->signalled.load())
                std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(r, 0u);
        EXPECT_GE(index, 0);
        const uint8_t* f = reinterpret_cast<const uint8_t*>(frame);
        ended = f[136] != 0;
        if (!ended) {
            ASSERT_LT(got, ref.nv12.size());
            uint64_t luma, chroma;
            std::memcpy(&luma, f + 40, 8);
            std::memcpy(&chroma, f + 48, 8);
            EXPECT_EQ(luma, 2070601u);
            EXPECT_EQ(chroma, 1036800u);
            // The index picks the game's own buffer, so this also proves that the index and the
            // frame returned with it belong together.
            const uint8_t* b = buffers[static_cast<size_t>(index)].data();
            EXPECT_TRUE(std::equal(b, b + luma + chroma, ref.nv12[got].begin())) << "picture " << got;
            ++got;
        }
        // Three pictures and the end frame need four frames while only three are registered, so
        // the movie cannot end unless frames are given back.
        g.call("_ZN5movie12VideoDecoder17ReleaseVideoFrameEPNS_10VideoFrameE", {self, frame});
    }
    EXPECT_EQ(got, ref.nv12.size());

    // The decoder's threads carry their names, dav1d's included.
    int av1_threads = 0;
    bool worker = false;
    // Looked at before Finalize, while the decoder is still alive.
    for (uint64_t tid : zelk::platform::process_thread_ids()) {
        std::string name = zelk::platform::os_thread_name(tid);
        worker |= name == "movie-vdec";
        av1_threads += name.rfind("movie-av1-", 0) == 0;
    }
    EXPECT_TRUE(worker);
    EXPECT_GE(av1_threads, 4) << [] {
        std::string all;
        for (uint64_t tid : zelk::platform::process_thread_ids())
            all += zelk::platform::os_thread_name(tid) + ",";
        return all;
    }();

    g.call("_ZN5movie12VideoDecoder8FinalizeEv", {self});
    std::memcpy(&tag, object + 8, 8);
    EXPECT_EQ(tag, 0u);
    // A bad object answers "no frame" and does not crash.
    uint64_t frame = 1;
    // This overload takes no index. The frame variable starts at 1, so the null checked below must
    // have been written by the call.
    EXPECT_EQ(g.call("_ZN5movie12VideoDecoder17AcquireVideoFrameEPPNS_10VideoFrameE",
                     {self, reinterpret_cast<uint64_t>(&frame)}),
              123u);
    EXPECT_EQ(frame, 0u);
    // Still asked of the finalized object, so both answers must come without a live decoder.
    EXPECT_EQ(g.call("_ZN5movie12VideoDecoder17GetThreadPriorityEv", {self}), 16u);
    EXPECT_EQ(g.call("_ZN5movie12VideoDecoder17GetThreadCoreMaskEv", {self}), 1u);
}

} // namespace
