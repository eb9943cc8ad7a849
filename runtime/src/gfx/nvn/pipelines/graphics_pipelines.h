#pragma once
// The graphics pipelines of the process by key: the render thread's map from the key hash to
// the entries of that hash. A new key is linked from library parts when it can be, else built
// whole at the draw. Null always means: skip this draw.
#include <cstdint>
#include <memory>

#include "gfx/nvn/shaders/graphics_key.h"
#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct ProgLayout;

inline constexpr uint64_t kOutOfMemoryRetryFrames = 600;

// Render thread only.
VkPipeline graphics_pipeline(const GraphicsKey& key, const ProgLayout& layout);
// Frames presented so far (the presentation's counter; set by its owner, 0 until then).
void set_frame_counter(uint64_t (*counter)());
uint64_t frame_count();
size_t graphics_pipeline_entries();
// The hit path alone: the entry's pipeline, or null when the key has no entry. For tools and
// benchmarks, with store_graphics_pipeline putting an entry in directly.
VkPipeline find_graphics_pipeline(const GraphicsKey& key);
void store_graphics_pipeline(const GraphicsKey& key, VkPipeline pipeline);
// Destroys every pipeline of the map and empties it (back-end teardown; after gpl_shutdown).
void release_graphics_pipelines();

} // namespace zelk::nvn
