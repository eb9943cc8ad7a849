#pragma once
// The XeSS back end: Intel XeSS behind the temporal back-end interface. Its library is loaded,
// and what it asks of the Vulkan instance and device is added, only when XeSS was chosen at
// start; a later switch takes effect at the next start.
#include "gfx/upscale/temporal_backend.h"

#include <string>
#include <vector>

namespace zelk::gfx::upscale {

struct XessDllInfo {
    std::string path;    // libxess.dll of the first folder holding it; empty when none
    std::string folders; // the searched folders, joined with ", "
};
XessDllInfo xess_dll_info();
// Whether the settings choose XeSS for this run.
bool xess_wanted();
// Loads the library once; later calls give the first answer.
bool load_xess();

// Instance set-up: adds the instance extensions XeSS asks for to `wanted`, or leaves it and
// logs why XeSS is off.
void xess_instance_requirements(const std::vector<VkExtensionProperties>& available,
                                std::vector<const char*>& wanted);
// Device set-up: the same for device extensions and features; `chain_head` is the head of the
// feature chain the device set-up fills from the GPU's answers before making the device.
void xess_device_requirements(VkInstance instance, VkPhysicalDevice physical,
                              const std::vector<VkExtensionProperties>& available,
                              std::vector<const char*>& wanted, void*& chain_head);

// The quality setting for the sizes (100..106); `by_ratio` says the library could not be asked.
using XessOptimalQuery = bool (*)(void* user, int32_t quality, uint32_t optimal[2], uint32_t min[2],
                                  uint32_t max[2]);
int32_t xess_quality(uint32_t render_w, uint32_t render_h, uint32_t out_w, uint32_t out_h,
                     XessOptimalQuery query, void* user);

TemporalBackend* make_xess(gfx::Device* device);
TemporalBackend* xess_backend(gfx::Device& device, bool dlaa);
// The device shuts down: the XeSS context goes.
void destroy_xess_context();
// Tests: forget the back end, the flags and the search (the library stays loaded).
void reset_xess();

} // namespace zelk::gfx::upscale
