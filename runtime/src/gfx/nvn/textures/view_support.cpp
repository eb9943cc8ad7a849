#include "gfx/nvn/textures/view_support.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/be/gpu_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "hid/play_settings_file.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <unordered_set>

namespace zelk::nvn::be {
namespace {

constexpr size_t kSightingKeys = 4096;

// 0: not decided yet.
float g_render_scale = 0.0f;

bool power_of_two(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

} // namespace

bool first_sighting(uint32_t kind, uint64_t a, uint64_t b, uint64_t c) {
    static std::unordered_set<uint64_t> keys;
    if (keys.size() >= kSightingKeys) return false;
    uint64_t h = 0x14650fb0739d0383ull;
    for (uint64_t v : {uint64_t(kind), a, b, c}) {
        h ^= v;
        h *= 0x100000001b3ull;
    }
    return keys.insert(h).second;
}

void log_view_not_possible(const Texture& t, const char* reason) {
    static std::set<std::string> keys;
    if (!keys.insert("view " + std::to_string(t.id) + " " + reason).second) return;
    log_message(LOG_WARN, "nvn.tex",
                "texture %u (%s, target %d, %dx%dx%d, %u layers): view not possible (%s): the binding gets the dummy view",
                t.id, t.format_row ? t.format_row->name : "?", t.desc.target, t.desc.width, t.desc.height, t.desc.depth,
                t.layer_count, reason);
}

float render_scale() {
    if (g_render_scale > 0.0f) return g_render_scale;
    const std::string text = get_string("gfx", "render_scale", "");
    double v;
    const char* source;
    if (!text.empty()) {
        v = std::strtod(text.c_str(), nullptr);
        source = "[gfx] render_scale";
    } else {
        const int32_t percent = hid::play_render_scale_percent();
        if (percent <= 0) return 1.0f;
        v = percent / 100.0;
        source = "play settings";
    }
    if (!(v > 0)) v = 1.0;
    const double rows = std::nearbyint(std::max(0.25, v) * 1080.0);
    double s = v > 4.0 ? 4.0 : rows / 1080.0;
    if (std::fabs(s - 1.0) <= 0.01) s = 1.0;
    g_render_scale = float(s);
    log_message(LOG_INFO, "nvn.tex", "render scale %.3f (%s)", s, source);
    return g_render_scale;
}

void reset_render_scale_for_tests() { g_render_scale = 0.0f; }

bool rendered_at_scale(const Texture& t) {
    const NvnFormatInfo* row = t.format_row;
    if (!row || row->compressed || row->block_width != 1 || row->block_height != 1) return false;
    static constexpr int32_t kTargets[] = {kTarget2D, kTarget2DArray, kTarget2DMultisample, kTarget2DMultisampleArray,
                                           kTargetRectangle};
    if (std::find(std::begin(kTargets), std::end(kTargets), t.desc.target) == std::end(kTargets)) return false;
    if (t.desc.flags & (kTexVideoDecode | kTexLinear)) return false;
    if (t.desc.width < 32 || t.desc.height < 32) return false;
    return !power_of_two(t.desc.width) || t.desc.width != t.desc.height;
}

float rt_scale_for(Texture* texture) {
    const float s = render_scale();
    return s != 1.0f && texture && rendered_at_scale(*texture) ? s : 1.0f;
}

uint64_t last_completed_serial() {
    GpuContext* g = gpu_ctx();
    return g ? g->completed.load(std::memory_order_acquire) : 0;
}

} // namespace zelk::nvn::be
