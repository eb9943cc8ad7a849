#include "app/gfx_clients.h"

#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/shaders/output_state.h"
#include "gfx/nvn/start/back_end_hooks.h"
#include "gfx/nvn/submit/loading_state.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/present/present_hooks.h"
#include "gfx/upscale/frame_gen_present.h"
#include "gfx/upscale/upscaler_device_client.h"
#include "gfx/vulkan/device_clients.h"

namespace zelk {

Status register_gfx_clients() {
    static const Status registered = [] {
        for (const gfx::DeviceClient& client :
             {nvn::pipeline_cache_device_client(), gfx::upscale::upscaler_device_client()}) {
            Status s = gfx::register_device_client(client);
            if (!s) return s;
        }
        gfx::PresentHooks present = gfx::upscale::frame_gen_present_hooks();
        present.pacing_off = nvn::pacing_off_for_loading;
        gfx::set_present_hooks(present);
        // Tone-map shaders get their HDR variant whenever the scene pipeline works in HDR.
        gfx::set_output_state_listener([](bool scene_hdr, float peak_ratio) {
            nvn::publish_output_state({scene_hdr ? nvn::kOutputHdr10 : uint8_t(0), peak_ratio});
        });
        // What the NVN floors ask of the floors above them (the GPU context's rooms, the upscalers).
        nvn::install_back_end_hooks();
        return Status{};
    }();
    return registered;
}

} // namespace zelk
