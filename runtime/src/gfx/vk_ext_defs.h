#pragma once
// Vulkan definitions newer than the headers we build against (1.3.239). Each block is guarded,
// so newer headers win; the values are those of the Vulkan registry.
#include <vulkan/vulkan_core.h>

// ---- A1B5G5R5_UNORM_PACK16 (VK_KHR_maintenance5, registry 1.3.246); lavapipe here lacks it ----
inline constexpr VkFormat kVkFormatA1B5G5R5UnormPack16 = static_cast<VkFormat>(1000470000);

// ---- VK_EXT_dynamic_rendering_unused_attachments (registry 1.3.246) ----
#ifndef VK_EXT_dynamic_rendering_unused_attachments
#define VK_EXT_dynamic_rendering_unused_attachments 1
#define VK_EXT_DYNAMIC_RENDERING_UNUSED_ATTACHMENTS_EXTENSION_NAME "VK_EXT_dynamic_rendering_unused_attachments"
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_UNUSED_ATTACHMENTS_FEATURES_EXT \
    static_cast<VkStructureType>(1000499000)
typedef struct VkPhysicalDeviceDynamicRenderingUnusedAttachmentsFeaturesEXT {
    VkStructureType sType;
    void* pNext;
    VkBool32 dynamicRenderingUnusedAttachments;
} VkPhysicalDeviceDynamicRenderingUnusedAttachmentsFeaturesEXT;
#endif

// ---- VK_KHR_index_type_uint8 (promoted from the EXT; same feature structure) ----
#ifndef VK_KHR_index_type_uint8
#define VK_KHR_INDEX_TYPE_UINT8_EXTENSION_NAME "VK_KHR_index_type_uint8"
#endif

// ---- VK_KHR_compute_shader_derivatives (promoted from the NV; same feature structure) ----
#ifndef VK_KHR_compute_shader_derivatives
#define VK_KHR_COMPUTE_SHADER_DERIVATIVES_EXTENSION_NAME "VK_KHR_compute_shader_derivatives"
#endif

// ---- VK_NV_low_latency2 (registry 1.3.258): only the name is used here ----
#ifndef VK_NV_low_latency2
#define VK_NV_LOW_LATENCY_2_EXTENSION_NAME "VK_NV_low_latency2"
#endif

// ---- VK_AMD_anti_lag (registry 1.3.291) ----
#ifndef VK_AMD_anti_lag
#define VK_AMD_anti_lag 1
#define VK_AMD_ANTI_LAG_EXTENSION_NAME "VK_AMD_anti_lag"
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ANTI_LAG_FEATURES_AMD static_cast<VkStructureType>(1000476000)
typedef struct VkPhysicalDeviceAntiLagFeaturesAMD {
    VkStructureType sType;
    void* pNext;
    VkBool32 antiLag;
} VkPhysicalDeviceAntiLagFeaturesAMD;
#endif

// ---- VK_EXT_full_screen_exclusive lives in the Windows header; only its name is used here ----
#ifndef VK_EXT_FULL_SCREEN_EXCLUSIVE_EXTENSION_NAME
#define VK_EXT_FULL_SCREEN_EXCLUSIVE_EXTENSION_NAME "VK_EXT_full_screen_exclusive"
#endif
