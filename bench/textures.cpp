// Costs of the texture paths beside references in the same run: a staging-ring slice against a
// dedicated buffer created and mapped per upload; the CPU upload of a 1024x1024 block-linear
// RGBA8 texture (untile into a ring slice, copy into the image, submit and wait) against the same
// upload of bytes copied with memcpy; the CPU untile at 1024, 2048 and 4096 square against memcpy
// of its bytes; the view_for hit path against std::unordered_map::find over the same keys.
#include "bench_device.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_views.h"
#include "gfx/vulkan/vk_device.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

using namespace zelk::nvn;

namespace {

zelk::gfx::Device& device() {
    static std::unique_ptr<zelk::gfx::Device> d = [] {
        zelk::gfx::DeviceOptions o;
        o.headless = 1;
        std::string why;
        auto dev = bench::create_device(o, &why);
        set_render_device(dev.get());
        return dev;
    }();
    return *d;
}

// A texture object of the given shape over host bytes (no pool needed for these paths).
Texture* make_texture(int32_t w, int32_t h, const uint8_t* storage) {
    auto* t = new Texture;
    t->desc.target = kTarget2D;
    t->desc.format = 37;
    t->desc.width = w;
    t->desc.height = h;
    t->format_row = nvn_format_info(37);
    const TextureLayout l = compute_texture_layout(t->desc);
    t->storage_size = l.storage_size;
    t->block_linear = 1;
    t->level_count = l.level_count;
    t->host_address = reinterpret_cast<uint64_t>(storage);
    return t;
}

void BM_RingSlice(benchmark::State& state) {
    device();
    for (auto _ : state) {
        StagingSlice s = staging_ring_alloc(64 << 10, 0);
        benchmark::DoNotOptimize(s.mapped);
    }
}
BENCHMARK(BM_RingSlice);

void BM_DedicatedStagingBuffer(benchmark::State& state) {
    zelk::gfx::Device& d = device();
    for (auto _ : state) {
        zelk::gfx::Buffer b;
        zelk::gfx::alloc_buffer(d, 64 << 10, 0xF1, zelk::gfx::BUFFER_STAGING, b, "bench staging");
        benchmark::DoNotOptimize(b.mapped);
        zelk::gfx::free_buffer(d, b);
    }
}
BENCHMARK(BM_DedicatedStagingBuffer);

// One upload of 1024x1024 RGBA8 texels through a ring slice into the image, submitted and
// waited for; fill writes the slice. The ring is made before the timing, or, with first, in
// each timed upload.
template <class Fill> void upload_1024(benchmark::State& state, Fill&& fill, bool first = false) {
    zelk::gfx::Device& d = device();
    static std::vector<uint8_t> storage(4 << 20, 0x5A);
    static Texture* t = make_texture(1024, 1024, storage.data());
    gpu::TexGpu* g = ensure_texture_gpu(t);
    const TextureLayout l = compute_texture_layout(t->desc);
    auto once = [&] {
        Frame frame;
        frame.replay = &replay_state();
        StagingSlice s = staging_for(frame, l.linear_size);
        fill(l, storage.data(), static_cast<uint8_t*>(s.mapped));
        VkBufferImageCopy r{};
        r.bufferOffset = s.offset;
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {1024, 1024, 1};
        zelk::gfx::submit_once(d, [&](VkCommandBuffer cmd) {
            frame.cmd = cmd;
            copy_to_image(frame, *g, s.buffer, {r});
        });
        for (zelk::gfx::Buffer& b : frame.transient)
            zelk::gfx::free_buffer(d, b);
    };
    once();
    for (auto _ : state) {
        if (first) {
            // The run's first upload: the ring is made again inside the timing.
            state.PauseTiming();
            shut_down_staging_ring();
            state.ResumeTiming();
        }
        once();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(l.linear_size));
}

// The CPU upload of a block-linear texture against the same upload of bytes that need no untile.
void BM_Upload1024BlockLinear(benchmark::State& state) {
    upload_1024(state, [](const TextureLayout& l, const uint8_t* storage, uint8_t* out) {
        untile_levels(l, l.levels, storage, out);
    });
}
BENCHMARK(BM_Upload1024BlockLinear)->Unit(benchmark::kMillisecond);

// The first upload of a run (the staging ring made for it) against a steady one.
void BM_FirstUpload1024BlockLinear(benchmark::State& state) {
    upload_1024(
        state,
        [](const TextureLayout& l, const uint8_t* storage, uint8_t* out) {
            untile_levels(l, l.levels, storage, out);
        },
        true);
}
BENCHMARK(BM_FirstUpload1024BlockLinear)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_Upload1024Memcpy(benchmark::State& state) {
    upload_1024(state, [](const TextureLayout& l, const uint8_t* storage, uint8_t* out) {
        std::memcpy(out, storage, l.linear_size);
    });
}
BENCHMARK(BM_Upload1024Memcpy)->Unit(benchmark::kMillisecond);

// The CPU untile of an N x N RGBA8 texture against memcpy of the same bytes (both into memory
// touched before the timing).
void BM_UntileRgba8(benchmark::State& state) {
    TextureDesc desc;
    desc.target = kTarget2D;
    desc.format = 37;
    desc.width = desc.height = int32_t(state.range(0));
    const TextureLayout l = compute_texture_layout(desc);
    std::vector<uint8_t> storage(l.storage_size, 0x5A), out(l.linear_size, 1);
    for (auto _ : state) {
        untile_levels(l, l.levels, storage.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(l.linear_size));
}
BENCHMARK(BM_UntileRgba8)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_MemcpyRgba8(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0)) * size_t(state.range(0)) * 4;
    std::vector<uint8_t> a(bytes, 0x5A), b(bytes, 1);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MemcpyRgba8)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_ViewForHit(benchmark::State& state) {
    device();
    static std::vector<uint8_t> storage(1 << 20);
    static Texture* t = make_texture(64, 64, storage.data());
    ViewRequest r;
    benchmark::DoNotOptimize(view_for(t, r));
    for (auto _ : state)
        benchmark::DoNotOptimize(view_for(t, r));
}
BENCHMARK(BM_ViewForHit);

void BM_UnorderedMapFindSameKey(benchmark::State& state) {
    struct Hash {
        size_t operator()(const gpu::ViewKey& k) const {
            size_t h = 0xcbf29ce484222325ull;
            for (uint32_t w : k)
                h = (h ^ w) * 0x100000001b3ull;
            return h;
        }
    };
    std::unordered_map<gpu::ViewKey, VkImageView, Hash> map;
    const gpu::ViewKey key = {1, 0, 1, 0, 1, 37, 1, 0, 0, 0, 0, 0};
    map[key] = VkImageView(uintptr_t(1));
    for (auto _ : state)
        benchmark::DoNotOptimize(map.find(key)->second);
}
BENCHMARK(BM_UnorderedMapFindSameKey);

} // namespace

BENCHMARK_MAIN();
