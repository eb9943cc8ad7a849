// The pass end before a transfer.
#include "gfx/nvn/replay/barriers.h"

#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/replay_state.h"

namespace zelk::nvn {

// The writes and the command buffer's stamp are sampled before end_pass. The narrow barrier is
// added only when there were writes and end_pass left the stamp unchanged; a changed stamp
// suppresses it. With the setting, barrier tracking or the frame absent, end_pass runs with false
// and nothing is added.
void end_pass_for_transfer(ReplayState& rs, const char* site, uint32_t line) {
    if (!replay_settings().narrow_transfer_pass_ends || !rs.tracked_barriers || !rs.frame) {
        end_pass(rs, false, site, line);
        return;
    }
    const bool wrote = rs.draw_wrote || pass_end_list_size() != 0;
    const uint64_t before = cmd_stamp(rs.frame->cmd);
    end_pass(rs, true, site, line);
    if (wrote && cmd_stamp(rs.frame->cmd) == before)
        narrow_barrier(rs.frame->cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                       VK_ACCESS_2_TRANSFER_READ_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT, site, line);
}

} // namespace zelk::nvn
