// The built-in temporal upscaler on lavapipe: one 1280x720 -> 2560x1440 pass against a blit of
// the same output, both submitted and waited for; and the CPU cost of recording one pass (its
// descriptor update, binds, pushes and dispatch) against recording one vkCmdBlitImage.
#include <benchmark/benchmark.h>

#include "bench_device.h"
#include "gfx/output/vk_objects.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/upscale/upscale_pass.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <memory>

namespace {

using namespace zelk;
using namespace zelk::gfx::upscale;

// The device and the images the benchmarks share. The constructor's order matters: the pass and
// the images need the device, the set needs both the pool and the pass's layout, and the images go
// through make_general_once last, when they exist.
struct Fixture {
    std::unique_ptr<gfx::Device> device;
    UpscalePass* pass = nullptr;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Each pair gives a pass one image to read as history and another to write. The small pair
    // plays the same roles at 8x8 for the recording benchmarks.
    Img colour, depth, history[2], small[2];
    Fixture() {
        gfx::DeviceOptions o;
        o.validation = 0;
        o.headless = 1;
        device = bench::create_device(o);
        if (!device) return;
        pass = upscale_pass(*device);
        // Room for exactly the one set allocated below: five sampled images and one storage image.
        pool = gfx::output::make_pool(
            *device, 1,
            {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 5}, {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}});
        gfx::output::allocate_sets(*device, pool, pass->temporal_set_layout, 1, &set);
        ensure_upscale_image(*device, colour, 1280, 720, VK_FORMAT_R16G16B16A16_SFLOAT, "bench colour");
        ensure_upscale_image(*device, depth, 1280, 720, VK_FORMAT_R32_SFLOAT, "bench depth");
        for (Img& h : history)
            ensure_upscale_image(*device, h, 2560, 1440, VK_FORMAT_R16G16B16A16_SFLOAT, "bench history");
        for (Img& h : small)
            ensure_upscale_image(*device, h, 8, 8, VK_FORMAT_R16G16B16A16_SFLOAT, "bench small");
        // The pass inputs and both blits name VK_IMAGE_LAYOUT_GENERAL for these six images, so
        // they are prepared once here and the timed loops need no layout change of their own.
        gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            for (Img* i : {&colour, &depth, &history[0], &history[1], &small[0], &small[1]})
                make_general_once(cmd, *i);
        });
    }
    // The colour image also serves as the motion input. The output size follows the written image,
    // 2560x1440 for history[0] or 8x8 for small[0], while the input size stays 1280x720.
    PassInputs inputs(const Img& read, const Img& write) const {
        PassInputs in;
        in.colour_view = in.motion_view = colour.image.view;
        in.depth_view = depth.image.view;
        in.colour_layout = in.motion_layout = in.depth_layout = VK_IMAGE_LAYOUT_GENERAL;
        in.history_read_view = read.image.view;
        in.history_write_view = write.image.view;
        in.out_width = write.width;
        in.out_height = write.height;
        in.in_size = {1280, 720};
        return in;
    }
};

// Built at the first call and then shared, so a benchmark that fetches it before its loop keeps
// device and image creation out of its timing.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_TaauPass1280To2560(benchmark::State& state) {
    Fixture& f = fixture();
    // The read and write images are not swapped between iterations, so each one records the same
    // pass with the same set.
    const PassInputs in = f.inputs(f.history[1], f.history[0]);
    for (auto _ : state)
        gfx::submit_once(*f.device, [&](VkCommandBuffer cmd) { run_temporal_pass(*f.pass, cmd, f.set, in); });
}
// The thread spends part of each iteration waiting for the submission, which its own CPU time
// would not show; wall time counts the wait.
BENCHMARK(BM_TaauPass1280To2560)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlitSameOutput(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        gfx::submit_once(*f.device, [&](VkCommandBuffer cmd) {
            // The zeroed offsets[0] is one corner of each rectangle and offsets[1] the opposite
            // one, so 1280x720 is stretched to 2560x1440, twice the size on both axes.
            VkImageBlit b{};
            b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            b.srcOffsets[1] = {1280, 720, 1};
            b.dstOffsets[1] = {2560, 1440, 1};
            gfx::vk_entry_points.vkCmdBlitImage(cmd, f.colour.image.image, VK_IMAGE_LAYOUT_GENERAL,
                                                f.history[0].image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                                                VK_FILTER_LINEAR);
        });
}
BENCHMARK(BM_BlitSameOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

// Recording only: the passes write an 8x8 image so that the submitted work stays small.
void BM_RecordOnePass(benchmark::State& state) {
    Fixture& f = fixture();
    const PassInputs in = f.inputs(f.small[1], f.small[0]);
    // The timing loop runs inside the recording callback: the iterations append to one command
    // buffer, and the submit and the wait come after the loop has ended, outside the timing.
    gfx::submit_once(*f.device, [&](VkCommandBuffer cmd) {
        for (auto _ : state)
            run_temporal_pass(*f.pass, cmd, f.set, in);
    });
}
// A fixed count bounds the command buffer, which grows with each iteration; the library would
// otherwise raise the count until the run is long enough.
BENCHMARK(BM_RecordOnePass)->Iterations(2000);

void BM_RecordOneBlit(benchmark::State& state) {
    Fixture& f = fixture();
    gfx::submit_once(*f.device, [&](VkCommandBuffer cmd) {
        for (auto _ : state) {
            // Filled inside the loop, so that preparing the region counts as part of recording a
            // blit. Source and destination are both 8x8, so nothing is scaled.
            VkImageBlit b{};
            b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            b.srcOffsets[1] = {8, 8, 1};
            b.dstOffsets[1] = {8, 8, 1};
            gfx::vk_entry_points.vkCmdBlitImage(cmd, f.small[1].image.image, VK_IMAGE_LAYOUT_GENERAL,
                                                f.small[0].image.image, VK_IMAGE_LAYOUT_GENERAL, 1, &b,
                                                VK_FILTER_NEAREST);
        }
    });
}
// The same count as BM_RecordOnePass, so both command buffers hold 2000 recorded operations.
BENCHMARK(BM_RecordOneBlit)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
