/*
 * Runs the pipeline build mode by handing nvn::build_pipelines_mode a set of callbacks for the
 * window, the device, the back end and the shut-down. The callbacks share the start-up's current
 * device and current renderer and pass nothing between themselves. The device therefore has to be
 * started before the back end is installed, and the renderer goes before the device at the end.
 * Control is not meant to come back: the process ends through the exit callback or the last line.
 */
#include "app/prebuild_run.h"

#include <memory>

#include "app/gfx_clients.h"
#include "app/startup.h"
#include "core/log.h"
#include "diag/run_summary.h"
#include "gfx/nvn/pipelines/pipeline_prebuild.h"
#include "gfx/nvn/present/renderer_handle.h"
#include "gfx/nvn/start/nvn_back_end.h"
#include "gfx/vulkan/vk_device.h"
#include "hid/play_settings_file.h"
#include "platform/process.h"
#include "play/pipeline_build.h"
#include "play/platform_layer.h"

namespace zelk {

namespace {

bool make_small_window() {
    if (!play::platform_init(play::PlatformOptions{false})) return false;
    play::WindowRequest request;
    request.title = "Tervalis: building pipelines";
    request.width = 320;
    request.height = 180;
    request.resizable = false;
    return play::create_window(request);
}

bool start_build_device(bool headless, std::string& error) {
    if (Status clients = register_gfx_clients(); !clients) {
        error = clients.error();
        return false;
    }
    gfx::DeviceOptions options;
    options.app_name = "zelk";
    options.validation = -1;
    options.gpu = "";
    options.headless = headless ? 1 : 0;
    std::unique_ptr<gfx::Device> device = gfx::create_device(options, &error);
    if (!device) return false;
    // Ownership moves to the start-up's current device, from which the later callbacks read it.
    set_current_device(device.release());
    return true;
}

bool install_build_back_end() {
    nvn::RendererOptions renderer_options;
    renderer_options.headless_width = 320;
    renderer_options.headless_height = 180;
    std::string error;
    nvn::Renderer* renderer = nvn::make_renderer(current_device(), renderer_options, &error);
    if (!renderer) {
        log_message(LOG_ERROR, "boot", "build-pipelines: renderer: %s", error.c_str());
        return false;
    }
    // The renderer becomes current before the back end is installed, so the destroy_device
    // callback still frees it if that installation fails.
    set_current_renderer(renderer);
    nvn::BackEndOptions back_end;
    back_end.device = current_device();
    back_end.renderer = renderer;
    back_end.install_entry_points = false; // no game runs: only the GPU side is needed
    return nvn::install_nvn_back_end(back_end);
}

} // namespace

void run_pipeline_prebuild() {
    nvn::BuildModeHost host;
    host.load_play_settings = [] { hid::load_play_settings(); };
    host.make_window = make_small_window;
    host.destroy_window = play::shut_down_platform;
    host.start_device = [](bool headless, std::string& error) { return start_build_device(headless, error); };
    host.destroy_device = [] {
        // The renderer was made from the device, so it is destroyed first.
        set_current_renderer(nullptr);
        release_device();
    };
    host.install_back_end = install_build_back_end;
    host.tear_down_back_end = stop_nvn_back_end;
    host.gpu_name = [] {
        return std::string(current_device() ? current_device()->properties.deviceName : "");
    };
    host.build = play::play_build_pipelines;
    host.finish_runtime = [] {
        play::shut_down_platform();
        finish_runtime();
    };
    host.exit = [](int code) { platform::exit_process_now(code); };
    nvn::build_pipelines_mode(host);
    // Reached only if the mode returns; it keeps the noreturn promise and reports an error.
    platform::exit_process_now(1);
}

} // namespace zelk
