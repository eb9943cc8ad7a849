// The harness's frame-source state: game base, SVC divisor and whether the game has a frame hook.
#include "tt/test_script.h"

#include "core/game_glue.h"
#include "core/title_profile.h"
#include "tt/game_probes.h"

namespace zelk::tt {

std::atomic<uint64_t>& harness_game_base() {
    static std::atomic<uint64_t> base{0};
    return base;
}

std::atomic<uint32_t>& svc_frame_divisor() {
    static std::atomic<uint32_t> divisor{0};
    return divisor;
}

bool game_has_frame_hook() {
    const GameGlueOps* glue = title_profile().glue;
    const GameProbes* probes = title_profile().probes;
    return (glue && glue->frame_update_offset != 0) || (probes && probes->install_frame_hook);
}

} // namespace zelk::tt
