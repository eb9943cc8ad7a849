#pragma once
// The replay's shared state: what the replayed lists have bound, the open pass, the deferred
// windows, the query state and the replay's settings. One record for the process, touched by the
// render thread only; the replay driver resets its per-submission parts at each submission.
#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/vulkan/vk_api.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelk::nvn {

class Texture;

// Bits of bound_state_flags: what the next draw must bind again.
enum BoundBit : uint32_t {
    kBoundPipeline = 1,
    kBoundDescriptors = 2,
    kBoundVertexBuffers = 4,
    kBoundViewports = 8,
    kBoundRaster = 16,
    kBoundDepth = 32,
    kBoundStencil = 64,
    kBoundDepthBias = 128,
    kBoundBlendConstants = 256,
    kBoundUniforms = 512,
    kBoundAll = 1023
};

struct BufBinding {
    uint64_t address = 0, size = 0;
};

struct RenderTarget {
    Ref<Texture> texture;
    TextureViewDesc view = default_view();
    bool has_view = false;
    uint32_t base_level = 0, first_layer = 0, layer_count = 0;
};

// One attachment of a pass, as the bound target describes it (also the unit of the pass key).
struct PassAttachment {
    Texture* texture = nullptr; // not counted
    uint32_t level = 0, base_layer = 0, layer_count = 1;
    uint32_t format = 0; // the view's VkFormat, 0 when the view names none
    bool operator==(const PassAttachment&) const = default;
};

// The pass the replay has open (dynamic rendering over the bound targets).
struct OpenPass {
    PassAttachment colors[8], depth;
    bool label_open = false;
    bool writes_outside = false; // a draw of the pass wrote memory besides its attachments
    bool open = false;
    uint32_t formats[9] = {}; // colour formats, then the depth format (0 = none)
    uint32_t color_count = 0;
    bool depth_has_stencil = false;
    bool depth_read_only = false;
    uint32_t samples = 1; // of the first attachment with a texture
    uint32_t width = 0, height = 0, layers = 1;
    float scale = 1.0f;
    uint64_t draws_at_begin = 0; // the draw counter when the pass began
    Texture* textures[9] = {};
    uint32_t levels[9] = {}, first_layers[9] = {};
};
using PassState = OpenPass;

// A deferred closing barrier: opened on a command buffer at a cmd_stamp value.
struct DeferredWindow {
    bool open = false;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    uint64_t stamp = 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    void reset() {
        open = false;
        ranges.clear();
    }
};

struct QueryState {
    VkQueryPool pool = VK_NULL_HANDLE;
    bool failed = false;
    uint32_t next = 0;
    int32_t active = -1, last_ended = -1;
};

// The switches the replay reads once (again after reset_replay_statics).
struct ReplaySettings {
    bool same_binds = true;
    int64_t replay_stats = 0;
    int64_t gpuperf_ab = 0;
    bool pass_barriers_full = false;
    bool game_barriers_tracked = true;
    // Long submissions sent in parts at pass boundaries (0: off), after at least this many draws.
    double split_submit_ms = 0;
    int64_t split_min_draws = 16;
    // Textures that broke a pass are moved to their sampled layout before that pass next time.
    bool prep_ahead = false;
    std::string dispatch_barriers;
    bool batch_ubo_updates = true;
    bool batch_reports = true;
    bool narrow_update_barriers = false;
    bool narrow_copy_barriers = true;
    bool narrow_transfer_pass_ends = false;
    bool stat_counters_once = false;
    bool unpaced_loading = true;
    int64_t census_sec = 0;
    int64_t pass_labels = 0; // 0 none, 1 passes, 2 passes and fragment shaders
};
const ReplaySettings& replay_settings();

struct ReplayState {
    Frame* frame = nullptr;
    OpenPass pass;

    // Bound programs: per NVN stage the program's shader record (null: empty).
    const void* stages[6] = {};
    BufBinding vertex[16], uniform[6][16], storage[6][16], xfb[4];
    uint16_t uniform_mask[6] = {}, storage_mask[6] = {}, vertex_mask = 0;
    std::vector<uint16_t> changed_slots;
    bool slot_listed[180] = {};
    uint64_t textures[6][64] = {}, images[6][16] = {};
    Ref<Obj> texture_pool, sampler_pool;
    uint32_t attribs[16] = {}, attrib_count = 0;
    uint64_t streams[16] = {};
    uint32_t stream_count = 0;
    uint8_t blend[8][24] = {}, color[24] = {}, channel_masks[24] = {}, depth_stencil[24] = {},
            polygon[24] = {}, multisample[24] = {};
    uint8_t channel_mask[8] = {0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};

    // Dynamic state.
    float viewports[16][4] = {};
    int32_t scissors[16][4] = {};
    float depth_ranges[16][2] = {};
    uint32_t viewport_count = 0, scissor_count = 0;
    bool depth_bounds_on = false;
    float depth_bounds[2] = {0, 1};
    uint32_t stencil[3][2] = {
        {0, 0}, {255, 255}, {255, 255}}; // [reference, value mask, write mask][front, back]
    float blend_color[4] = {};
    float point_size = 1, line_width = 1, polygon_offset[3] = {}, alpha_ref = 0;
    uint32_t sample_mask = ~0u;
    bool rasterizer_discard = false, depth_clamp = false, primitive_restart = false;
    uint32_t restart_index = 0, patch_size = 3;
    float tess_outer[4] = {1, 1, 1, 1}, tess_inner[2] = {1, 1};
    bool render_enabled = true;

    RenderTarget colors[8], depth;
    uint32_t color_count = 0;
    uint32_t bound_state_flags = kBoundAll;
    bool keep_dirty = false;

    uint8_t gfx_push[8][256] = {}, compute_push[8][256] = {};
    uint8_t gfx_push_upload[8][32] = {};

    // Transform feedback.
    bool xfb_active = false, xfb_begun = false, xfb_resume = false;
    uint32_t xfb_slot = 0;
    bool xfb_saved[256] = {};
    std::vector<std::pair<uint64_t, uint32_t>> xfb_slots;

    // Counters and queries.
    uint64_t primitives_generated = 0, feedback_written = 0;
    QueryState occlusion, pipeline_stats, xfb_stream;
    std::vector<uint64_t> stat_once;

    bool draw_wrote = false;
    bool depth_sampled = false; // the current draw samples its depth target
    bool tracked_barriers = true;
    DeferredWindow compute_window, write_window;
    bool memo_mark = false; // a memoised or alternated dispatch is being prepared
    uint32_t debug_depth = 0;
    bool mask_clear_asked = false, mask_clear_ok = false;

    // Shadows of the redundant-bind check.
    uint8_t shadow_attribs[8 + 16 * 4] = {}, shadow_streams[8 + 16 * 8] = {};
    uint32_t shadow_attribs_size = ~0u, shadow_streams_size = ~0u;
    uint8_t shadow_blend[8][24] = {};
    bool shadow_blend_set[8] = {};
    uint8_t shadow_state[6][24] = {};
    bool shadow_state_set[6] = {};
    uint64_t redundant_binds = 0;

    // The census of one frame in a while ([nvn] census_sec).
    bool census_active = false;
    uint64_t census_passes = 0, census_copies = 0;

    // The submission's shader support block in the frame's upload buffer.
    VkBuffer support_buffer = VK_NULL_HANDLE;
    uint64_t support_offset = 0;
    void* support_host = nullptr;
    // The render-scale support block of the draw or dispatch being bound (none: the default).
    VkBuffer scaled_support_buffer = VK_NULL_HANDLE;
    uint64_t scaled_support_offset = 0;
    uint64_t draw_number = 0;
    uint64_t draws_skipped = 0;
};

// The render thread's record. Each submission's Frame carries it and the replay hands it down
// from there; it is looked up only where a call comes from outside the replay (a fault, a
// callback of the binding code) and by tests.
ReplayState& replay_state();
// Drops every reference the replay holds, ends its queries and reads its settings again.
void reset_replay_statics();

// Full barriers the calling thread recorded into the command buffer.
uint64_t cmd_stamp(VkCommandBuffer cmd);
void bump_cmd_stamp(VkCommandBuffer cmd);
// True the first time a key is seen (false for every key once 4096 are held).
bool seen_first_time(const std::string& key);
// Logs the text once per process (category "nvn.replay").
void log_once(int level, const char* text);

// The shader support block: zeros with 1.0 in the 73 render-scale entries.
inline constexpr uint32_t kSupportBlockBytes = 1392;
void init_support_block(uint8_t* block);

} // namespace zelk::nvn
