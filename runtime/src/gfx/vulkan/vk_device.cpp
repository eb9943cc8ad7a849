// Device bring-up in one pass: loader, instance, surface, GPU choice, optional extensions and
// their features, queues, allocator; and the device's teardown and one-time services.
#include "gfx/vulkan/vk_device.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/vulkan/device_clients.h"
#include "gfx/vulkan/run_time_wait.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_failure.h"
#include "gfx/vulkan/vk_gauges.h"
#include "gfx/vulkan/vk_layers.h"
#include "gfx/vulkan/vk_stats.h"
#include "gfx/vulkan/window_stage.h"

namespace zelk::gfx {

namespace {
// Builds a Vulkan device from the settings and from what the GPU offers, and takes it apart again.
// create_device hands an empty Device to init_device, which goes from settings to instance,
// surface, a table of usable GPUs, a list of extensions with a linked chain of feature structures,
// and from these to the logical device, its queues and its allocator. Many steps read what an
// earlier one stored, so their order matters. A step that fails leaves its handle null, which lets
// shut_down_device clean up a device made halfway. A companion device shares the main one's
// instance, GPU and entry table but has its own queue and allocator.
GpuQuirks quirks;
// Bytes of the largest device-local heap. init_device stores it just before the allocator step,
// which derives the automatic block size from it; until then it is 0.
uint64_t largest_heap = 0;
// True when VK_EXT_memory_budget was enabled on the device, so budgets come from the driver and
// are not estimated.
bool budget_from_driver = false;

constexpr uint32_t kApi13 = VK_API_VERSION_1_3;

const char* type_name(uint32_t t) {
    // Indexed by VkPhysicalDeviceType, whose values 0 to 4 run in this order. A value beyond the
    // table gives "?" and no read past its end.
    static constexpr const char* names[] = {"other", "integrated", "discrete", "virtual", "cpu"};
    return t < 5 ? names[t] : "?";
}

int type_rank(uint32_t t) {
    // Same index as the names above, higher is better: discrete 4, integrated 3, virtual 2, other
    // 1, CPU 0. An unknown type ranks with the CPU, so it is picked by default only when nothing
    // better is there.
    static constexpr int ranks[] = {1, 3, 4, 2, 0};
    return t < 5 ? ranks[t] : 0;
}

bool listed(const std::vector<VkExtensionProperties>& list, const char* name) {
    for (auto& e : list)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Settings and GPU names are compared in this form, so "AUTO" and "auto" mean the same. The cast
// to unsigned char is needed because tolower is undefined for negative values, which a plain char
// can hold for bytes above 127.
std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Takes the largest single heap, not the sum: device-local heaps of 8 GiB and 256 MiB give 8 GiB.
// Gives 0 when no heap is device-local.
uint64_t largest_device_local_heap(const VkPhysicalDeviceMemoryProperties& mp) {
    uint64_t best = 0;
    for (uint32_t h = 0; h < mp.memoryHeapCount; ++h)
        if (mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            best = std::max<uint64_t>(best, mp.memoryHeaps[h].size);
    return best;
}

// The optional feature structures, chained at the head of the feature query when enabled.
struct OptionalFeatures {
    // The picker links these structures by address, so the whole object must stay in place until
    // vkCreateDevice has read the chain. A structure whose extension was not enabled stays out of
    // the chain and is never filled, which is why its fields are read only together with the
    // matching "on" flag.
    VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT interlock =
        vk_struct<VkPhysicalDeviceFragmentShaderInterlockFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_INTERLOCK_FEATURES_EXT);
    VkPhysicalDeviceShaderAtomicFloatFeaturesEXT atomic_float =
        vk_struct<VkPhysicalDeviceShaderAtomicFloatFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_FEATURES_EXT);
    VkPhysicalDeviceFaultFeaturesEXT fault =
        vk_struct<VkPhysicalDeviceFaultFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT);
    VkPhysicalDeviceDepthClipControlFeaturesEXT clip_control =
        vk_struct<VkPhysicalDeviceDepthClipControlFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_CONTROL_FEATURES_EXT);
    VkPhysicalDeviceDepthClipEnableFeaturesEXT clip_enable =
        vk_struct<VkPhysicalDeviceDepthClipEnableFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DEPTH_CLIP_ENABLE_FEATURES_EXT);
    VkPhysicalDeviceCustomBorderColorFeaturesEXT border =
        vk_struct<VkPhysicalDeviceCustomBorderColorFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT);
    VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3 =
        vk_struct<VkPhysicalDeviceExtendedDynamicState3FeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTENDED_DYNAMIC_STATE_3_FEATURES_EXT);
    VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input =
        vk_struct<VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_INPUT_DYNAMIC_STATE_FEATURES_EXT);
    VkPhysicalDeviceDynamicRenderingUnusedAttachmentsFeaturesEXT unused_attachments =
        vk_struct<VkPhysicalDeviceDynamicRenderingUnusedAttachmentsFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_UNUSED_ATTACHMENTS_FEATURES_EXT);
    VkPhysicalDeviceTransformFeedbackFeaturesEXT xfb =
        vk_struct<VkPhysicalDeviceTransformFeedbackFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT);
    // Serves the EXT and the KHR extension alike: Vulkan defines the two structures and their type
    // values as aliases.
    VkPhysicalDeviceIndexTypeUint8FeaturesEXT uint8 = vk_struct<VkPhysicalDeviceIndexTypeUint8FeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INDEX_TYPE_UINT8_FEATURES_EXT);
    VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl =
        vk_struct<VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_FEATURES_EXT);
    VkPhysicalDevicePresentIdFeaturesKHR present_id = vk_struct<VkPhysicalDevicePresentIdFeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR);
    VkPhysicalDevicePresentWaitFeaturesKHR present_wait = vk_struct<VkPhysicalDevicePresentWaitFeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR);
    VkPhysicalDeviceAntiLagFeaturesAMD anti_lag = vk_struct<VkPhysicalDeviceAntiLagFeaturesAMD>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ANTI_LAG_FEATURES_AMD);
    VkPhysicalDeviceMemoryPriorityFeaturesEXT priority = vk_struct<VkPhysicalDeviceMemoryPriorityFeaturesEXT>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PRIORITY_FEATURES_EXT);
    VkPhysicalDevicePageableDeviceLocalMemoryFeaturesEXT pageable =
        vk_struct<VkPhysicalDevicePageableDeviceLocalMemoryFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PAGEABLE_DEVICE_LOCAL_MEMORY_FEATURES_EXT);
    VkPhysicalDevicePipelineRobustnessFeaturesEXT robustness =
        vk_struct<VkPhysicalDevicePipelineRobustnessFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_ROBUSTNESS_FEATURES_EXT);
    VkPhysicalDeviceFragmentShadingRateFeaturesKHR shading_rate =
        vk_struct<VkPhysicalDeviceFragmentShadingRateFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADING_RATE_FEATURES_KHR);
    // Used for the KHR extension name as well as the NV one, since both share this structure's
    // layout and type value.
    VkPhysicalDeviceComputeShaderDerivativesFeaturesNV derivatives =
        vk_struct<VkPhysicalDeviceComputeShaderDerivativesFeaturesNV>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV);
    VkPhysicalDeviceCoherentMemoryFeaturesAMD coherent = vk_struct<VkPhysicalDeviceCoherentMemoryFeaturesAMD>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COHERENT_MEMORY_FEATURES_AMD);
};

// Gathers what vkCreateDevice will be asked for: extension names in a list and their feature
// structures in a chain that grows at its head. Enabling interlock and then atomic float leaves
// head at atomic float, whose pNext leads to interlock, whose pNext is null. Enable a name, and
// link a structure, once at most: no check is made here, and a structure linked twice would make
// the chain loop.
struct ExtensionPicker {
    // A reference, so the list of offered extensions must outlive the picker.
    const std::vector<VkExtensionProperties>& offered;
    // Holds bare pointers. The names must stay valid until the device is made, as the
    // extension-name macros do, being string literals.
    std::vector<const char*> enabled;
    void* head = nullptr; // head of the optional feature chain

    bool has(const char* name) const { return listed(offered, name); }
    bool is_enabled(const char* name) const {
        for (const char* e : enabled)
            if (std::strcmp(e, name) == 0) return true;
        return false;
    }
    // Enables the extension when offered, putting its feature structure at the chain's head.
    template <typename T> bool enable(const char* name, T* features) {
        // An extension that is not offered changes nothing, neither the list nor the chain.
        // Callers can therefore try one name and fall back to another with the same structure.
        if (!has(name)) return false;
        enabled.push_back(name);
        if (features) {
            // The cast goes to whatever type this structure gives its pNext: void* in most Vulkan
            // structures, but a pointer to its own type in VkBaseOutStructure, which the overload
            // below uses.
            features->pNext = static_cast<decltype(features->pNext)>(head);
            head = features;
        }
        return true;
    }
    // For extensions without a feature structure. The type only gives the template something to
    // compile with; the null pointer leaves the chain as it was.
    bool enable(const char* name) { return enable<VkBaseOutStructure>(name, nullptr); }
};

// The core features a device of ours is made with: what the GPU answers (with the optional
// features chained after them), less robust buffer and image access, and with the two 1.3
// features the back end needs. Chained to itself: made in place, never copied.
struct CoreFeatures {
    VkPhysicalDeviceFeatures2 features =
        vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    VkPhysicalDeviceVulkan11Features f11 =
        vk_struct<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    VkPhysicalDeviceVulkan12Features f12 =
        vk_struct<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    VkPhysicalDeviceVulkan13Features f13 =
        vk_struct<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);

    // Links the structures first, then lets the driver fill the whole chain, and last overwrites
    // single fields. Since optional is taken as it stands now, every structure that is to be
    // queried and enabled must be in the chain before this runs.
    CoreFeatures(VkPhysicalDevice gpu, void* optional) {
        features.pNext = &f11;
        f11.pNext = &f12;
        f12.pNext = &f13;
        f13.pNext = optional;
        vk_entry_points.vkGetPhysicalDeviceFeatures2(gpu, &features);
        // Must follow the query, which would write the driver's answer over it. Robust access is
        // left off for the device as a whole; init_device works out separately which level
        // pipelines can ask for through VK_EXT_pipeline_robustness.
        features.features.robustBufferAccess = VK_FALSE;
        f13.robustImageAccess = VK_FALSE;
        // Asked for whatever the query said. init_device has by then refused a GPU that lacks
        // either feature, and the companion device is made on that same GPU.
        f13.dynamicRendering = VK_TRUE;
        f13.synchronization2 = VK_TRUE;
    }
    CoreFeatures(const CoreFeatures&) = delete;
    CoreFeatures& operator=(const CoreFeatures&) = delete;
};

// The allocator of a device: its handles and the entry table's memory calls, which count every
// allocation; the caller adds its flags and block size.
AllocatorCreateInfo allocator_info(const Device& d) {
    AllocatorCreateInfo aci;
    aci.instance = d.instance;
    aci.physical_device = d.physical_device;
    aci.device = d.device;
    aci.get_instance_proc = vk_entry_points.vkGetInstanceProcAddr;
    aci.get_device_proc = vk_entry_points.vkGetDeviceProcAddr;
    // Allocation and free go through a matching pair of hooks. Replacing just one of them would
    // put the count of live allocations out of step.
    aci.allocate_memory = vk_allocate_memory_hook;
    aci.free_memory = vk_free_memory_hook;
    return aci;
}

} // namespace

// Waits on a fence with the GPU time limit; a hang becomes a device-lost report.
uint64_t gpu_wait_timeout_ns() {
    int64_t ms = get_int("gfx", "gpu_wait_timeout_ms", 20000);
    // Keeps a tiny, zero or negative setting from turning ordinary GPU work into a time-out: 50
    // becomes 100 ms, which is returned as 100,000,000 ns. The default of 20000 ms gives 20
    // seconds.
    if (ms < 100) ms = 100;
    return static_cast<uint64_t>(ms) * 1000000ull;
}

// The bare wait: it hands the fence to wait_in_run_time, which calls back with the length of each
// slice to wait. A time-out is simply returned, with no report, so it also suits a device whose
// hang must not count as the game's.
VkResult fence_wait_within(VkDevice device, VkFence fence, uint64_t limit_ns) {
    return wait_in_run_time(limit_ns, [&](uint64_t slice) {
        return vk_entry_points.vkWaitForFences(device, 1, &fence, VK_TRUE, slice);
    });
}

// Waits with the configured limit and, on a time-out, notes and reports a lost device under the
// name given in call. The result is still VK_TIMEOUT then, not VK_ERROR_DEVICE_LOST, so callers
// should test for anything other than VK_SUCCESS.
VkResult bounded_fence_wait(VkDevice device, VkFence fence, const char* call) {
    VkResult r = fence_wait_within(device, fence, gpu_wait_timeout_ns());
    if (r == VK_TIMEOUT) {
        log_message(
            LOG_ERROR, "gfx",
            "%s: the GPU did not finish within [gfx] gpu_wait_timeout_ms: treating it as a lost device",
            call);
        note_vk_failure(VK_ERROR_DEVICE_LOST, call, __FILE__, __LINE__);
        report_device_lost(call, presented_frames());
    }
    return r;
}

namespace {

// Waits for every queue of the device with the time limit, then for the device itself; a
// companion's time-out is answered, not reported as the game's lost device.
VkResult bounded_device_wait(Device& d, bool companion = false) {
    VkFenceCreateInfo fi = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    VkQueue queues[2] = {d.queue, d.async_compute_queue};
    for (VkQueue q : queues) {
        // The async queue is null unless that setting took effect, and both are null on a device
        // that failed before its queues were fetched.
        if (!q) continue;
        VkFence fence = VK_NULL_HANDLE;
        // Without a fence this queue cannot be waited for with a limit; it is left to
        // vkDeviceWaitIdle at the end, which covers it too.
        if (vk_entry_points.vkCreateFence(d.device, &fi, nullptr, &fence) != VK_SUCCESS) continue;
        // A submission of no batches with a fence is allowed: the fence signals once everything
        // submitted to this queue earlier has finished.
        VkResult r = vk_entry_points.vkQueueSubmit(q, 0, nullptr, fence);
        if (r == VK_SUCCESS)
            r = companion ? fence_wait_within(d.device, fence, gpu_wait_timeout_ns())
                          : bounded_fence_wait(d.device, fence, "vkDeviceWaitIdle");
        vk_entry_points.vkDestroyFence(d.device, fence, nullptr);
        // Leaves before vkDeviceWaitIdle, which takes no time limit and could block for good on a
        // queue that has just timed out.
        if (r != VK_SUCCESS) return r;
    }
    return vk_entry_points.vkDeviceWaitIdle(d.device);
}

} // namespace

// Holds default values until init_device reaches its quirks step, near the end of bring-up.
const GpuQuirks& gpu_quirks() {
    return quirks;
}
uint64_t largest_vram_heap() {
    return largest_heap;
}
void set_largest_vram_heap(uint64_t bytes) {
    largest_heap = bytes;
}
bool memory_budget_from_driver() {
    return budget_from_driver;
}

// Reads a [gfx] key that can be on, off or automatic. Empty and "auto" give the caller's automatic
// value; other text is read as a boolean, with that same value as the fallback.
bool tri_state_setting(const char* key, bool automatic) {
    std::string v = lower(get_string("gfx", key, "auto"));
    if (v.empty() || v == "auto") return automatic;
    return get_bool("gfx", key, automatic);
}

// Ranks by device type first and by video memory within a type, so a discrete GPU with 8 GiB beats
// an integrated one that reports 32 GiB. On a full tie the earlier one stays, as both comparisons
// are strict. An empty list gives 0, which is no valid index, so callers must check for that
// first.
size_t default_gpu(const std::vector<GpuCandidate>& usable) {
    size_t best = 0;
    for (size_t i = 1; i < usable.size(); ++i) {
        const int rb = type_rank(usable[best].device_type), ri = type_rank(usable[i].device_type);
        if (ri > rb || (ri == rb && usable[i].video_memory > usable[best].video_memory)) best = i;
    }
    return best;
}

// Turns the user's text into an index into usable. The text may be a GPU number as logged,
// "discrete" or "integrated", or part of a name in any case. When nothing fits, the default GPU is
// returned and override_matched is false, so that the caller can warn. With enumeration_to_usable
// {-1, 0, 1}, the override "1" picks usable GPU 0, while "0" names an unusable GPU and falls back
// to the default.
size_t choose_gpu(const std::vector<GpuCandidate>& usable, const std::vector<int>& enumeration_to_usable,
                  const std::string& override_text, bool& override_matched) {
    override_matched = true;
    if (override_text.empty() || usable.empty()) return default_gpu(usable);
    std::string o = override_text;
    // Text counts as a GPU number only up to two characters. A longer number such as "4090" is
    // taken as part of a name and goes to the search below.
    if (o.size() <= 2 && std::isdigit(static_cast<unsigned char>(o[0]))) {
        size_t n = 0, i = 0;
        while (i < o.size() && std::isdigit(static_cast<unsigned char>(o[i])))
            n = n * 10 + (o[i++] - '0');
        // The user counts GPUs as the log lists them, unusable ones included; the rest of the
        // function counts usable ones. The number is translated here, -1 marking a GPU that was
        // refused.
        if (n < enumeration_to_usable.size() && enumeration_to_usable[n] >= 0)
            o = std::to_string(enumeration_to_usable[n]);
        else
            o = "\x01 no such GPU";
    }
    o = lower(o);
    // With several GPUs of the wanted type, the one with the most video memory wins, and the first
    // of them on a tie. With none, control drops to the default at the end.
    if (o == "discrete" || o == "integrated") {
        const uint32_t want =
            o == "discrete" ? VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU : VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
        int best = -1;
        for (size_t i = 0; i < usable.size(); ++i)
            if (usable[i].device_type == want &&
                (best < 0 || usable[i].video_memory > usable[best].video_memory))
                best = static_cast<int>(i);
        if (best >= 0) return static_cast<size_t>(best);
    } else {
        // True here for a number translated above, which by now is an index into usable. Text such
        // as "4090" fails the length test and is searched for in the names.
        bool all_digits = !o.empty() && o.size() <= 2;
        for (char c : o)
            all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
        if (all_digits) {
            size_t n = std::stoul(o);
            if (n < usable.size()) return n;
        } else {
            // The first GPU whose name contains the text wins, in enumeration order, so a short
            // text that fits several GPUs does not go by rank or memory.
            for (size_t i = 0; i < usable.size(); ++i)
                if (lower(usable[i].name).find(o) != std::string::npos) return i;
        }
    }
    // Reached by every kind of override that found nothing.
    override_matched = false;
    return default_gpu(usable);
}

// Looks at device-local memory types the CPU cannot see and keeps the last of them twice: a among
// those without AMD's device-coherent flag, b among all. The answer is yes when a is protected and
// b is not. With a plain type, then a protected one, then a device-coherent one, a ends as the
// protected type and b as the coherent one, which gives true. With no such types both stay 0,
// which gives false.
bool coherent_memory_auto(const VkPhysicalDeviceMemoryProperties& mp) {
    VkMemoryPropertyFlags a = 0, b = 0;
    for (uint32_t i = 0; i < mp.memoryTypeCount; ++i) {
        VkMemoryPropertyFlags f = mp.memoryTypes[i].propertyFlags;
        const bool dl = f & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, hv = f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        // Later types overwrite earlier ones on purpose in both lines: what counts is which type
        // comes last in the driver's order.
        if (dl && !hv && !(f & VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD)) a = f;
        if (dl && !hv) b = f;
    }
    return (a & VK_MEMORY_PROPERTY_PROTECTED_BIT) && !(b & VK_MEMORY_PROPERTY_PROTECTED_BIT);
}

// Fills d from top to bottom and returns true when everything is in place. On failure it sets
// reason and returns at once, leaving what was made so far in d for shut_down_device. That is why
// a failed create call resets its handle to null before returning. d.extras must exist before the
// call.
bool init_device(Device& d, const DeviceOptions& options, std::string& reason) {
    // Taken once, so that every hook below runs over the same set of clients in the same order.
    const std::vector<DeviceClient> clients = device_clients();
    auto& vk = vk_entry_points;
    DeviceExtras& ex = *d.extras;
    // 1. Options.
    const bool want_validation =
        options.validation >= 0 ? options.validation == 1 : get_bool("gfx", "validation", false);
    // As with validation above, a negative option means not given and leaves the choice to the
    // setting. Given, 1 turns it on and any other value from 0 up turns it off.
    const bool headless = options.headless >= 0 ? options.headless == 1 : get_bool("gfx", "headless", false);
    const std::string gpu_override = !options.gpu.empty() ? options.gpu : get_string("gfx", "gpu", "");
    d.headless = headless;
    // Every object gauge exists before any allocator lock is taken: making one registers it
    // under the metrics lock, under which gauge reads walk the allocator's locks.
    for (GaugeCounter& (*g)() :
         {vk_buffers_gauge, vk_buffers_bytes_gauge, vk_images_gauge, vk_images_bytes_gauge,
          vk_image_views_gauge, vk_memory_allocs_gauge, vk_memory_bytes_gauge, vk_command_pools_gauge,
          vk_command_buffers_gauge, vk_fences_gauge})
        g();

    // 2. Layer scan before the loader loads.
    scan_vulkan_layers_once();

    // 3, 4. Loader and its version. The driver reads its shader-cache variables when it loads.
    for (const DeviceClient& c : clients)
        if (c.before_loader) c.before_loader();
    if (!load_vulkan_loader(&reason)) return false;
    // A client may wrap the instance and the device from their creation (Streamline for DLSS).
    for (const DeviceClient& c : clients)
        if (c.wrap_loader)
            if (PFN_vkGetInstanceProcAddr wrapped = c.wrap_loader()) load_vulkan_from(wrapped);
    // A Vulkan 1.0 loader has no vkEnumerateInstanceVersion, so a null entry means too old. The
    // null test has to come first in the condition below.
    uint32_t loader_version = 0;
    if (!vk.vkEnumerateInstanceVersion || vk.vkEnumerateInstanceVersion(&loader_version) != VK_SUCCESS ||
        loader_version < kApi13) {
        reason = "Vulkan 1.3 is required; the loader offers less";
        return false;
    }
    // 5. Window.
    if (!headless && !has_platform_window()) {
        reason = "no platform window: create one (platform::create_window) or run headless";
        return false;
    }
    // 6. Layers and instance extensions.
    uint32_t n = 0;
    // The usual pair of calls: the first asks for the count, the second fills the array. The
    // second may write fewer entries and lowers n, hence the resize after it, without which empty
    // records would stay at the end. The same pattern returns for extensions, GPUs and queue
    // families.
    vk.vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> layers(n);
    vk.vkEnumerateInstanceLayerProperties(&n, layers.data());
    layers.resize(n);
    n = 0;
    vk.vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> inst_exts(n);
    vk.vkEnumerateInstanceExtensionProperties(nullptr, &n, inst_exts.data());
    inst_exts.resize(n);

    std::vector<const char*> enabled_layers;
    // Owns the window layer's extension names, while enabled_inst holds pointers into these
    // strings. It must live, and not change, until vkCreateInstance returns.
    std::vector<std::string> ext_storage;
    std::vector<const char*> enabled_inst;
    // 7. Validation layer.
    static const char* kValidation = "VK_LAYER_KHRONOS_validation";
    if (want_validation) {
        bool found = false;
        for (auto& l : layers)
            found = found || std::strcmp(l.layerName, kValidation) == 0;
        if (found) {
            enabled_layers.push_back(kValidation);
            // Set only when the layer is really installed, not when it was merely asked for. The
            // debug messenger and synchronization validation both depend on it.
            d.validation = true;
            // The layer's own extensions are listed only when asked with its name.
            n = 0;
            vk.vkEnumerateInstanceExtensionProperties(kValidation, &n, nullptr);
            std::vector<VkExtensionProperties> layer_exts(n);
            vk.vkEnumerateInstanceExtensionProperties(kValidation, &n, layer_exts.data());
            layer_exts.resize(n);
            // Merges the layer's extensions into the general list without duplicates, so the
            // checks for debug utils and validation features below also see those that the layer
            // itself brings.
            for (auto& e : layer_exts)
                if (!listed(inst_exts, e.extensionName)) inst_exts.push_back(e);
        } else {
            log_message(LOG_WARN, "gfx",
                        "validation requested but %s is not installed (Vulkan SDK): continuing without",
                        kValidation);
        }
    }
    // 8. Window extensions.
    bool get_surface_caps2 = false;
    if (!headless) {
        ext_storage = platform_instance_extensions();
        bool surface_ext = false;
        for (auto& e : ext_storage) {
            enabled_inst.push_back(e.c_str());
            surface_ext = surface_ext || e == VK_KHR_SURFACE_EXTENSION_NAME;
        }
        // Both build on VK_KHR_surface, which the window layer asks for.
        if (surface_ext && listed(inst_exts, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME)) {
            enabled_inst.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
            d.swapchain_colorspace = true;
        }
        if (surface_ext && listed(inst_exts, VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME)) {
            enabled_inst.push_back(VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME);
            // Remembered for the swapchain step, since the device extension for exclusive full
            // screen builds on this instance extension.
            get_surface_caps2 = true;
        }
    }
    // 9. Debug utils.
    if (listed(inst_exts, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
        enabled_inst.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        d.debug_utils = true;
        // The extension is enabled whenever it is offered, but messages are received only while
        // the validation layer is on.
        d.debug_messenger_on = d.validation;
    }
    // 10. Synchronization validation.
    bool validation_features = false;
    if (d.validation && listed(inst_exts, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME)) {
        enabled_inst.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
        validation_features = true;
    }
    // 11. What the clients ask of the instance (XeSS, when it was chosen).
    for (const DeviceClient& c : clients)
        if (c.instance_extensions) c.instance_extensions(inst_exts, enabled_inst);
    // 12. Instance.
    VkApplicationInfo app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = options.app_name.c_str();
    app.applicationVersion = 1;
    app.pEngineName = "zelk";
    app.engineVersion = 1;
    app.apiVersion = kApi13;
    VkDebugUtilsMessengerCreateInfoEXT mci = vk_struct<VkDebugUtilsMessengerCreateInfoEXT>(
        VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    mci.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    mci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    mci.pfnUserCallback = debug_messenger_callback;
    // The callback gets the extras object. It must therefore outlive the messenger and the
    // instance, which is why shut_down_device deletes it after both.
    mci.pUserData = &ex;
    VkValidationFeatureEnableEXT sync_validation =
        VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    VkValidationFeaturesEXT vf =
        vk_struct<VkValidationFeaturesEXT>(VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT);
    vf.enabledValidationFeatureCount = 1;
    vf.pEnabledValidationFeatures = &sync_validation;
    VkInstanceCreateInfo ici = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ici.pApplicationInfo = &app;
    ici.enabledLayerCount = static_cast<uint32_t>(enabled_layers.size());
    ici.ppEnabledLayerNames = enabled_layers.data();
    ici.enabledExtensionCount = static_cast<uint32_t>(enabled_inst.size());
    ici.ppEnabledExtensionNames = enabled_inst.data();
    if (validation_features) {
        // Chaining the messenger's create info to the instance's covers vkCreateInstance and
        // vkDestroyInstance, during which no messenger object exists. With validation features on,
        // it hangs behind that structure so that both reach the loader in one chain.
        vf.pNext = d.debug_messenger_on ? &mci : nullptr;
        ici.pNext = &vf;
    } else if (d.debug_messenger_on) {
        ici.pNext = &mci;
    }
    VkResult r = vk.vkCreateInstance(&ici, nullptr, &d.instance);
    if (r != VK_SUCCESS) {
        d.instance = VK_NULL_HANDLE;
        reason = "vkCreateInstance failed (" + std::to_string(r) + ")";
        return false;
    }
    // Loads the instance-level functions. The messenger, the surface and every GPU query below
    // need them, so nothing may come between the instance's creation and this.
    load_vulkan_instance(d.instance);
    if (d.debug_messenger_on && vk.vkCreateDebugUtilsMessengerEXT)
        vk.vkCreateDebugUtilsMessengerEXT(d.instance, &mci, nullptr, &d.debug_messenger);

    // 13. Surface.
    if (!headless) {
        // Made before the GPUs are looked at, since whether a queue family can present is asked
        // for this very surface.
        if (!create_platform_surface(d.instance, &d.surface)) {
            d.surface = VK_NULL_HANDLE;
            reason = "could not create the Vulkan surface for the window";
            return false;
        }
        // Tells shut_down_device to return the surface through the platform layer and not through
        // vkDestroySurfaceKHR.
        d.surface_from_platform = true;
    }

    // 14. GPUs.
    n = 0;
    vk.vkEnumeratePhysicalDevices(d.instance, &n, nullptr);
    std::vector<VkPhysicalDevice> phys(n);
    if (n) vk.vkEnumeratePhysicalDevices(d.instance, &n, phys.data());
    phys.resize(n);
    if (phys.empty()) {
        reason = "no Vulkan physical device";
        return false;
    }
    std::vector<GpuCandidate> usable;
    // One entry for each enumerated GPU: its index in usable, or -1. With the middle one of three
    // GPUs refused it reads {0, -1, 1}.
    std::vector<int> enum_to_usable;
    std::vector<std::pair<VkPhysicalDevice, uint32_t>> usable_devs; // device, queue family
    for (uint32_t i = 0; i < phys.size(); ++i) {
        VkPhysicalDeviceProperties p{};
        vk.vkGetPhysicalDeviceProperties(phys[i], &p);
        VkPhysicalDeviceMemoryProperties mp{};
        vk.vkGetPhysicalDeviceMemoryProperties(phys[i], &mp);
        GpuInfo g;
        g.index = i;
        g.name = p.deviceName;
        g.vendor_id = p.vendorID;
        g.device_id = p.deviceID;
        g.device_type = p.deviceType;
        g.api_version = p.apiVersion;
        g.driver_version = p.driverVersion;
        g.video_memory = largest_device_local_heap(mp);
        // Null for as long as the GPU qualifies. The tests run from version to features to
        // swapchain to queues, later ones are skipped once a reason is set, and the first reason
        // found is the one logged.
        const char* why = nullptr;
        uint32_t family = 0;
        if (p.apiVersion < kApi13) {
            why = "Vulkan 1.3 not supported";
        } else {
            // Asked only of a GPU that reports Vulkan 1.3, as the structure is not known to an
            // older one. Even there the two features are checked in the answer, not assumed.
            VkPhysicalDeviceVulkan13Features f13 = vk_struct<VkPhysicalDeviceVulkan13Features>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
            VkPhysicalDeviceFeatures2 f2 =
                vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &f13);
            vk.vkGetPhysicalDeviceFeatures2(phys[i], &f2);
            if (!f13.dynamicRendering || !f13.synchronization2)
                why = "dynamic rendering / synchronization2 missing";
        }
        if (!why && !headless) {
            uint32_t en = 0;
            vk.vkEnumerateDeviceExtensionProperties(phys[i], nullptr, &en, nullptr);
            std::vector<VkExtensionProperties> de(en);
            vk.vkEnumerateDeviceExtensionProperties(phys[i], nullptr, &en, de.data());
            de.resize(en);
            if (!listed(de, VK_KHR_SWAPCHAIN_EXTENSION_NAME)) why = "no VK_KHR_swapchain";
        }
        if (!why) {
            uint32_t qn = 0;
            vk.vkGetPhysicalDeviceQueueFamilyProperties(phys[i], &qn, nullptr);
            std::vector<VkQueueFamilyProperties> qf(qn);
            vk.vkGetPhysicalDeviceQueueFamilyProperties(phys[i], &qn, qf.data());
            bool found = false;
            // Takes the first family that does graphics and compute together and, with a window,
            // can present to the surface. All work goes to queues of this one family; a GPU that
            // spreads these abilities over several families is refused.
            for (uint32_t q = 0; q < qn && !found; ++q) {
                const VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
                if ((qf[q].queueFlags & need) != need) continue;
                if (!headless) {
                    VkBool32 present = VK_FALSE;
                    // present stays false when the function was not loaded, so the family is
                    // passed over and no null pointer is called.
                    if (vk.vkGetPhysicalDeviceSurfaceSupportKHR)
                        vk.vkGetPhysicalDeviceSurfaceSupportKHR(phys[i], q, d.surface, &present);
                    if (!present) continue;
                }
                family = q;
                found = true;
            }
            if (!found)
                why = headless ? "no graphics+compute queue" : "no queue family that draws and presents";
        }
        g.usable = why == nullptr;
        log_message(LOG_INFO, "gfx", "GPU %u: %s (%s, Vulkan %u.%u.%u, driver 0x%08x, %.1f GiB)%s%s", i,
                    p.deviceName, type_name(p.deviceType), VK_API_VERSION_MAJOR(p.apiVersion),
                    VK_API_VERSION_MINOR(p.apiVersion), VK_API_VERSION_PATCH(p.apiVersion), p.driverVersion,
                    static_cast<double>(g.video_memory) / (1ull << 30), why ? " NOT USABLE: " : "",
                    why ? why : "");
        if (g.usable) {
            enum_to_usable.push_back(static_cast<int>(usable.size()));
            usable.push_back({g.name, g.device_type, g.video_memory});
            usable_devs.push_back({phys[i], family});
        } else {
            enum_to_usable.push_back(-1);
        }
        // Refused GPUs are recorded too, so that positions in d.gpus match the numbers in the log
        // and those accepted as an override.
        d.gpus.push_back(g);
    }
    // 15, 16. Choice.
    if (usable.empty()) {
        reason = "no usable Vulkan 1.3 GPU";
        return false;
    }
    bool matched = true;
    const size_t pick = choose_gpu(usable, enum_to_usable, gpu_override, matched);
    d.override_matched = matched;
    d.physical_device = usable_devs[pick].first;
    d.queue_family = usable_devs[pick].second;
    // Goes back from the index in usable to the enumerated number, since chosen_gpu indexes
    // d.gpus. With {0, -1, 1} and pick 1, chosen_gpu becomes 2.
    for (size_t i = 0; i < enum_to_usable.size(); ++i)
        if (enum_to_usable[i] == static_cast<int>(pick)) d.chosen_gpu = i;
    if (!matched)
        log_message(LOG_WARN, "gfx", "gpu override '%s' matches no usable GPU: using the default",
                    gpu_override.c_str());
    log_message(LOG_INFO, "gfx", "using GPU %zu: %s%s", static_cast<size_t>(d.chosen_gpu),
                usable[pick].name.c_str(),
                !gpu_override.empty() && matched ? " (override)" : " (default rule)");

    // 17. Properties and device extensions.
    vk.vkGetPhysicalDeviceProperties(d.physical_device, &d.properties);
    ex.device_name = d.properties.deviceName;
    n = 0;
    vk.vkEnumerateDeviceExtensionProperties(d.physical_device, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> dev_exts(n);
    vk.vkEnumerateDeviceExtensionProperties(d.physical_device, nullptr, &n, dev_exts.data());
    dev_exts.resize(n);
    // Filled by the query below; the driver's identity decides the automatic choice for coherent
    // memory further down.
    VkPhysicalDeviceDriverProperties driver_props =
        vk_struct<VkPhysicalDeviceDriverProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    {
        VkPhysicalDeviceProperties2 p2 = vk_struct<VkPhysicalDeviceProperties2>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &driver_props);
        vk.vkGetPhysicalDeviceProperties2(d.physical_device, &p2);
    }
    // Kept in the extras because it is read again for the coherent memory rule, the heap log and
    // the companion device.
    vk.vkGetPhysicalDeviceMemoryProperties(d.physical_device, &ex.memory_properties);

    // 18. Optional extensions.
    OptionalFeatures of;
    // From here to the core feature query, every extension with a feature structure must be
    // enabled. One added later would join the chain unqueried, with its features still off.
    ExtensionPicker pick_ext{dev_exts, {}, nullptr};
    const bool interlock_on = pick_ext.enable(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME, &of.interlock);
    const bool atomic_float_on = pick_ext.enable(VK_EXT_SHADER_ATOMIC_FLOAT_EXTENSION_NAME, &of.atomic_float);
    const bool fault_on = get_bool("gfx", "device_fault", true) &&
                          pick_ext.enable(VK_EXT_DEVICE_FAULT_EXTENSION_NAME, &of.fault);
    // "all" is no boolean: the extension is wanted for every value that turns checkpoints on.
    const std::string ckpt = to_lower_ascii(get_string("gfx", "gpu_checkpoints", "false"));
    if (ckpt == "all" || ckpt == "1" || ckpt == "true" || ckpt == "on" || ckpt == "yes") {
        // The two kinds of GPU progress marker exclude each other: AMD's is tried only when
        // NVIDIA's is not offered, and the flag records which one is in use. Both flags stay false
        // when neither is.
        if (pick_ext.enable(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME))
            d.nv_checkpoints = true;
        else if (pick_ext.enable(VK_AMD_BUFFER_MARKER_EXTENSION_NAME))
            d.amd_buffer_markers = true;
    }
    const bool clip_control_on = pick_ext.enable(VK_EXT_DEPTH_CLIP_CONTROL_EXTENSION_NAME, &of.clip_control);
    const bool clip_enable_on = pick_ext.enable(VK_EXT_DEPTH_CLIP_ENABLE_EXTENSION_NAME, &of.clip_enable);
    const bool border_on = pick_ext.enable(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME, &of.border);
    const bool eds3_on = pick_ext.enable(VK_EXT_EXTENDED_DYNAMIC_STATE_3_EXTENSION_NAME, &of.eds3);
    const bool vertex_input_on =
        pick_ext.enable(VK_EXT_VERTEX_INPUT_DYNAMIC_STATE_EXTENSION_NAME, &of.vertex_input);
    const bool unused_on =
        pick_ext.enable(VK_EXT_DYNAMIC_RENDERING_UNUSED_ATTACHMENTS_EXTENSION_NAME, &of.unused_attachments);
    const bool xfb_on = pick_ext.enable(VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME, &of.xfb);
    bool uint8_on = pick_ext.enable(VK_EXT_INDEX_TYPE_UINT8_EXTENSION_NAME, &of.uint8);
    // Falls back to the KHR name with the same structure. It is linked at most once, since a
    // failed enable does not touch the chain.
    if (!uint8_on) uint8_on = pick_ext.enable(VK_KHR_INDEX_TYPE_UINT8_EXTENSION_NAME, &of.uint8);
    bool gpl_on = false;
    if (pick_ext.has(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME) &&
        pick_ext.has(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME)) {
        // Both names were checked beforehand, because the EXT extension requires the KHR one:
        // enabling it alone would not be valid.
        gpl_on = pick_ext.enable(VK_EXT_GRAPHICS_PIPELINE_LIBRARY_EXTENSION_NAME, &of.gpl);
        pick_ext.enable(VK_KHR_PIPELINE_LIBRARY_EXTENSION_NAME);
    }
    bool present_id_on = false, low_latency_listed = false;
    if (!headless) {
        d.hdr_metadata = pick_ext.enable(VK_EXT_HDR_METADATA_EXTENSION_NAME);
        present_id_on = pick_ext.enable(VK_KHR_PRESENT_ID_EXTENSION_NAME, &of.present_id);
        // Only noted here and enabled further down. It is tied to present ids, which mark the
        // frames that the latency calls refer to.
        low_latency_listed = present_id_on && pick_ext.has(VK_NV_LOW_LATENCY_2_EXTENSION_NAME);
    }
    // Frame generation is not part of this build, so present wait only needs the present log.
    bool present_wait_on = false;
    // Waiting for a present needs an id to wait for, so this depends on the present id extension
    // as well as on the setting.
    if (get_bool("gfx", "present_log", true) && present_id_on)
        present_wait_on = pick_ext.enable(VK_KHR_PRESENT_WAIT_EXTENSION_NAME, &of.present_wait);
    bool low_latency_on = low_latency_listed && pick_ext.enable(VK_NV_LOW_LATENCY_2_EXTENSION_NAME);
    bool anti_lag_on = !headless && pick_ext.enable(VK_AMD_ANTI_LAG_EXTENSION_NAME, &of.anti_lag);
    const bool budget_on = pick_ext.enable(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    bool priority_on = false, pageable_on = false;
    const bool pageable_setting = get_bool("gfx", "pageable_memory", true);
    if (pageable_setting) {
        priority_on = pick_ext.enable(VK_EXT_MEMORY_PRIORITY_EXTENSION_NAME, &of.priority);
        // The pageable memory extension requires the priority one, hence the nesting. Turning the
        // setting off leaves out both.
        if (priority_on)
            pageable_on = pick_ext.enable(VK_EXT_PAGEABLE_DEVICE_LOCAL_MEMORY_EXTENSION_NAME, &of.pageable);
    }
    d.external_memory_host = pick_ext.enable(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    d.push_descriptor = pick_ext.enable(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    const bool robustness_on = pick_ext.enable(VK_EXT_PIPELINE_ROBUSTNESS_EXTENSION_NAME, &of.robustness);
    const bool shading_rate_on =
        pick_ext.enable(VK_KHR_FRAGMENT_SHADING_RATE_EXTENSION_NAME, &of.shading_rate);
    if (!pick_ext.enable(VK_KHR_COMPUTE_SHADER_DERIVATIVES_EXTENSION_NAME, &of.derivatives))
        pick_ext.enable(VK_NV_COMPUTE_SHADER_DERIVATIVES_EXTENSION_NAME, &of.derivatives);
    bool coherent_on = false;
    {
        // By default this is considered only on Mesa's RADV driver, and there only when the order
        // of the memory types calls for it. An explicit [gfx] amd_coherent_memory replaces the
        // rule, but the extension must still be offered.
        const bool automatic =
            driver_props.driverID == VK_DRIVER_ID_MESA_RADV && coherent_memory_auto(ex.memory_properties);
        if (tri_state_setting("amd_coherent_memory", automatic))
            coherent_on = pick_ext.enable(VK_AMD_DEVICE_COHERENT_MEMORY_EXTENSION_NAME, &of.coherent);
    }
    // 19. Robustness level.
    uint32_t robustness_level = 1;
    if (robustness_on && pick_ext.has(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME)) {
        // A query of its own, kept out of the device's chain: this structure ends with the block,
        // and a pointer to it in the chain would dangle by the time vkCreateDevice reads it. The
        // level goes from 1 to 2 only if the GPU has robustBufferAccess2.
        VkPhysicalDeviceRobustness2FeaturesEXT r2 = vk_struct<VkPhysicalDeviceRobustness2FeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT);
        VkPhysicalDeviceFeatures2 f2 =
            vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &r2);
        vk.vkGetPhysicalDeviceFeatures2(d.physical_device, &f2);
        if (r2.robustBufferAccess2) {
            pick_ext.enable(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
            robustness_level = 2;
        }
    }

    // 20. What the clients ask of the device (their structures join the chain filled below).
    for (const DeviceClient& c : clients)
        if (c.device_extensions)
            c.device_extensions(d.instance, d.physical_device, dev_exts, pick_ext.enabled, pick_ext.head);
    // 21. Feature query: the device is made with what it answers, less a few.
    CoreFeatures core(d.physical_device, pick_ext.head);
    // The same structures serve twice: filled by the query, then passed to vkCreateDevice. Every
    // feature still set in them is thereby enabled, so changes to the chain must come before the
    // device is made.
    VkPhysicalDeviceFeatures2& features = core.features;
    const VkPhysicalDeviceVulkan11Features& f11 = core.f11;
    const VkPhysicalDeviceVulkan12Features& f12 = core.f12;
    const VkPhysicalDeviceVulkan13Features& f13 = core.f13;
    // Switches this one off again between the query and the device's creation, which leaves the
    // rest of the fault extension as the driver answered.
    of.fault.deviceFaultVendorBinary = VK_FALSE;

    // 22. Flags.
    const VkPhysicalDeviceFeatures& cf = features.features;
    // From here on the flags tell the rest of the renderer what it may use. They are read from the
    // very structures the device is made with, so a flag is true only for a feature that gets
    // enabled.
    d.subgroup_size_control = f13.subgroupSizeControl;
    d.compute_full_subgroups = f13.computeFullSubgroups;
    d.texture_compression_bc = cf.textureCompressionBC;
    d.texture_compression_astc_ldr = cf.textureCompressionASTC_LDR;
    d.texture_compression_etc2 = cf.textureCompressionETC2;
    d.sampler_anisotropy = cf.samplerAnisotropy;
    d.independent_blend = cf.independentBlend;
    d.depth_clamp = cf.depthClamp;
    d.fill_mode_non_solid = cf.fillModeNonSolid;
    d.timeline_semaphore = f12.timelineSemaphore;
    d.geometry_shader = cf.geometryShader;
    d.shader_float64 = cf.shaderFloat64;
    d.shader_int64 = cf.shaderInt64;
    d.dual_src_blend = cf.dualSrcBlend;
    d.logic_op = cf.logicOp;
    d.multi_viewport = cf.multiViewport;
    d.depth_bounds = cf.depthBounds;
    d.depth_bias_clamp = cf.depthBiasClamp;
    d.wide_lines = cf.wideLines;
    d.large_points = cf.largePoints;
    d.image_cube_array = cf.imageCubeArray;
    d.shader_draw_parameters = f11.shaderDrawParameters;
    d.sampler_mirror_clamp_to_edge = f12.samplerMirrorClampToEdge;
    d.host_query_reset = f12.hostQueryReset;
    // Needs both features: indexing descriptors as such, and indexing sampled images with a value
    // that differs within one draw.
    d.descriptor_indexing = f12.descriptorIndexing && f12.shaderSampledImageArrayNonUniformIndexing;
    // An extension can be offered while its feature is false, so both are tested here and in most
    // of the flags below. The first operand also guards structures that were never queried.
    d.fragment_shader_interlock = interlock_on && of.interlock.fragmentShaderPixelInterlock;
    d.depth_clip_control = clip_control_on && of.clip_control.depthClipControl;
    d.depth_clip_enable = clip_enable_on && of.clip_enable.depthClipEnable;
    d.vertex_input_dynamic_state = vertex_input_on && of.vertex_input.vertexInputDynamicState;
    d.dynamic_rendering_unused_attachments =
        unused_on && of.unused_attachments.dynamicRenderingUnusedAttachments;
    d.transform_feedback = xfb_on && of.xfb.transformFeedback;
    d.index_type_uint8 = uint8_on && of.uint8.indexTypeUint8;
    // Colours without a stated format are required too. A GPU that has custom border colours only
    // with a format counts as having none.
    d.custom_border_color =
        border_on && of.border.customBorderColors && of.border.customBorderColorWithoutFormat;
    // Goes by the extension alone. Its many single features are not looked at here, so true does
    // not promise any particular dynamic state.
    d.extended_dynamic_state3 = eds3_on;
    d.device_fault = fault_on && of.fault.deviceFault;
    d.shader_atomic_float_add = atomic_float_on && of.atomic_float.shaderBufferFloat32AtomicAdd;
    d.occlusion_queries = true;
    d.occlusion_query_precise = cf.occlusionQueryPrecise;
    d.pipeline_statistics_query = cf.pipelineStatisticsQuery;
    d.sparse_binding = cf.sparseBinding;
    d.sparse_residency_image_2d = cf.sparseResidencyImage2D;
    d.sparse_residency_image_3d = cf.sparseResidencyImage3D;
    d.sparse_residency_aliased = cf.sparseResidencyAliased;
    d.fragment_shading_rate = shading_rate_on && of.shading_rate.pipelineFragmentShadingRate;
    d.present_id = present_id_on && of.present_id.presentId;
    // The chain of dependence holds for features as for extensions: if the present id feature is
    // off, neither present wait nor low latency is reported, whatever the driver lists.
    d.present_wait = d.present_id && present_wait_on && of.present_wait.presentWait;
    d.low_latency2 = d.present_id && low_latency_on;
    d.anti_lag = anti_lag_on && of.anti_lag.antiLag;
    if (d.transform_feedback) {
        VkPhysicalDeviceTransformFeedbackPropertiesEXT xp =
            vk_struct<VkPhysicalDeviceTransformFeedbackPropertiesEXT>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_PROPERTIES_EXT);
        VkPhysicalDeviceProperties2 p2 =
            vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &xp);
        vk.vkGetPhysicalDeviceProperties2(d.physical_device, &p2);
        d.transform_feedback_queries = xp.transformFeedbackQueries;
    }
    if (gpl_on && of.gpl.graphicsPipelineLibrary) {
        VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT gp =
            vk_struct<VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_GRAPHICS_PIPELINE_LIBRARY_PROPERTIES_EXT);
        VkPhysicalDeviceProperties2 p2 =
            vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &gp);
        vk.vkGetPhysicalDeviceProperties2(d.physical_device, &p2);
        log_message(LOG_INFO, "gfx",
                    "pipeline libraries: fast linking %d, independent interpolation decoration %d",
                    gp.graphicsPipelineLibraryFastLinking,
                    gp.graphicsPipelineLibraryIndependentInterpolationDecoration);
        // Having the feature is not enough: the flag also needs independent interpolation
        // decoration, which lets the interpolation qualifiers of separately compiled vertex and
        // fragment stages differ. Without it a GPU counts as having no pipeline libraries. Fast
        // linking is only logged.
        d.graphics_pipeline_library = gp.graphicsPipelineLibraryIndependentInterpolationDecoration == VK_TRUE;
    }
    // 23, 24.
    if (coherent_on && of.coherent.deviceCoherentMemory)
        log_message(LOG_INFO, "gfx",
                    "device coherent memory enabled, so FSR 3 does not allocate in protected memory ([gfx] "
                    "amd_coherent_memory)");
    // 0 means pipelines cannot ask for robust access, 1 that they can, and 2 that
    // robustBufferAccess2 is there as well. Where the pipeline feature is missing, the level found
    // above is dropped to 0.
    d.ubo_robustness = robustness_on && of.robustness.pipelineRobustness ? robustness_level : 0;
    // 25.
    log_message(LOG_INFO, "gfx", "texture compression on this GPU: BC %s, ASTC-LDR %s, ETC2 %s",
                d.texture_compression_bc ? "yes" : "no", d.texture_compression_astc_ldr ? "yes" : "no",
                d.texture_compression_etc2 ? "yes" : "no");
    log_message(LOG_INFO, "gfx",
                "features: geometry %d float64 %d int64 %d dualSrc %d logicOp %d multiViewport %d drawParams "
                "%d descIndexing %d "
                "interlock %d depthClipControl %d customBorder %d hostMemImport %d pushDesc %d uboRobustness "
                "%d deviceFault %d "
                "gpuCheckpoints %d amdMarkers %d",
                d.geometry_shader, d.shader_float64, d.shader_int64, d.dual_src_blend, d.logic_op,
                d.multi_viewport, d.shader_draw_parameters, d.descriptor_indexing,
                d.fragment_shader_interlock, d.depth_clip_control, d.custom_border_color,
                d.external_memory_host, d.push_descriptor, d.ubo_robustness, d.device_fault, d.nv_checkpoints,
                d.amd_buffer_markers);
    if (!d.shader_float64)
        log_message(LOG_WARN, "gfx",
                    "this GPU has no 64-bit float math (shaderFloat64): the shaders that use doubles are "
                    "made 32-bit as they "
                    "load ([gfx] lower_float64). If the GPU still hangs, set [setup] intel_shaders = true in "
                    "Tervalis.ini and "
                    "press Set up (it translates the shaders without doubles)");
    // 26. Properties.
    {
        VkPhysicalDeviceVulkan11Properties p11 = vk_struct<VkPhysicalDeviceVulkan11Properties>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES);
        VkPhysicalDeviceVulkan13Properties p13 = vk_struct<VkPhysicalDeviceVulkan13Properties>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES);
        VkPhysicalDeviceExternalMemoryHostPropertiesEXT hp =
            vk_struct<VkPhysicalDeviceExternalMemoryHostPropertiesEXT>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT);
        p11.pNext = &p13;
        // The host memory structure may be chained only with its extension enabled. Otherwise its
        // alignment is not read either and the device reports 0.
        if (d.external_memory_host) p13.pNext = &hp;
        VkPhysicalDeviceProperties2 p2 =
            vk_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &p11);
        vk.vkGetPhysicalDeviceProperties2(d.physical_device, &p2);
        d.subgroup_size = p11.subgroupSize;
        d.subgroup_supported_operations = p11.subgroupSupportedOperations;
        d.min_subgroup_size = p13.minSubgroupSize;
        d.max_subgroup_size = p13.maxSubgroupSize;
        d.max_compute_workgroup_subgroups = p13.maxComputeWorkgroupSubgroups;
        d.required_subgroup_size_stages = p13.requiredSubgroupSizeStages;
        d.max_buffer_size = p13.maxBufferSize;
        d.min_imported_host_pointer_alignment =
            d.external_memory_host ? hp.minImportedHostPointerAlignment : 0;
        d.max_memory_allocation_count = d.properties.limits.maxMemoryAllocationCount;
        log_message(LOG_INFO, "gfx",
                    "subgroup: native %u, range %u..%u, required stages 0x%x, size control %u, full compute "
                    "%u, max workgroup subgroups %u",
                    d.subgroup_size, d.min_subgroup_size, d.max_subgroup_size,
                    d.required_subgroup_size_stages, d.subgroup_size_control ? 1u : 0u,
                    d.compute_full_subgroups ? 1u : 0u, d.max_compute_workgroup_subgroups);
    }
    // 27. Swapchain.
    if (!headless) {
        // These extensions can come after the feature query because no feature structure goes with
        // them. Every usable GPU has the swapchain extension, since selection with a window
        // required it.
        pick_ext.enable(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
        if (get_surface_caps2 && pick_ext.enable(VK_EXT_FULL_SCREEN_EXCLUSIVE_EXTENSION_NAME))
            d.full_screen_exclusive = true;
    }
    // 28. Queues.
    uint32_t qn = 0;
    vk.vkGetPhysicalDeviceQueueFamilyProperties(d.physical_device, &qn, nullptr);
    std::vector<VkQueueFamilyProperties> qf(qn);
    vk.vkGetPhysicalDeviceQueueFamilyProperties(d.physical_device, &qn, qf.data());
    // How many queues the chosen family really has. Asking vkCreateDevice for more than this is
    // not valid.
    const uint32_t family_queues = qf[d.queue_family].queueCount;
    uint32_t async_index = 0;
    bool async_on = false;
    // A client's queues are queues 1 to n of the graphics family (FSR 3 frame generation's three).
    uint32_t client_queues = 0;
    for (const DeviceClient& c : clients)
        if (c.extra_queues) client_queues = c.extra_queues(family_queues);
    if (headless) {
        log_message(LOG_INFO, "gfx", "async compute: off (headless)");
    } else {
        std::string setting = lower(get_string("gfx", "async_compute", "off"));
        if (setting.empty()) setting = "off";
        // "auto" means on for every vendor but Intel, whose PCI vendor id this is; the quirks
        // below test the same number. Unknown text counts as off.
        const bool asked = setting == "on" || setting == "true" || setting == "1" ||
                           (setting == "auto" && d.properties.vendorID != 0x8086);
        const char* result = "off (setting or vendor)";
        if (asked) {
            // Queue 0 is the main queue and the clients' follow it, so the async queue comes after
            // both. With three client queues its index is 4 and the family needs at least five;
            // with four queues async compute stays off.
            async_index = client_queues + 1;
            if (family_queues <= async_index) {
                log_message(LOG_INFO, "gfx",
                            "async compute: off (the graphics family has %u queue(s), none to spare)",
                            family_queues);
                result = "off (no queue to spare or no family)";
            } else {
                async_on = true;
                result = "on";
            }
        }
        log_message(LOG_INFO, "gfx",
                    "async compute: [gfx] async_compute = '%s', vendor 0x%04x, family %u of %u, %u queue(s) "
                    "in it, %u for frame generation -> %s",
                    setting.c_str(), d.properties.vendorID, d.queue_family, qn, family_queues, client_queues,
                    result);
    }
    // One entry for each queue, in index order: the main one, the clients' and, if on, the async
    // one. Three client queues plus async give five entries, of which the last is lowered to 0.5
    // so that async work yields to the others.
    std::vector<float> priorities(1 + client_queues + (async_on ? 1 : 0), 1.0f);
    if (async_on) priorities.back() = 0.5f;
    VkDeviceQueueCreateInfo qci =
        vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qci.queueFamilyIndex = d.queue_family;
    qci.queueCount = static_cast<uint32_t>(priorities.size());
    qci.pQueuePriorities = priorities.data();
    VkDeviceMemoryOverallocationCreateInfoAMD overalloc =
        vk_struct<VkDeviceMemoryOverallocationCreateInfoAMD>(
            VK_STRUCTURE_TYPE_DEVICE_MEMORY_OVERALLOCATION_CREATE_INFO_AMD);
    overalloc.overallocationBehavior = VK_MEMORY_OVERALLOCATION_BEHAVIOR_ALLOWED_AMD;
    bool overalloc_on = false;
    // The device's chain starts at the core features. The overallocation structure, when used,
    // goes in front of them: it belongs to the device's creation and not to the feature query, so
    // it could not join the picker's chain.
    void* chain = &features;
    if (get_bool("gfx", "amd_overallocation", true) &&
        pick_ext.enable(VK_AMD_MEMORY_OVERALLOCATION_BEHAVIOR_EXTENSION_NAME)) {
        overalloc.pNext = chain;
        chain = &overalloc;
        overalloc_on = true;
    }
    // 29. Device.
    VkDeviceCreateInfo dci = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    dci.pNext = chain;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    dci.enabledExtensionCount = static_cast<uint32_t>(pick_ext.enabled.size());
    dci.ppEnabledExtensionNames = pick_ext.enabled.data();
    r = vk.vkCreateDevice(d.physical_device, &dci, nullptr, &d.device);
    if (r != VK_SUCCESS) {
        d.device = VK_NULL_HANDLE;
        reason = "vkCreateDevice failed (" + std::to_string(r) + ")";
        return false;
    }
    // A wrapping client sees the device (DLSS-G is unloaded again where the GPU cannot run it).
    for (const DeviceClient& c : clients)
        if (c.device_made) c.device_made(d.physical_device);
    // Fills the entry table with this device's functions. The queue, allocator and command pool
    // calls below go through that table, so they have to come later.
    load_vulkan_device(d.device); // also places the memory hooks
    log_message(LOG_INFO, "gfx",
                "memory limits: maxMemoryAllocationCount %u, minImportedHostPointerAlignment %llu, external "
                "host %d, memory budget %d, overallocation allowed %d",
                d.max_memory_allocation_count,
                static_cast<unsigned long long>(d.min_imported_host_pointer_alignment),
                d.external_memory_host, budget_on, overalloc_on);
    // Logs each heap with the memory types that live in it, as index and property flags; an item
    // reads like "2:0x1".
    const VkPhysicalDeviceMemoryProperties& mp = ex.memory_properties;
    for (uint32_t h = 0; h < mp.memoryHeapCount; ++h) {
        std::string types;
        for (uint32_t t = 0; t < mp.memoryTypeCount; ++t) {
            if (mp.memoryTypes[t].heapIndex != h) continue;
            char item[32];
            std::snprintf(item, sizeof item, "%s%u:0x%x", types.empty() ? "" : " ", t,
                          mp.memoryTypes[t].propertyFlags);
            types += item;
        }
        const bool local = mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
        log_message(LOG_INFO, "gfx", "memory heap %u: %.2f GiB%s, types (index:flags) %s", h,
                    static_cast<double>(mp.memoryHeaps[h].size) / (1ull << 30), local ? " device-local" : "",
                    types.c_str());
    }
    // Has to precede the allocator step, which reads largest_heap to choose the block size.
    set_largest_vram_heap(largest_device_local_heap(mp));
    // 30. Queues.
    vk.vkGetDeviceQueue(d.device, d.queue_family, 0, &d.queue);
    if (async_on) {
        // The index must lie within the count passed to vkCreateDevice. That holds because
        // async_on also added the last entry to priorities.
        vk.vkGetDeviceQueue(d.device, d.queue_family, async_index, &d.async_compute_queue);
        log_message(LOG_INFO, "gfx", "async compute: queue %u of family %u ([gfx] async_compute)",
                    async_index, d.queue_family);
    }
    // How many bits of a timestamp from this family mean anything. 0 means its queues cannot write
    // timestamps.
    d.timestamp_valid_bits = qf[d.queue_family].timestampValidBits;
    for (const DeviceClient& c : clients)
        if (c.queues_ready) c.queues_ready(d, c.extra_queues ? client_queues : 0);

    // 31. Allocator.
    AllocatorCreateInfo aci = allocator_info(d);
    // The allocator may use the budget query only if its extension was enabled on the device, so
    // the flag follows budget_on and not the setting of any key.
    if (budget_on) aci.flags |= ALLOCATOR_CREATE_MEMORY_BUDGET;
    // Needs the feature as well as the extension, since passing a priority with an allocation is
    // valid only when the feature is enabled.
    if (priority_on && of.priority.memoryPriority) aci.flags |= ALLOCATOR_CREATE_MEMORY_PRIORITY;
    budget_from_driver = budget_on;
    {
        const std::string key = get_string("gfx", "video_block_mb", "auto");
        const std::string v = lower(key);
        // Block size in MiB, where 0 means leaving the allocator's own default in place.
        int64_t mb = 0;
        if (v.empty() || v == "auto") {
            // The limit is 8.5 GiB in bytes. An 8 GiB card gets 32 MiB blocks, which are easier to
            // empty and give back; a 12 GiB card, or a heap of unknown size, keeps the default.
            mb = largest_heap > 0 && largest_heap <= 9126805504ull ? 32 : 0;
        } else {
            // A given size is held to 0 to 1024 and raised to 16 when it is from 1 to 15: 5
            // becomes 16, 2000 becomes 1024, and a negative number becomes 0, the default.
            mb = std::clamp<int64_t>(get_int("gfx", "video_block_mb", 0), 0, 1024);
            if (mb >= 1 && mb <= 15) mb = 16;
        }
        // The shift by 20 turns MiB into bytes: 32 becomes 33,554,432.
        if (mb) aci.preferred_large_heap_block_size = static_cast<VkDeviceSize>(mb) << 20;
        const std::string blocks = mb ? std::to_string(mb) + " MiB" : "256 MiB (the allocator's default)";
        log_message(LOG_INFO, "gfx",
                    "video memory blocks: %s ([gfx] video_block_mb = %s; largest video memory heap %.1f GiB)",
                    blocks.c_str(), key.c_str(), static_cast<double>(largest_heap) / (1ull << 30));
        // Kind pools.
        const std::string kp_key = get_string("gfx", "kind_pools", "auto");
        const std::string kp = lower(kp_key);
        const bool kp_asked =
            kp.empty() || kp == "auto" ? (mb >= 1 && mb <= 64) : get_bool("gfx", "kind_pools", false);
        // Separate pools need a known block size. On "auto" they come with blocks of 1 to 64 MiB;
        // with 128 MiB they must be asked for; at 0 they stay off even when asked for, and the log
        // line below says why.
        ex.kind_pools = kp_asked && mb != 0;
        // Read later by kind_pool for the size of its blocks and by kind_pool_wanted for its size
        // limit. It is 0 when the default blocks are used.
        ex.block_bytes = static_cast<uint64_t>(mb) << 20;
        log_message(
            LOG_INFO, "gfx",
            "video memory kinds kept apart: %s ([gfx] kind_pools = %s): render targets and storage images, "
            "and GPU-only buffers, in pools of their own, textures alone in the default blocks",
            ex.kind_pools ? "on"
                          : (kp_asked ? "off (needs small video blocks: [gfx] video_block_mb)" : "off"),
            kp_key.c_str());
        // Defragmentation.
        const std::string df_key = get_string("gfx", "defrag", "auto");
        const std::string df = lower(df_key);
        bool explicit_ask = false;
        // Defragmentation depends on the separate pools in both branches. On "auto" it simply
        // follows them; an explicit yes without them stays off, and explicit_ask is kept so that
        // the log can name the missing setting.
        if (df.empty() || df == "auto") {
            ex.defrag = ex.kind_pools;
        } else {
            explicit_ask = get_bool("gfx", "defrag", false);
            ex.defrag = explicit_ask && ex.kind_pools;
        }
        log_message(
            LOG_INFO, "gfx", "video memory defragmentation at loading screens: %s ([gfx] defrag = %s)",
            ex.defrag ? "on" : (explicit_ask ? "off (needs [gfx] kind_pools)" : "off"), df_key.c_str());
        log_message(LOG_INFO, "gfx",
                    "video memory over the budget: memory priority %d, pageable device-local memory %d "
                    "([gfx] pageable_memory = %d)",
                    (aci.flags & ALLOCATOR_CREATE_MEMORY_PRIORITY) ? 1 : 0, pageable_on ? 1 : 0,
                    pageable_setting ? 1 : 0);
        log_message(LOG_INFO, "gfx", "video memory budget: %s",
                    budget_on ? "from the OS (VK_EXT_memory_budget)" : "estimated (no VK_EXT_memory_budget)");
    }
    r = MemoryAllocator::create(aci, &d.allocator);
    if (r != VK_SUCCESS) {
        d.allocator = nullptr;
        reason = "vmaCreateAllocator failed (" + std::to_string(r) + ")";
        return false;
    }
    // Goes with unregister_vma_gauges, which shut_down_device calls before it destroys the
    // allocator.
    register_vma_gauges(d.allocator, d.properties.deviceType);

    // 32. Quirks.
    quirks.is_intel = d.properties.vendorID == 0x8086;
    quirks.intel_integrated =
        quirks.is_intel && d.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    quirks.budget_detail = tri_state_setting("budget_detail", quirks.is_intel);
    // Making textures by how full the budget is needs real budget numbers, so this stays off
    // without VK_EXT_memory_budget even when forced on.
    quirks.pressure_detail = tri_state_setting("pressure_detail", quirks.is_intel) && budget_on;
    quirks.intel_compat = tri_state_setting("intel_compat", quirks.is_intel);
    if (quirks.intel_compat)
        log_message(LOG_INFO, "gfx",
                    "GPU quirks: [gfx] intel_compat on: lean_draws, residency, batch_ubo_updates, "
                    "feedback_levels and depth_ro_sticky default to off, dispatch_barriers and game_barriers "
                    "to full (keys set in the ini still win)");
    if (quirks.is_intel || quirks.budget_detail || quirks.pressure_detail) {
        // Sized for the most heaps Vulkan allows, so that any heap index fits whatever the GPU
        // has.
        std::vector<HeapBudget> budgets(VK_MAX_MEMORY_HEAPS);
        d.allocator->get_heap_budgets(budgets.data());
        // Can be negative when there is no video heap; the log line below then shows a budget of 0
        // and leaves the array alone.
        const int32_t vh = video_heap_index(d.allocator);
        log_message(LOG_INFO, "gfx",
                    "GPU quirks: %s%s; video memory budget %.2f GiB; budget_detail %d (texture_detail = auto "
                    "goes by the budget), pressure_detail %d (textures made over 90%% of the budget leave "
                    "out their largest level) ([gfx] budget_detail, pressure_detail = auto|1|0)",
                    quirks.is_intel ? "Intel " : "",
                    quirks.is_intel ? (quirks.intel_integrated ? "integrated GPU" : "discrete GPU")
                                    : "not an Intel GPU (forced on)",
                    static_cast<double>(vh >= 0 ? budgets[vh].budget : 0) / (1ull << 30),
                    quirks.budget_detail, quirks.pressure_detail);
    }
    // 33. One-time submit objects.
    {
        VkCommandPoolCreateInfo pci =
            vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
        // Transient because each command buffer is used for one submission; the reset flag lets
        // buffers be reset one by one.
        pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pci.queueFamilyIndex = d.queue_family;
        // A failure here or for the fence below does not stop bring-up. The null handle makes
        // submit_once return false, and the gauges count only what was really made, to match the
        // subtraction at teardown.
        if (vk.vkCreateCommandPool(d.device, &pci, nullptr, &ex.once_pool) == VK_SUCCESS)
            vk_command_pools_gauge().add(1);
        else
            ex.once_pool = VK_NULL_HANDLE;
        VkFenceCreateInfo fci = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
        if (vk.vkCreateFence(d.device, &fci, nullptr, &ex.once_fence) == VK_SUCCESS)
            vk_fences_gauge().add(1);
        else
            ex.once_fence = VK_NULL_HANDLE;
    }
    // 34.
    log_message(LOG_INFO, "gfx", "device ready: %s, queue family %u, validation %s, %s",
                d.properties.deviceName, d.queue_family, d.validation ? "on" : "off",
                headless ? "headless" : "window surface");
    return true;
}

// Returns a finished device that the caller owns, or null, with the reason in error if that was
// given.
std::unique_ptr<Device> create_device(const DeviceOptions& options, std::string* error) {
    auto device = std::make_unique<Device>();
    device->override_matched = true;
    // Owned by the Device through a bare pointer. shut_down_device deletes it, on the failure path
    // below as well.
    device->extras = new DeviceExtras();
    std::string reason;
    if (!init_device(*device, options, reason)) {
        log_message(LOG_ERROR, "gfx", "device creation failed: %s", reason.c_str());
        if (error) *error = reason;
        // Works on a device made halfway, because each step of the teardown first checks that its
        // handle or pointer is set.
        shut_down_device(*device);
        return nullptr;
    }
    // Done last, so that nobody who looks up the published device can find one that is still being
    // built.
    publish_device(device.get());
    return device;
}

// Undoes the bring-up from the end: clients, one-time objects, pools, allocator, device, surface,
// messenger, instance. Each parent goes after what was made from it, as Vulkan requires. Handles
// are set to null as they go, so what is already gone or was never made is skipped.
void shut_down_device(Device& d) noexcept {
    // First of all, so that nobody is handed the device while it is being taken apart.
    unpublish_device(&d);
    auto& vk = vk_entry_points;
    DeviceExtras* ex = d.extras;
    // The GPU may still be using what is about to be destroyed, so its queues are waited for, with
    // the time limit.
    if (d.device) bounded_device_wait(d);
    // What the clients made on the device (the upscalers' images and pipelines) goes first.
    for (const DeviceClient& c : device_clients())
        if (c.release) c.release(d);
    if (ex && d.device) {
        if (ex->once_fence) {
            vk.vkDestroyFence(d.device, ex->once_fence, nullptr);
            vk_fences_gauge().sub(1);
            ex->once_fence = VK_NULL_HANDLE;
        }
        if (ex->once_pool) {
            vk.vkDestroyCommandPool(d.device, ex->once_pool, nullptr);
            vk_command_pools_gauge().sub(1);
            ex->once_pool = VK_NULL_HANDLE;
        }
    }
    // Must come before the allocator is destroyed, as the gauges were registered with a pointer to
    // it.
    if (d.allocator) unregister_vma_gauges();
    if (ex && d.allocator) {
        {
            std::lock_guard<std::mutex> lock(ex->small_pool_mutex);
            for (auto& [type, pool] : ex->small_pools)
                d.allocator->destroy_pool(pool);
            ex->small_pools.clear();
        }
        std::vector<Image> held_back;
        {
            std::lock_guard<std::mutex> lock(ex->defrag_mutex);
            // A pass may still be open when the device closes. The context belongs to the
            // allocator and is ended before the pools and the allocator go; the null argument
            // means that no statistics are wanted.
            if (ex->defrag_context) d.allocator->end_defragmentation(ex->defrag_context, nullptr);
            ex->defrag_context = nullptr;
            ex->defrag_moving.clear();
            // Moves the list out under the lock, so that the images are freed after the lock is
            // released and with no defragmentation recorded as running.
            held_back.swap(ex->defrag_deferred);
        }
        // Images freed while a pass moved them, which nobody ended, go before their pools.
        for (Image& img : held_back)
            free_image(d, img);
        // Held to the end of this block, so kind_pool cannot add to the map while its pools are
        // being destroyed.
        std::lock_guard<std::mutex> lock(ex->kind_pool_mutex);
        for (auto& [key, pool] : ex->kind_pool_map)
            d.allocator->destroy_pool(pool);
        ex->kind_pool_map.clear();
    }
    if (d.allocator) {
        // Returns its memory blocks to the device and therefore has to run while the device still
        // exists.
        MemoryAllocator::destroy(d.allocator);
        d.allocator = nullptr;
    }
    if (d.device) {
        vk.vkDestroyDevice(d.device, nullptr);
        d.device = VK_NULL_HANDLE;
    }
    // The surface belongs to the instance and must go before it. It is returned to whoever made
    // it: the platform layer, or Vulkan directly.
    if (d.surface) {
        if (d.surface_from_platform)
            destroy_platform_surface(d.instance, d.surface);
        else if (vk.vkDestroySurfaceKHR)
            vk.vkDestroySurfaceKHR(d.instance, d.surface, nullptr);
        d.surface = VK_NULL_HANDLE;
    }
    if (d.debug_messenger && vk.vkDestroyDebugUtilsMessengerEXT) {
        vk.vkDestroyDebugUtilsMessengerEXT(d.instance, d.debug_messenger, nullptr);
        d.debug_messenger = VK_NULL_HANDLE;
    }
    if (d.instance) {
        vk.vkDestroyInstance(d.instance, nullptr);
        d.instance = VK_NULL_HANDLE;
    }
    // After the messenger and the instance, because the debug callback holds a pointer to this
    // object and can still be called while they are destroyed. Deleting null is harmless when no
    // extras were made.
    delete ex;
    d.extras = nullptr;
    d.gpus.clear();
}

// Makes a second logical device on the main one's GPU, with one queue, no extensions, no surface
// and an allocator of its own. It borrows the main device's instance, so it must be destroyed
// before that device is. It is not published, and it goes to destroy_companion_device, not to
// shut_down_device, which would destroy the borrowed instance. On failure the result is null and
// reason, if given, says why.
std::unique_ptr<Device> create_companion_device(Device& main, std::string* reason) {
    auto& vk = vk_entry_points;
    auto companion = std::make_unique<Device>();
    Device& c = *companion;
    // The one way out on failure: stores the reason, releases what exists so far and returns null.
    // It relies on handles being null until they are made.
    auto fail = [&](std::string why) -> std::unique_ptr<Device> {
        if (reason) *reason = std::move(why);
        destroy_companion_device(c);
        return nullptr;
    };
    if (!main.device || !main.extras) return fail("the device is not up");
    c.extras = new DeviceExtras();
    // Queries the GPU anew, with no optional structures, since this device enables no extensions
    // that they could belong to.
    CoreFeatures core(main.physical_device, nullptr);
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo qci =
        vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qci.queueFamilyIndex = main.queue_family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci =
        vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &core.features);
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    VkResult r = vk.vkCreateDevice(main.physical_device, &dci, nullptr, &c.device);
    if (r != VK_SUCCESS) {
        c.device = VK_NULL_HANDLE;
        return fail("vkCreateDevice failed (" + std::to_string(r) + ")");
    }
    // The entry table was loaded for the main device and is used for both. If the driver has
    // different functions for this device, calls through the table would reach the wrong ones, so
    // it is given up before its queue is fetched or used.
    if (!vk_table_serves(c.device)) return fail("the driver gives it device functions of its own");
    vk.vkGetDeviceQueue(c.device, main.queue_family, 0, &c.queue);
    c.instance = main.instance;
    c.physical_device = main.physical_device;
    c.queue_family = main.queue_family;
    c.timestamp_valid_bits = main.timestamp_valid_bits;
    c.properties = main.properties;
    // Facts about the GPU are copied, while the next two flags come from this device's own feature
    // query. Flags for features behind extensions keep their defaults, as none were enabled here.
    c.texture_compression_bc = main.texture_compression_bc;
    c.texture_compression_astc_ldr = main.texture_compression_astc_ldr;
    c.texture_compression_etc2 = main.texture_compression_etc2;
    c.timeline_semaphore = core.f12.timelineSemaphore;
    c.host_query_reset = core.f12.hostQueryReset;
    c.validation = main.validation;
    c.debug_utils = main.debug_utils;
    // It has neither a window nor a surface, whatever the main device has.
    c.headless = true;
    c.extras->memory_properties = main.extras->memory_properties;
    c.extras->device_name = main.extras->device_name;
    AllocatorCreateInfo aci = allocator_info(c);
    aci.preferred_large_heap_block_size = VkDeviceSize(16) << 20; // a few small buffers
    r = MemoryAllocator::create(aci, &c.allocator);
    if (r != VK_SUCCESS) {
        c.allocator = nullptr;
        return fail("its memory allocator could not be made (" + std::to_string(r) + ")");
    }
    return companion;
}

// Releases what the companion owns: allocator, device and extras, in that order. It waits first,
// without reporting a time-out as the game's lost device. Results other than a time-out, a lost
// device among them, go on to the teardown.
void destroy_companion_device(Device& c) noexcept {
    if (c.device && bounded_device_wait(c, true) == VK_TIMEOUT) {
        // Destroying a device while its work runs is not allowed: a stuck companion is left as it
        // is, the game's device goes on.
        log_message(LOG_WARN, "gfx",
                    "a device of its own did not finish its work within [gfx] gpu_wait_timeout_ms: it is "
                    "left undestroyed");
        return;
    }
    if (c.allocator) MemoryAllocator::destroy(c.allocator);
    c.allocator = nullptr;
    if (c.device) vk_entry_points.vkDestroyDevice(c.device, nullptr);
    c.device = VK_NULL_HANDLE;
    c.queue = VK_NULL_HANDLE;
    c.instance = VK_NULL_HANDLE; // the main device's, which stays
    delete c.extras;
    c.extras = nullptr;
}

// Takes a snapshot of the validation message counts. The counters are read one at a time without
// the lock, so they may be a message apart from each other; the text of the first error needs the
// mutex, as a string cannot be read while another thread writes it. A device without extras gives
// the defaults.
ValidationStats validation_stats(const Device& d) {
    ValidationStats s;
    if (!d.extras) return s;
    s.errors = d.extras->validation_errors.load();
    s.warnings = d.extras->validation_warnings.load();
    s.info = d.extras->validation_info.load();
    s.verbose = d.extras->validation_verbose.load();
    std::lock_guard<std::mutex> lock(d.extras->validation_mutex);
    s.first_error = d.extras->first_validation_error;
    return s;
}

// Records commands through the callback, submits them and blocks until the GPU is done. True means
// that the work has finished. The callback must not call submit_once again, since once_mutex is
// held throughout and is not recursive, and the caller must not hold queue_mutex, which is taken
// for the submission.
bool submit_once(Device& d, const std::function<void(VkCommandBuffer)>& record) {
    auto& vk = vk_entry_points;
    DeviceExtras& ex = *d.extras;
    // Held until the end because all callers share one pool and one fence. Calls from several
    // threads therefore run one after another, GPU wait included.
    std::lock_guard<std::mutex> once(ex.once_mutex);
    if (!ex.once_pool || !ex.once_fence) return false;
    VkCommandBufferAllocateInfo ai =
        vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = ex.once_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (vk.vkAllocateCommandBuffers(d.device, &ai, &cb) != VK_SUCCESS) return false;
    vk_command_buffers_gauge().add(1);
    VkCommandBufferBeginInfo bi =
        vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vk.vkBeginCommandBuffer(cb, &bi);
    record(cb);
    vk.vkEndCommandBuffer(cb);
    VkSubmitInfo si = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    VkResult r;
    {
        // Vulkan wants access to a queue to be serialized. The lock covers just the submission, so
        // other threads can use the queue while this one waits for its fence.
        std::lock_guard<std::mutex> q(d.queue_mutex);
        r = vk.vkQueueSubmit(d.queue, 1, &si, ex.once_fence);
    }
    bool ok = false;
    if (r != VK_SUCCESS) {
        note_vk_failure(r, "vkQueueSubmit (submit_once)", __FILE__, __LINE__);
    } else {
        r = bounded_fence_wait(d.device, ex.once_fence, "vkWaitForFences (submit_once)");
        if (r != VK_SUCCESS)
            note_vk_failure(r, "vkWaitForFences (submit_once)", __FILE__, __LINE__);
        else
            ok = true;
    }
    // The fence is used again by the next call, and vkQueueSubmit requires it to be unsignaled.
    vk.vkResetFences(d.device, 1, &ex.once_fence);
    vk.vkFreeCommandBuffers(d.device, ex.once_pool, 1, &cb);
    vk_command_buffers_gauge().sub(1);
    return ok;
}

// Blocks until the device has no work left, within the time limit for each queue. queue_mutex is
// held for the whole wait, since the wait itself submits to the queue; submit_once is held off
// meanwhile, and a caller that already holds the mutex would deadlock.
void wait_idle(Device& d) {
    if (!d.device) return;
    std::lock_guard<std::mutex> q(d.queue_mutex);
    VkResult r = bounded_device_wait(d);
    if (r != VK_SUCCESS) note_vk_failure(r, "vkDeviceWaitIdle", __FILE__, __LINE__);
}

// Decides whether a resource goes into a pool of its kind or takes the default route. It must be
// small against the block, need or prefer no memory of its own, and use a memory type that lives
// in the video heap.
bool kind_pool_wanted(const DeviceExtras& ex, MemoryAllocator* allocator, uint64_t size,
                      bool prefers_dedicated, bool requires_dedicated, uint32_t memory_type) {
    if (!ex.kind_pools || ex.block_bytes == 0 || !allocator) return false;
    // At most half a block, so that at least two such resources fit in each one. With 32 MiB
    // blocks, 16 MiB still passes and 17 MiB does not.
    if (size * 2 > ex.block_bytes || prefers_dedicated || requires_dedicated) return false;
    const auto& mp = allocator->memory_properties();
    if (memory_type >= mp.memoryTypeCount) return false;
    return static_cast<int32_t>(mp.memoryTypes[memory_type].heapIndex) == video_heap_index(allocator);
}

// Finds the pool for this kind and memory type, or makes it at first use. The lock is held across
// the creation, so two threads asking at once get the same pool. Null means that there is no
// allocator or the pool could not be made; nothing is stored then, and the next call tries again.
// The pools belong to the allocator and are destroyed in shut_down_device.
MemoryPool* kind_pool(DeviceExtras& ex, MemoryAllocator* allocator, uint8_t kind, uint32_t memory_type) {
    if (!allocator) return nullptr;
    std::lock_guard<std::mutex> lock(ex.kind_pool_mutex);
    auto key = std::make_pair(kind, memory_type);
    auto it = ex.kind_pool_map.find(key);
    if (it != ex.kind_pool_map.end()) return it->second;
    PoolCreateInfo pci;
    pci.memory_type = memory_type;
    pci.block_size = ex.block_bytes;
    pci.priority = 1.0f;
    MemoryPool* pool = nullptr;
    if (allocator->create_pool(pci, &pool) != VK_SUCCESS) return nullptr;
    ex.kind_pool_map[key] = pool;
    // Only words the log line: 3 and 1 have their own text, and any other kind is described as
    // movable textures.
    const char* what = kind == 3   ? "GPU-only buffers"
                       : kind == 1 ? "render targets and storage images"
                                   : "textures that can move ([gfx] defrag)";
    log_message(LOG_INFO, "vk", "video memory: a pool of %llu MiB blocks for %s in memory type %u",
                static_cast<unsigned long long>(ex.block_bytes >> 20), what, memory_type);
    return pool;
}

} // namespace zelk::gfx
