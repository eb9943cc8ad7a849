#pragma once
// What the pipelines tell the back end's GPU context and hand to its queue: pipelines made and
// cache hits (its counters), the presents so far (the compile threads' pacing), and objects to
// destroy once the work submitted so far is done; and what they take of the bindings: the pool
// arrays' descriptor-set layout a program that samples the pools is made with. The GPU context
// fills the hooks when it comes up (the pool set layout as the back end's start gave it); unset
// (no context yet), nothing is counted, no present has happened, a retired object is destroyed at
// once and there is no pool set layout.
#include "gfx/vulkan/vk_api.h"

#include <cstdint>
#include <functional>

namespace zelk::nvn {

enum class PipelineCount { created, cache_hit };

struct PipelineHooks {
    void (*count)(PipelineCount what) = nullptr;
    uint64_t (*presents)() = nullptr;
    void (*retire)(std::function<void()> job) = nullptr;
    VkDescriptorSetLayout (*pool_set_layout)() = nullptr;
};

void set_pipeline_hooks(const PipelineHooks& hooks);

void count_pipeline(PipelineCount what);
uint64_t presents_so_far();
void retire_pipeline_object(std::function<void()> job);
VkDescriptorSetLayout pool_set_layout();

} // namespace zelk::nvn
