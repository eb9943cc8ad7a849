#pragma once
// The one creation path of every graphics pipeline (whole pipelines, library parts, links),
// shared with compute pipelines for the subgroup request, the count of compiles in flight and
// the bookkeeping after a success.
#include <atomic>
#include <cstdint>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

VkResult create_graphics_pipeline(VkDevice device, VkPipelineCache cache,
                                  const VkGraphicsPipelineCreateInfo& info, VkPipeline* out);
// Creations under way (graphics and compute), sampled by the hitch line.
std::atomic<int32_t>& compiles_in_flight();
// The calling thread's last pipeline creation result (-13 before a build starts).
VkResult& last_pipeline_result();

struct SubgroupNeed {
    bool requested = false;
    uint32_t stage = 0;
    uint32_t local[3] = {0, 0, 0};
};
struct SubgroupCaps {
    bool size_control = false, full_subgroups = false;
    uint32_t min_size = 0, max_size = 0, max_compute_subgroups = 0, required_stages = 0;
};
SubgroupCaps subgroup_caps(const gfx::Device& device);
// Chains a required subgroup size of 32 to the stage when the device allows it; `required` is
// the structure put at the head of the stage's pNext chain (it must outlive the creation).
bool require_subgroup_32(VkPipelineShaderStageCreateInfo& stage, const SubgroupNeed& need,
                         const SubgroupCaps& caps,
                         VkPipelineShaderStageRequiredSubgroupSizeCreateInfo& required);
// The stage asks for the console's subgroup size when its module's shader uses subgroups; warns
// once per stage bit when the device cannot grant it.
void apply_guest_subgroup(VkPipelineShaderStageCreateInfo& stage,
                          VkPipelineShaderStageRequiredSubgroupSizeCreateInfo& required);

// Bookkeeping after a successful creation: counters, cache changed, the debug line.
void note_pipeline_created(double ms, const char* name);

} // namespace zelk::nvn
