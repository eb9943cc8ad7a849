/*
 * Works out from the [gfx] residency setting and the GPU quirk whether textures are tracked, logs
 * it, and gives the answer to the pool-array rewrite together with note_marking_failed. The cached
 * form keeps one answer, so modules rewritten at different times agree on it.
 */
#include "gfx/nvn/shaders/residency_decision.h"

#include <cctype>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/shaders/marking_failed.h"
#include "gfx/vulkan/vk_device.h"

namespace zelk::nvn {

bool residency_enabled() {
    std::string text = get_string("gfx", "residency", "auto");
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool on = false, quirk_off = false;
    if (text.empty() || text == "auto") {
        quirk_off = gfx::gpu_quirks().intel_compat;
        on = !quirk_off;
    } else {
        // Text other than auto is left to get_bool, which looks the setting up again with true as
        // its fallback.
        on = get_bool("gfx", "residency", true);
    }
    log_message(LOG_INFO, "nvn.resid", "texture residency ([gfx] residency = %s%s): %s", text.c_str(),
                quirk_off ? ", intel_compat" : "",
                on ? "the pool shaders mark what they sample; idle textures are demoted near the budget"
                   : "off");
    return on;
}

bool residency_enabled_cached() {
    static const bool on = residency_enabled();
    return on;
}

gfx::spirv::PoolMarking pool_marking() {
    return gfx::spirv::PoolMarking{residency_enabled_cached(), note_marking_failed};
}

} // namespace zelk::nvn
