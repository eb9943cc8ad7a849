#pragma once
// The module of every stage of a graphics pipeline: the plain module or the variant the key
// asks for (transform feedback, integer vertex attributes, outputs the next stage reads, the
// fragment variants), each made once and cached under the module lock.
#include <cstdint>
#include <vector>

#include "gfx/nvn/shaders/graphics_key.h"
#include "gfx/spirv/interface_rewrites.h"
#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct ShaderInfo;

bool sint_format_tag(uint32_t format);
std::vector<gfx::spirv::IntAttribute> integer_attributes(const GraphicsKey& key);
VkShaderModule fragment_module(const ShaderInfo* fragment);
VkShaderModule varyings_variant(const ShaderInfo* stage, const ShaderInfo* next,
                                const std::vector<gfx::spirv::IntAttribute>& attributes);
// out: vertex, fragment, geometry, tess control, tess eval.
bool stage_modules(const GraphicsKey& key, VkShaderModule out[5]);
void add_predicted_int_attributes(GraphicsKey& key);
void note_int_attr_signed(uint8_t is_signed);

// The key words of a varyings variant (missing varyings, then integer attributes).
std::vector<uint32_t> variant_key_words(const std::vector<gfx::spirv::MissingVarying>& missing,
                                        const std::vector<gfx::spirv::IntAttribute>& attributes);
std::vector<gfx::spirv::MissingVarying> missing_varyings(const ShaderInfo& stage, const ShaderInfo& next);

struct XfbEntry {
    VkShaderModule module = VK_NULL_HANDLE;
    uint32_t bytes_per_vertex = 0;
};
const XfbEntry& xfb_variant(const ShaderInfo* vertex);
uint32_t xfb_stride(const ShaderInfo* vertex);

// Destroys every module the shader caches hold (plain, variants, fragment variants), each once,
// and empties the caches; the back end calls it at its tear-down with the queue idle, before the
// device goes. Modules asked for later are made again.
void release_shader_modules();

// Cache sizes for the pipelines' gauges.
size_t variant_module_count();
size_t xfb_module_count();
// Vertex shaders whose integer inputs were predicted (under the predicted-inputs mutex).
size_t predicted_input_count();

} // namespace zelk::nvn
