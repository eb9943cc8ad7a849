#pragma once
// Program layouts: the Vulkan interface of one program (four descriptor set layouts, the pool
// set, one push-constant range, the pipeline layout) planned from its shaders' reflection, made
// once per set of shader records and shared between programs whose signatures are equal.
#include <cstdint>
#include <string>
#include <vector>

#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct ShaderInfo;

struct ProgramKey {
    const ShaderInfo* stages[6] = {}; // 0..4 graphics, 5 compute
};

struct LayoutBinding {
    uint32_t set = 0, binding = 0, descriptor_type = 0, stage_flags = 0;
    const ShaderInfo* shader = nullptr;
    int32_t record = -1;
    int32_t slot = -1;
};

struct ProgLayout {
    VkDescriptorSetLayout set_layouts[4] = {};
    VkDescriptorSetLayout pool_set_layout = VK_NULL_HANDLE;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    std::vector<LayoutBinding> bindings;
    bool set_used[4] = {};
    bool uses_pools = false;
    uint32_t push_stages = 0, push_size = 0;
    bool alpha_test_variant = false;
    bool pushed = false;
    bool uniform_only_rebind = false;
    bool writes_storage = false;
    std::string signature;
};

// The layout of a program, or null when it cannot be made (failures are not kept).
const ProgLayout* make_prog_layout(const ProgramKey& key);
// The layout to draw with while the alpha test is emulated (one fragment push constant).
const ProgLayout* alpha_test_layout(const ProgLayout* layout);
uint32_t max_push_descriptors();
bool push_uniforms_allowed();
// The Vulkan stage bit of a shader's stage code.
uint32_t stage_bit(uint8_t stage_code);
// The push-constant bytes a shader declares.
uint32_t push_constant_size(const ShaderInfo& shader);
size_t program_layout_count();
size_t shared_layout_count();
// Destroys every layout and empties the caches (back-end teardown).
void release_prog_layouts();

} // namespace zelk::nvn
