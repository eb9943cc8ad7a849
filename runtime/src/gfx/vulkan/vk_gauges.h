/*
 * Declares accessors that return references to shared counters, not copies, so all callers of one
 * accessor work on the same object. Being functions and not global variables, they can also be
 * called during another source file's static initialization without depending on the order of
 * initialization.
 */
#pragma once
// The gauges of live Vulkan objects ("vk.*"), each made and registered on first use.
#include "core/metrics.h"

namespace zelk::gfx {

GaugeCounter& vk_buffers_gauge();
GaugeCounter& vk_buffers_bytes_gauge();
GaugeCounter& vk_images_gauge();
GaugeCounter& vk_images_bytes_gauge();
GaugeCounter& vk_image_views_gauge();
GaugeCounter& vk_memory_allocs_gauge();
GaugeCounter& vk_memory_bytes_gauge();
GaugeCounter& vk_descriptor_sets_gauge();
GaugeCounter& vk_descriptor_pools_gauge();
GaugeCounter& vk_descriptor_set_layouts_gauge();
GaugeCounter& vk_samplers_gauge();
GaugeCounter& vk_shader_modules_gauge();
GaugeCounter& vk_pipelines_counter();
GaugeCounter& vk_pipeline_layouts_counter();
GaugeCounter& vk_command_pools_gauge();
GaugeCounter& vk_command_buffers_gauge();
GaugeCounter& vk_fences_gauge();
GaugeCounter& vk_semaphores_gauge();
GaugeCounter& vk_swapchains_gauge();
GaugeCounter& vk_query_pools_gauge();

} // namespace zelk::gfx
