// The picture output's costs as ratios against a reference in the same run:
// - the output pass (encode draw, 1080p source into a 1440p target, linear filter), GPU time from
//   timestamps, against vkCmdBlitImage of the same sizes;
// - a 1080p screenshot written as PNG (the screenshot writer's encoder) against a raw write of
//   the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "bench_device.h"
#include "gfx/output/output_pass.h"
#include "gfx/output/picture/png_file.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

using namespace zelk::gfx;
using namespace zelk::gfx::output;

namespace {

// Times two GPU routes that scale a 1080p image to 1440p, and two CPU routes that write a 1080p
// screenshot to disk, each pair being a measured path and its reference. The GPU pair shares one
// lazily built object with the device, both images and a two-slot timestamp pool; each pass hands
// its commands to that object's timer, and the mean is reported as gpu_ms. Every step must leave
// the source image in the shader-read layout, because both GPU benchmarks start from it. The file
// pair needs no device.
constexpr uint32_t kSrcW = 1920, kSrcH = 1080, kDstW = 2560, kDstH = 1440;

// Set-up stops at the first failure and leaves ready false, which the GPU benchmarks turn into a
// skip. The images and the query pool are shared, so two timings must not overlap.
struct Gpu {
    std::unique_ptr<Device> device;
    Image src, dst;
    OutputPass pass;
    VkQueryPool queries = VK_NULL_HANDLE;
    bool ready = false;
    Gpu() {
        DeviceOptions o;
        o.validation = 0;
        o.headless = 1;
        device = bench::create_device(o, nullptr);
        if (!device) return;
        ImageDesc d;
        d.format = VK_FORMAT_R8G8B8A8_UNORM;
        d.width = kSrcW;
        d.height = kSrcH;
        d.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        d.make_view = 1;
        if (alloc_image(*device, d, src) != 0) return;
        // The description is reused: format and make_view carry over from the source, and the
        // output pass needs that view as its colour target. The usage covers both routes,
        // attachment for the draw and transfer destination for the blit.
        d.width = kDstW;
        d.height = kDstH;
        d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (alloc_image(*device, d, dst) != 0) return;
        if (!init_output_pass(pass, *device)) return;
        VkQueryPoolCreateInfo qi = vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
        qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qi.queryCount = 2;
        if (vk_entry_points.vkCreateQueryPool(device->device, &qi, nullptr, &queries) != VK_SUCCESS) return;
        // Puts the source once into the layout that every step expects on entry. Leaving UNDEFINED
        // keeps no contents and nothing here uploads pixels, so the timings must not depend on
        // what the image shows.
        submit_once(*device, [&](VkCommandBuffer cmd) {
            image_barrier(cmd, src.image, {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, 0},
                          {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                           VK_ACCESS_2_SHADER_READ_BIT});
        });
        ready = true;
    }
    ~Gpu() {
        if (!device) return;
        // The GPU must be done with the images and queries before they are destroyed, and the
        // device goes last because the releases above its shutdown still use it.
        wait_idle(*device);
        if (queries) vk_entry_points.vkDestroyQueryPool(device->device, queries, nullptr);
        release_output_pass(pass);
        free_image(*device, src);
        free_image(*device, dst);
        shut_down_device(*device);
    }
    // GPU milliseconds of one recorded step between two timestamps.
    double time(const std::function<void(VkCommandBuffer)>& step, VkImageLayout dst_layout) {
        submit_once(*device, [&](VkCommandBuffer cmd) {
            // Queries must be reset before they are written again, and each call reuses slots 0
            // and 1.
            vk_entry_points.vkCmdResetQueryPool(cmd, queries, 0, 2);
            // UNDEFINED as the old layout discards the previous result, so the target may arrive
            // in whichever layout the other benchmark left it. Recorded ahead of the first
            // timestamp, as preparation and not as part of the step.
            image_barrier(cmd, dst.image,
                          {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                           VK_ACCESS_2_MEMORY_WRITE_BIT},
                          {dst_layout, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT});
            vk_entry_points.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries, 0);
            step(cmd);
            // At ALL_COMMANDS the stamp is written once the earlier commands have completed, so
            // the interval covers the whole step and not just its start.
            vk_entry_points.vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, queries, 1);
        });
        uint64_t t[2] = {0, 0};
        // Two 64-bit values, 8 bytes apart; the wait flag blocks until both are available.
        vk_entry_points.vkGetQueryPoolResults(device->device, queries, 0, 2, sizeof t, t, 8,
                                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
        // timestampPeriod is nanoseconds per tick: 2,500,000 ticks at a period of 1 are 2.5e6 ns,
        // which is 2.5 ms.
        return double(t[1] - t[0]) * device->properties.limits.timestampPeriod / 1e6;
    }
};

Gpu& gpu() {
    // Built on the first call, so a run filtered to the file benchmarks creates no device.
    static Gpu g;
    return g;
}

void BM_OutputPass1080To1440(benchmark::State& state) {
    Gpu& g = gpu();
    if (!g.ready) return state.SkipWithError("no device");
    double total = 0;
    for (auto _ : state)
        total += g.time(
            [&](VkCommandBuffer cmd) {
                // The target format has to match the one the image was created with, and the
                // source layout the one set up in the constructor.
                record_output(
                    g.pass, cmd, OutputTarget{g.dst.view, VK_FORMAT_R8G8B8A8_UNORM, kDstW, kDstH},
                    OutputSource{g.src.view, kSrcW, kSrcH, {}, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                    true, false, EncodeValues{});
            },
            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    // This counter is the figure to compare. The library's own time column also includes
    // recording, submission and the wait for the queries.
    state.counters["gpu_ms"] = total / double(state.iterations());
}
// A fixed count gives both GPU routes the mean of the same 20 submissions.
BENCHMARK(BM_OutputPass1080To1440)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BlitReference1080To1440(benchmark::State& state) {
    Gpu& g = gpu();
    if (!g.ready) return state.SkipWithError("no device");
    double total = 0;
    for (auto _ : state)
        total += g.time(
            [&](VkCommandBuffer cmd) {
                // The blit needs the source in a transfer layout. This barrier and the one that
                // undoes it are part of the step, so their cost counts towards the reference.
                image_barrier(cmd, g.src.image,
                              {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                               VK_ACCESS_2_SHADER_READ_BIT},
                              {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_BLIT_BIT,
                               VK_ACCESS_2_TRANSFER_READ_BIT});
                VkImageBlit b{};
                b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                // Offsets [0] stay zero from the initialiser, so the regions span the full images;
                // both axes grow by 4/3 (1920 to 2560, 1080 to 1440).
                b.srcOffsets[1] = {int32_t(kSrcW), int32_t(kSrcH), 1};
                b.dstOffsets[1] = {int32_t(kDstW), int32_t(kDstH), 1};
                vk_entry_points.vkCmdBlitImage(cmd, g.src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                               g.dst.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b,
                                               VK_FILTER_LINEAR);
                // Hands the source back in the shader-read layout, which the next pass and the
                // output benchmark name as their starting point.
                image_barrier(cmd, g.src.image,
                              {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_BLIT_BIT,
                               VK_ACCESS_2_TRANSFER_READ_BIT},
                              {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                               VK_ACCESS_2_SHADER_READ_BIT});
            },
            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    state.counters["gpu_ms"] = total / double(state.iterations());
}
BENCHMARK(BM_BlitReference1080To1440)->Unit(benchmark::kMillisecond)->Iterations(20);

// Fills 1920 * 1080 * 4 = 8,294,400 bytes with a repeatable pattern, so both file benchmarks write
// the same data. The low byte of i * 7 repeats every 256 bytes, and the shifted term changes every
// 2048: byte 1 is 7, byte 2049 is 7 ^ 1 = 6. The encoder thus gets neither a flat image nor random
// noise.
std::vector<uint8_t> screenshot_pixels() {
    std::vector<uint8_t> px(size_t(kSrcW) * kSrcH * 4);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = uint8_t((i * 7) ^ (i >> 11));
    return px;
}

void BM_Screenshot1080Png(benchmark::State& state) {
    // Pixels and path are made before the loop, so a pass covers the encode and the file write,
    // over the same file each time.
    const auto px = screenshot_pixels();
    const std::string path = (std::filesystem::temp_directory_path() / "bench_shot.png").string();
    for (auto _ : state)
        benchmark::DoNotOptimize(save_png(path, px.data(), kSrcW, kSrcH));
    std::filesystem::remove(path);
}
BENCHMARK(BM_Screenshot1080Png)->Unit(benchmark::kMillisecond);

void BM_RawWriteReference1080(benchmark::State& state) {
    const auto px = screenshot_pixels();
    const std::string path = (std::filesystem::temp_directory_path() / "bench_shot.raw").string();
    for (auto _ : state) {
        // The stream is opened, truncated and closed within each pass, so the reference pays for
        // the file handling as well as for the bytes. Closing does not force the data onto the
        // disk.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(px.data()), std::streamsize(px.size()));
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_RawWriteReference1080)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
