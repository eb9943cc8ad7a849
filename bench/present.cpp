// The present path's CPU cost, headless at 1280x720 on lavapipe: a game's acquire and present of a
// 320x180 window texture through the entry points (the render thread's present_on_render_thread
// with its content check, the present pass and the frame's wait) against a minimal loop on the same
// device (fence wait, one vkCmdBlitImage, submit, wait). Process CPU time, so the render thread's
// share counts. And a screenshot (copy, read-back, PNG file through the writer) against libpng
// writing the same pixels with the same settings.
#include <benchmark/benchmark.h>

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench_device.h"
#include "core/log.h"
#include "gfx/nvn/present/renderer_handle.h"
#include "gfx/nvn/start/nvn_back_end.h"
#include "gfx/output/picture/png_file.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/support/nvn_support.h"
#include "gfx/support/texture_support.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"

using namespace zelk;
using nvn_test::at;
using nvn_test::GameStruct;

namespace {

constexpr uint32_t kW = 320, kH = 180, kOutW = 1280, kOutH = 720;
constexpr uint64_t kTexBytes = uint64_t(kW) * kH * 4;
// Room for two textures, each rounded up to 4 KiB: 230,400 bytes fill 56.25 pages, so each takes
// 57 pages or 0x39000 bytes, and two take 0x72000. It must grow with kW and kH, or the second
// picture runs past the storage.
constexpr uint64_t kPoolSize = 0x72000;

#define VK (gfx::vk_entry_points)

// The demo's picture: red, green, blue and grey quadrants.
void fill_quadrants(uint8_t* p, uint32_t w, uint32_t h) {
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t c[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {30, 30, 30}};
            // The lower half adds 2 and the right half adds 1. In a 320x180 picture, pixel (200,
            // 10) gives 0 + 1, green, and pixel (200, 100) gives 2 + 1, grey.
            const uint8_t* rgb = c[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
            uint8_t* px = p + (size_t(y) * w + x) * 4;
            px[0] = rgb[0], px[1] = rgb[1], px[2] = rgb[2], px[3] = 255;
        }
}

// The whole game side of a present: device, renderer, and the queue, pool, textures and window
// made through the entry points. The constructor leaves it ready, so that present() can be called
// in a loop.
struct Stage {
    std::unique_ptr<gfx::Device> device;
    nvn::Renderer* renderer = nullptr;
    GuestContext c{};
    // The entry points read only memory the guest owns: every struct and the pool live there.
    static GameStruct& guest_struct() { return *nvn_test::GuestArena::get().make<GameStruct>(); }
    // These references are bound before the constructor body runs, so the arena already holds
    // every struct when the first entry point is called.
    GameStruct &device_builder = guest_struct(), &nvn_device = guest_struct(),
               &queue_builder = guest_struct(), &queue = guest_struct(), &pool_builder = guest_struct(),
               &pool = guest_struct(), &texture_builder = guest_struct(), &window_builder = guest_struct(),
               &window = guest_struct();
    GameStruct* textures[2] = {&guest_struct(), &guest_struct()};
    // Two 64-bit texture addresses, the array that the window builder is given.
    uint64_t* handles = reinterpret_cast<uint64_t*>(nvn_test::GuestArena::get().take(16, 16));
    // The acquire call writes the texture's index here and the present call reads it back, so it
    // has to be guest memory too.
    int32_t* index = reinterpret_cast<int32_t*>(nvn_test::GuestArena::get().take(4, 4));
    uint8_t* storage = nullptr;

    uint64_t call(const char* name, std::initializer_list<uint64_t> args) {
        return nvn_test::call(c, name, args);
    }

    // The order matters: the renderer is made from the device, the back end is given both, and the
    // entry points are called only after it is installed. On the game's side each object is
    // initialised before a builder refers to it: device, queue, pool, textures, window.
    Stage() {
        const std::string log = (std::filesystem::temp_directory_path() / "zelk_bench_present.log").string();
        open_log(log.c_str(), LOG_INFO, 1, 0, 0);
        gfx::DeviceOptions o;
        o.validation = 0;
        o.headless = 1;
        device = bench::create_device(o);
        nvn::RendererOptions ro;
        // The headless output is set to the size of the blit reference's target, so both scale the
        // same picture by 4 each way.
        ro.headless_width = kOutW;
        ro.headless_height = kOutH;
        std::string error;
        renderer = nvn::make_renderer(device.get(), ro, &error);
        nvn::BackEndOptions bo;
        bo.device = device.get();
        bo.renderer = renderer;
        nvn::install_nvn_back_end(bo);
        storage = nvn_test::GuestArena::get().take(kPoolSize, 1 << 16);
        std::memset(storage, 0, kPoolSize);
        // The second picture starts at 0x39000, the first 4 KiB boundary after 230,400 bytes. The
        // storage offset given to the texture builder below uses the same expression, and the two
        // must stay equal or the second texture shows the wrong bytes.
        for (int t = 0; t < 2; ++t)
            fill_quadrants(storage + t * ((kTexBytes + 0xFFF) & ~0xFFFull), kW, kH);
        call("nvnDeviceBuilderSetDefaults", {at(&device_builder)});
        call("nvnDeviceInitialize", {at(&nvn_device), at(&device_builder)});
        call("nvnQueueBuilderSetDefaults", {at(&queue_builder)});
        call("nvnQueueBuilderSetDevice", {at(&queue_builder), at(&nvn_device)});
        call("nvnQueueInitialize", {at(&queue), at(&queue_builder)});
        call("nvnMemoryPoolBuilderSetDefaults", {at(&pool_builder)});
        call("nvnMemoryPoolBuilderSetDevice", {at(&pool_builder), at(&nvn_device)});
        call("nvnMemoryPoolBuilderSetStorage", {at(&pool_builder), at(storage), kPoolSize});
        call("nvnMemoryPoolBuilderSetFlags", {at(&pool_builder), 0xA});
        call("nvnMemoryPoolInitialize", {at(&pool), at(&pool_builder)});
        // One builder serves both textures. It is reset to the defaults each time, so nothing set
        // for the first carries over to the second.
        for (int t = 0; t < 2; ++t) {
            call("nvnTextureBuilderSetDefaults", {at(&texture_builder)});
            call("nvnTextureBuilderSetDevice", {at(&texture_builder), at(&nvn_device)});
            call("nvnTextureBuilderSetFlags", {at(&texture_builder), 0x10});
            call("nvnTextureBuilderSetSize2D", {at(&texture_builder), kW, kH});
            call("nvnTextureBuilderSetFormat", {at(&texture_builder), 37});
            call("nvnTextureBuilderSetStorage",
                 {at(&texture_builder), at(&pool), t * ((kTexBytes + 0xFFF) & ~0xFFFull)});
            call("nvnTextureInitialize", {at(textures[t]), at(&texture_builder)});
            handles[t] = at(textures[t]);
        }
        call("nvnWindowBuilderSetDefaults", {at(&window_builder)});
        call("nvnWindowBuilderSetDevice", {at(&window_builder), at(&nvn_device)});
        // The window gets the array of texture addresses, so both entries must be filled in by the
        // loop above before this call.
        call("nvnWindowBuilderSetTextures", {at(&window_builder), 2, at(handles)});
        call("nvnWindowInitialize", {at(&window), at(&window_builder)});
        // The first frame of each texture makes its image.
        for (int i = 0; i < 4; ++i)
            present();
    }
    // One frame as a game makes it: acquire a texture, then present the index that the acquire
    // stored.
    void present() {
        call("nvnWindowAcquireTexture", {at(&window), 0, at(index)});
        call("nvnQueuePresentTexture", {at(&queue), at(&window), static_cast<uint64_t>(*index)});
    }
};

Stage& stage() {
    static Stage* s = new Stage(); // lives to the process end, like the game's objects
    return *s;
}

// A present that drew nothing (no back end, no texture image) would measure the early return.
bool presents_draw(benchmark::State& state, Stage& s) {
    // Presents one frame and looks for a change in the renderer's counter. On no change it marks
    // the benchmark as skipped and returns false, and the caller must then return without entering
    // its loop.
    const uint64_t before = s.renderer->vk->stats.presented;
    s.present();
    if (s.renderer->vk->stats.presented == before)
        state.SkipWithError("the present drew no frame (see the log)");
    return s.renderer->vk->stats.presented != before;
}

void BM_PresentThroughTheEntryPoints(benchmark::State& state) {
    // The first call builds the stage and presents its warm-up frames, all outside the timed loop.
    Stage& s = stage();
    if (!presents_draw(state, s)) return;
    for (auto _ : state)
        s.present();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresentThroughTheEntryPoints)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The reference: what a present pass needs at the least, on the same device and queue.
void BM_MinimalBlitLoop(benchmark::State& state) {
    // Borrows the stage's device, so the stage is built even when this benchmark runs alone.
    gfx::Device& d = *stage().device;
    gfx::Image src, dst;
    gfx::ImageDesc desc;
    // The source is RGBA and the target BGRA, so the blit converts the channel order as well as
    // scaling. One description serves both images; only format and size change between the two
    // allocations.
    desc.format = VK_FORMAT_R8G8B8A8_UNORM;
    desc.width = kW;
    desc.height = kH;
    desc.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    gfx::alloc_image(d, desc, src);
    desc.format = VK_FORMAT_B8G8R8A8_UNORM;
    desc.width = kOutW;
    desc.height = kOutH;
    gfx::alloc_image(d, desc, dst);
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandPoolCreateInfo pi =
        gfx::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pi.queueFamilyIndex = d.queue_family;
    VK.vkCreateCommandPool(d.device, &pi, nullptr, &pool);
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkCommandBufferAllocateInfo ai =
        gfx::vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = pool;
    ai.commandBufferCount = 1;
    VK.vkAllocateCommandBuffers(d.device, &ai, &cmd);
    VkFence fence = VK_NULL_HANDLE;
    VkFenceCreateInfo fi = gfx::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    // Created signalled, because the loop starts with a wait: unsignalled, the first iteration
    // would wait for a submit that never came.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VK.vkCreateFence(d.device, &fi, nullptr, &fence);
    bool first = true;
    for (auto _ : state) {
        // From the second iteration on, the wait at the loop's end has already seen this fence
        // signal, so this one returns at once. It still has to come before the reset, since a
        // fence may not be reset while a submit is using it.
        VK.vkWaitForFences(d.device, 1, &fence, VK_TRUE, UINT64_MAX);
        VK.vkResetFences(d.device, 1, &fence);
        // Resetting the pool also resets its one command buffer for recording again. That is
        // allowed only once the GPU has finished with it, which the fence has just shown.
        VK.vkResetCommandPool(d.device, pool, 0);
        VkCommandBufferBeginInfo bi =
            gfx::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        VK.vkBeginCommandBuffer(cmd, &bi);
        // A new image has no defined layout, so the first barrier starts from UNDEFINED. Later
        // barriers name the layout the last frame left, which keeps the contents; the source is
        // never filled, as only the cost of the blit counts here.
        const VkImageLayout src_from =
            first ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        first = false;
        gfx::image_barrier(cmd, src.image, {src_from, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0},
                           {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_BLIT_BIT,
                            VK_ACCESS_2_TRANSFER_READ_BIT});
        // The target may start from UNDEFINED in every frame: the blit covers all of it, so the
        // old pixels can be thrown away.
        gfx::image_barrier(
            cmd, dst.image,
            {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT},
            {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_BLIT_BIT,
             VK_ACCESS_2_TRANSFER_WRITE_BIT});
        // The zeroed struct leaves both first corners at (0, 0, 0); with the second corners set,
        // the region is the whole of each image.
        VkImageBlit blit{};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        blit.srcOffsets[1] = {int32_t(kW), int32_t(kH), 1};
        blit.dstSubresource = blit.srcSubresource;
        blit.dstOffsets[1] = {int32_t(kOutW), int32_t(kOutH), 1};
        VK.vkCmdBlitImage(cmd, src.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst.image,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        VK.vkEndCommandBuffer(cmd);
        VkCommandBufferSubmitInfo ci =
            gfx::vk_struct<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
        ci.commandBuffer = cmd;
        VkSubmitInfo2 si = gfx::vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
        si.commandBufferInfoCount = 1;
        si.pCommandBufferInfos = &ci;
        {
            // Vulkan wants one thread at a time on a queue, and the renderer was made on this same
            // device. The lock covers the submit alone and is released before the wait.
            std::lock_guard<std::mutex> lock(d.queue_mutex);
            VK.vkQueueSubmit2(d.queue, 1, &si, fence);
        }
        // The present path waits for its frame too.
        VK.vkWaitForFences(d.device, 1, &fence, VK_TRUE, UINT64_MAX);
    }
    state.SetItemsProcessed(state.iterations());
    // Nothing may be destroyed while the GPU still uses it, so the device is idled first.
    // Destroying the pool frees its command buffer as well.
    gfx::wait_idle(d);
    VK.vkDestroyFence(d.device, fence, nullptr);
    VK.vkDestroyCommandPool(d.device, pool, nullptr);
    gfx::free_image(d, dst);
    gfx::free_image(d, src);
}
BENCHMARK(BM_MinimalBlitLoop)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Creates the directory if needed and returns it; an existing one is no error, so each benchmark
// can call this.
std::filesystem::path scratch() {
    auto dir = std::filesystem::temp_directory_path() / "zelk_bench_present";
    std::filesystem::create_directories(dir);
    return dir;
}

// A frame with a screenshot: the copy in the frame, the read-back and the PNG through the writer.
void BM_ScreenshotFrame(benchmark::State& state) {
    Stage& s = stage();
    // A frame that drew nothing would leave no picture to copy, so the present is checked first
    // here too.
    if (!presents_draw(state, s)) return;
    gfx::Renderer& r = *s.renderer->vk;
    const std::string file = (scratch() / "shot.png").string();
    for (auto _ : state) {
        // The request goes in before the present so that this frame carries the copy. Draining
        // inside the loop keeps the writer's work in the measured time and stops requests from
        // piling up.
        gfx::request_screenshot(r, file);
        s.present();
        gfx::drain_screenshots(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenshotFrame)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The reference: libpng alone writing the same 1280x720 RGBA8 pixels with the same settings.
void BM_LibpngWrite(benchmark::State& state) {
    // 1280 x 720 x 4 = 3,686,400 bytes, filled once outside the loop so that only the writing is
    // timed.
    std::vector<uint8_t> pixels(size_t(kOutW) * kOutH * 4);
    fill_quadrants(pixels.data(), kOutW, kOutH);
    const std::string file = (scratch() / "ref.png").string();
    for (auto _ : state) {
        // Opened anew in each iteration: "wb" empties the file, so every pass writes one complete
        // PNG, with open and close in the time.
        std::FILE* f = std::fopen(file.c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, f);
        png_set_IHDR(png, info, kOutW, kOutH, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // Fast compression and no row filter. These have to follow the screenshot writer's
        // settings, or the two figures no longer compare.
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
        png_write_info(png, info);
        // Rows are packed without padding, so row y starts at y x 5120 bytes.
        for (uint32_t y = 0; y < kOutH; ++y)
            png_write_row(png, pixels.data() + size_t(y) * kOutW * 4);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibpngWrite)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
