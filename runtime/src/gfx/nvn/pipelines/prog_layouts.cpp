/*
 * Plans the descriptor set layouts and pipeline layout of a program from its shaders' reflection
 * and keeps them in one process-wide cache behind one mutex. A program is looked up first by its
 * shader record pointers, then by a signature of its whole interface, so that different programs
 * can use the same Vulkan handles. The alpha test layout is derived from a finished program layout
 * and cached under that layout's address. Pointers handed out stay valid until
 * release_prog_layouts empties the cache.
 */
#include "gfx/nvn/pipelines/prog_layouts.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_hooks.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/vulkan/vk_device.h"

namespace zelk::nvn {

using gfx::vk_entry_points;
using gfx::spirv::BindingClass;

namespace {

// Orders keys by the raw bytes of their six pointers. The order itself means nothing, but it is
// stable as long as the records stay where they are. Two records with equal contents at different
// addresses make different keys.
struct KeyLess {
    bool operator()(const ProgramKey& a, const ProgramKey& b) const {
        return std::memcmp(&a, &b, sizeof a) < 0;
    }
};

// The Vulkan handles behind one signature. The four set layouts and the pipeline layout are owned
// here and destroyed on release; the pool layout is only borrowed from pool_set_layout().
struct SharedLayouts {
    VkDescriptorSetLayout sets[4] = {};
    VkDescriptorSetLayout pool = VK_NULL_HANDLE;
    VkPipelineLayout pipeline = VK_NULL_HANDLE;
};

// The mutex guards the three maps. They must keep their nodes in place when they grow, as std::map
// does: callers hold pointers to the values of programs and alpha_variants, and alpha_variants
// uses addresses inside programs as its keys. The handles copied into programs belong to shared,
// while a variant owns just its pipeline layout.
struct LayoutCache {
    std::mutex mutex;
    std::map<ProgramKey, ProgLayout, KeyLess> programs;
    std::map<std::string, SharedLayouts> shared;
    std::map<const ProgLayout*, ProgLayout> alpha_variants;
    std::atomic<int> not_pushed_lines{0}, set_failures{0}, layout_failures{0};
    std::atomic<bool> pool_error{false};
};

LayoutCache& cache() {
    // Never destroyed: the back end's tear-down may run from a static destructor after
    // this state's own would have run.
    static LayoutCache* c = new LayoutCache;
    return *c;
}

void append_raw(std::string& s, const void* p, size_t n) {
    s.append(static_cast<const char*>(p), n);
}

// Bindings outside the uniform set that read the bound uniform buffers or push-constant slots.
bool reads_bound_uniforms(BindingClass c) {
    return c == BindingClass::uniform_slot || c == BindingClass::compute_bound_storage ||
           c == BindingClass::cbuf_texture || c == BindingClass::high_cbuf_slot;
}

// True for the first `limit` calls on a counter, which keeps a failure that repeats with every
// draw from flooding the log.
bool limited_line(std::atomic<int>& counter, int limit) {
    return counter.fetch_add(1) < limit;
}

} // namespace

uint32_t stage_bit(uint8_t stage_code) {
    // Indexed by stage code. Codes 0 and 1 both mean vertex, and a code above 6 falls back to
    // vertex as well.
    static constexpr uint32_t kBits[7] = {VK_SHADER_STAGE_VERTEX_BIT,
                                          VK_SHADER_STAGE_VERTEX_BIT,
                                          VK_SHADER_STAGE_FRAGMENT_BIT,
                                          VK_SHADER_STAGE_COMPUTE_BIT,
                                          VK_SHADER_STAGE_GEOMETRY_BIT,
                                          VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT,
                                          VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT};
    return stage_code < 7 ? kBits[stage_code] : uint32_t(VK_SHADER_STAGE_VERTEX_BIT);
}

uint32_t push_constant_size(const ShaderInfo& shader) {
    return shader.push_constant_bytes;
}

// The answer is worked out on the first call and kept, so that call has to come after the device
// exists: without a device, the extension or its entry point the count is 0 for the rest of the
// process.
uint32_t max_push_descriptors() {
    static const uint32_t count = [] {
        gfx::Device* d = pipe_device();
        if (!d || !d->push_descriptor || !vk_entry_points.vkCmdPushDescriptorSetKHR) return 0u;
        auto push = gfx::vk_struct<VkPhysicalDevicePushDescriptorPropertiesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR);
        auto props = gfx::vk_struct<VkPhysicalDeviceProperties2>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &push);
        vk_entry_points.vkGetPhysicalDeviceProperties2(d->physical_device, &props);
        return push.maxPushDescriptors;
    }();
    return count;
}

bool push_uniforms_allowed() {
    static const bool allowed = [] {
        const bool setting = get_bool("nvn", "push_uniforms", true);
        const uint32_t count = max_push_descriptors();
        const gfx::Device* d = pipe_device();
        // Pushing needs room for at least 8 descriptors in a set; a count of 0, meaning no
        // support, fails the same test.
        const bool on = setting && count >= 8;
        log_message(LOG_INFO, "nvn.pipe",
                    "uniform buffers: %s ([nvn] push_uniforms = %s, VK_KHR_push_descriptor %s, %u push "
                    "descriptors a set)",
                    on ? "pushed with each draw" : "descriptor sets", setting ? "true" : "false",
                    d && d->push_descriptor ? "yes" : "no", count);
        return on;
    }();
    return allowed;
}

// The mutex is held from the lookup to the insertion, Vulkan calls included, so two threads asking
// for the same program cannot both build it. Each failure returns before anything is inserted,
// which means the next call for that program tries again from the start.
const ProgLayout* make_prog_layout(const ProgramKey& key) {
    LayoutCache& c = cache();
    std::lock_guard<std::mutex> g(c.mutex);
    auto hit = c.programs.find(key);
    if (hit != c.programs.end()) return &hit->second;
    gfx::Device* d = pipe_device();
    if (!d) return nullptr;

    ProgLayout out;
    std::vector<uint32_t> counts; // descriptor count of each binding-list entry
    for (int slot = 0; slot < 6; ++slot) {
        const ShaderInfo* s = key.stages[slot];
        if (!s) continue;
        const uint32_t bit = stage_bit(s->stage);
        const auto& records = s->reflection.bindings;
        for (size_t i = 0; i < records.size(); ++i) {
            const auto& r = records[i];
            // Sets 0 to 3 are planned here and set 4 is the texture pool. Records that the shader
            // does not reference take no place in the layout.
            if (r.referenced != 1 || r.set >= 5) continue;
            bool merged = false;
            // A binding may appear just once in a Vulkan set layout, so stages that use the same
            // one share an entry. If vertex (0x1) and fragment (0x10) both read set 0, binding 3,
            // the result is one entry with stage flags 0x11. Type, count and record stay those of
            // the first stage that had it.
            for (LayoutBinding& b : out.bindings)
                if (b.set == r.set && b.binding == r.binding) {
                    b.stage_flags |= bit;
                    merged = true;
                    break;
                }
            if (merged) continue;
            out.bindings.push_back({r.set, r.binding, r.descriptor_type, bit, s, int32_t(i), slot});
            // Must grow together with out.bindings, since both are read with the same index below.
            // A count of 0 becomes 1, because Vulkan treats a binding with no descriptors as
            // reserved and not to be accessed.
            counts.push_back(r.count == 0 ? 1 : r.count);
        }
    }

    std::vector<VkDescriptorSetLayoutBinding> planned[4];
    // The signature holds raw bytes, zeros included, so it is a lookup key and not printable text.
    // It must cover whatever changes the Vulkan objects; a property left out would let two
    // programs share a layout that fits only one of them. Bindings go in as they were found, so
    // the same bindings in another order give another signature.
    std::string& sig = out.signature;
    for (uint32_t set = 0; set < 4; ++set) {
        for (size_t i = 0; i < out.bindings.size(); ++i) {
            const LayoutBinding& b = out.bindings[i];
            if (b.set != set) continue;
            planned[set].push_back(
                {b.binding, VkDescriptorType(b.descriptor_type), counts[i], b.stage_flags, nullptr});
            out.set_used[set] = true;
            const uint32_t raw[4] = {b.binding, b.descriptor_type, counts[i], b.stage_flags};
            append_raw(sig, raw, sizeof raw);
        }
        // Ends the set, empty or not, so that equal bindings in different sets differ: one binding
        // in set 0 gives its 16 bytes and then four bars, in set 1 a bar, the 16 bytes and three
        // bars.
        sig += '|';
    }

    if (out.set_used[0] && push_uniforms_allowed()) {
        // Set 0 is pushed only if each binding is a single uniform or storage buffer. With one
        // descriptor per binding, the number of bindings can be compared directly with the
        // device's limit on push descriptors.
        bool buffers = true;
        for (const auto& b : planned[0])
            buffers = buffers && b.descriptorCount == 1 &&
                      (b.descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
                       b.descriptorType == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
        out.pushed = buffers && planned[0].size() <= max_push_descriptors();
        if (out.pushed)
            sig += "push0";
        else if (limited_line(c.not_pushed_lines, 4))
            log_message(LOG_INFO, "nvn.pipe",
                        "a program's uniform set (%zu bindings) is not pushed: more than the device's %u "
                        "push descriptors, or not only buffers",
                        planned[0].size(), max_push_descriptors());
    }
    if (out.pushed) {
        // Stays true only if no binding outside set 0 depends on the bound uniform buffers or
        // push-constant slots. One such binding is enough to clear it, since new uniforms would
        // then concern another set too.
        out.uniform_only_rebind = true;
        for (const LayoutBinding& b : out.bindings)
            if (b.set != 0 &&
                reads_bound_uniforms(b.shader->reflection.bindings[size_t(b.record)].binding_class))
                out.uniform_only_rebind = false;
    }

    for (const LayoutBinding& b : out.bindings)
        out.uses_pools = out.uses_pools || b.set == 4;
    if (out.uses_pools) {
        out.pool_set_layout = pool_set_layout();
        if (!out.pool_set_layout) {
            // The exchange lets just the first failure log, though each program that needs the
            // pool still gets null.
            if (!c.pool_error.exchange(true))
                log_message(LOG_ERROR, "nvn.pipe",
                            "a program samples through the texture pool but the device has no pool set "
                            "layout: its draws are skipped");
            return nullptr;
        }
        sig += "pools";
    }

    for (const ShaderInfo* s : key.stages) {
        if (!s) continue;
        const uint32_t size = push_constant_size(*s);
        // All stages share one range starting at offset 0, sized for the largest. With 16 bytes in
        // vertex and 32 in fragment, the range is 32 bytes with stage flags 0x11.
        out.push_size = std::max(out.push_size, size);
        if (size) out.push_stages |= stage_bit(s->stage);
    }
    if (out.push_size) {
        sig += 'P';
        const uint32_t raw[2] = {out.push_stages, out.push_size};
        append_raw(sig, raw, sizeof raw);
    }

    auto shared = c.shared.find(sig);
    if (shared == c.shared.end()) {
        SharedLayouts made;
        // All four sets get a layout, even those with no bindings, so that set numbers match their
        // positions in the pipeline layout and the pool stays at index 4.
        for (int set = 0; set < 4; ++set) {
            auto info = gfx::vk_struct<VkDescriptorSetLayoutCreateInfo>(
                VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
            if (set == 0 && out.pushed) info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
            info.bindingCount = uint32_t(planned[set].size());
            info.pBindings = planned[set].data();
            if (vk_entry_points.vkCreateDescriptorSetLayout(d->device, &info, nullptr, &made.sets[set]) !=
                VK_SUCCESS) {
                if (limited_line(c.set_failures, 8))
                    log_message(LOG_ERROR, "nvn.pipe", "descriptor set layout %d failed", set);
                // Sets below the failed one were created and belong to no cache entry yet, so they
                // have to be destroyed here.
                for (int k = 0; k < set; ++k)
                    vk_entry_points.vkDestroyDescriptorSetLayout(d->device, made.sets[k], nullptr);
                return nullptr;
            }
        }
        VkDescriptorSetLayout all[5] = {made.sets[0], made.sets[1], made.sets[2], made.sets[3],
                                        out.pool_set_layout};
        VkPushConstantRange range{out.push_stages, 0, out.push_size};
        auto info = gfx::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        info.setLayoutCount = out.pool_set_layout ? 5 : 4;
        info.pSetLayouts = all;
        info.pushConstantRangeCount = out.push_size ? 1 : 0;
        info.pPushConstantRanges = &range;
        if (vk_entry_points.vkCreatePipelineLayout(d->device, &info, nullptr, &made.pipeline) != VK_SUCCESS) {
            if (limited_line(c.layout_failures, 8))
                log_message(LOG_ERROR, "nvn.pipe", "pipeline layout failed");
            // The pool layout is left alone because it is not owned by this entry.
            for (auto set : made.sets)
                vk_entry_points.vkDestroyDescriptorSetLayout(d->device, set, nullptr);
            return nullptr;
        }
        made.pool = out.pool_set_layout;
        shared = c.shared.emplace(sig, made).first;
    }
    std::memcpy(out.set_layouts, shared->second.sets, sizeof out.set_layouts);
    out.pipeline_layout = shared->second.pipeline;

    static const bool ssbo_readonly = get_bool("nvn", "gfx_ssbo_readonly", true);
    for (const LayoutBinding& b : out.bindings) {
        const auto& r = b.shader->reflection.bindings[size_t(b.record)];
        // A storage image always counts as written. A storage buffer counts if its record says so,
        // or in any case when gfx_ssbo_readonly is off.
        if (b.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE ||
            (b.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER && (!ssbo_readonly || r.written)))
            out.writes_storage = true;
    }
    return &c.programs.emplace(key, std::move(out)).first->second;
}

const ProgLayout* alpha_test_layout(const ProgLayout* layout) {
    // A layout that already has push constants is returned unchanged, as is a variant passed in
    // again, so the caller has to check alpha_test_variant to know whether the fragment constant
    // is there.
    if (!layout || layout->push_size != 0 || layout->alpha_test_variant) return layout;
    LayoutCache& c = cache();
    std::lock_guard<std::mutex> g(c.mutex);
    auto it = c.alpha_variants.find(layout);
    if (it != c.alpha_variants.end()) return &it->second;
    gfx::Device* d = pipe_device();
    if (!d) return layout;
    VkDescriptorSetLayout all[5] = {layout->set_layouts[0], layout->set_layouts[1], layout->set_layouts[2],
                                    layout->set_layouts[3], layout->pool_set_layout};
    // One 4-byte constant at offset 0, visible to the fragment stage only.
    VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4};
    auto info = gfx::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    info.setLayoutCount = layout->pool_set_layout ? 5 : 4;
    info.pSetLayouts = all;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    VkPipelineLayout made = VK_NULL_HANDLE;
    if (vk_entry_points.vkCreatePipelineLayout(d->device, &info, nullptr, &made) != VK_SUCCESS) {
        log_message(LOG_ERROR, "nvn.pipe",
                    "alpha test pipeline layout failed: the draws run without the alpha test");
        // The failure is not cached, so the next call tries again.
        return layout;
    }
    // The copy keeps the set layout handles of the original and replaces only the pipeline layout,
    // the one handle the variant owns.
    ProgLayout variant = *layout;
    variant.pipeline_layout = made;
    variant.alpha_test_variant = true;
    return &c.alpha_variants.emplace(layout, std::move(variant)).first->second;
}

size_t program_layout_count() {
    std::lock_guard<std::mutex> g(cache().mutex);
    return cache().programs.size();
}

// Counts distinct signatures; alpha test variants are not included.
size_t shared_layout_count() {
    std::lock_guard<std::mutex> g(cache().mutex);
    return cache().shared.size();
}

// Pointers returned earlier by make_prog_layout and alpha_test_layout dangle after this, so
// callers must have dropped them. Without a device the maps are emptied and no Vulkan call is
// made.
void release_prog_layouts() {
    LayoutCache& c = cache();
    std::lock_guard<std::mutex> g(c.mutex);
    gfx::Device* d = pipe_device();
    if (d) {
        // Only the pipeline layout is destroyed for a variant, because its set layouts are the
        // ones destroyed with the shared entries below.
        for (auto& [layout, variant] : c.alpha_variants)
            vk_entry_points.vkDestroyPipelineLayout(d->device, variant.pipeline_layout, nullptr);
        for (auto& [sig, s] : c.shared) {
            vk_entry_points.vkDestroyPipelineLayout(d->device, s.pipeline, nullptr);
            for (auto set : s.sets)
                vk_entry_points.vkDestroyDescriptorSetLayout(d->device, set, nullptr);
        }
    }
    c.alpha_variants.clear();
    c.shared.clear();
    c.programs.clear();
}

} // namespace zelk::nvn
