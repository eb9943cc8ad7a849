#pragma once
// The Vulkan types and the process-wide table of entry points. The runtime links no Vulkan
// library: every command is called through `vk_entry_points`, read at each call.
#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES 1
#endif
#include <vulkan/vulkan_core.h>

#include "gfx/vulkan/vk_ext_defs.h"

namespace zelk::gfx {

struct VkEntryPoints {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
#define VK_ENTRY(level, name) PFN_##name name = nullptr;
#include "gfx/vulkan/vk_entry_list.inc"
#include "gfx/vulkan/vk_entry_list_newer.inc"
#undef VK_ENTRY
};

// A Vulkan structure with its type set and everything else zero.
template <typename T> T vk_struct(VkStructureType type, void* next = nullptr) {
    T value{};
    value.sType = type;
    value.pNext = next;
    return value;
}

// One table per process; tests may replace any entry.
extern VkEntryPoints vk_entry_points;

} // namespace zelk::gfx
