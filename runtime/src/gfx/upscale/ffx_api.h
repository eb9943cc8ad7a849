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
    ZFFX_DESC_BACKEND_VK_OLD = 0x3u,   /* the Vulkan back end, the earlier record */
    ZFFX_DESC_GET_VERSIONS = 0x4u,     /* query without a context: the offered versions */
    ZFFX_DESC_OVERRIDE_VERSION = 0x5u, /* chained in front: make the context at this version */
    ZFFX_DESC_PROVIDER_VERSION = 0x6u, /* query a context: the provider's version */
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

/* Frame generation through the frame-generation swapchain. */
enum {
    ZFFX_DESC_CONFIGURE_MESSAGE = 0x1u,
    ZFFX_DESC_FRAMEGEN_CONTEXT = 0x20001u,
    ZFFX_DESC_FRAMEGEN_CONFIGURE = 0x20002u,
    ZFFX_DESC_FRAMEGEN_DISPATCH = 0x20003u,
    ZFFX_DESC_FRAMEGEN_PREPARE = 0x20004u,
    ZFFX_DESC_FRAMEGEN_HUDLESS = 0x20009u,
    ZFFX_DESC_FRAMEGEN_CAMERA = 0x2000Au,
    ZFFX_DESC_SWAPCHAIN_VK = 0x40001u,
    ZFFX_DESC_SWAPCHAIN_FUNCTIONS = 0x40005u,
    ZFFX_DESC_SWAPCHAIN_KEY_VALUE = 0x40008u
};
enum { ZFFX_FRAMEGEN_INVERTED_DEPTH = 8, ZFFX_FRAMEGEN_ASYNC_OFF_FLAGS = 64 };
enum { ZFFX_KEY_FRAME_PACING_TUNING = 2 };
enum { ZFFX_USAGE_RENDER_TARGET = 1 };

typedef struct ZffxQueue {
    void* queue;
    uint32_t family;
    void* submit;
} ZffxQueue;

typedef struct ZffxCreateSwapchainVk {
    ZffxHeader header;
    void* vk_physical_device;
    void* vk_device;
    void** swapchain; /* out */
    const void* allocator;
    const void* create_info; /* VkSwapchainCreateInfoKHR, its old swapchain cleared */
    ZffxQueue game_queue, async_compute_queue, present_queue, image_acquire_queue;
} ZffxCreateSwapchainVk;

typedef struct ZffxSwapchainFunctions {
    ZffxHeader header;
    void* create_swapchain;
    void* destroy_swapchain;
    void* get_swapchain_images;
    void* acquire_next_image;
    void* queue_present;
    void* set_hdr_metadata;
    void* last_present_count; /* uint64_t (*)(void* swapchain) */
} ZffxSwapchainFunctions;

typedef struct ZffxPacingTuning {
    float safety_margin_ms;
    float variance_factor;
    uint32_t hybrid_spin;
    uint32_t hybrid_spin_time;
    uint32_t wait_single_object;
} ZffxPacingTuning;

typedef struct ZffxKeyValue {
    ZffxHeader header;
    uint64_t key;
    uint64_t value;
    void* pointer;
} ZffxKeyValue;

typedef struct ZffxConfigureMessage {
    ZffxHeader header;
    uint32_t level;
    ZffxMessageFn message;
} ZffxConfigureMessage;

typedef struct ZffxCreateFrameGen {
    ZffxHeader header;
    uint32_t flags;
    uint32_t display_width, display_height;
    uint32_t max_render_width, max_render_height;
    uint32_t back_buffer_format;
} ZffxCreateFrameGen;

typedef struct ZffxCreateHudless {
    ZffxHeader header;
    uint32_t hudless_format;
} ZffxCreateHudless;

/* What the library hands the generation callback: the dispatch to run on the frame-generation
   context (its reset flag set by the runtime when a reset is pending). */
typedef struct ZffxDispatchFrameGen {
    ZffxHeader header;
    void* command_list;
    ZffxResource present_colour;
    ZffxResource outputs[4];
    uint32_t output_count;
    uint32_t rect[4];
    uint64_t frame_id;
    uint32_t reset;
} ZffxDispatchFrameGen;
typedef ZffxResult (*ZffxFrameGenCallback)(ZffxDispatchFrameGen* params, void* user);
typedef struct ZffxPresentParams {
    ZffxHeader header;
    void* command_list;
    ZffxResource current_back_buffer;
    ZffxResource output_image;
    uint32_t is_generated;
    uint64_t frame_id;
} ZffxPresentParams;
typedef ZffxResult (*ZffxPresentCallback)(void* params, void* user);

typedef struct ZffxConfigureFrameGen {
    ZffxHeader header;
    void* swapchain;
    ZffxPresentCallback present_callback;
    void* present_user;
    ZffxFrameGenCallback frame_gen_callback;
    void* frame_gen_user;
    uint32_t enabled;
    uint32_t async_workloads;
    ZffxResource hudless;
    uint32_t flags;
    uint32_t only_generated;
    int32_t rect[4]; /* x, y, width, height */
    uint64_t frame_id;
} ZffxConfigureFrameGen;

typedef struct ZffxCamera {
    ZffxHeader header;
    float position[3], up[3], right[3], forward[3];
} ZffxCamera;

typedef struct ZffxPrepare {
    ZffxHeader header;
    uint64_t frame_id;
    uint32_t flags;
    void* command_list;
    uint32_t render_width, render_height;
    float jitter[2];
    float mv_scale[2];
    float frame_time_ms;
    uint32_t reset;
    float camera_near, camera_far, camera_fov, view_space_to_metres;
    ZffxResource depth, motion;
} ZffxPrepare;

typedef ZffxResult (*PFN_zffxConfigure)(ZffxContext* context, const ZffxHeader* desc);

#ifdef __cplusplus
}
#endif
