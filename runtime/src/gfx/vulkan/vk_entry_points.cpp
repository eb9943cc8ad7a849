// The process-wide Vulkan entry table and its three loading stages.
#include "gfx/vulkan/vk_entry_points.h"

#include <cstring>
#include <string>
#include <vector>

#include "gfx/vulkan/vk_memory.h"
#include "platform/dynlib.h"

namespace zelk::gfx {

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
    // Each slot is the address of the table's own member, so writing through it changes what users
    // of the table call. The order is fixed at build time, which lets device_loaded share the
    // index.
    static const EntrySlot slots[] = {
#define VK_ENTRY(level, name) {level, #name, reinterpret_cast<PFN_vkVoidFunction*>(&vk_entry_points.name)},
#include "gfx/vulkan/vk_entry_list.inc"
#include "gfx/vulkan/vk_entry_list_newer.inc"
#undef VK_ENTRY
    };
    *count = sizeof(slots) / sizeof(slots[0]);
    return slots;
}

platform::LibHandle loader_handle = nullptr;

// While fn stands in the slot, loaded keeps the command it displaced, for loaded_vk_entry and for
// putting back.
struct Override {
    std::string name;
    PFN_vkVoidFunction fn;
    PFN_vkVoidFunction loaded;
};
std::vector<Override> overrides;
void (*load_hook)() = nullptr;
// What the device stage fetched, slot by slot, before hooks and overrides went on top.
std::vector<PFN_vkVoidFunction> device_loaded;

PFN_vkVoidFunction* slot_of(const char* name) {
    size_t n = 0;
    const EntrySlot* slots = entry_slots(&n);
    for (size_t i = 0; i < n; ++i)
        if (std::strcmp(slots[i].name, name) == 0) return slots[i].slot;
    return nullptr;
}

// After a stage: remember what it loaded and put the overrides back in front.
void apply_overrides() {
    for (Override& o : overrides)
        if (PFN_vkVoidFunction* slot = slot_of(o.name.c_str())) {
            // A stage leaves slots of other levels alone, so the slot may still hold fn itself.
            // Saving that as loaded would lose the real command, and a fake calling
            // loaded_vk_entry would reach itself.
            if (*slot != o.fn) o.loaded = *slot;
            *slot = o.fn;
        }
    // Runs last, so what the hook installs goes over the overrides.
    if (load_hook) load_hook();
}
} // namespace

void override_vk_entry(const char* name, PFN_vkVoidFunction fn) {
    PFN_vkVoidFunction* slot = slot_of(name);
    if (!slot) return;
    // An earlier override of the same name is undone first. When B replaces A, the displaced
    // command returns to the slot and is then saved as B's loaded, instead of A.
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        if (it->name == name) {
            *slot = it->loaded;
            overrides.erase(it);
            break;
        }
    if (!fn) return;
    overrides.push_back({name, fn, *slot});
    *slot = fn;
}

void set_vk_table_load_hook(void (*hook)()) {
    load_hook = hook;
}

void clear_vk_entry_overrides() {
    while (!overrides.empty())
        override_vk_entry(overrides.back().name.c_str(), nullptr);
}

PFN_vkVoidFunction loaded_vk_entry(const char* name) {
    for (const Override& o : overrides)
        if (o.name == name) return o.loaded;
    PFN_vkVoidFunction* slot = slot_of(name);
    return slot ? *slot : nullptr;
}

const char* vulkan_loader_name() {
#if defined(_WIN32)
    return "vulkan-1.dll";
#else
    return "libvulkan.so.1";
#endif
}

bool load_vulkan_loader(std::string* reason) {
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
    apply_overrides();
}

void load_vulkan_instance(VkInstance instance) {
    PFN_vkGetInstanceProcAddr gipa = vk_entry_points.vkGetInstanceProcAddr;
    size_t n = 0;
    const EntrySlot* slots = entry_slots(&n);
    for (size_t i = 0; i < n; ++i)
        if (slots[i].level != G) *slots[i].slot = gipa(instance, slots[i].name);
    // Comes before apply_overrides, so an override of a memory command ends up in front of the
    // hook.
    install_memory_hooks();
    apply_overrides();
}

void load_vulkan_device(VkDevice device) {
    PFN_vkGetDeviceProcAddr gdpa = vk_entry_points.vkGetDeviceProcAddr;
    // Without it the device-level slots keep what the instance stage fetched.
    if (!gdpa) return;
    size_t n = 0;
    const EntrySlot* slots = entry_slots(&n);
    device_loaded.assign(n, nullptr);
    // The pointer is noted before hooks and overrides touch the slot, because vk_table_serves has
    // to compare driver pointers with driver pointers.
    for (size_t i = 0; i < n; ++i)
        if (slots[i].level == D) device_loaded[i] = *slots[i].slot = gdpa(device, slots[i].name);
    install_memory_hooks();
    apply_overrides();
}

bool vk_table_serves(VkDevice device) {
    PFN_vkGetDeviceProcAddr gdpa = vk_entry_points.vkGetDeviceProcAddr;
    size_t n = 0;
    const EntrySlot* slots = entry_slots(&n);
    // The sizes differ until a device stage has run, and before that there is nothing to compare
    // with.
    if (!gdpa || device_loaded.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (slots[i].level != D) continue;
        const PFN_vkVoidFunction own = gdpa(device, slots[i].name);
        // A null passes: a device made without an extension gets none for its commands, and they
        // must not be called with it anyway.
        if (own && own != device_loaded[i]) return false;
    }
    return true;
}

} // namespace zelk::gfx
