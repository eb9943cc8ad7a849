/*
 * Creates one graphics pipeline per call and prepares its shader stages on the way.
 * create_graphics_pipeline copies the stages, lets apply_guest_subgroup add a fixed subgroup size
 * of 32 where a shader uses subgroups and the device allows it, names the shaders for a crash
 * report, then calls the driver. It neither retries nor records the outcome: last_pipeline_result
 * and note_pipeline_created are left to its callers. The count of compiles in flight and the
 * warned stage bits are shared by the threads.
 */
#include "gfx/nvn/pipelines/pipeline_create.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/metrics.h"
#include "diag/crash_report.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipe_stats.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/pipeline_hooks.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/vulkan/vk_device.h"

namespace zelk::nvn {

using gfx::vk_entry_points;

std::atomic<int32_t>& compiles_in_flight() {
    static std::atomic<int32_t> n{0};
    return n;
}

VkResult& last_pipeline_result() {
    thread_local VkResult result = VK_ERROR_UNKNOWN;
    return result;
}

SubgroupCaps subgroup_caps(const gfx::Device& d) {
    return {d.subgroup_size_control, d.compute_full_subgroups,          d.min_subgroup_size,
            d.max_subgroup_size,     d.max_compute_workgroup_subgroups, d.required_subgroup_size_stages};
}

bool require_subgroup_32(VkPipelineShaderStageCreateInfo& stage, const SubgroupNeed& need,
                         const SubgroupCaps& caps,
                         VkPipelineShaderStageRequiredSubgroupSizeCreateInfo& required) {
    // Each refusal returns before stage or required is written, so a caller can go on with the
    // stage as it was.
    if (!need.requested || !caps.size_control || caps.min_size > 32 || caps.max_size < 32 ||
        !(caps.required_stages & need.stage))
        return false;
    if (need.stage == VK_SHADER_STAGE_COMPUTE_BIT) {
        const uint64_t x = need.local[0], y = need.local[1], z = need.local[2];
        if (x == 0 || y == 0 || z == 0) return false;
        // x*y*z <= subgroups*32, compared by division so nothing overflows.
        const uint64_t limit = uint64_t(caps.max_compute_subgroups) * 32;
        // With 4 subgroups allowed the limit is 128: a local size of 8, 8, 4 passes x and y (8 <=
        // 16) but fails z (4 > 128 / 64 = 2). The y test also keeps x * y within the limit, so
        // that product cannot overflow.
        if (x > limit || y > limit / x || z > limit / (x * y)) return false;
        // Vulkan ties full subgroups to a local x size that is a multiple of the subgroup size: 64
        // gets the flag, 8 does not and still gets the required size.
        if (x % 32 == 0 && caps.full_subgroups)
            stage.flags |= VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT;
    }
    // Vulkan forbids the varying-size flag together with a required size.
    stage.flags &=
        ~VkPipelineShaderStageCreateFlags(VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT);
    required = gfx::vk_struct<VkPipelineShaderStageRequiredSubgroupSizeCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO);
    required.pNext = const_cast<void*>(stage.pNext);
    required.requiredSubgroupSize = 32;
    stage.pNext = &required;
    return true;
}

void apply_guest_subgroup(VkPipelineShaderStageCreateInfo& stage,
                          VkPipelineShaderStageRequiredSubgroupSizeCreateInfo& required) {
    ModuleTraits traits;
    if (!module_traits(stage.module, traits) || !traits.uses_subgroups) return;
    const gfx::Device* d = pipe_device();
    if (!d) return;
    SubgroupNeed need{
        true, uint32_t(stage.stage), {traits.local_size_x, traits.local_size_y, traits.local_size_z}};
    if (require_subgroup_32(stage, need, subgroup_caps(*d), required)) return;
    static std::atomic<uint32_t> warned{0};
    if (!(warned.fetch_or(need.stage) & need.stage))
        log_message(LOG_WARN, "nvn.pipe",
                    "cannot require guest subgroup size 32 for stage 0x%x (device support or compute "
                    "workgroup limit); native size %u",
                    need.stage, d->subgroup_size);
}

namespace {
// "building a pipeline from the shaders k1, k2 (<key>.spv in the shader cache)": what a crash
// report names when the driver fails inside the build.
std::string building_note(const std::vector<VkPipelineShaderStageCreateInfo>& stages) {
    std::string note = "building a pipeline from the shaders";
    const char* separator = " ";
    for (const VkPipelineShaderStageCreateInfo& s : stages) {
        ModuleTraits traits;
        if (!module_traits(s.module, traits) || traits.name.empty()) continue;
        note += separator + traits.name;
        separator = ", ";
    }
    return note + " (<key>.spv in the shader cache)";
}
} // namespace

VkResult create_graphics_pipeline(VkDevice device, VkPipelineCache cache,
                                  const VkGraphicsPipelineCreateInfo& info, VkPipeline* out) {
    std::shared_lock<std::shared_mutex> held(cache_lock(), std::defer_lock);
    // Shared, so creations can run together while an exclusive holder keeps them out; without a
    // cache there is nothing to guard. The lock is held until return.
    if (cache && cache_lock_on()) held.lock();
    compiles_in_flight().fetch_add(1);
    VkGraphicsPipelineCreateInfo copy = info;
    std::vector<VkPipelineShaderStageCreateInfo> stages(info.pStages, info.pStages + info.stageCount);
    // Sized once: a stage's pNext may point at its element here, so the vector must not grow or
    // die before the driver call.
    std::vector<VkPipelineShaderStageRequiredSubgroupSizeCreateInfo> required(stages.size());
    for (size_t i = 0; i < stages.size(); ++i)
        apply_guest_subgroup(stages[i], required[i]);
    copy.pStages = stages.empty() ? nullptr : stages.data();
    set_crash_work(building_note(stages).c_str());
    const VkResult r = vk_entry_points.vkCreateGraphicsPipelines(device, cache, 1, &copy, nullptr, out);
    set_crash_work(nullptr);
    compiles_in_flight().fetch_sub(1);
    return r;
}

void note_pipeline_created(double ms, const char* name) {
    count_pipeline(PipelineCount::created);
    pipelines_created_gauge().add(1);
    // A creation of 2 ms or more is reported as new content, so 0.4 ms passes false and 35 ms
    // passes true.
    mark_cache_changed(ms >= 2.0);
    if (log_enabled(LOG_DEBUG)) log_message(LOG_DEBUG, "nvn.pipe", "%s created in %.1f ms", name, ms);
}

} // namespace zelk::nvn
