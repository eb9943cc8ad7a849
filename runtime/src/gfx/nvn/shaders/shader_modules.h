#pragma once
// Every shader module of the back end: the fix-up chain a translated module goes through
// before it reaches the driver, the plain module of each shader, and the content hash and
// subgroup traits the pipelines key on.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gfx/vulkan/vk_api.h"

namespace zelk::nvn {

struct ShaderInfo;

struct ModuleDevice {
    VkDevice device = VK_NULL_HANDLE;
    bool shader_float64 = false;
    bool float32_atomic_add = false;
};
// The device modules are made on (set when the back end's device is up; tests fake features).
void set_module_device(const ModuleDevice& device);
const ModuleDevice& module_device();

// The lock over every module cache; held while a module is made.
std::recursive_mutex& module_lock();

// A name list setting: split on blanks, commas and semicolons, empty names dropped.
std::vector<std::string> name_list(std::string_view text);
// The first entry that is "all" or a prefix of the name, or null.
const std::string* name_listed(const std::vector<std::string>& list, const char* name);

// Steps 1 to 7 of module making: the words that would reach the driver. Empty when the module
// must not be made (64-bit floats this GPU lacks and that could not be lowered).
std::vector<uint32_t> fix_up_module(const std::vector<uint32_t>& words, const char* name);
VkShaderModule make_shader_module(const std::vector<uint32_t>& words, const char* name);
VkShaderModule module_for(const ShaderInfo* shader);
// Plain modules made so far (the pipelines' gauge).
size_t plain_module_count();
// Under module_lock (for release_shader_modules): moves the plain modules into out and empties
// their cache; destroys each module of a set once and forgets its hash and traits.
void take_plain_modules(std::unordered_set<VkShaderModule>& out);
void destroy_shader_modules(const std::unordered_set<VkShaderModule>& modules);

struct ModuleTraits {
    uint8_t uses_subgroups = 0;
    uint32_t local_size_x = 0, local_size_y = 0, local_size_z = 0;
    std::string name; // the shader's key (its file in the cache is <key>.spv), for crash reports
};
uint64_t module_content_hash(const std::vector<uint32_t>& words);
ModuleTraits scan_module_traits(const std::vector<uint32_t>& words);
// What was recorded for a created module; false for a module made elsewhere.
bool module_hash(VkShaderModule module, uint64_t& hash);
bool module_traits(VkShaderModule module, ModuleTraits& traits);

} // namespace zelk::nvn
