/*
 * Supplies the constants, structures and function pointer types of a few Vulkan extensions so that
 * the rest of the program compiles against headers that lack them. The core header is included
 * first because the guards test the macros it defines; with the order reversed, both sets of
 * definitions would collide. The structures are passed to the driver as raw memory, so field
 * order, field types and structure type numbers form a binary contract and must not be changed.
 * Nothing here loads a command or enables an extension.
 */
#pragma once
// Vulkan definitions newer than the headers we build against (1.3.239). Each block is guarded,
// so newer headers win; the values are those of the Vulkan registry.
#include <vulkan/vulkan_core.h>

// ---- A1B5G5R5_UNORM_PACK16 (VK_KHR_maintenance5, registry 1.3.246); lavapipe here lacks it ----
inline constexpr VkFormat kVkFormatA1B5G5R5UnormPack16 = static_cast<VkFormat>(1000470000);

// ---- VK_EXT_dynamic_rendering_unused_attachments (registry 1.3.246) ----
#ifndef VK_EXT_dynamic_rendering_unused_attachments
#define VK_EXT_dynamic_rendering_unused_attachments 1
#define VK_EXT_DYNAMIC_RENDERING_UNUSED_ATTACHMENTS_EXTENSION_NAME                                           \
    "VK_EXT_dynamic_rendering_unused_attachments"
// A macro with a cast, since an enumerator cannot be added to VkStructureType from outside. Vulkan
// numbers these as 1000000000 + (extension number - 1) * 1000 + offset, so 1000499000 is offset 0
// of extension 500.
#define VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_UNUSED_ATTACHMENTS_FEATURES_EXT                  \
    static_cast<VkStructureType>(1000499000)
// Feature structure for the pNext chain: the driver recognises it by sType, so a wrong or unset
// sType makes the flag unreadable to it.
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

// ---- VK_NV_low_latency2 (Vulkan registry 1.3.258, extension revision 2) ----
#ifndef VK_NV_low_latency2
#define VK_NV_low_latency2 1
#define VK_NV_LOW_LATENCY_2_EXTENSION_NAME "VK_NV_low_latency2"
#define VK_STRUCTURE_TYPE_LATENCY_SLEEP_MODE_INFO_NV static_cast<VkStructureType>(1000505000)
#define VK_STRUCTURE_TYPE_LATENCY_SLEEP_INFO_NV static_cast<VkStructureType>(1000505001)
#define VK_STRUCTURE_TYPE_SET_LATENCY_MARKER_INFO_NV static_cast<VkStructureType>(1000505002)
#define VK_STRUCTURE_TYPE_GET_LATENCY_MARKER_INFO_NV static_cast<VkStructureType>(1000505003)
#define VK_STRUCTURE_TYPE_LATENCY_TIMINGS_FRAME_REPORT_NV static_cast<VkStructureType>(1000505004)
// The number jumps from 1000505004 to 1000505007 because the registry gives the values between to
// structures that are not declared here.
#define VK_STRUCTURE_TYPE_SWAPCHAIN_LATENCY_CREATE_INFO_NV static_cast<VkStructureType>(1000505007)
typedef enum VkLatencyMarkerNV {
    VK_LATENCY_MARKER_SIMULATION_START_NV = 0,
    VK_LATENCY_MARKER_SIMULATION_END_NV = 1,
    VK_LATENCY_MARKER_RENDERSUBMIT_START_NV = 2,
    VK_LATENCY_MARKER_RENDERSUBMIT_END_NV = 3,
    VK_LATENCY_MARKER_PRESENT_START_NV = 4,
    VK_LATENCY_MARKER_PRESENT_END_NV = 5,
    VK_LATENCY_MARKER_INPUT_SAMPLE_NV = 6,
    // Not a marker; the large value makes the enum 32 bits wide, as the driver expects when it
    // sits inside a structure.
    VK_LATENCY_MARKER_MAX_ENUM_NV = 0x7FFFFFFF
} VkLatencyMarkerNV;
typedef struct VkLatencySleepModeInfoNV {
    VkStructureType sType;
    const void* pNext;
    VkBool32 lowLatencyMode;
    VkBool32 lowLatencyBoost;
    // In microseconds, so a cap of 60 frames per second is about 16667.
    uint32_t minimumIntervalUs;
} VkLatencySleepModeInfoNV;
typedef struct VkLatencySleepInfoNV {
    VkStructureType sType;
    const void* pNext;
    // Has to be a timeline semaphore: the driver signals it with value when the caller should
    // wake, and vkLatencySleepNV itself does not do the waiting.
    VkSemaphore signalSemaphore;
    uint64_t value;
} VkLatencySleepInfoNV;
typedef struct VkSetLatencyMarkerInfoNV {
    VkStructureType sType;
    const void* pNext;
    // Ties the marker to one frame; the markers of a frame need the same ID as its present, or the
    // driver cannot join them into one report.
    uint64_t presentID;
    VkLatencyMarkerNV marker;
} VkSetLatencyMarkerInfoNV;
// Filled in by the driver, in microseconds. Each element of the array needs its sType set before
// the query.
typedef struct VkLatencyTimingsFrameReportNV {
    VkStructureType sType;
    const void* pNext;
    uint64_t presentID;
    uint64_t inputSampleTimeUs;
    uint64_t simStartTimeUs;
    uint64_t simEndTimeUs;
    uint64_t renderSubmitStartTimeUs;
    uint64_t renderSubmitEndTimeUs;
    uint64_t presentStartTimeUs;
    uint64_t presentEndTimeUs;
    uint64_t driverStartTimeUs;
    uint64_t driverEndTimeUs;
    uint64_t osRenderQueueStartTimeUs;
    uint64_t osRenderQueueEndTimeUs;
    uint64_t gpuRenderStartTimeUs;
    uint64_t gpuRenderEndTimeUs;
} VkLatencyTimingsFrameReportNV;
typedef struct VkGetLatencyMarkerInfoNV {
    VkStructureType sType;
    const void* pNext;
    // Goes in as the capacity of pTimings and comes back as the number written, so read it again
    // after the call.
    uint32_t timingCount;
    VkLatencyTimingsFrameReportNV* pTimings;
} VkGetLatencyMarkerInfoNV;
typedef struct VkSwapchainLatencyCreateInfoNV {
    VkStructureType sType;
    const void* pNext;
    // Chained into the swapchain's create info, so the choice is made when the swapchain is
    // created and not later.
    VkBool32 latencyModeEnable;
} VkSwapchainLatencyCreateInfoNV;
typedef VkResult(VKAPI_PTR* PFN_vkSetLatencySleepModeNV)(VkDevice, VkSwapchainKHR,
                                                         const VkLatencySleepModeInfoNV*);
typedef VkResult(VKAPI_PTR* PFN_vkLatencySleepNV)(VkDevice, VkSwapchainKHR, const VkLatencySleepInfoNV*);
typedef void(VKAPI_PTR* PFN_vkSetLatencyMarkerNV)(VkDevice, VkSwapchainKHR, const VkSetLatencyMarkerInfoNV*);
// Returns nothing, so a caller learns how much it got from timingCount alone.
typedef void(VKAPI_PTR* PFN_vkGetLatencyTimingsNV)(VkDevice, VkSwapchainKHR, VkGetLatencyMarkerInfoNV*);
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
#define VK_STRUCTURE_TYPE_ANTI_LAG_DATA_AMD static_cast<VkStructureType>(1000476001)
#define VK_STRUCTURE_TYPE_ANTI_LAG_PRESENTATION_INFO_AMD static_cast<VkStructureType>(1000476002)
typedef enum VkAntiLagModeAMD {
    VK_ANTI_LAG_MODE_DRIVER_CONTROL_AMD = 0,
    VK_ANTI_LAG_MODE_ON_AMD = 1,
    VK_ANTI_LAG_MODE_OFF_AMD = 2,
    VK_ANTI_LAG_MODE_MAX_ENUM_AMD = 0x7FFFFFFF
} VkAntiLagModeAMD;
typedef enum VkAntiLagStageAMD {
    VK_ANTI_LAG_STAGE_INPUT_AMD = 0,
    VK_ANTI_LAG_STAGE_PRESENT_AMD = 1,
    VK_ANTI_LAG_STAGE_MAX_ENUM_AMD = 0x7FFFFFFF
} VkAntiLagStageAMD;
typedef struct VkAntiLagPresentationInfoAMD {
    VkStructureType sType;
    void* pNext;
    VkAntiLagStageAMD stage;
    // The input and present updates of one frame have to carry the same index, which is how the
    // driver pairs them.
    uint64_t frameIndex;
} VkAntiLagPresentationInfoAMD;
typedef struct VkAntiLagDataAMD {
    VkStructureType sType;
    const void* pNext;
    VkAntiLagModeAMD mode;
    // Frames per second, where 0 means no limit; this is a rate, unlike the interval in
    // VkLatencySleepModeInfoNV.
    uint32_t maxFPS;
    // May be null when just the mode or the limit is being set.
    const VkAntiLagPresentationInfoAMD* pPresentationInfo;
} VkAntiLagDataAMD;
typedef void(VKAPI_PTR* PFN_vkAntiLagUpdateAMD)(VkDevice, const VkAntiLagDataAMD*);
#endif

// ---- VK_EXT_full_screen_exclusive lives in the Windows header; only its name is used here ----
#ifndef VK_EXT_FULL_SCREEN_EXCLUSIVE_EXTENSION_NAME
#define VK_EXT_FULL_SCREEN_EXCLUSIVE_EXTENSION_NAME "VK_EXT_full_screen_exclusive"
#endif
