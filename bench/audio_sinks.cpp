// The host audio path's two per-block costs, each beside its natural reference: the renderer
// device's write of 240 frames from 2 to 6 channels (into the null sink) against a memcpy of the
// block it produces, and a WAV tee's write of 240 stereo frames against fwrite of those bytes.
#include "audio/audio_sink.h"
#include "services/audren/host_audio_device.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

constexpr uint32_t kFrames = 240;

void BM_DeviceWrite2To6(benchmark::State& state) {
    static const bool installed = zelk::audio::install_host_audio_sink(zelk::audio::make_null_sink());
    (void)installed;
    zelk::audren::HostAudioDevice device(48000, 6);
    std::vector<int16_t> block(kFrames * 2, 1000);
    for (auto _ : state)
        device.write(block, 2);
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * 6 * 2);
}
BENCHMARK(BM_DeviceWrite2To6);

void BM_MemcpyOfTheDeviceBlock(benchmark::State& state) {
    std::vector<int16_t> from(kFrames * 6, 1000), to(kFrames * 6);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * 2);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * 6 * 2);
}
BENCHMARK(BM_MemcpyOfTheDeviceBlock);

std::string bench_file(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("qorn_bench_") + name)).string();
}

void BM_TeeWrite(benchmark::State& state) {
    const std::string path = bench_file("tee.wav");
    {
        zelk::audio::AudioSinkPtr tee = zelk::audio::make_wav_tee_sink(zelk::audio::make_null_sink(), path);
        tee->open(48000, 2);
        std::vector<int16_t> block(kFrames * 2, 1000);
        for (auto _ : state)
            benchmark::DoNotOptimize(tee->write(block.data(), kFrames));
        tee->close();
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * 4);
}
BENCHMARK(BM_TeeWrite);

void BM_FwriteOfTheTeeBlock(benchmark::State& state) {
    const std::string path = bench_file("fwrite.raw");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::vector<int16_t> block(kFrames * 2, 1000);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::fwrite(block.data(), 2, block.size(), f));
    std::fclose(f);
    std::filesystem::remove(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * 4);
}
BENCHMARK(BM_FwriteOfTheTeeBlock);

} // namespace

BENCHMARK_MAIN();
