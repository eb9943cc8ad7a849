#pragma once
// The preparation of one draw on the render thread: program layout (with the layout and
// alpha-test caches), the pass, the pipeline of the draw's GraphicsKey, dynamic state,
// descriptors, push constants and vertex buffers, each bound only when bound_state_flags or a
// cache miss asks for it. The caller records the draw call itself.
#include "gfx/nvn/bind/binding_ranges.h"
#include "gfx/nvn/bind/descriptor_sets.h"
#include "gfx/nvn/replay/draw_key.h"
#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_memory.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {

struct ReplayState;

struct ProgLayout;

// The settings the draw path reads once (again at reset_draw_state).
struct DrawSettings {
    std::string skip_fs_file;
    bool layout_cache = true, alpha_test = true, alpha_cache = true, ubo_only_rebind = true,
         lean_draws = false;
    bool depth_ro_sticky = true;
};

struct DrawState {
    DrawSettings settings;
    VkCommandBuffer cmd = VK_NULL_HANDLE; // the command buffer the caches below describe
    const ShaderInfo* program_key[6] = {};
    bool have_program = false;
    const ProgLayout* base_layout = nullptr;
    const ProgLayout* draw_layout = nullptr;
    bool alpha_variant = false;
    const ShaderInfo* passthrough = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
    uint32_t pipeline_topology = ~0u;
    VkPipeline bound_pipeline = VK_NULL_HANDLE;
    KeyResult key;
    const ProgLayout* last_bind = nullptr;
    VkCommandBuffer last_bind_cmd = VK_NULL_HANDLE;
    bool rebind_next = false;
    uint32_t last_topology = ~0u;
    bool restart_valid = false, last_restart = false;
    bool vertex_buffers_bound = false;
    // The previous draw sampled a copy of its colour target.
    bool feedback_seen = false;
    // The last draw, when the next may reuse all it prepared: no command ran between them (the
    // loop forgets it at any other command), nothing is to be bound again, and its preparation
    // has no per-draw part (pools, storage writes, feedback copies, pushed constants, capture).
    // `quiet`: besides, no per-draw hook looks at draws (trace, watch, capture, shading rate,
    // statistics, checkpoints, compute guards), so the loop replays the next such draw by itself
    // (replay_repeated_draw), which a change made meanwhile on another thread (an upscale mode,
    // frame generation) reaches at the next command that is not such a draw.
    struct Unchanged {
        bool valid = false, quiet = false;
        uint32_t mode = 0, index_type = 0, topology = 0;
        bool indexed = false;
    } unchanged;
    // Guest memory the draw command reads besides its bindings (indices, indirect records),
    // given by the command before replay_draw; `reads_unknown` when it cannot say.
    std::vector<BufRange> command_reads;
    bool reads_unknown = false;
    // Draws since the last dispatch that found the compute window open, and its verdicts.
    uint64_t window_dispatches = ~0ull;
    uint32_t window_draws = 0;
    uint64_t compute_barriers_avoided = 0, compute_barriers_taken = 0;
    // The last lean push of set 0: {binding, type, buffer, offset, range}.
    struct Pushed {
        uint32_t binding, type;
        VkBuffer buffer;
        uint64_t offset, range;
    };
    std::vector<Pushed> last_pushed;
    VkCommandBuffer pushed_cmd = VK_NULL_HANDLE;
    VkPipelineLayout pushed_layout = VK_NULL_HANDLE;
    // The skip list.
    std::vector<std::string> skip_entries;
    uint64_t skip_checked_ns = 0;
    bool skip_read = false;
    // Counters.
    uint64_t no_vertex_buffer = 0, layout_lookups = 0, keys_built = 0, uniform_only_rebinds = 0;
    uint64_t pushes_none = 0, pushes_full = 0, pushes_partial = 0;
};
DrawState& draw_state();
// Forgets every cache of the draw path and reads its settings again.
void reset_draw_state();
// Forgets what is recorded in the current command buffer (a new one, or the replay's own draws).
void invalidate_draw_caches(ReplayState& rs);
// A submission records into its frame slot's command buffer afresh, with nothing bound, though
// the handle is the one an earlier submission drew with: its first draw binds everything again.
void forget_draw_command_buffer();
// A command other than a direct draw ran: the next draw prepares in full.
inline void forget_unchanged_draw(DrawState& ds) {
    ds.unchanged.valid = ds.unchanged.quiet = false;
}

// Prepares the draw; false: nothing more is recorded for it. `topology` gets the Vulkan
// topology the pipeline was made for.
bool replay_draw(ReplayState& rs, uint32_t mode, bool indexed, uint32_t index_type, uint32_t* topology);

// The layout of the six program slots (draws: 0-4, dispatches: 5), through the 256-entry
// direct-mapped cache when `cached`.
const ProgLayout* lookup_layout(const ShaderInfo* const key[6], bool cached);
// The sets 0-3 of the layout (bind_resources), and set 0's pushed writes when it is pushed
// (flag set, buffer pointers fixed for the caller's copy).
PushedWrites layout_sets(ReplayState& rs, const ProgLayout* layout, VkDescriptorSet sets[5]);
// One vkCmdBindDescriptorSets per run of consecutive non-null sets among 0-4.
void bind_set_runs(VkCommandBuffer cmd, VkPipelineBindPoint point, VkPipelineLayout pipeline_layout,
                   const VkDescriptorSet sets[5]);
// Reads the skip list file ([nvn] skip_fs_file) again when half a second has passed.
void refresh_skip_list(DrawState& ds);

// The skip list's test for a draw number and a fragment shader key.
bool skip_listed(const std::vector<std::string>& entries, int64_t draw_number, const std::string& fs_key);

} // namespace zelk::nvn
