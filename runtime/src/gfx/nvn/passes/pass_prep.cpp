/*
 * Works between passes, with state kept in one PrepState. split_at_pass_boundary submits the
 * recorded commands once enough time and draws have gone by. learn_pass_break stores the textures
 * that interrupted a pass under a hash of its attachments, and prepare_ahead_of_pass looks up the
 * same hash for the bound targets and transitions those textures before rendering begins. Both
 * sides must therefore describe attachments alike, or the lookup misses.
 */
#include "gfx/nvn/passes/pass_prep.h"

#include "core/metrics.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <atomic>
#include <unordered_map>

namespace zelk::nvn {
namespace {

constexpr size_t kMaxKeys = 512;
constexpr uint32_t kMaxTextures = 8;
constexpr uint64_t kPruneFrames = 600;

// The references keep the textures alive until the entry is pruned or released. frame is the last
// present count at which the entry was learned or found, and pruning goes by it.
struct Learned {
    Ref<Texture> textures[kMaxTextures];
    uint32_t count = 0;
    uint64_t frame = 0;
};

struct PrepState {
    std::unordered_map<uint64_t, Learned> passes;
    uint64_t pruned_at = 0;
    // The split clock: the submission it runs in, its time and the draw count at the last split.
    uint64_t serial = 0, split_ns = 0, split_draws = 0;
};
PrepState& prep() {
    static PrepState* s = new PrepState; // render thread; torn down by release_pass_prep
    return *s;
}
// Running totals; release_pass_prep leaves them alone.
std::atomic<uint64_t> g_moved{0}, g_learned{0};

// Different Texture objects may share one image, so the handles are compared too. A null handle
// never matches, otherwise two textures without images would count as the same.
bool same_image(Texture* a, Texture* b) {
    if (!a || !b) return false;
    if (a == b) return true;
    const gpu::TexGpu* ga = a->gpu;
    const gpu::TexGpu* gb = b->gpu;
    return ga && gb && ga->image.image && ga->image.image == gb->image.image;
}

bool bound_target(const ReplayState& rs, Texture* t) {
    for (uint32_t i = 0; i < rs.color_count && i < 8; ++i)
        if (same_image(rs.colors[i].texture.get(), t)) return true;
    return same_image(rs.depth.texture.get(), t);
}

// Must give the hash that learn_pass_break computes from the open pass, so both go through
// pass_key_hash with count, colours and depth.
uint64_t bound_key(const ReplayState& rs) {
    PassAttachment colors[8];
    const uint32_t n = std::min(rs.color_count, 8u);
    for (uint32_t i = 0; i < n; ++i)
        colors[i] = describe_target(rs.colors[i]);
    const PassAttachment depth = describe_target(rs.depth);
    return pass_key_hash(n, colors, &depth);
}

} // namespace

// Time and draw count must both reach their limits. With split_submit_ms = 4, the clock has to
// show at least 4,000,000 ns since the submission was first seen here or last split.
bool split_at_pass_boundary(ReplayState& rs) {
    const ReplaySettings& s = replay_settings();
    if (s.split_submit_ms <= 0 || !rs.frame || rs.pass.open) return false;
    PrepState& p = prep();
    const uint64_t now = now_ns(), draws = gpu_counters()[kCntDraws];
    if (p.serial != rs.frame->serial) { // a new submission starts the clock
        p.serial = rs.frame->serial;
        p.split_ns = now;
        p.split_draws = draws;
    }
    if (draws - p.split_draws < uint64_t(s.split_min_draws)) return false;
    if (rs.occlusion.active >= 0 || rs.pipeline_stats.active >= 0 || rs.xfb_stream.active >= 0) return false;
    if (rs.xfb_active || rs.xfb_begun) return false;
    if (double(now - p.split_ns) < s.split_submit_ms * 1e6) return false;
    auto& vk = gfx::vk_entry_points;
    // Open debug labels are ended before the command buffer is submitted. The depth reaches 0 even
    // if the label function isn't available.
    for (; rs.debug_depth > 0; --rs.debug_depth)
        if (vk.vkCmdEndDebugUtilsLabelEXT) vk.vkCmdEndDebugUtilsLabelEXT(rs.frame->cmd);
    close_pending_wm(rs);
    // A dispatch's deferred barrier is recorded here: a window never spans command buffers.
    if (rs.compute_window.open) close_compute_window(rs);
    // On failure the clock isn't restarted, so the next boundary tries again.
    if (!rs.frame->submit_split()) return false;
    // The replay's draw caches describe the command buffer before the split: it drops them when
    // it sees the new one.
    rs.bound_state_flags = kBoundAll;
    p.split_ns = now;
    p.split_draws = draws;
    return true;
}

void prepare_ahead_of_pass(ReplayState& rs) {
    PrepState& p = prep();
    if (!replay_settings().prep_ahead || p.passes.empty() || !rs.frame) return;
    const uint64_t frame = present_count();
    // Runs at most once per 600 presents. At frame 601 with pruned_at 0, an entry last used at
    // frame 0 is dropped and one used at frame 1 stays.
    if (frame - p.pruned_at > kPruneFrames) {
        p.pruned_at = frame;
        for (auto it = p.passes.begin(); it != p.passes.end();)
            it = frame - it->second.frame > kPruneFrames ? p.passes.erase(it) : std::next(it);
    }
    auto it = p.passes.find(bound_key(rs));
    if (it == p.passes.end()) return;
    Learned& l = it->second;
    l.frame = frame;
    for (uint32_t i = 0; i < l.count; ++i) {
        Texture* t = l.textures[i].get();
        gpu::TexGpu* g = ensure_texture_gpu(t);
        if (!g || !g->image.image || cpu_written(*t)) continue;
        // A texture that is also a bound target is skipped, since the coming pass needs it in its
        // attachment layout.
        if (g->current_layout == sampled_layout(*g) || bound_target(rs, t)) continue;
        transition_texture(t, *rs.frame, sampled_layout(*g));
        g_moved.fetch_add(1, std::memory_order_relaxed);
    }
}

// Has to run while the pass is still open, because the key comes from rs.pass. When 512 passes are
// known, new ones are ignored until pruning makes room; known ones can still gain textures, up to
// eight.
void learn_pass_break(ReplayState& rs, const std::vector<Texture*>& sampled) {
    if (!replay_settings().prep_ahead || !rs.pass.open) return;
    PrepState& p = prep();
    const OpenPass& open = rs.pass;
    const uint64_t key = pass_key_hash(open.color_count, open.colors, &open.depth);
    auto it = p.passes.find(key);
    if (it == p.passes.end()) {
        if (p.passes.size() >= kMaxKeys) return;
        it = p.passes.emplace(key, Learned{}).first;
    }
    Learned& l = it->second;
    l.frame = present_count();
    for (Texture* t : sampled) {
        bool known = false;
        for (uint32_t i = 0; i < l.count; ++i)
            known = known || l.textures[i].get() == t;
        if (known) continue;
        if (l.count >= kMaxTextures) break;
        l.textures[l.count++] = Ref<Texture>::share(t);
        g_learned.fetch_add(1, std::memory_order_relaxed);
    }
}

uint64_t prep_ahead_moved() {
    return g_moved.load(std::memory_order_relaxed);
}
uint64_t prep_ahead_learned() {
    return g_learned.load(std::memory_order_relaxed);
}

void release_pass_prep() {
    PrepState& p = prep();
    p.passes.clear();
    p.serial = p.split_ns = p.split_draws = 0;
    p.pruned_at = 0;
}

} // namespace zelk::nvn
