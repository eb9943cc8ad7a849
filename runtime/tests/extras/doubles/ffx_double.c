/* A stand-in for AMD's FidelityFX libraries: every call is recorded with the values the back end
   put into it and answered from what the test scripted. One library, copied under each of the
   file names the search looks for. */
#include "gfx/extras/ffx_api.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

/* The log is one growing string with a newline after each call, so a test can compare or search it
   through a single pointer. Its end is found with strlen, which is why clearing it takes no more
   than a zero in the first byte. */
static char g_calls[1 << 15];
static struct {
    char name[40];
    uint32_t result;
} g_script[8];
/* Entries below this count are live. A reset sets the count to 0 and leaves the old entries in
   place, to be overwritten later. */
static int g_script_count;
/* Borrowed pointers: the strings belong to the test and must live as long as a query may hand them
   out. */
static const char* g_versions[8];
static int g_version_count;
static const char* g_provider;
/* A reset leaves this count alone, so a context that was not destroyed still shows after the
   script and log are cleared. */
static int g_contexts; /* live contexts */
/* Its address is the handle given out for a created context. All contexts share it, so "ours" in
   the log means the handle came from this library, not which creation it came from. */
static int g_context_token;

static void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void note(const char* fmt, ...) {
    size_t used = strlen(g_calls);
    va_list ap;
    va_start(ap, fmt);
    /* The room left shrinks with the log, so a long call is cut at the end of the buffer and the
       string stays terminated. */
    vsnprintf(g_calls + used, sizeof g_calls - used, fmt, ap);
    va_end(ap);
    used = strlen(g_calls);
    /* The newline needs a byte besides the terminator. With the buffer full, used + 1 equals its
       size and the newline is left out. */
    if (used + 1 < sizeof g_calls) strcat(g_calls, "\n");
}

/* A name without a script answers 0, which the create call takes as success, so a test scripts
   just the failures it wants. */
static uint32_t answer(const char* name) {
    for (int i = 0; i < g_script_count; ++i)
        if (strcmp(g_script[i].name, name) == 0) return g_script[i].result;
    return 0;
}

/* --- The test's controls --- */
EXPORT void zffx_double_reset(void) {
    g_calls[0] = 0;
    g_script_count = 0;
    g_version_count = 0;
    g_provider = NULL;
}
EXPORT const char* zffx_double_calls(void) { return g_calls; }
EXPORT void zffx_double_clear_calls(void) { g_calls[0] = 0; }
EXPORT int zffx_double_live_contexts(void) { return g_contexts; }
/* "ffxCreateContext" refuses every record; "ffxCreateContext.new" only the newer back-end one. */
EXPORT void zffx_double_set_result(const char* name, uint32_t result) {
    /* Setting a name again replaces its result in place, so a test can go from a failure back to 0
       without a reset. */
    for (int i = 0; i < g_script_count; ++i)
        if (strcmp(g_script[i].name, name) == 0) {
            g_script[i].result = result;
            return;
        }
    if (g_script_count < 8) {
        snprintf(g_script[g_script_count].name, sizeof g_script[0].name, "%s", name);
        g_script[g_script_count++].result = result;
    }
}
/* The versions offered (names kept by the test; a null name is offered without one). */
EXPORT void zffx_double_set_versions(int count, const char* const* names) {
    /* Capped at the eight slots; names past the eighth are not read. */
    g_version_count = count > 8 ? 8 : count;
    for (int i = 0; i < g_version_count; ++i) g_versions[i] = names[i];
}
EXPORT void zffx_double_set_provider(const char* name) { g_provider = name; }

/* --- The FidelityFX API --- */
EXPORT ZffxResult ffxCreateContext(ZffxContext* context, ZffxHeader* desc, const void* allocation) {
    char chain[128] = "";
    const ZffxBackendVk* backend = NULL;
    /* Walks the linked records behind the main one. A record that is not a version override is
       taken as the back-end record, and its type goes into the log as it is. */
    for (const ZffxHeader* h = desc->next; h; h = h->next) {
        if (h->type == ZFFX_DESC_OVERRIDE_VERSION)
            snprintf(chain + strlen(chain), sizeof chain - strlen(chain), " override %llu",
                     (unsigned long long)((const ZffxOverrideVersion*)h)->version_id);
        else {
            backend = (const ZffxBackendVk*)h;
            snprintf(chain + strlen(chain), sizeof chain - strlen(chain), " backend 0x%llx%s", (unsigned long long)h->type,
                     backend->vk_device && backend->vk_physical_device && backend->vk_get_device_proc_addr ? " vk" : " incomplete");
        }
    }
    const ZffxCreateUpscale* c = (const ZffxCreateUpscale*)desc;
    note("ffxCreateContext 0x%llx%s flags %u max %ux%u up %ux%u%s%s", (unsigned long long)desc->type, chain, c->flags,
         c->max_render_width, c->max_render_height, c->max_upscale_width, c->max_upscale_height, c->message ? " message" : "",
         allocation ? " alloc" : "");
    uint32_t r = answer("ffxCreateContext");
    /* Asked after the general answer has passed and for the newer record type alone. Scripting
       ".new" to fail therefore still lets a second attempt with another back-end record succeed. */
    if (!r && backend && backend->header.type == ZFFX_DESC_BACKEND_VK) r = answer("ffxCreateContext.new");
    /* A refusal leaves both the caller's handle and the live count untouched. */
    if (r) return r;
    if (c->message) {
        /* UTF-16 units chosen to cover each UTF-8 length: letters take one byte, 0x00FC two,
           0x2192 three, and the surrogate pair 0xD83D 0xDE00 four. */
        static const uint16_t text[] = {'c', 'o', 'n', 't', 'e', 'x', 't', ' ', 0x00FC, 'p', 0x2192, 0xD83D, 0xDE00, 0};
        c->message(1, text);
    }
    *context = &g_context_token;
    ++g_contexts;
    return 0;
}
EXPORT ZffxResult ffxDestroyContext(ZffxContext* context, const void* allocation) {
    (void)allocation;
    note("ffxDestroyContext %s", *context == &g_context_token ? "ours" : "?");
    --g_contexts;
    *context = NULL;
    return 0;
}
EXPORT ZffxResult ffxQuery(ZffxContext* context, ZffxHeader* desc) {
    if (desc->type == ZFFX_DESC_GET_VERSIONS) {
        ZffxGetVersions* q = (ZffxGetVersions*)desc;
        note("ffxQuery versions of 0x%llx %s room %llu", (unsigned long long)q->create_type,
             context ? "context" : q->device && *(void* const*)q->device ? "device" : "nodevice", (unsigned long long)*q->count);
        /* The smaller of what is offered and what the caller has room for: three versions with
           room for two gives ids 100 and 101 and a count of 2. */
        uint64_t n = (uint64_t)g_version_count < *q->count ? (uint64_t)g_version_count : *q->count;
        for (uint64_t i = 0; i < n; ++i) {
            q->ids[i] = 100 + i;
            q->names[i] = g_versions[i];
        }
        *q->count = n;
        /* The scripted answer comes after the arrays and count are filled, so a scripted failure
           still leaves them written. */
        return answer("ffxQuery.versions");
    }
    if (desc->type == ZFFX_DESC_PROVIDER_VERSION) {
        ZffxProviderVersion* p = (ZffxProviderVersion*)desc;
        note("ffxQuery provider %s", context && *context == &g_context_token ? "ours" : "?");
        p->version_name = g_provider;
        return g_provider ? 0 : 1;
    }
    note("ffxQuery 0x%llx", (unsigned long long)desc->type);
    return 1;
}
static void resource(char* b, size_t n, const char* name, const ZffxResource* r) {
    snprintf(b + strlen(b), n - strlen(b), " %s %s%u:%ux%u", name, r->image ? "" : "null/", r->format, r->width, r->height);
    /* Checked for present images alone; an absent one is already marked "null/". A field that
       differs from the expected set adds "(bad)" to the log instead of failing the call. */
    if (r->image && (r->type != 2 || r->depth != 1 || r->mip_count != 1 || r->usage != 2 || r->state != 2 || r->flags))
        snprintf(b + strlen(b), n - strlen(b), "(bad)");
}
/* Everything is logged before the answer is looked up, so a dispatch scripted to fail still shows
   its values. */
EXPORT ZffxResult ffxDispatch(ZffxContext* context, const ZffxHeader* desc) {
    const ZffxDispatchUpscale* d = (const ZffxDispatchUpscale*)desc;
    char b[512] = "";
    resource(b, sizeof b, "colour", &d->colour);
    resource(b, sizeof b, "depth", &d->depth);
    resource(b, sizeof b, "motion", &d->motion);
    resource(b, sizeof b, "output", &d->output);
    note("ffxDispatch 0x%llx %s %s%s%s%s jitter %g %g mv %g %g render %ux%u up %ux%u sharpen %u %g dt %g exposure %g reset %u "
         "camera %g %g %g metres %g flags %u",
         (unsigned long long)desc->type, context && *context == &g_context_token ? "ours" : "?", d->command_list ? "cmd" : "nocmd",
         b, d->exposure.image || d->reactive.image || d->transparency.image ? " extra" : "", "", d->jitter[0], d->jitter[1],
         d->mv_scale[0], d->mv_scale[1], d->render_width, d->render_height, d->upscale_width, d->upscale_height, d->sharpen,
         d->sharpness, d->frame_time_ms, d->pre_exposure, d->reset, d->camera_near, d->camera_far, d->camera_fov,
         d->view_space_to_metres, d->flags);
    return answer("ffxDispatch");
}
