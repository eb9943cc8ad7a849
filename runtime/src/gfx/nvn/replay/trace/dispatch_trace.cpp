// The dispatch's lines in a traced frame: the dispatch itself, then each binding with what it
// resolved to and the first words of its memory (only bytes the CPU may read now: held compute
// output is never read from here).
#include "gfx/nvn/replay/trace/dispatch_trace.h"

#include "core/log.h"
#include "gfx/nvn/bind/binding_records.h"
#include "gfx/nvn/bind/size_queries.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"

#include <cstdio>
#include <cstring>

namespace zelk::nvn {
namespace {

using gfx::spirv::BindingClass;

// " %08x" per word of the first `words` words at the address, when the CPU may read them.
std::string words_at(uint64_t address, uint64_t bytes, uint32_t words) {
    // The smaller of the bound size and the requested words wins, rounded down to whole words: 10
    // bytes with 128 words requested leaves 8, and 3 bytes leave 0.
    const uint64_t n = std::min<uint64_t>(bytes, 4ull * words) & ~uint64_t(3);
    // A zero address or a zero length skips the readability check, and a null result from the
    // check gives an empty string, so the log line still prints with nothing after its colon.
    const void* p = address && n ? cpu_readable(address, n) : nullptr;
    return p ? hex_words(p, n) : std::string();
}

// The buffer a binding reads: uniform slots and bound storage slots of its stage.
BufBinding bound_buffer(const ReplayState& rs, const LayoutBinding& b, const gfx::spirv::ShaderBinding& r,
                        int32_t* slot) {
    *slot = r.binding_class == BindingClass::bound_storage ? r.storage_slot : r.class_index;
    // Both numbers index the state's tables, so a stage outside 0 to 5 or a slot outside 0 to 15
    // returns an empty binding. The slot is already stored by then, so the caller can still print
    // the number that was refused.
    if (b.slot < 0 || b.slot > 5 || *slot < 0 || *slot > 15) return {};
    switch (r.binding_class) {
    // Compute bound-storage records share the uniform table and use class_index there; the storage
    // table is read with storage_slot for the other storage class.
    case BindingClass::uniform_slot:
    case BindingClass::compute_bound_storage:
        return rs.uniform[b.slot][*slot];
    case BindingClass::bound_storage:
        return rs.storage[b.slot][*slot];
    default:
        return {};
    }
}

} // namespace

// Does not check whether the frame is traced. The missing block names come from the last
// trace_bind_program in a traced frame and are added when no program was found.
void trace_dispatch(const ShaderInfo* program, uint32_t x, uint32_t y, uint32_t z,
                    uint64_t indirect_address) {
    const std::string& missing = trace_missing_compute();
    const bool say_missing = !program && !missing.empty();
    log_message(LOG_INFO, "nvn.trace", "dispatch %u %u %u indirect %llx cs %s%s%s", x, y, z,
                (unsigned long long)indirect_address, program ? program->key.c_str() : "-",
                say_missing ? " missing " : "", say_missing ? missing.c_str() : "");
}

// Walks the layout in order and prints buffers and textures in different shapes. The layout must
// not be null; bindings without a record are passed over.
void trace_dispatch_bindings(ReplayState& rs, const ProgLayout* layout) {
    for (size_t i = 0; i < layout->bindings.size(); ++i) {
        const LayoutBinding& b = layout->bindings[i];
        const gfx::spirv::ShaderBinding* r = binding_record(b);
        if (!r) continue;
        if (b.descriptor_type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
            b.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
            int32_t slot = -1;
            const BufBinding buf = bound_buffer(rs, b, *r, &slot);
            // A bound size of 0 is read as 512 bytes, which equals the 128-word limit, so a
            // binding without a size still shows its first words. The size printed stays 0.
            log_message(LOG_INFO, "nvn.trace", "    cs b%u %s src %d slot %d c0 %d addr %llx/%llu:%s",
                        b.binding, r->name.c_str(), int(r->binding_class), slot, r->storage_offset,
                        (unsigned long long)buf.address, (unsigned long long)buf.size,
                        words_at(buf.address, buf.size ? buf.size : 512, 128).c_str());
            continue;
        }
        // Texel buffers and other descriptor types print no line here.
        if (b.descriptor_type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER &&
            b.descriptor_type != VK_DESCRIPTOR_TYPE_STORAGE_IMAGE &&
            b.descriptor_type != VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE)
            continue;
        // Both resolvers take the position in the layout's list, not the binding number printed in
        // the line.
        const ResolvedTexture& res = b.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                         ? resolve_image(rs, layout, i)
                                         : resolve_texture(rs, layout, i);
        const TextureViewDesc& v = res.view;
        // A level or layer range the view does not give prints as -1, which keeps it apart from a
        // real level or layer 0.
        const bool levels = res.has_view && v.has_levels, layers = res.has_view && v.has_layers;
        const Texture* t = res.texture;
        // At most 64 words of the texture's memory follow, limited by its storage size; without a
        // texture the address is null and no memory is read.
        log_message(LOG_INFO, "nvn.trace", "    cs b%u %s type %d -> %s view L%d+%d A%d+%d%s @%p:%s",
                    b.binding, r->name.c_str(), int(b.descriptor_type), describe_texture(t).c_str(),
                    levels ? v.base_level : -1, levels ? v.num_levels : -1, layers ? v.min_layer : -1,
                    layers ? v.num_layers : -1,
                    size_query_only(b.shader, b.set, b.binding) ? " (size query only)" : "",
                    reinterpret_cast<void*>(t ? t->host_address : 0),
                    t ? words_at(t->host_address, t->storage_size, 64).c_str() : "");
    }
}

} // namespace zelk::nvn
