#pragma once
// The one VkPipelineCache of the process and its file "pipeline_cache.bin": the driver's bytes
// exactly as vkGetPipelineCacheData gave them, checked against this device's header before use,
// saved through ".tmp" and a replacing rename so a crash keeps the previous file. Every pipeline
// creation calls load_pipeline_cache first and marks the cache changed after a success.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "gfx/vulkan/device_clients.h"
#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

enum CacheLoadState : uint32_t { kCacheNone = 0, kCacheValid = 1, kCacheOutOfDate = 2, kCacheUnreadable = 3 };

inline constexpr uint64_t kLargeCacheBytes = 64ull << 20;

void load_pipeline_cache();
// 1 ok, 2 out of date, 3 unreadable; `reason` set for 2 and 3. Against the pipe device.
int check_pipeline_cache(const void* data, size_t size, std::string& reason);
uint32_t pipeline_cache_state();
int peek_pipeline_cache_state();
// "vvvv:dddd:" and the 32 hex digits of the pipeline cache UUID.
std::string device_identity();
bool save_pipeline_cache();
bool cache_lock_on();
std::shared_mutex& cache_lock();
// The handle (null before the load and without a cache).
VkPipelineCache pipeline_cache_handle();

// Dirty accounting, raised by every creation path.
void mark_cache_changed(bool new_content);
bool cache_dirty();
uint32_t cache_new_pipelines();
bool cache_large_at_load();
// When a save is due: the periodic check (`at_exit` false) or the end of the run.
bool save_due(bool at_exit);
void exit_save();
// Destroys the cache handle and clears its flags so that a later device loads the file again.
void release_pipeline_cache();

// The NVIDIA driver's own shader disk cache size; runs before the first Vulkan call.
void setup_nvidia_shader_cache();
// The device client that runs it before the loader loads.
gfx::DeviceClient pipeline_cache_device_client();

} // namespace zelk::nvn
