#pragma once
// What the rooms above the Vulkan base need of the device: extensions, features and queues they
// ask for, a loader that wraps the instance and device, and what they do when the device comes up
// and goes. The base owns the list; the start-up fills it before the first device is made
// (app/gfx_clients.h), so the base names none of them.
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

struct Device;

// Each hook may be left null. The bring-up calls them in the order listed, every client in the
// order registered.
struct DeviceClient {
    const char* name = nullptr;
    // Before the loader loads (the driver reads its environment then).
    void (*before_loader)() = nullptr;
    // A vkGetInstanceProcAddr to load the entry points from instead of the loader's (a library
    // that wraps the instance and the device from their creation), or null.
    PFN_vkGetInstanceProcAddr (*wrap_loader)() = nullptr;
    // Adds instance extensions from `offered` to `enabled`.
    void (*instance_extensions)(const std::vector<VkExtensionProperties>& offered,
                                std::vector<const char*>& enabled) = nullptr;
    // Adds device extensions, and feature structures at the head of the feature chain that the
    // bring-up fills from the GPU's answers before making the device.
    void (*device_extensions)(VkInstance instance, VkPhysicalDevice physical,
                              const std::vector<VkExtensionProperties>& offered,
                              std::vector<const char*>& enabled, void*& feature_chain) = nullptr;
    // Queues of the graphics family it wants beside queue 0, given how many the family has; they
    // are queues 1 to n. One client at most asks for queues.
    uint32_t (*extra_queues)(uint32_t family_queues) = nullptr;
    // The device was made (before its entry points are loaded).
    void (*device_made)(VkPhysicalDevice physical) = nullptr;
    // The device's queues were fetched; `extra_queues` is what extra_queues answered.
    void (*queues_ready)(Device& device, uint32_t extra_queues) = nullptr;
    // The device shuts down: release what was made on it, first of all (also on a device whose
    // bring-up stopped half way: `device.device` may be null).
    void (*release)(Device& device) = nullptr;
};

// Adds the client. Fails when the name is missing or taken, or when a second client asks for
// queues (their numbers would overlap).
Status register_device_client(const DeviceClient& client);
// A copy of the clients, in the order registered.
std::vector<DeviceClient> device_clients();

} // namespace zelk::gfx
