#include "gfx/upscale/upscaler_device_client.h"

#include "gfx/upscale/dlss_evaluate.h"
#include "gfx/upscale/dlss_frame_gen.h"
#include "gfx/upscale/ffx_frame_gen.h"
#include "gfx/upscale/streamline.h"
#include "gfx/upscale/xess_backend.h"
#include "gfx/vulkan/vk_device.h"

namespace zelk::gfx::upscale {

namespace {

void release_upscalers(Device& d) {
    // Images and pipelines first, then the contexts that own them, then the frame generation.
    if (d.device) release_upscaler_gpu();
    if (d.device) destroy_xess_context();
    if (d.device) release_frame_gen(d);
    shut_down_streamline();
}

} // namespace

DeviceClient upscaler_device_client() {
    DeviceClient c;
    c.name = "upscalers";
    // Streamline wraps the instance and the device from their creation when DLSS is wanted.
    c.wrap_loader = start_streamline;
    c.instance_extensions = xess_instance_requirements;
    c.device_extensions = xess_device_requirements;
    // FSR 3 frame generation takes queues 1 to 3 of the graphics family when it has them.
    c.extra_queues = fsr3_queue_count;
    // Streamline has wrapped the device: DLSS-G is unloaded again where the GPU cannot run it.
    c.device_made = dlssg_startup_check;
    c.queues_ready = install_fsr3_frame_gen;
    c.release = release_upscalers;
    return c;
}

} // namespace zelk::gfx::upscale
