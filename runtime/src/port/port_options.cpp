#include "port/port_options.h"

#include "core/config.h"
#include "core/log.h"
#include "play/pointer_frame.h"
#include "port/frame_rate.h"
#include "port/game_glue.h"
#include "port/game_pointer.h"
#include "port/glyph_textures.h"
#include "port/install_groups.h"
#include "port/live_ops.h"
#include "port/msg_patch.h"
#include "port/options_screen.h"
#include "port/prompt_glyph_names.h"
#include "port/prompt_glyphs.h"
#include "port/system_menu.h"
#include "port/title_save_slots.h"
#include "port/ui_patches.h"
#include "port/ultrawide.h"
#include "services/save/save_slots.h"
#include "ui/option_rows.h"

namespace zelk::port {
namespace {

PortOptions g_options;
void* g_host = nullptr;

// The window side of the game pointer: the play layer's desktop pointer on the picture and its
// warp, and the ultrawide widening while it is on.
PointerHostOps play_pointer_ops() {
    PointerHostOps ops;
    ops.picture_pointer = play::desktop_pointer_on_picture;
    ops.warp_to_picture = play::warp_pointer_to_picture;
    ops.wide_factor = [] {
        const UltrawideCounters c = ultrawide_counters();
        return c.active ? double(c.wide) : 1.0;
    };
    return ops;
}

} // namespace

void read_port_settings(uint64_t game_base, void* game_host, const void*) {
    g_host = game_host;
    PortOptions o;
    // 1. Frame rate and time step, with the render size, crowd, cache, detail, message and probe
    //    groups that run first and the frame-rate fixes after.
    frame_rate_settings(game_base);
    register_live_operations();
    // 2. Game pointer.
    o.mouse_switch_now = get_bool("qorn", "mouse_switch_now", true);
    set_pointer_host_ops(play_pointer_ops());
    install_game_pointer(game_base, o.mouse_switch_now);
    // 3. System menu.
    o.system_menu_entry = get_bool("qorn", "system_menu_entry", true);
    o.system_menu_quit = get_bool("qorn", "system_menu_quit", true);
    install_system_menu(game_base, SystemMenuOptions{o.system_menu_entry, o.system_menu_quit});
    // 4. Options screen.
    o.native_options = get_bool("qorn", "native_options", true);
    install_options_screen(game_base, o.native_options);
    ui::install_option_rows();
    // 5. Save slots: the starting slot is kept only when it is three digits.
    o.save_slots = services::start_save_slots();
    if (o.save_slots) o.save_slot = services::save_slots().current_slot();
    install_title_screen(game_base, o.save_slots);
    // 6. Mod menu.
    o.mod_menu = get_bool("qorn", "mod_menu", true);
    install_title_dlc_entry(game_base, o.mod_menu);
    // 7. Button prompts.
    install_prompt_glyph_hooks();
    set_glyph_texture_ops(texture_glyph_ops());
    read_prompt_settings(game_host);
    g_options = o;
    log_message(LOG_INFO, "qorn",
                "port options read at base 0x%llx (frame update at +0x%llx): system menu %d/%d, native "
                "options %d, save slots %d (%s), mod menu %d",
                static_cast<unsigned long long>(game_base), static_cast<unsigned long long>(kGameFrameUpdate),
                o.system_menu_entry, o.system_menu_quit, o.native_options, o.save_slots, o.save_slot.c_str(),
                o.mod_menu);
}

void run_ui_patches(bool, double, void*) {
    // Order: prompt glyphs, game pointer, System menu, Options screen, render height, title
    // screen, title DLC entry.
    patch_prompt_glyphs();
    place_game_pointer();
    patch_system_menu();
    patch_options_screen();
    recheck_render_height();
    patch_title_screen();
    patch_title_dlc_entry();
}

void port_shutdown() {
    restore_prompt_glyphs();
    stop_frame_rate();
    stop_install_groups();
    g_host = nullptr;
}

const PortOptions& port_options() {
    return g_options;
}
void* port_game_host() {
    return g_host;
}

} // namespace zelk::port
