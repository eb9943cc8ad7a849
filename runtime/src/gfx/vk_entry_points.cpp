// The process-wide Vulkan entry table and its three loading stages.
#include "gfx/vk_entry_points.h"

#include <cstring>

#include "platform/dynlib.h"

namespace zelk::gfx {

// Fills one global table of Vulkan function pointers in three passes, and each pass needs what the
// one before it stored. The loader library gives vkGetInstanceProcAddr, which fetches the global
// entries with a null instance; a created instance then fills the instance and device entries; a
// created device overwrites the device entries with its own pointers. The passes must run in that
// order.
VkEntryPoints vk_entry_points;
PFN_vkAllocateMemory real_vk_allocate_memory = nullptr;
PFN_vkFreeMemory real_vk_free_memory = nullptr;

namespace {
enum Level { G, I, D };

struct EntrySlot {
    Level level;
    const char* name;
    PFN_vkVoidFunction* slot;
};

// Every entry of the table with its level; built from the same list as the table.
const EntrySlot* entry_slots(size_t* count) {
    static const EntrySlot slots[] = {
#define VK_ENTRY(level, name) {level, #name, reinterpret_cast<PFN_vkVoidFunction*>(&vk_entry_points.name)},
#include "gfx/vk_entry_list.inc"
#undef VK_ENTRY
    };
    *count = sizeof(slots) / sizeof(slots[0]);
    return slots;
}

platform::LibHandle loader_handle = nullptr;
} // namespace

const char* vulkan_loader_name() {
#if defined(_WIN32)
    return "vulkan-1.dll";
#else
    return "libvulkan.so.1";
#endif
}

bool load_vulkan_loader(std::string* reason) {
    // The handle is kept, so a second call reuses the open library, while a failed open leaves it
    // null and the next call tries again.
    if (!loader_handle) loader_handle = platform::open_library(vulkan_loader_name());
    void* gipa = loader_handle ? platform::library_symbol(loader_handle, "vkGetInstanceProcAddr") : nullptr;
    if (!gipa) {
        if (reason) *reason = std::string("no Vulkan loader found (") + vulkan_loader_name() + ")";
        return false;
    }
    load_vulkan_from(reinterpret_cast<PFN_vkGetInstanceProcAddr>(gipa));
    return true;
}

void load_vulkan_from(PFN_vkGetInstanceProcAddr get_instance_proc) {
    vk_entry_points.vkGetInstanceProcAddr = get_instance_proc;
    size_t n = 0;
    const EntrySlot* slots = entry_slots(&n);
    for (size_t i = 0; i < n; ++i)
        if (slots[i].level == G) *slots[i].slot = get_instance_proc(VK_NULL_HANDLE, slots[i].name);
}

void load_vulkan_instance(VkInstance instance) {
    PFN_vkGetInstanceProcAddr gipa = vk_entry_points.vkGetInstanceProcAddr;
    size_t n = 0;
    const EntrySlot* slots = entry_slots(&n);
    // Device entries are filled here too, through the instance, so they hold usable pointers until
    // load_vulkan_device replaces them.
    for (size_t i = 0; i < n; ++i)
        if (slots[i].level != G) *slots[i].slot = gipa(instance, slots[i].name);
}

void load_vulkan_device(VkDevice device) {
    PFN_vkGetDeviceProcAddr gdpa = vk_entry_points.vkGetDeviceProcAddr;
    // Without vkGetDeviceProcAddr the pointers of the instance pass stay in place.
    if (!gdpa) return;
    size_t n = 0;
    const EntrySlot* slots = entry_slots(&n);
    for (size_t i = 0; i < n; ++i)
        if (slots[i].level == D) *slots[i].slot = gdpa(device, slots[i].name);
}

} // namespace zelk::gfx
