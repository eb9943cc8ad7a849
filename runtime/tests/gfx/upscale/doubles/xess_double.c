/* A stand-in for libxess.dll: every call is recorded with its arguments and answered from what
   the test scripted (the extension lists, the feature chain, results, optimal sizes). Built a
   second time without the optional entry points (XESS_DOUBLE_NO_OPTIONAL). */
#include "gfx/upscale/xess_api.h"
#include "call_record.h"

/* Only the pointers are kept, here and for the device list, so the test's strings must outlive the
   calls that hand them out. */
static const char* g_instance_exts[8];
static uint32_t g_instance_count, g_min_api;
static const char* g_device_exts[8];
static uint32_t g_device_count;
/* The feature chain: up to 4 structures of 1024 bytes (sType, pNext, then 32-bit flags). */
static struct Feature {
    int32_t type;
    /* Keeps the pointer at offset 8 explicitly, where a Vulkan structure has its pNext on a 64-bit
       target. */
    uint32_t pad;
    struct Feature* next;
    uint32_t flags[252];
} g_features[4];
static int g_feature_count;
/* Index 0 stands for quality 100 and index 6 for 106. The set mark tells a scripted entry from an
   untouched one, since sizes of zero could be either. */
static struct {
    Zxess2d optimal, min, max;
    int set;
} g_optimal[7];
/* Its address serves as the context handle; the value is not used. Calls record "ours" when they
   are given that address back. */
static int g_context_token;
static ZxessLogFn g_log;

/* --- The test's controls --- */
EXPORT void zxess_double_reset(void) {
    forget_calls_and_script();
    g_instance_count = g_device_count = g_min_api = 0;
    g_feature_count = 0;
    memset(g_features, 0, sizeof g_features);
    memset(g_optimal, 0, sizeof g_optimal);
    g_log = NULL;
}
EXPORT const char* zxess_double_calls(void) { return g_calls; }
EXPORT void zxess_double_clear_calls(void) { g_calls[0] = 0; }
EXPORT void zxess_double_set_result(const char* name, int32_t result) {
    script_result(name, result);
}
/* Takes at most 8 names and drops the rest; the count reported to the host is the reduced one. */
EXPORT void zxess_double_set_instance(uint32_t count, const char* const* names, uint32_t min_api) {
    g_instance_count = count > 8 ? 8 : count;
    for (uint32_t i = 0; i < g_instance_count; ++i) g_instance_exts[i] = names[i];
    g_min_api = min_api;
}
EXPORT void zxess_double_set_device(uint32_t count, const char* const* names) {
    g_device_count = count > 8 ? 8 : count;
    for (uint32_t i = 0; i < g_device_count; ++i) g_device_exts[i] = names[i];
}
/* Asks for flag `flag` of structure `type` (a new structure when the type differs from the last). */
EXPORT void zxess_double_ask_feature(int32_t type, uint32_t flag) {
    if (g_feature_count == 0 || g_features[g_feature_count - 1].type != type) {
        /* A fifth structure is not made, and its flag is dropped with it. */
        if (g_feature_count == 4) return;
        g_features[g_feature_count].type = type;
        /* The count still is the new structure's index here, so the one before it is the old tail.
           Its own next is already NULL from the reset. */
        if (g_feature_count) g_features[g_feature_count - 1].next = &g_features[g_feature_count];
        ++g_feature_count;
    }
    /* A flag past the array is ignored, though its structure has by then joined the chain. */
    if (flag < 252) g_features[g_feature_count - 1].flags[flag] = 1;
}
EXPORT void zxess_double_set_optimal(int32_t quality, Zxess2d optimal, Zxess2d min, Zxess2d max) {
    if (quality >= 100 && quality <= 106) {
        g_optimal[quality - 100].optimal = optimal;
        g_optimal[quality - 100].min = min;
        g_optimal[quality - 100].max = max;
        g_optimal[quality - 100].set = 1;
    }
}
/* Plays the library sending a message, at a moment the test picks. Without a registered callback
   nothing happens. */
EXPORT void zxess_double_log(const char* text, int32_t level) {
    if (g_log) g_log(text, level);
}

/* --- The XeSS API --- */
EXPORT ZxessResult xessGetVersion(ZxessVersion* v) {
    v->major = 2;
    v->minor = 0;
    v->patch = 1;
    return 0;
}
/* The outputs are filled in even when the scripted result is a failure. The list is this library's
   own static array, which the caller must not free. */
EXPORT ZxessResult xessVKGetRequiredInstanceExtensions(uint32_t* count, const char* const** names, uint32_t* min_api) {
    note("xessVKGetRequiredInstanceExtensions");
    *count = g_instance_count;
    *names = g_instance_exts;
    *min_api = g_min_api;
    return answer("xessVKGetRequiredInstanceExtensions");
}
EXPORT ZxessResult xessVKGetRequiredDeviceExtensions(void* instance, void* physical, uint32_t* count, const char* const** names) {
    note("xessVKGetRequiredDeviceExtensions %s", instance && physical ? "gpu" : "?");
    *count = g_device_count;
    *names = g_device_exts;
    return answer("xessVKGetRequiredDeviceExtensions");
}
/* Gives the head of the chain, or NULL when no feature was asked for. The structures are static
   and stay linked until the next reset. */
EXPORT ZxessResult xessVKGetRequiredDeviceFeatures(void* instance, void* physical, void** features) {
    note("xessVKGetRequiredDeviceFeatures %s", instance && physical ? "gpu" : "?");
    *features = g_feature_count ? &g_features[0] : NULL;
    return answer("xessVKGetRequiredDeviceFeatures");
}
/* A failing result comes with a NULL context, so the later calls record "ours" only after a
   successful creation. */
EXPORT ZxessResult xessVKCreateContext(void* instance, void* physical, void* device, ZxessContext* context) {
    note("xessVKCreateContext %s", instance && physical && device ? "device" : "?");
    *context = answer("xessVKCreateContext") ? NULL : &g_context_token;
    return answer("xessVKCreateContext");
}
EXPORT ZxessResult xessVKInit(ZxessContext c, const ZxessInitParams* p) {
    note("xessVKInit %s out %ux%u quality %d flags %u", c == &g_context_token ? "ours" : "?", p->output.x, p->output.y, p->quality,
         p->flags);
    return answer("xessVKInit");
}
/* Appends to text already in the buffer, which must therefore start out terminated. A complete
   image reads " depth 126:1280x720"; if its view or its image is missing, "null/" precedes the
   format. */
static void image(char* b, size_t n, const char* name, const ZxessImage* v) {
    snprintf(b + strlen(b), n - strlen(b), " %s %s%u:%ux%u", name, v->view && v->image ? "" : "null/", v->format, v->width,
             v->height);
}
/* Puts the four images in a fixed order whatever the parameters hold. The word "extra" ends the
   line when an exposure texture or a responsive mask was passed, so a plain call is told from one
   that uses either. */
EXPORT ZxessResult xessVKExecute(ZxessContext c, void* cmd, const ZxessExecuteParams* p) {
    char b[256] = "";
    image(b, sizeof b, "colour", &p->colour);
    image(b, sizeof b, "velocity", &p->velocity);
    image(b, sizeof b, "depth", &p->depth);
    image(b, sizeof b, "output", &p->output);
    note("xessVKExecute %s %s%s jitter %g %g exposure %g reset %u input %ux%u%s", c == &g_context_token ? "ours" : "?",
         cmd ? "cmd" : "nocmd", b, p->jitter[0], p->jitter[1], p->exposure_scale, p->reset_history, p->input.x, p->input.y,
         p->exposure_scale_texture.image || p->responsive_mask.image ? " extra" : "");
    return answer("xessVKExecute");
}
EXPORT ZxessResult xessDestroyContext(ZxessContext c) {
    note("xessDestroyContext %s", c == &g_context_token ? "ours" : "?");
    return 0;
}
EXPORT ZxessResult xessSetVelocityScale(ZxessContext c, float x, float y) {
    note("xessSetVelocityScale %s %g %g", c == &g_context_token ? "ours" : "?", x, y);
    return answer("xessSetVelocityScale");
}
#ifndef XESS_DOUBLE_NO_OPTIONAL
/* From here to the end of the block the functions are absent in the second build, where a host has
   to find them missing and carry on. */
EXPORT ZxessResult xessVKBuildPipelines(ZxessContext c, void* cache, uint32_t blocking, uint32_t flags) {
    note("xessVKBuildPipelines %s cache %s blocking %u flags %u", c == &g_context_token ? "ours" : "?", cache ? "set" : "none",
         blocking, flags);
    return answer("xessVKBuildPipelines");
}
/* There is one callback for the whole library: the last one set wins, whichever context it came
   with. The level is recorded but filters nothing. */
EXPORT ZxessResult xessSetLoggingCallback(ZxessContext c, int32_t level, ZxessLogFn fn) {
    note("xessSetLoggingCallback %s level %d", c == &g_context_token ? "ours" : "?", level);
    g_log = fn;
    return 0;
}
EXPORT ZxessResult xessSetJitterScale(ZxessContext c, float x, float y) {
    note("xessSetJitterScale %s %g %g", c == &g_context_token ? "ours" : "?", x, y);
    return 0;
}
/* Answers from the quality alone and ignores the output size. A quality outside 100 to 106, or one
   not scripted, gives -1 and leaves the three outputs untouched. The call is not recorded. */
EXPORT ZxessResult xessGetOptimalInputResolution(ZxessContext c, const Zxess2d* out, int32_t quality, Zxess2d* optimal, Zxess2d* min,
                                                 Zxess2d* max) {
    (void)c;
    (void)out;
    if (quality < 100 || quality > 106 || !g_optimal[quality - 100].set) return -1;
    *optimal = g_optimal[quality - 100].optimal;
    *min = g_optimal[quality - 100].min;
    *max = g_optimal[quality - 100].max;
    return 0;
}
#endif
