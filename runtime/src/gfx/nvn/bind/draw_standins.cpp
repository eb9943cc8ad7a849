// STAND-INS until the resource-binding work lands; this whole file is replaced by it.
// bind_resources writes buffer bindings only (through bind_buffer, the dummy buffer for the
// rest), allocating each set from the submission slot's pools without a set cache; sampled
// and storage images are reported as unimplemented and left unwritten. prepare_textures
// resolves nothing.
#include "gfx/nvn/bind/descriptor_sets.h"
#include "gfx/nvn/bind/texture_resolution.h"

#include "gfx/nvn/be/gpu_context.h"
#include "gfx/nvn/be/replay_state.h"
#include "gfx/nvn/pipe/prog_layouts.h"
#include "gfx/nvn/pools/buffer_bindings.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/output/vk_objects.h"
#include "gfx/vk_device.h"
#include "gfx/vk_gauges.h"

#include <cstring>

namespace zelk::nvn::be {
namespace {

using gfx::spirv::BindingClass;

// Turns a layout binding into the record bind_buffer reads: the stage is the binding's slot, while
// the slot index and source come from the reflection entry that b.record selects. b.shader must be
// set and b.record a valid index, since neither is checked here.
BufferBindingRecord record_of(const LayoutBinding& b) {
    BufferBindingRecord r;
    const auto& sb = b.shader->reflection.bindings[size_t(b.record)];
    r.stage = uint32_t(b.slot);
    r.slot = sb.class_index;
    switch (sb.binding_class) {
    case BindingClass::support_buffer: r.source = kSrcSupport; break;
    case BindingClass::uniform_slot: r.source = kSrcUniformSlot; break;
    case BindingClass::bound_storage:
    // Both storage classes share one source, and only they carry the written mark; for the other
    // sources it keeps its default.
    case BindingClass::compute_bound_storage: r.source = kSrcStorageSlot; r.written = sb.written; break;
    default: r.source = 0; break;
    }
    return r;
}

// Overwrites the uniform and storage slots, the push constants and the support block from the
// replay state, so the static object in bind_resources carries none of these over from an earlier
// call.
void fill_bound(BoundBuffers& b, const ReplayState& rs) {
    for (int s = 0; s < 6; ++s)
        for (int i = 0; i < 16; ++i) {
            b.uniform[s][i] = {rs.uniform[s][i].address, rs.uniform[s][i].size};
            b.storage[s][i] = {rs.storage[s][i].address, rs.storage[s][i].size};
        }
    // The size comes from the destination, so rs.gfx_push must hold at least that many bytes.
    std::memcpy(b.push, rs.gfx_push, sizeof b.push);
    b.support = {rs.support_buffer, rs.support_offset, kSupportBlockBytes};
}

// Takes one set from the slot's current pool and makes a pool when the index stands at the end of
// the list. With 2 pools and index 1, a failed allocation moves the index to 2, and the second
// attempt creates the third pool there. A second failure, or a pool that cannot be made, gives
// null.
VkDescriptorSet allocate(Frame& f, VkDescriptorSetLayout layout) {
    gfx::Device* d = gpu_device();
    if (!d || !f.slot) return VK_NULL_HANDLE;
    SubmitSlot& s = *f.slot;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (s.descriptor_pool_index >= s.descriptor_pools.size()) {
            const VkDescriptorPool p = gfx::output::make_pool(*d, 256, {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1024},
                                                                {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024},
                                                                {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1024},
                                                                {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 256}});
            if (!p) return VK_NULL_HANDLE;
            s.descriptor_pools.push_back(p);
        }
        VkDescriptorSetAllocateInfo ai = gfx::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        ai.descriptorPool = s.descriptor_pools[s.descriptor_pool_index];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        if (gfx::vk_entry_points.vkAllocateDescriptorSets(d->device, &ai, &set) == VK_SUCCESS) {
            ++s.descriptor_sets;
            gfx::vk_descriptor_sets_gauge().add(1);
            return set;
        }
        // A failure of any kind gives this pool up, not just an exhausted one.
        ++s.descriptor_pool_index;
    }
    return VK_NULL_HANDLE;
}

} // namespace

PushedWrites& pushed_writes() {
    static PushedWrites p;
    return p;
}

// Works in two passes: the first collects buffer infos for the bindings of this set, the second
// builds the writes, which then go either to the pushed set or to a freshly allocated one.
VkDescriptorSet bind_resources(const ProgLayout* layout, uint32_t set) {
    ReplayState& rs = replay_state();
    if (!layout || set > 3 || !rs.frame) return VK_NULL_HANDLE;
    static BoundBuffers bound;
    fill_bound(bound, rs);
    std::vector<VkDescriptorBufferInfo> infos;
    std::vector<const LayoutBinding*> used;
    for (const LayoutBinding& b : layout->bindings) {
        if (b.set != set) continue;
        const bool storage = b.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        if (!storage && b.descriptor_type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) {
            note_unimplemented("descriptor of a type the draw stand-in does not write (the binding stays unwritten)");
            continue;
        }
        const BoundBuffer r = bind_buffer(rs.frame, bound, record_of(b), storage);
        // infos and used grow together, so index i names the same binding in both; a skipped
        // binding enters neither.
        infos.push_back({r.buffer, r.offset, r.range});
        used.push_back(&b);
    }
    // pBufferInfo stays unset for now, because the pointers must refer to the vector that finally
    // owns the infos.
    std::vector<VkWriteDescriptorSet> writes(used.size());
    for (size_t i = 0; i < used.size(); ++i) {
        writes[i] = gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        writes[i].dstBinding = used[i]->binding;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VkDescriptorType(used[i]->descriptor_type);
    }
    // Null is the normal result here, and the flag tells it apart from a failed allocation. dstSet
    // stays null, as a pushed set has no set object.
    if (set == 0 && layout->pushed) {
        PushedWrites& p = pushed_writes();
        p.buffers = std::move(infos);
        p.writes = std::move(writes);
        // The pointers refer to the vector's heap storage, which keeps its address when the caller
        // swaps both vectors out together.
        for (size_t i = 0; i < p.writes.size(); ++i) p.writes[i].pBufferInfo = &p.buffers[i];
        p.flag = true;
        return VK_NULL_HANDLE;
    }
    const VkDescriptorSet ds = allocate(*rs.frame, layout->set_layouts[set]);
    if (!ds) return VK_NULL_HANDLE;
    for (size_t i = 0; i < writes.size(); ++i) {
        writes[i].dstSet = ds;
        writes[i].pBufferInfo = &infos[i];
    }
    // A set without buffer bindings is still returned, with no update call made.
    if (!writes.empty())
        gfx::vk_entry_points.vkUpdateDescriptorSets(gpu_device()->device, uint32_t(writes.size()), writes.data(), 0, nullptr);
    return ds;
}

void prepare_textures(const ProgLayout*) {}

} // namespace zelk::nvn::be
