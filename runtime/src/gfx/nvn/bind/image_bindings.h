#pragma once
// The image side of the descriptor writer: combined image samplers (the resolved texture's view
// of the shader's view type with its sampler), storage images (GENERAL) and texel buffers.
// Whatever is missing gets the dummy of the binding's view type and numeric kind. Replay thread.
#include "gfx/vulkan/vk_api.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gfx/nvn/pipelines/compute_pipelines.h"

namespace zelk::nvn {

struct ReplayState;

class Texture;
struct Frame;
struct ProgLayout;

VkDescriptorImageInfo sampled_image_binding(ReplayState& rs, const ProgLayout* layout, size_t index);
VkDescriptorImageInfo storage_image_binding(ReplayState& rs, const ProgLayout* layout, size_t index);
// Null when the binding has no view at all (it then stays unwritten).
VkBufferView texel_buffer_binding(ReplayState& rs, const ProgLayout* layout, size_t index);
// Makes the dummies the layout's image bindings may need (outside a pass).
void prepare_dummies(Frame& frame, const ProgLayout* layout);

// Sample-kind variants of a dispatch: each float-declared, non-comparison sampler whose bound
// texture holds integer data, in binding order (the pipeline variant reads it as integers).
// Also keeps one kind byte per binding for the writes while `layout` is the variant layout.
std::vector<IntSampler> sample_kind_variants(ReplayState& rs, Frame& frame, const ProgLayout* layout);
// Marks the layout whose sampler writes follow the kept kind bytes (null: none).
void mark_variant_layout(const ProgLayout* layout);

// The Vulkan format of a SPIR-V storage image format code (0: undefined).
uint32_t storage_format(uint32_t spirv_code);
// The view type of a shader binding's dimension (0 1D, 1 2D, 2 3D, 3 cube) and arrayed flag.
VkImageViewType binding_view_type(uint32_t dim, bool arrayed);

// The tone-map draw samples its scene upscaled (replay/draw_scene): a sampled binding of that
// texture takes this view in place of its own until another is set (null texture: none).
void set_scene_upscaled_view(Texture* texture, VkImageView view);
VkImageView scene_upscaled_view(const Texture* texture);

// Tear-down of the texture-side objects: samplers, dummies, the upscaled scene's view, the
// descriptor cache's generation.
void release_texture_objects();

} // namespace zelk::nvn
