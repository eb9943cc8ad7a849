/*
 * Holds one record of what the present last showed behind a mutex and hands it out by copy, so a
 * draw is judged against the facts of a single moment. The accepted target is asked of the
 * hand-off at the read and laid over the copy, which leaves the stored record unchanged.
 */
#include "gfx/upscale/hudless_facts.h"
#include "gfx/upscale/hudless_handoff.h"

#include <algorithm>
#include <mutex>

namespace zelk::gfx::upscale {
namespace {
std::mutex g_mutex;
HudlessFacts g_facts;
} // namespace

void publish_hudless_facts(const HudlessFacts& facts) {
    std::lock_guard lock(g_mutex);
    g_facts = facts;
}

HudlessFacts hudless_facts() {
    std::lock_guard lock(g_mutex);
    HudlessFacts f = g_facts;
    if (const uint32_t accepted = accepted_hudless_target()) f.frame.accepted_target = accepted;
    return f;
}

void note_window_textures(const std::vector<uint32_t>& ids) {
    std::lock_guard lock(g_mutex);
    g_facts.window_ids = ids;
}

bool is_window_texture_id(uint32_t id) {
    // Zero means no texture; without this test it would match window_texture_id before the first
    // present.
    if (!id) return false;
    std::lock_guard lock(g_mutex);
    return id == g_facts.window_texture_id ||
           std::find(g_facts.window_ids.begin(), g_facts.window_ids.end(), id) != g_facts.window_ids.end();
}

void note_window_present(uint32_t id, uint32_t nvn_format, uint32_t vk_format, uint32_t table_vk_format,
                         uint32_t w, uint32_t h) {
    std::lock_guard lock(g_mutex);
    HudlessFrame& f = g_facts.frame;
    f.window_presented = true;
    f.window_nvn_format = nvn_format;
    f.window_vk_format = vk_format;
    f.window_table_vk_format = table_vk_format;
    f.region_width = w;
    f.region_height = h;
    g_facts.window_texture_id = id;
}

} // namespace zelk::gfx::upscale
