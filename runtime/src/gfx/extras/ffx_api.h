#pragma once
/* The FidelityFX calls the FSR 3 upscaling back end makes, with the description records it
   passes: our own declarations of what we use (C, so that a test library can implement them).
   Every description starts with a header (its type and the next description in the chain). */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t ZffxResult; /* 0 success */
typedef void* ZffxContext;

enum {
    ZFFX_DESC_BACKEND_VK_OLD = 0x3u,    /* the Vulkan back end, the earlier record */
    ZFFX_DESC_GET_VERSIONS = 0x4u,      /* query without a context: the offered versions */
    ZFFX_DESC_OVERRIDE_VERSION = 0x5u,  /* chained in front: make the context at this version */
    ZFFX_DESC_PROVIDER_VERSION = 0x6u,  /* query a context: the provider's version */
    ZFFX_DESC_UPSCALE_CONTEXT = 0x10000u,
    ZFFX_DESC_UPSCALE_DISPATCH = 0x10001u,
    ZFFX_DESC_BACKEND_VK = 0x1000003u
};
enum { ZFFX_UPSCALE_HDR = 1, ZFFX_UPSCALE_INVERTED_DEPTH = 8, ZFFX_UPSCALE_AUTO_EXPOSURE = 32 };
enum { ZFFX_SURFACE_RGBA16F = 4, ZFFX_SURFACE_RG16F = 18, ZFFX_SURFACE_R32F = 28 };
enum { ZFFX_RESOURCE_TEXTURE2D = 2, ZFFX_USAGE_UAV = 2, ZFFX_STATE_UAV = 2 };

typedef struct ZffxHeader {
    uint64_t type;
    struct ZffxHeader* next;
} ZffxHeader;

typedef struct ZffxBackendVk {
    ZffxHeader header;
    void* vk_device;
    void* vk_physical_device;
    void* vk_get_device_proc_addr;
} ZffxBackendVk;

typedef struct ZffxGetVersions {
    ZffxHeader header;
    uint64_t create_type; /* the context kind asked about */
    const void* device;   /* the address of the Vulkan device handle */
    uint64_t* count;      /* in: room; out: versions offered */
    uint64_t* ids;
    const char** names;
} ZffxGetVersions;

typedef struct ZffxOverrideVersion {
    ZffxHeader header;
    uint64_t version_id;
} ZffxOverrideVersion;

typedef struct ZffxProviderVersion {
    ZffxHeader header;
    uint64_t version_id;
    const char* version_name;
} ZffxProviderVersion;

/* message type 0 error, else warning; the text is UTF-16 */
typedef void (*ZffxMessageFn)(uint32_t type, const uint16_t* text);

typedef struct ZffxCreateUpscale {
    ZffxHeader header;
    uint32_t flags;
    uint32_t max_render_width, max_render_height;
    uint32_t max_upscale_width, max_upscale_height;
    ZffxMessageFn message;
} ZffxCreateUpscale;

typedef struct ZffxResource {
    void* image;
    uint32_t type, format, width, height, depth, mip_count, flags, usage;
    uint32_t state;
} ZffxResource;

typedef struct ZffxDispatchUpscale {
    ZffxHeader header;
    void* command_list;
    ZffxResource colour, depth, motion, exposure, reactive, transparency, output;
    float jitter[2];
    float mv_scale[2];
    uint32_t render_width, render_height;
    uint32_t upscale_width, upscale_height;
    uint32_t sharpen;
    float sharpness;
    float frame_time_ms;
    float pre_exposure;
    uint32_t reset;
    float camera_near, camera_far, camera_fov;
    float view_space_to_metres;
    uint32_t flags;
} ZffxDispatchUpscale;

typedef ZffxResult (*PFN_zffxCreateContext)(ZffxContext* context, ZffxHeader* desc, const void* allocation);
typedef ZffxResult (*PFN_zffxDestroyContext)(ZffxContext* context, const void* allocation);
typedef ZffxResult (*PFN_zffxQuery)(ZffxContext* context, ZffxHeader* desc);
typedef ZffxResult (*PFN_zffxDispatch)(ZffxContext* context, const ZffxHeader* desc);

#ifdef __cplusplus
}
#endif
