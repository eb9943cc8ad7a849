// Overlap groups: a listed program's image-only dispatches that cannot see each other's writes
// share one closing barrier instead of one each.
#include "gfx/nvn/replay/compute_overlap.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"

namespace zelk::nvn {
namespace {

struct Names {
    bool read = false;
    std::vector<std::string> list;
};
Names& names() {
    static Names n; // render thread only
    return n;
}

// A GPU image a group member may write in place: made, in GENERAL, at full scale, not newer in
// guest memory.
bool writable_in_place(Texture* t) {
    if (cpu_written(*t)) return false;
    const gpu::TexGpu* g = t->gpu;
    return g && g->image.image && !g->no_image && g->current_layout == VK_IMAGE_LAYOUT_GENERAL &&
           g->render_scale == 1.0f;
}

bool group_wrote(const OverlapGroup& group, const Texture* t) {
    for (const DispatchImage& e : group.images)
        if (same_texture_storage(e.texture, t)) return true;
    return false;
}

} // namespace

OverlapGroup& overlap_group() {
    static OverlapGroup g;
    return g;
}

const std::vector<std::string>& compute_overlap_names() {
    Names& n = names();
    if (!n.read) {
        n.read = true;
        const std::string text = get_string("nvn", "compute_overlap", "");
        n.list = program_name_tokens(text);
        if (!n.list.empty())
            log_message(LOG_INFO, "nvn.replay",
                        "compute overlap: no barrier between independent consecutive dispatches of %s",
                        text.c_str());
    }
    return n.list;
}

bool overlap_can_join(ReplayState& rs, const std::string& program, const ProgLayout* layout) {
    OverlapGroup& group = overlap_group();
    if (program != group.program) return false;
    std::vector<DispatchImage> mine;
    if (!dispatch_storage_images(rs, layout, mine)) return false;
    for (const DispatchImage& e : mine) {
        if (!writable_in_place(e.texture)) return false;
        for (const DispatchImage& w : group.images)
            if (same_texture_storage(w.texture, e.texture) && w.base_level == e.base_level &&
                w.base_layer == e.base_layer)
                return false; // the same subresource twice
    }
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& b = layout->bindings[i];
        if (b.descriptor_type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) continue;
        Texture* t = resolve_texture(rs, layout, i).texture;
        if (!t) continue;
        const gpu::TexGpu* g = t->gpu;
        if (!g || !g->image.image) return false;
        const gfx::spirv::ShaderBinding* r = binding_record(b);
        if (r && needs_volume_copy(r->image.dim, t)) return false;
        bool own = false;
        for (const DispatchImage& e : mine)
            own = own || same_texture_storage(e.texture, t);
        if (own) continue; // it samples what it writes itself
        if (group_wrote(group, t) || cpu_written(*t)) return false;
        if (g->no_image || g->current_layout != sampled_layout(*g)) return false;
    }
    return true;
}

OverlapChoice overlap_membership(ReplayState& rs, const ShaderInfo* program, const ProgLayout* layout,
                                 bool indirect) {
    OverlapChoice c;
    const std::vector<std::string>& list = compute_overlap_names();
    if (!indirect && !list.empty() && program && listed_prefix(list, program->key)) {
        c.candidate = true;
        if (overlap_group().open) {
            c.join = overlap_can_join(rs, program->key, layout);
            if (!c.join) flush_overlap_group(rs);
        }
        return c;
    }
    flush_overlap_group(rs);
    return c;
}

bool overlap_group_take(ReplayState& rs, const std::string& program, const ProgLayout* layout, bool joining) {
    OverlapGroup& group = overlap_group();
    std::vector<DispatchImage> mine;
    if (!dispatch_storage_images(rs, layout, mine)) return false;
    if (joining) {
        ++group.joined;
    } else {
        group.images.clear();
        ++group.groups;
    }
    group.images.insert(group.images.end(), mine.begin(), mine.end());
    group.program = program;
    group.open = true;
    const uint64_t frame = dispatch_frame();
    if (frame >= group.next_report) {
        if (group.groups > 0)
            log_message(
                LOG_INFO, "nvn.replay",
                "compute overlap: %llu dispatches recorded without a barrier before them, in %llu groups",
                (unsigned long long)group.joined, (unsigned long long)group.groups);
        group.joined = group.groups = 0;
        group.next_report = frame + 600;
    }
    return true;
}

void flush_overlap_group(ReplayState& rs) {
    OverlapGroup& group = overlap_group();
    if (!group.open) return;
    drop_overlap_group();
    if (Frame* f = rs.frame) full_barrier(f->cmd, "flush", 4755);
}

void drop_overlap_group() {
    OverlapGroup& group = overlap_group();
    group.open = false;
    group.images.clear();
}

void reset_overlap_group() {
    overlap_group() = OverlapGroup{};
    names() = Names{};
}

} // namespace zelk::nvn
