// The overlay's UI per frame on lavapipe (validation off), each against a reference in the
// same run: our UI renderer against ImGui 1.86's shipped Vulkan back end for the settings
// window's draw lists (recording alone: CPU; recording, submission and the wait: CPU and GPU),
// and building the settings window's frame against building ImGui's demo window.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>

#include <imgui.h>

#include "bench_device.h"
#include "core/log.h"
#include "gfx/overlay/overlay.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"
#include "play/host_interfaces.h"
#include "support/shipped_imgui_vulkan.h"
#include "support/ui_host_double.h"
#include "ui/settings_window.h"

using namespace zelk;
using namespace zelk::gfx;

namespace {

constexpr uint32_t W = 1280, H = 720;
constexpr float kClear[4] = {0, 0, 0, 1};

// Everything the benchmarks share: one device, one overlay, both renderers and one colour target.
// The overlay start data and the menu callback take addresses inside this object, so it must not
// move.
struct Rig {
    std::unique_ptr<Device> device;
    Renderer handle;
    std::unique_ptr<Overlay> overlay;
    std::unique_ptr<qorn_test::ShippedBackEnd> shipped;
    qorn_test::UiHostDouble host;
    Image target;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    int64_t t = 0;
    // Read by the menu callback on each frame. The rig is shared, so each benchmark sets it before
    // building frames; otherwise the choice of the previous one would remain.
    bool demo = false;

    Rig() {
        DeviceOptions o;
        o.validation = 0;
        o.headless = 1;
        device = bench::create_device(o);
        OverlayStart start;
        start.device = device.get();
        start.renderer = &handle;
        start.swapchain_format = VK_FORMAT_R8G8B8A8_UNORM;
        start.width = W;
        start.height = H;
        overlay = create_overlay(start, nullptr);
        overlay->input.visible = true;
        // Captures this and looks at demo when called, so one overlay can build either window
        // without being created again.
        overlay->menu_window = [this](Overlay& ov) {
            if (demo)
                ImGui::ShowDemoWindow();
            else
                ui::draw_settings_window(host, ov);
        };
        // ImGui calls act on the current context, so the overlay's context must be current before
        // the shipped back end is built and before GetIO() is used.
        ImGui::SetCurrentContext(overlay->input.ui);
        shipped = std::make_unique<qorn_test::ShippedBackEnd>(*device, kClear);
        // Set after the shipped back end is constructed, so the atlas ends with our renderer's
        // font set whatever that step left in it. Draw lists built later carry this id, and both
        // renderers are given the same lists.
        ImGui::GetIO().Fonts->SetTexID(reinterpret_cast<ImTextureID>(overlay->ui_renderer.font_set));
        ImageDesc d;
        d.format = VK_FORMAT_R8G8B8A8_UNORM;
        d.width = W;
        d.height = H;
        d.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        d.make_view = 1;
        alloc_image(*device, d, target);
        framebuffer = shipped->make_framebuffer(target.view, W, H);
        auto pc = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
        // record_only resets cmd by itself on each iteration, which the pool must allow.
        pc.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pc.queueFamilyIndex = device->queue_family;
        vk_entry_points.vkCreateCommandPool(device->device, &pc, nullptr, &pool);
        auto ai = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        vk_entry_points.vkAllocateCommandBuffers(device->device, &ai, &cmd);
        // Done once, before anything draws: the image starts undefined, with no contents to keep
        // and no earlier work to wait for. Afterwards it is in the colour attachment layout for
        // rendering.
        submit_once(*device, [&](VkCommandBuffer c) {
            image_barrier(c, target.image, {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, 0},
                          {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                           VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                           VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT});
        });
    }
    // Builds one frame under the UI mutex and returns ImGui's own draw data, which the next frame
    // on that context replaces. Callers must use the pointer before calling frame() again and must
    // not free it.
    ImDrawData* frame() {
        std::lock_guard<std::mutex> lock(overlay->input.ui_mutex);
        // The clock moves by a fixed step instead of following real time, so each frame sees the
        // same time difference however long the benchmark takes.
        t += 16666667;
        ImDrawData* data = build_overlay_frame(*overlay, W, H, t);
        // Selects the overlay's context again after the build, so callers find it current whatever
        // the build left selected.
        ImGui::SetCurrentContext(overlay->input.ui);
        return data;
    }
    // Takes the image view, while the shipped path takes a framebuffer made from that same view.
    // Target, size and clear colour are equal, so the two recordings can be compared.
    void record_ours(VkCommandBuffer c, ImDrawData* data) {
        record_ui(overlay->ui_renderer, c, data, UiTarget{target.view, VK_FORMAT_R8G8B8A8_UNORM, W, H}, 0,
                  kClear);
    }
    void record_shipped(VkCommandBuffer c, ImDrawData* data) {
        shipped->record_into(c, data, framebuffer, W, H);
    }
};

// Built on first use and shared by the benchmarks that follow, so the setup is paid once, outside
// their timed loops.
Rig& rig() {
    static Rig* r = new Rig(); // kept to the end of the process
    return *r;
}

template <bool Ours> void record_only(benchmark::State& state) {
    Rig& r = rig();
    r.demo = false;
    ImDrawData* data = nullptr;
    // ImGui windows can need more than one frame to settle their size and contents, so the last of
    // three frames is kept. The loop then records that same draw data each time, leaving frame
    // building out of the result.
    for (int i = 0; i < 3; ++i)
        data = r.frame();
    for (auto _ : state) {
        // This buffer is never submitted, so no GPU work can be using it and the reset needs no
        // wait.
        vk_entry_points.vkResetCommandBuffer(r.cmd, 0);
        auto bi = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        vk_entry_points.vkBeginCommandBuffer(r.cmd, &bi);
        // Ours is a template constant, so the choice adds no run-time branch to the measurement.
        if (Ours)
            r.record_ours(r.cmd, data);
        else
            r.record_shipped(r.cmd, data);
        vk_entry_points.vkEndCommandBuffer(r.cmd);
    }
}

// Uses the same settled draw data as record_only, but hands the recording to submit_once, so the
// time also covers submission and the wait.
template <bool Ours> void record_and_run(benchmark::State& state) {
    Rig& r = rig();
    r.demo = false;
    ImDrawData* data = nullptr;
    for (int i = 0; i < 3; ++i)
        data = r.frame();
    for (auto _ : state)
        submit_once(*r.device, [&](VkCommandBuffer c) {
            if (Ours)
                r.record_ours(c, data);
            else
                r.record_shipped(c, data);
        });
}

template <bool Demo> void build_frame(benchmark::State& state) {
    Rig& r = rig();
    // Set before the warm-up frames so that they settle the window being measured and not the one
    // shown by an earlier benchmark.
    r.demo = Demo;
    for (int i = 0; i < 3; ++i)
        r.frame();
    // Times the whole of frame(), including the mutex and the context selection; neither
    // renderer's record function is called here.
    for (auto _ : state)
        benchmark::DoNotOptimize(r.frame());
}

BENCHMARK(record_only<true>)->Name("UiRecord/ours");
BENCHMARK(record_only<false>)->Name("UiRecord/shipped_backend");
BENCHMARK(record_and_run<true>)->Name("UiRecordSubmitWait/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(record_and_run<false>)->Name("UiRecordSubmitWait/shipped_backend")->Unit(benchmark::kMicrosecond);
BENCHMARK(build_frame<false>)->Name("OverlayFrame/settings_window")->Unit(benchmark::kMicrosecond);
BENCHMARK(build_frame<true>)->Name("OverlayFrame/demo_window")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
