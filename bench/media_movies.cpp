// Movies: the NV12 copy of a decoded picture against swscale's planar-to-NV12 conversion and a
// plain memcpy of the same bytes; AV1 decode time per packet through our worker against the
// dav1d tool on the same clip and thread count.
#include "media/av1_clips.h" // the tests' clip maker
#include "media/game_frames.h"
#include "media/video_decoder.h"

#include "kernel/handle_table.h"
#include "kernel/kobject.h"
#include "support/run_command.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace zelk::media;

namespace {

constexpr int kW = 1920, kH = 1080;

// A 4:2:0 picture: each chroma plane has half the width and half the height, 960 x 540 = 518,400
// bytes against 2,073,600 of luma. The output buffer is sized by the media code's own function.
struct Planes {
    std::vector<uint8_t> y = std::vector<uint8_t>(kW * kH, 16), u = std::vector<uint8_t>(kW * kH / 4, 128),
                         v = std::vector<uint8_t>(kW * kH / 4, 130);
    std::vector<uint8_t> out = std::vector<uint8_t>(nv12_frame_bytes(kW, kH));
};

void BM_CopyPictureToNv12(benchmark::State& state) {
    Planes p;
    for (auto _ : state) {
        // The strides are in bytes with no padding: a full width for luma, half of it for each
        // chroma plane.
        copy_picture_to_nv12(p.out.data(), kW, kH, p.y.data(), kW, p.u.data(), p.v.data(), kW / 2);
        benchmark::DoNotOptimize(p.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.out.size()));
}
BENCHMARK(BM_CopyPictureToNv12);

void BM_SwsScaleToNv12(benchmark::State& state) {
    Planes p;
    // Source and target have the same size, so no scaling is asked for and only the plane layout
    // changes.
    SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_NV12, SWS_POINT, nullptr,
                                     nullptr, nullptr);
    const uint8_t* src[3] = {p.y.data(), p.u.data(), p.v.data()};
    int src_stride[3] = {kW, kW / 2, kW / 2};
    // NV12 keeps U and V interleaved in a second plane right after the luma, here at byte
    // 2,073,600. Its rows are kW bytes long as well, since 960 pairs take two bytes each.
    uint8_t* dst[2] = {p.out.data(), p.out.data() + kW * kH};
    int dst_stride[2] = {kW, kW};
    for (auto _ : state) {
        sws_scale(sws, src, src_stride, 0, kH, dst, dst_stride);
        benchmark::DoNotOptimize(p.out.data());
    }
    sws_freeContext(sws);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.out.size()));
}
BENCHMARK(BM_SwsScaleToNv12);

void BM_MemcpySameBytes(benchmark::State& state) {
    Planes p;
    // As large as the NV12 output, so the copy moves as many bytes as the conversions produce and
    // sets the pace they are measured against.
    std::vector<uint8_t> src(p.out.size(), 1);
    for (auto _ : state) {
        std::memcpy(p.out.data(), src.data(), src.size());
        benchmark::DoNotOptimize(p.out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.out.size()));
}
BENCHMARK(BM_MemcpySameBytes);

// Both decode benchmarks take their clip from this one recipe and their thread count from the next
// line; changing either for one side only would spoil the comparison.
const qorn_test::ClipRecipe kClip{"libaom-av1", 1920, 1080, 30, 30, "yuv420p"};
constexpr int kThreads = 4;

// Our worker: every packet queued, every picture delivered into four frames and given back.
void BM_DecodeThroughWorker(benchmark::State& state) {
    std::string clip = qorn_test::av1_clip(kClip);
    auto packets = qorn_test::read_ivf(clip);
    // Set before the loop, so that it is in place when the decoders are constructed.
    video_decoder_options().threads = kThreads;
    for (auto _ : state) {
        HostVideoDecoder d(kMimeAv1, 0, 0);
        d.configure(kW, kH, 0, 0, 0, nullptr, 0);
        // Comes after configure, because the buffer size is asked of the decoder. The count of
        // four must match the one given to register_frames.
        qorn_test::GameFrames frames(4, d.frame_bytes());
        auto& list = frames.list;
        d.register_frames(list.data(), 4);
        d.start_worker();
        for (const auto& p : packets)
            d.decode_async(p.bytes.data(), p.bytes.size(), p.timestamp_us, 0);
        // A packet without data marks the end of the stream. The loop below does not stop on a
        // picture count but on a frame whose end byte is set.
        d.decode_async(nullptr, 0, 0, 8);
        for (;;) {
            // The event is cleared before asking for a frame, not after. If acquire finds nothing,
            // a picture finished since then has set the event again and the wait ends; clearing
            // afterwards could wipe out that signal and leave the loop waiting.
            zelk::kernel::clear_event_state(d.output_ready());
            uint64_t f = d.acquire(nullptr);
            if (!f) {
                while (!d.output_ready()->signalled.load())
                    std::this_thread::yield();
                continue;
            }
            // Read before the release, since the worker may refill the frame once it is given
            // back. The last frame is released too, before the loop ends.
            bool end = reinterpret_cast<const uint8_t*>(f)[136] != 0;
            d.release(f);
            if (end) break;
        }
        // Stops the decoder while the frames still exist; they were declared after it and so are
        // destroyed first.
        d.stop();
    }
    state.counters["packets"] = static_cast<double>(packets.size());
    // Items are packets here and in the dav1d run, so the two rates can be read as packets per
    // second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets.size()));
}
// Wall time is used because the decoding happens on other threads, which the benchmark thread's
// own CPU time would miss.
BENCHMARK(BM_DecodeThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

// The dav1d tool decoding the same clip to nothing (its process start included).
void BM_DecodeDav1dTool(benchmark::State& state) {
    std::string clip = qorn_test::av1_clip(kClip);
    auto packets = qorn_test::read_ivf(clip);
    const std::string cmd =
        "dav1d -q --threads " + std::to_string(kThreads) + " -i '" + clip + "' -o /dev/null --muxer null";
    for (auto _ : state)
        qorn_test::run(cmd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets.size()));
}
BENCHMARK(BM_DecodeDav1dTool)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
