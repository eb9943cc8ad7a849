/*
 * Works out which buffer ranges and image parts a program touches and whether they clash with what
 * ran before it. collect_bound_ranges rebuilds the current lists, binds_overlap compares them with
 * the earlier lists, and accumulate_bound_ranges appends them to those. The lists are shared
 * statics, so the calls must come in that order for one program before the next is collected. None
 * of the three empties the earlier lists.
 */
#include "gfx/nvn/bind/binding_ranges.h"

#include "core/config.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/size_queries.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"

namespace zelk::nvn {
namespace {

// Ends are exclusive, so 0..256 and 256..512 do not overlap.
bool overlaps(const BufRange& a, const BufRange& b) {
    return a.start < b.end && b.start < a.end;
}
bool overlaps(const ImageRange& a, const ImageRange& b) {
    return a.image == b.image && a.level_start < b.level_end && b.level_start < a.level_end &&
           a.layer_start < b.layer_end && b.layer_start < a.layer_end;
}
template <class T> bool any_overlap(const std::vector<T>& a, const std::vector<T>& b) {
    for (const T& x : a)
        for (const T& y : b)
            if (overlaps(x, y)) return true;
    return false;
}

// Leaves the defaults, meaning the whole range, when the view sets nothing or the base is
// negative. Base 2 with count 3 gives 2..5; a count below 1 runs to the end.
void range_of(uint32_t& start, uint32_t& end, bool set, int32_t base, int32_t count) {
    if (!set || base < 0) return;
    start = uint32_t(base);
    end = count < 1 ? 0xFFFFFFFFu : uint32_t(base) + uint32_t(count);
}

bool image_range(const ResolvedTexture& r, ImageRange& out) {
    if (!r.texture) return false;
    out = ImageRange{};
    const gpu::TexGpu* g = r.texture->gpu;
    // The GPU record serves as identity when there is one, so textures sharing it are recognised
    // as the same image.
    out.image = g ? static_cast<const void*>(g) : static_cast<const void*>(r.texture);
    // Without a view, or for a 3D image, the whole image is assumed, which can add a conflict but
    // not hide one.
    if (!r.has_view || (g && g->image_type == VK_IMAGE_TYPE_3D)) return true;
    range_of(out.level_start, out.level_end, r.view.has_levels, r.view.base_level, r.view.num_levels);
    range_of(out.layer_start, out.layer_end, r.view.has_layers, r.view.min_layer, r.view.num_layers);
    return true;
}

} // namespace

BoundRanges& current_ranges() {
    static BoundRanges r;
    return r;
}
BoundRanges& earlier_ranges() {
    static BoundRanges r;
    return r;
}

bool collect_bound_ranges(ReplayState& rs, const ProgLayout* layout, uint64_t indirect) {
    BoundRanges& cur = current_ranges();
    cur.clear();
    if (!layout) return false;
    cur.untracked_reads = layout->uses_pools;
    // An indirect dispatch reads three 32-bit group counts, 12 bytes, from this address.
    if (indirect) cur.reads.push_back({indirect, indirect + 12});
    // Read once per process. While it is off, storage buffers count as written even if the shader
    // merely reads them.
    static const bool ssbo_readonly = get_bool("nvn", "cs_ssbo_readonly", false);
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& b = layout->bindings[i];
        // The slot indexes the stage tables below, so anything outside 0 to 5 is reported as not
        // analysable.
        if (b.slot < 0 || b.slot > 5) return false;
        const uint32_t stage = uint32_t(b.slot);
        const gfx::spirv::ShaderBinding* rec = binding_record(b);
        switch (b.descriptor_type) {
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER: {
            if (!rec) return false;
            const uint32_t source = uint32_t(rec->binding_class);
            if (source > 10) return false;
            if (source == 5) {
                const uint32_t slot = storage_slot_of(buffer_record(*rec, b.slot));
                if (slot > 15) return false;
                const BufBinding& s = rs.storage[stage][slot];
                if (!s.address) break;
                // An unknown size extends the range to the top of the address space, so it meets
                // anything above its start.
                const BufRange r{s.address, s.size ? s.address + s.size : ~0ull};
                (ssbo_readonly && !rec->written ? cur.reads : cur.writes).push_back(r);
            } else if (source == 4 || source == 6) {
                if (rec->class_index < 0 || rec->class_index > 15) break;
                const BufBinding& u = rs.uniform[stage][rec->class_index];
                if (!u.address) break;
                cur.reads.push_back({u.address, u.address + (u.size ? u.size : 65536)});
            } else if (source == 0 || (source >= 7 && source <= 9)) {
                return false;
            }
            break;
        }
        case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE: {
            ImageRange r;
            if (image_range(resolve_image(rs, layout, i), r)) cur.storage.push_back(r);
            break;
        }
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
        case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE: {
            const uint32_t source = rec ? uint32_t(rec->binding_class) : 0;
            if (source == 11) {
                cur.untracked_reads = true;
                break;
            }
            // A texture used just for size queries has no texels read, so it cannot conflict with
            // a write.
            if (source == 12 || size_query_only(b.shader, b.set, b.binding)) break;
            ImageRange r;
            if (image_range(resolve_texture(rs, layout, i), r)) cur.sampled.push_back(r);
            break;
        }
        case VK_DESCRIPTOR_TYPE_SAMPLER:
            break;
        default:
            return false;
        }
    }
    return true;
}

bool binds_overlap() {
    const BoundRanges &c = current_ranges(), &e = earlier_ranges();
    // Pairs in which both sides merely read are left out, since they need no ordering. Reads that
    // could not be listed conflict with any storage image on the other side.
    return any_overlap(c.writes, e.reads) || any_overlap(c.writes, e.writes) ||
           any_overlap(c.reads, e.writes) || any_overlap(c.storage, e.sampled) ||
           any_overlap(c.storage, e.storage) || any_overlap(c.sampled, e.storage) ||
           (c.untracked_reads && !e.storage.empty()) || (e.untracked_reads && !c.storage.empty());
}

void accumulate_bound_ranges() {
    const BoundRanges& c = current_ranges();
    BoundRanges& e = earlier_ranges();
    e.reads.insert(e.reads.end(), c.reads.begin(), c.reads.end());
    e.writes.insert(e.writes.end(), c.writes.begin(), c.writes.end());
    e.sampled.insert(e.sampled.end(), c.sampled.begin(), c.sampled.end());
    e.storage.insert(e.storage.end(), c.storage.begin(), c.storage.end());
    e.untracked_reads = e.untracked_reads || c.untracked_reads;
}

} // namespace zelk::nvn
