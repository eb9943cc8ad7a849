/*
 * Describes a C boundary with no code behind it: constants, the structs that cross it and the
 * types of the entry points. Results come back as a ZslResult, with further output written through
 * pointer parameters. A frame token from PFN_zslGetNewFrameToken is handed to the constants, tags,
 * evaluation, Reflex sleep and markers, which ties them to one frame, while a viewport number ties
 * options to the evaluation they serve. Field order and width are part of the contract, so caller
 * and implementer have to be built from the same declarations.
 */
#pragma once
/* The calls the runtime makes into the Streamline interposer library, with the values it
   passes: our own declarations of what we use (C, so that a test library can implement them). */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A fixed 32-bit integer instead of an enum, whose size a C compiler may choose for itself. */
typedef int32_t ZslResult; /* 0 success */

/* Sparse identifiers, not indices: a table sized by their count would be overrun by 1000. */
enum { ZSL_FEATURE_DLSS = 0, ZSL_FEATURE_REFLEX = 3, ZSL_FEATURE_PCL = 4, ZSL_FEATURE_DLSS_G = 1000 };
/* Separate bits that can be combined; both together give 0x81. */
enum { ZSL_FLAG_NO_CMDLIST_STATE_TRACKING = 0x1, ZSL_FLAG_FRAME_BASED_TAGGING = 0x80 };
/* The value 2 is absent here because ZSL_TAG_HUDLESS takes it further down. */
enum { ZSL_TAG_DEPTH = 0, ZSL_TAG_MOTION = 1, ZSL_TAG_SCALING_INPUT = 3, ZSL_TAG_SCALING_OUTPUT = 4 };
enum { ZSL_RENDER_API_VULKAN = 2 };

typedef void (*ZslLogFn)(int32_t type, const char* text); /* 0 info, 1 warning, 2 error */

/* plugin_paths and features are arrays whose lengths travel in separate fields, so an array and
   its count have to change together. */
typedef struct ZslPreferences {
    int32_t show_console;
    int32_t log_level; /* 1 default, 2 verbose */
    const char* const* plugin_paths;
    uint32_t plugin_path_count;
    const char* log_path;
    ZslLogFn log;
    uint64_t flags;
    const uint32_t* features;
    uint32_t feature_count;
    uint32_t application_id;
    const char* engine;
    const char* engine_version;
    const char* project_id;
    int32_t render_api;
} ZslPreferences;

typedef struct ZslAdapter {
    void* vk_physical_device;
} ZslAdapter;

/* Left incomplete on purpose of the type system: callers can hold and pass a pointer, but cannot
   create, copy or look into a token. */
typedef struct ZslFrameToken ZslFrameToken;

/* The same record goes to the optimal-settings query and to the call that sets the options, so
   filling it once keeps both in agreement. */
typedef struct ZslDlssOptions {
    int32_t mode; /* 1 Performance, 2 Balanced, 3 Quality, 4 Ultra Performance, 5 Ultra Quality, 6 DLAA */
    uint32_t output_width, output_height;
    float sharpness, pre_exposure, exposure_scale;
    int32_t colour_hdr, auto_exposure;
    int32_t preset;
} ZslDlssOptions;

typedef struct ZslDlssOptimal {
    uint32_t optimal_width, optimal_height;
    float sharpness;
    uint32_t min_width, min_height, max_width, max_height;
} ZslDlssOptimal;

/* Yes/no values are int32_t, which has the same size in C and C++, and matrices are flat arrays of
   16 floats. */
typedef struct ZslConstants {
    float camera_view_to_clip[16], clip_to_camera_view[16], clip_to_lens_clip[16], clip_to_prev_clip[16],
        prev_clip_to_clip[16];
    float jitter[2], mv_scale[2], pinhole_offset[2];
    float camera_pos[3], camera_up[3], camera_right[3], camera_forward[3];
    float camera_near, camera_far, camera_fov, camera_aspect;
    float mv_invalid;
    int32_t depth_inverted, camera_motion_included, motion_vectors_3d, reset, motion_vectors_jittered;
    float min_relative_linear_depth_separation;
} ZslConstants;

/* Handles are void*, which keeps the Vulkan headers out of this one; callers have to cast them. */
typedef struct ZslResource {
    void* image;
    void* view;
    uint32_t layout, width, height, format, levels, layers, usage;
} ZslResource;

/* Holds a pointer to the resource, not a copy, so the ZslResource must live at least until the
   call that takes the tag returns. A whole 1280x720 image has the extent {0, 0, 1280, 720}. */
typedef struct ZslResourceTag {
    const ZslResource* resource;
    uint32_t type;
    uint32_t lifecycle;
    uint32_t extent[4]; /* left, top, width, height */
} ZslResourceTag;

typedef ZslResult (*PFN_zslInit)(const ZslPreferences* preferences, uint64_t sdk_version);
typedef ZslResult (*PFN_zslIsFeatureSupported)(uint32_t feature, const ZslAdapter* adapter);
typedef ZslResult (*PFN_zslGetNewFrameToken)(ZslFrameToken** token, const uint32_t* frame_index);
typedef ZslResult (*PFN_zslSetConstants)(const ZslConstants* constants, const ZslFrameToken* token,
                                         uint32_t viewport);
typedef ZslResult (*PFN_zslSetTagForFrame)(const ZslFrameToken* token, uint32_t viewport,
                                           const ZslResourceTag* tags, uint32_t count, void* command_buffer);
typedef ZslResult (*PFN_zslEvaluateFeature)(uint32_t feature, const ZslFrameToken* token,
                                            const uint32_t* viewport, uint32_t inputs, void* command_buffer);
/* The entry point comes back as an untyped pointer. The caller casts it to the PFN type that
   belongs to the name, and the compiler cannot notice a mismatch. */
typedef ZslResult (*PFN_zslGetFeatureFunction)(uint32_t feature, const char* name, void** function);
typedef ZslResult (*PFN_zslFreeResources)(uint32_t feature, uint32_t viewport);
typedef ZslResult (*PFN_zslDLSSGetOptimalSettings)(const ZslDlssOptions* options, ZslDlssOptimal* settings);
typedef ZslResult (*PFN_zslDLSSSetOptions)(uint32_t viewport, const ZslDlssOptions* options);

/* Frame generation (DLSS-G), Reflex and the PCL markers. */
enum { ZSL_TAG_HUDLESS = 2 };
enum { ZSL_DLSSG_FLAG_RETAIN_RESOURCES_WHEN_OFF = 8 };

typedef struct ZslReflexOptions {
    int32_t mode; /* 1 low latency */
    uint32_t frame_limit_us;
    int32_t use_markers_to_optimize;
    uint16_t virtual_key;
    uint32_t id_thread;
} ZslReflexOptions;

typedef void (*ZslApiErrorFn)(int32_t code);

/* With 64-bit pointers flags sits at offset 8 and the eight 32-bit fields after it fill 16 to 47,
   so on_error lands at 48 without padding. A field added before it would move the callback. */
typedef struct ZslDlssgOptions {
    int32_t mode; /* 0 off, 1 on */
    uint32_t frames_to_generate;
    uint64_t flags;
    uint32_t dynamic_width, dynamic_height, colour_width, colour_height, colour_format, mv_format,
        depth_format, hudless_format;
    ZslApiErrorFn on_error;
    int32_t after_callback; /* the field after the callback: 2 */
} ZslDlssgOptions;

typedef struct ZslDlssgState {
    uint64_t estimated_vram;
    uint32_t status;
    uint32_t min_width_or_height;
    uint32_t frames_presented;
    uint32_t max_frames_to_generate;
} ZslDlssgState;

typedef struct ZslReflexReport {
    uint64_t sim_start_us, gpu_render_end_us, gpu_active_render_us;
} ZslReflexReport;
/* The array is stored inline: 64 reports of 24 bytes make 1536 bytes. */
typedef struct ZslReflexState {
    ZslReflexReport reports[64];
} ZslReflexState;
enum { ZSL_TAG_BACKBUFFER = 53 };

typedef ZslResult (*PFN_zslReflexSetOptions)(const ZslReflexOptions* options);
typedef ZslResult (*PFN_zslReflexSleep)(const ZslFrameToken* token);
/* The state is untyped here, so the compiler accepts a pointer to a record of the wrong size. */
typedef ZslResult (*PFN_zslReflexGetState)(void* state);
typedef ZslResult (*PFN_zslPCLSetMarker)(uint32_t marker, const ZslFrameToken* token);
typedef ZslResult (*PFN_zslDLSSGSetOptions)(uint32_t viewport, const ZslDlssgOptions* options);
typedef ZslResult (*PFN_zslDLSSGGetState)(uint32_t viewport, ZslDlssgState* state,
                                          const ZslDlssgOptions* options);
typedef ZslResult (*PFN_zslSetFeatureLoaded)(uint32_t feature, int32_t loaded);
typedef ZslResult (*PFN_zslIsFeatureLoaded)(uint32_t feature, int32_t* loaded);
typedef ZslResult (*PFN_zslShutdown)(void);

#ifdef __cplusplus
}
#endif
