#pragma once
// Fragment shaders a pipeline's fixed-function state asks for: the console's alpha test as
// shader code, the second colour output as the dual-source one, no colour outputs; and the
// geometry pass-through that fills added outputs from its input vertices.
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "gfx/spirv/interface_rewrites.h"
#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct ShaderInfo;

VkShaderModule alpha_test_module(const ShaderInfo* fragment, uint32_t function);
VkShaderModule dual_source_module(const ShaderInfo* fragment);
VkShaderModule no_output_module(const ShaderInfo* fragment);

bool add_alpha_test(const std::vector<uint32_t>& words, uint32_t function, std::vector<uint32_t>& out);
bool use_second_output_as_index1(const std::vector<uint32_t>& words, std::vector<uint32_t>& out);
bool demote_outputs(const std::vector<uint32_t>& words, std::vector<uint32_t>& out);
bool copy_outputs_from_inputs(const std::vector<uint32_t>& words,
                              const std::vector<gfx::spirv::MissingVarying>& missing,
                              std::vector<uint32_t>& out);

// Under module_lock: moves the cached variant modules into out and empties the caches.
void take_fragment_variant_modules(std::unordered_set<VkShaderModule>& out);

size_t dual_source_count();
size_t no_output_count();

} // namespace zelk::nvn
