/*
 * Declares the C types and function-pointer types through which the runtime talks to the XeSS
 * library, with no link-time dependency on it. The back end fills the PFN_ pointers from the
 * loaded library, asks for its requirements, creates and initialises a context, then executes it
 * at each evaluation. Records cross that boundary by memory layout, so field order and widths have
 * to match what the library reads.
 */
#pragma once
/* The XeSS calls the XeSS back end makes, with the records it passes: our own declarations of
   what we use (C, so that a test library can implement them). Vulkan handles travel as void*. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ZxessResult; /* negative: failure */
typedef void* ZxessContext;

/* The back end steps through 100 to 105 as a range when it asks for optimal sizes, so those values
   have to stay consecutive; native AA is chosen apart from that loop. */
enum {
    ZXESS_QUALITY_ULTRA_PERFORMANCE = 100,
    ZXESS_QUALITY_PERFORMANCE = 101,
    ZXESS_QUALITY_BALANCED = 102,
    ZXESS_QUALITY_QUALITY = 103,
    ZXESS_QUALITY_ULTRA_QUALITY = 104,
    ZXESS_QUALITY_ULTRA_QUALITY_PLUS = 105,
    ZXESS_QUALITY_NATIVE_AA = 106
};
/* Separate bits, joined with |: both together are 258. */
enum { ZXESS_INIT_INVERTED_DEPTH = 2, ZXESS_INIT_AUTO_EXPOSURE = 256 };
enum { ZXESS_LOG_WARNING = 2 };

typedef struct ZxessVersion {
    uint16_t major, minor, patch, reserved;
} ZxessVersion;

typedef struct Zxess2d {
    uint32_t x, y;
} Zxess2d;

typedef struct ZxessImage {
    void* view;
    void* image;
    uint32_t aspect, base_mip, mip_count, base_layer, layer_count;
    uint32_t format;
    uint32_t width, height;
} ZxessImage;

/* The back end zero-fills this and sets output, quality and flags; the heaps, offsets, masks and
   pipeline cache stay 0 or null. */
typedef struct ZxessInitParams {
    Zxess2d output;
    int32_t quality;
    uint32_t flags;
    uint32_t creation_node_mask, visible_node_mask;
    void* temp_buffer_heap;
    uint64_t buffer_offset;
    void* temp_texture_heap;
    uint64_t texture_offset;
    void* pipeline_cache;
} ZxessInitParams;

/* The back end gives colour, velocity and depth at the input size and output at the output size;
   images it leaves zeroed have null handles. */
typedef struct ZxessExecuteParams {
    ZxessImage colour, velocity, depth, exposure_scale_texture, responsive_mask, output;
    float jitter[2];
    float exposure_scale;
    uint32_t reset_history;
    Zxess2d input;
} ZxessExecuteParams;

typedef void (*ZxessLogFn)(const char* text, int32_t level);

typedef ZxessResult (*PFN_zxessGetVersion)(ZxessVersion* version);
/* The library hands back its own list through names. The back end keeps those string pointers
   without copying the text, so the library has to stay loaded while they are in use. */
typedef ZxessResult (*PFN_zxessVKGetRequiredInstanceExtensions)(uint32_t* count, const char* const** names,
                                                                uint32_t* min_api_version);
typedef ZxessResult (*PFN_zxessVKGetRequiredDeviceExtensions)(void* instance, void* physical_device,
                                                              uint32_t* count, const char* const** names);
/* The head of XeSS's chain of Vulkan feature structures (each starts with sType and pNext). */
typedef ZxessResult (*PFN_zxessVKGetRequiredDeviceFeatures)(void* instance, void* physical_device,
                                                            void** features);
typedef ZxessResult (*PFN_zxessVKCreateContext)(void* instance, void* physical_device, void* device,
                                                ZxessContext* context);
typedef ZxessResult (*PFN_zxessVKBuildPipelines)(ZxessContext context, void* pipeline_cache,
                                                 uint32_t blocking, uint32_t flags);
typedef ZxessResult (*PFN_zxessVKInit)(ZxessContext context, const ZxessInitParams* params);
typedef ZxessResult (*PFN_zxessVKExecute)(ZxessContext context, void* command_buffer,
                                          const ZxessExecuteParams* params);
typedef ZxessResult (*PFN_zxessDestroyContext)(ZxessContext context);
typedef ZxessResult (*PFN_zxessSetVelocityScale)(ZxessContext context, float x, float y);
typedef ZxessResult (*PFN_zxessSetLoggingCallback)(ZxessContext context, int32_t level, ZxessLogFn callback);
typedef ZxessResult (*PFN_zxessSetJitterScale)(ZxessContext context, float x, float y);
typedef ZxessResult (*PFN_zxessGetOptimalInputResolution)(ZxessContext context, const Zxess2d* output,
                                                          int32_t quality, Zxess2d* optimal, Zxess2d* min,
                                                          Zxess2d* max);

#ifdef __cplusplus
}
#endif
