#pragma once
// The one Vulkan device of the process: instance, optional debug messenger, window surface,
// chosen GPU, logical device, its queue, the memory allocator and what the GPU can do; and, for
// work that must not queue beside the device's own, a short-lived companion device on its GPU.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

class MemoryAllocator;
struct DeviceExtras;

struct DeviceOptions {
    std::string app_name = "zelk";
    int32_t validation = -1; // 1 on, 0 off, -1 [gfx] validation
    std::string gpu;         // empty: [gfx] gpu
    int32_t headless = -1;   // 1 no window, 0 windowed, -1 [gfx] headless
};

struct GpuInfo {
    uint32_t index = 0;
    std::string name;
    uint32_t vendor_id = 0;
    uint32_t device_id = 0;
    uint32_t device_type = 0;
    uint32_t api_version = 0;
    uint32_t driver_version = 0;
    uint64_t video_memory = 0; // largest device-local heap
    bool usable = false;
};

struct GpuQuirks {
    bool is_intel = false;
    bool intel_integrated = false;
    bool budget_detail = false;
    bool pressure_detail = false;
    bool intel_compat = false;
};

struct Device {
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT debug_messenger = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    uint32_t timestamp_valid_bits = 0;
    std::mutex queue_mutex; // every submit, present, wait-idle and swapchain destruction
    VkQueue async_compute_queue = VK_NULL_HANDLE;
    MemoryAllocator* allocator = nullptr;
    VkPhysicalDeviceProperties properties{};

    bool subgroup_size_control = false, compute_full_subgroups = false;
    bool texture_compression_bc = false, texture_compression_astc_ldr = false,
         texture_compression_etc2 = false;
    bool sampler_anisotropy = false, independent_blend = false, depth_clamp = false,
         fill_mode_non_solid = false;
    bool timeline_semaphore = false;
    bool geometry_shader = false, shader_float64 = false, shader_int64 = false, dual_src_blend = false,
         logic_op = false, multi_viewport = false, depth_bounds = false, depth_bias_clamp = false,
         wide_lines = false, large_points = false, image_cube_array = false;
    bool shader_draw_parameters = false;
    bool sampler_mirror_clamp_to_edge = false, host_query_reset = false;
    bool descriptor_indexing = false;
    bool fragment_shader_interlock = false;
    bool depth_clip_control = false, depth_clip_enable = false, vertex_input_dynamic_state = false,
         dynamic_rendering_unused_attachments = false, transform_feedback = false, index_type_uint8 = false;
    bool custom_border_color = false;
    bool extended_dynamic_state3 = false;
    bool transform_feedback_queries = false;
    bool graphics_pipeline_library = false;
    bool external_memory_host = false, push_descriptor = false, full_screen_exclusive = false,
         hdr_metadata = false;
    bool swapchain_colorspace = false;
    bool debug_utils = false;
    bool device_fault = false;
    bool nv_checkpoints = false, amd_buffer_markers = false;
    bool shader_atomic_float_add = false;
    bool occlusion_queries = true;
    bool occlusion_query_precise = false, pipeline_statistics_query = false, sparse_binding = false,
         sparse_residency_image_2d = false, sparse_residency_image_3d = false,
         sparse_residency_aliased = false;
    bool fragment_shading_rate = false;
    bool present_id = false, present_wait = false, low_latency2 = false, anti_lag = false;

    uint32_t ubo_robustness = 0;
    uint64_t min_imported_host_pointer_alignment = 0;
    uint64_t max_buffer_size = 0;
    uint32_t subgroup_size = 0, subgroup_supported_operations = 0;
    uint32_t min_subgroup_size = 0, max_subgroup_size = 0, max_compute_workgroup_subgroups = 0,
             required_subgroup_size_stages = 0;
    uint32_t max_memory_allocation_count = 0;
    std::vector<GpuInfo> gpus;
    uint64_t chosen_gpu = 0;
    bool override_matched = true;
    bool validation = false;
    bool debug_messenger_on = false;
    bool surface_from_platform = false;
    bool headless = true;
    DeviceExtras* extras = nullptr;
};

// Makes the device and brings it up; on failure logs "device creation failed: %s", hands the
// reason back through `error` when given, tears the partial device down and returns null.
std::unique_ptr<Device> create_device(const DeviceOptions& options, std::string* error = nullptr);
// The bring-up in one pass; false with a one-line reason in `reason`.
bool init_device(Device& device, const DeviceOptions& options, std::string& reason);
// Releases everything the bring-up made; safe on a partial device. The owner frees the object.
// An exception from any step ends the process at once (a half torn-down device is worse).
void shut_down_device(Device& device) noexcept;

// A second logical device on the device's GPU and instance: one queue of the same family, the
// same core features, no extension, a small allocator of its own, and no part in the process's
// bookkeeping (not published, no gauges of its own, no clients). Work submitted there never waits
// in the device's own queue, nor the device's work behind it. Null, with the reason, when it
// cannot be made or the entry table cannot drive it (vk_table_serves). Freed by
// destroy_companion_device, before the device it was made beside; the caller frees the object.
std::unique_ptr<Device> create_companion_device(Device& main, std::string* reason = nullptr);
void destroy_companion_device(Device& companion) noexcept;

const GpuQuirks& gpu_quirks();
uint64_t largest_vram_heap();
void set_largest_vram_heap(uint64_t bytes);
// True when the allocator has the operating system's memory budget (VK_EXT_memory_budget).
bool memory_budget_from_driver();

// GPU choice over the usable GPUs: a position in `usable`; `override_matched` false when a
// non-empty override matched nothing. `enumeration_to_usable` maps enumeration index to
// position in `usable` (-1 when not usable).
struct GpuCandidate {
    std::string name;
    uint32_t device_type = 0;
    uint64_t video_memory = 0;
};
size_t default_gpu(const std::vector<GpuCandidate>& usable);
size_t choose_gpu(const std::vector<GpuCandidate>& usable, const std::vector<int>& enumeration_to_usable,
                  const std::string& override_text, bool& override_matched);

// Reads [gfx] key as a string with default "auto": empty or "auto" gives `automatic`, anything
// else is read as a boolean with `automatic` as its default.
bool tri_state_setting(const char* key, bool automatic);

// Device services.
struct ValidationStats {
    uint64_t errors = 0, warnings = 0, info = 0, verbose = 0;
    std::string first_error;
};
ValidationStats validation_stats(const Device& device);
// Records `record` into a one-time command buffer, submits it and waits (bounded).
bool submit_once(Device& device, const std::function<void(VkCommandBuffer)>& record);
void wait_idle(Device& device);
// [gfx] gpu_wait_timeout_ms in ns, and a fence wait bounded by it (a hang is a lost device).
uint64_t gpu_wait_timeout_ns();
VkResult bounded_fence_wait(VkDevice device, VkFence fence, const char* call);

} // namespace zelk::gfx
