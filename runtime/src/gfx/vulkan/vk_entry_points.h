#pragma once
// Filling the entry table in its stages: the loader (or a given vkGetInstanceProcAddr), the
// instance, the device. Each stage overwrites what it fetches; absent commands stay null.
#include <string>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

// Stage 1a: loads the system's Vulkan loader by name. False with a reason when it is missing.
bool load_vulkan_loader(std::string* reason);
// Stage 1b: the global commands from a given vkGetInstanceProcAddr.
void load_vulkan_from(PFN_vkGetInstanceProcAddr get_instance_proc);
// Stage 2: every instance-level command, and every device-level one through the instance.
void load_vulkan_instance(VkInstance instance);
// Stage 3: every device-level command again, bound to the device.
void load_vulkan_device(VkDevice device);

// Replaces one entry now and again after every later stage (tests put fakes in this way; a fake
// reaches the real command through loaded_vk_entry). A null function removes the override.
void override_vk_entry(const char* name, PFN_vkVoidFunction fn);
void clear_vk_entry_overrides();
// Called after every loading stage (the Vulkan-call worker puts its wrappers back on top).
void set_vk_table_load_hook(void (*hook)());

// Whether the table's device functions may be called with the objects of `device` too: every
// device-level command the driver gives for it is the one the device stage fetched for the
// process's device (as a second device of the same GPU and driver gets). The table holds one set
// of device functions; a device that has others of its own cannot be driven through it.
bool vk_table_serves(VkDevice device);

// What the last stage loaded for the entry, whatever override stands in front of it.
PFN_vkVoidFunction loaded_vk_entry(const char* name);

// The name the loader is opened by on this platform.
const char* vulkan_loader_name();

// The driver's own memory entry points, kept when the runtime's hooks replace them.
extern PFN_vkAllocateMemory real_vk_allocate_memory;
extern PFN_vkFreeMemory real_vk_free_memory;

} // namespace zelk::gfx
