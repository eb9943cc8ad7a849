#pragma once
// Compute pipelines by shader, pipeline layout and integer-sampler variant: built at the first
// dispatch, or ahead on a compile thread when the game sets the shader ("[nvn] compute_async").
#include <cstdint>
#include <string>
#include <vector>

#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct ShaderInfo;
struct ProgLayout;

struct IntSampler {
    uint32_t set = 0, binding = 0;
    bool is_signed = false;
};
uint32_t int_sampler_word(const IntSampler& s);

enum class ComputeMode { off, skip, wait };
ComputeMode compute_mode_for(const std::string& text);
ComputeMode compute_mode();

// Render thread only; null: skip the dispatch.
VkPipeline compute_pipeline_for(const ShaderInfo* shader, const ProgLayout& layout,
                                const std::vector<IntSampler>& samplers);
// Any thread; the result goes to last_pipeline_result.
VkPipeline build_compute_pipeline(const ShaderInfo* shader, VkPipelineLayout layout, VkShaderModule module);
// Queues the plain pipeline of a compute shader the game set; false when nothing was queued.
bool compute_prebuild(const ShaderInfo* shader);
// The integer-sampler module variant of a shader, cached with failures.
VkShaderModule int_sampler_variant(const ShaderInfo* shader, const std::vector<IntSampler>& samplers,
                                   const std::vector<uint32_t>& words);

struct ComputeAhead {
    uint64_t queued = 0, built = 0, taken = 0, waited = 0, built_by_dispatch = 0, skipped = 0;
    double build_ms = 0, wait_ms = 0;
};
ComputeAhead compute_ahead();
size_t compute_pipeline_keys();
// Destroys the prebuilt and table pipelines and the variants (teardown).
void release_compute_pipelines();

} // namespace zelk::nvn
