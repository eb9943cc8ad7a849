/*
 * Runs the set-up calls of the patch groups in one fixed order, most of them with the game's base
 * address, and at shut-down removes hooks before it stops the file cache and the probe.
 */
#include "port/install_groups.h"

#include "port/file_cache.h"
#include "port/graphics_detail.h"
#include "port/msg_patch.h"
#include "port/npc_limits.h"
#include "port/render_size.h"
#include "port/tw_probe.h"
#include "port/ultrawide.h"

namespace zelk::port {

void run_groups_before_frame_rate(uint64_t game_base) {
    render_size_setup(game_base);
    npc_budget_settings(game_base);
    file_cache_settings(game_base);
    graphics_detail_settings();
    register_msg_patch();
    install_tw_probe(game_base);
}

void stop_install_groups() {
    remove_ultrawide();
    remove_npc_hooks();
    stop_file_cache();
    stop_tw_probe();
}

} // namespace zelk::port
