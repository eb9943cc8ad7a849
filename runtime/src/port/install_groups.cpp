#include "port/install_groups.h"

#include "core/log.h"
#include "port/msg_patch.h"
#include "port/render_size.h"
#include "port/ultrawide.h"

namespace zelk::port {
namespace {

// A group whose patches are not part of this build says so once, at play start.
void not_in_build(const char* group) { log_message(LOG_DEBUG, "qorn", "%s: not in this build", group); }

} // namespace

void run_groups_before_frame_rate(uint64_t game_base) {
    render_size_setup(game_base);
    for (const char* group : {"hub NPC limits", "file cache", "graphics detail"}) not_in_build(group);
    register_msg_patch();
    not_in_build("write probes");
}

void stop_install_groups() { remove_ultrawide(); }

std::string graphics_detail_summary() { return {}; }

} // namespace zelk::port
