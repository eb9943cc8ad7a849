#pragma once
// Pipeline-library parts and linking at the draw: four parts (vertex input, pre-raster,
// fragment shader, fragment output), each compiled once per run and shared; a draw whose parts
// are ready only links them, and a better pipeline (whole, or an optimised link) replaces the
// linked one later.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gfx/nvn/shaders/graphics_key.h"
#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct ProgLayout;

struct RasterState {
    uint8_t polygon_mode = 0, depth_clamp = 0, minus_one = 0;
};
inline RasterState raster_state(const GraphicsKey& k) {
    return {k.polygon_mode, k.depth_clamp, k.depth_minus_one};
}

struct PipeUpgrade {
    std::atomic<uint32_t> state{0}; // 0 queued or building, 1 published, 2 taken
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// Part keys.
uint64_t canonical_key(VkShaderModule module);
std::string vertex_input_key(const GraphicsKey& key);
std::string pre_raster_key(const VkShaderModule modules[5], const ProgLayout& layout, RasterState raster);
std::string fragment_shader_key(VkShaderModule fragment, const ProgLayout& layout);
std::string fragment_output_key(const GraphicsKey& key);

// Part builders.
VkPipeline vertex_input_part(const GraphicsKey& key);
VkPipeline pre_raster_part(VkShaderModule vertex, VkShaderModule geometry, const ProgLayout& layout,
                           RasterState raster);
VkPipeline fragment_shader_part(VkShaderModule fragment, const ProgLayout& layout);
VkPipeline fragment_output_part(const GraphicsKey& key);

// The finished part of the key: built here when nobody started it, else waited for.
VkPipeline gpl_schedule_parts(const std::string& key, bool at_draw,
                              const std::function<VkPipeline()>& builder);

// Whether the key can be linked at all (vertex and fragment, no transform feedback or
// tessellation).
bool link_eligible(const GraphicsKey& key);
// The draw's linked pipeline; null with *deferred set: skip the draw while its parts build;
// null otherwise: build the whole pipeline.
VkPipeline gpl_link(const GraphicsKey& key, const ProgLayout& layout, std::shared_ptr<PipeUpgrade>* upgrade,
                    bool* deferred);
void gpl_take_upgrade(VkPipeline& pipeline, VkPipeline& optimised, std::shared_ptr<PipeUpgrade>& upgrade);
bool parts_ready(const GraphicsKey& key, const ProgLayout& layout);
bool gpl_ab_window();

struct GplCounts {
    uint64_t linked, link_failures, deferred, urgent_parts, parts, upgrades_built, upgrades_taken,
        upgrades_failed;
};
GplCounts gpl_counts();

} // namespace zelk::nvn
