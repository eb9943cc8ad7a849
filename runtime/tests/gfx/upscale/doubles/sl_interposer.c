/* A stand-in for the Streamline interposer: every call is recorded with its arguments and
   answered from what the test scripted. vkGetInstanceProcAddr forwards to the loader's. */
#include "gfx/upscale/streamline_api.h"
#include "call_record.h"

/* What the last slInit was given, as one line of text. It is kept apart from the call record,
   where slInit leaves just its name, so a test can compare the order of calls without the
   preferences in between. */
static char g_prefs[1024];
/* One scripted answer for each mode 0 to 6, the mode being the index. Modes outside that range
   have no slot and are refused both when scripting and when answering. */
static ZslDlssOptimal g_optimal[7];
/* NULL until the test sets it, and then vkGetInstanceProcAddr finds nothing. */
static void* (*g_forward)(void*, const char*);
static unsigned g_proc_lookups;
/* The variable holds its own address, which gives a non-null token that no other object shares. It
   is compared and never dereferenced, so the calls below can record "token" for this one and "?"
   for a different pointer. */
static ZslFrameToken* g_token = (ZslFrameToken*)&g_token;
static ZslDlssgState g_dlssg_state;

/* --- The test's controls --- */
EXPORT void zsl_double_reset(void) {
    forget_calls_and_script();
    g_prefs[0] = 0;
    memset(g_optimal, 0, sizeof g_optimal);
    g_proc_lookups = 0;
}
/* Hands out the live buffer and no copy: the next recorded call changes the text behind the
   pointer. */
EXPORT const char* zsl_double_calls(void) { return g_calls; }
/* Empties the record alone. Scripted results stay in force, which lets a test look at one step at
   a time. */
EXPORT void zsl_double_clear_calls(void) { g_calls[0] = 0; }
EXPORT const char* zsl_double_preferences(void) { return g_prefs; }
EXPORT unsigned zsl_double_proc_lookups(void) { return g_proc_lookups; }
EXPORT void zsl_double_set_result(const char* name, int32_t result) {
    script_result(name, result);
}
/* Copies the sizes, so the caller's structure may go away afterwards. A mode outside 0 to 6 is
   ignored. */
EXPORT void zsl_double_set_optimal(int32_t mode, const ZslDlssOptimal* s) {
    if (mode >= 0 && mode < 7) g_optimal[mode] = *s;
}
/* Sets the frame count alone; the status and limits are set by the next control, and neither
   disturbs the other's fields. */
EXPORT void zsl_double_set_dlssg_presented(uint32_t n) { g_dlssg_state.frames_presented = n; }
EXPORT void zsl_double_set_dlssg_state(uint32_t status, uint32_t max_frames, uint32_t min_size) {
    g_dlssg_state.status = status;
    g_dlssg_state.max_frames_to_generate = max_frames;
    g_dlssg_state.min_width_or_height = min_size;
}
EXPORT void zsl_double_set_forward(void* (*gipa)(void*, const char*)) { g_forward = gipa; }

/* --- The interposer's API --- */
EXPORT ZslResult slInit(const ZslPreferences* p, uint64_t version) {
    char features[64] = "";
    /* Appends at the current end of the text, with a comma from the second entry on: features 3
       and 7 become "3,7". The size left shrinks with the text, so a long list is cut short and
       stays terminated. */
    for (uint32_t i = 0; i < p->feature_count; ++i)
        snprintf(features + strlen(features), sizeof features - strlen(features), "%s%u", i ? "," : "", p->features[i]);
    /* The first plugin path is read only when the count is not zero. Of the project id just its
       presence is recorded. */
    snprintf(g_prefs, sizeof g_prefs,
             "version %llx console %d log %d paths %u:%s flags 0x%llx features %s app %u engine %s %s api %d project %s",
             (unsigned long long)version, p->show_console, p->log_level, p->plugin_path_count,
             p->plugin_path_count ? p->plugin_paths[0] : "", (unsigned long long)p->flags, features, p->application_id,
             p->engine, p->engine_version, p->render_api, p->project_id ? "set" : "none");
    note("slInit");
    if (p->log) p->log(1, "plugin 'sl.dlss' was not requested by the host\n");
    return answer("slInit");
}
EXPORT ZslResult slIsFeatureSupported(uint32_t feature, const ZslAdapter* a) {
    note("slIsFeatureSupported %u %s", feature, a && a->vk_physical_device ? "device" : "none");
    return answer("slIsFeatureSupported");
}
/* A null index is recorded as "counted", telling it from a frame number given by the host. A
   non-zero scripted result also makes the token NULL, so success and a usable token go together. */
EXPORT ZslResult slGetNewFrameToken(ZslFrameToken** token, const uint32_t* index) {
    if (index) note("slGetNewFrameToken index %u", *index);
    else note("slGetNewFrameToken counted");
    *token = answer("slGetNewFrameToken") ? NULL : g_token;
    return answer("slGetNewFrameToken");
}
EXPORT ZslResult slSetConstants(const ZslConstants* k, const ZslFrameToken* t, uint32_t vp) {
    note("slSetConstants vp %u reset %d jitter %g %g near %g far %g %s", vp, k->reset, k->jitter[0], k->jitter[1], k->camera_near,
         k->camera_far, t == g_token ? "token" : "?");
    return answer("slSetConstants");
}
/* Builds one piece of text per tag, in the order given. A tag with a resource shows type, size and
   format, such as " 2:1280x720/97"; one without shows its whole extent, origin included, such as "
   2:0,0,1280x720/none". */
EXPORT ZslResult slSetTagForFrame(const ZslFrameToken* t, uint32_t vp, const ZslResourceTag* tags, uint32_t n, void* cmd) {
    char b[256] = "";
    for (uint32_t i = 0; i < n; ++i)
        if (tags[i].resource)
            snprintf(b + strlen(b), sizeof b - strlen(b), " %u:%ux%u/%u", tags[i].type, tags[i].extent[2], tags[i].extent[3],
                     tags[i].resource->format);
        else
            snprintf(b + strlen(b), sizeof b - strlen(b), " %u:%u,%u,%ux%u/none", tags[i].type, tags[i].extent[0], tags[i].extent[1],
                     tags[i].extent[2], tags[i].extent[3]);
    note("slSetTagForFrame vp %u n %u%s %s %s", vp, n, b, cmd ? "cmd" : "nocmd", t == g_token ? "token" : "?");
    return answer("slSetTagForFrame");
}
/* A missing viewport is recorded as 99, so the null pointer is not read and shows in the text. */
EXPORT ZslResult slEvaluateFeature(uint32_t feature, const ZslFrameToken* t, const uint32_t* vp, uint32_t n, void* cmd) {
    note("slEvaluateFeature %u vp %u n %u %s %s", feature, vp ? *vp : 99u, n, cmd ? "cmd" : "nocmd", t == g_token ? "token" : "?");
    return answer("slEvaluateFeature");
}
EXPORT ZslResult slFreeResources(uint32_t feature, uint32_t vp) {
    note("slFreeResources %u vp %u", feature, vp);
    return answer("slFreeResources");
}
/* The sizes are copied whether or not the scripted result is a failure. For a mode outside 0 to 6
   the caller's structure is left as it was. */
static ZslResult dlss_get_optimal(const ZslDlssOptions* o, ZslDlssOptimal* s) {
    note("slDLSSGetOptimalSettings mode %d %ux%u", o->mode, o->output_width, o->output_height);
    if (o->mode >= 0 && o->mode < 7) *s = g_optimal[o->mode];
    return answer("slDLSSGetOptimalSettings");
}
static ZslResult dlss_set_options(uint32_t vp, const ZslDlssOptions* o) {
    note("slDLSSSetOptions vp %u mode %d %ux%u preset %d hdr %d", vp, o->mode, o->output_width, o->output_height, o->preset,
         o->colour_hdr);
    return answer("slDLSSSetOptions");
}
static ZslResult reflex_set_options(const ZslReflexOptions* o) {
    note("slReflexSetOptions mode %d limit %u markers %d key %u thread %u", o->mode, o->frame_limit_us, o->use_markers_to_optimize,
         o->virtual_key, o->id_thread);
    return answer("slReflexSetOptions");
}
/* Recorded, but the result is fixed at 0. A test can make this function unavailable through
   slGetFeatureFunction, not make it fail. */
static ZslResult reflex_sleep(const ZslFrameToken* t) {
    note("slReflexSleep %s", t == g_token ? "token" : "?");
    return 0;
}
/* Leaves no record and does not write to the state, so the caller keeps whatever it put there. */
static ZslResult reflex_get_state(void* st) {
    (void)st;
    return 0;
}
static ZslResult pcl_set_marker(uint32_t marker, const ZslFrameToken* t) {
    note("slPCLSetMarker %u %s", marker, t == g_token ? "token" : "?");
    return 0;
}
/* Reports error -5 through the host's callback, when there is one, before returning. The handler
   thus runs while the host is still inside its own call to set the options. */
static ZslResult dlssg_set_options(uint32_t vp, const ZslDlssgOptions* o) {
    note("slDLSSGSetOptions vp %u mode %d frames %u flags %llu sizes %u %u callback %s next %d", vp, o->mode, o->frames_to_generate,
         (unsigned long long)o->flags, o->colour_width, o->depth_format, o->on_error ? "set" : "none", o->after_callback);
    if (o->on_error) o->on_error(-5);
    return answer("slDLSSGSetOptions");
}
/* Copies the whole scripted state even when the answer is a failure. */
static ZslResult dlssg_get_state(uint32_t vp, ZslDlssgState* st, const ZslDlssgOptions* o) {
    note("slDLSSGGetState vp %u %s", vp, o ? "options" : "none");
    *st = g_dlssg_state;
    return answer("slDLSSGGetState");
}
/* Looks the name up in a fixed table and gives out the static functions above. The feature number
   is recorded but not checked against the name. */
EXPORT ZslResult slGetFeatureFunction(uint32_t feature, const char* name, void** fn) {
    note("slGetFeatureFunction %u %s", feature, name);
    static const struct {
        const char* name;
        void* fn;
    } table[] = {{"slDLSSSetOptions", (void*)dlss_set_options},     {"slDLSSGetOptimalSettings", (void*)dlss_get_optimal},
                 {"slReflexSetOptions", (void*)reflex_set_options}, {"slReflexSleep", (void*)reflex_sleep},
                 {"slReflexGetState", (void*)reflex_get_state},     {"slPCLSetMarker", (void*)pcl_set_marker},
                 {"slDLSSGSetOptions", (void*)dlssg_set_options},   {"slDLSSGGetState", (void*)dlssg_get_state}};
    char missing[64];
    /* Scripting a result for "missing slReflexSleep", for example, withholds that one function. */
    snprintf(missing, sizeof missing, "missing %s", name); /* scripted non-zero: not offered */
    *fn = NULL;
    /* The pointer was cleared first, so an unknown or withheld name leaves NULL while the call's
       own result is scripted separately. A caller has to look at both. */
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
        if (strcmp(name, table[i].name) == 0 && answer(missing) == 0) *fn = table[i].fn;
    return answer("slGetFeatureFunction");
}
/* Has no effect on slIsFeatureLoaded, which reports 1 whatever was set here. */
EXPORT ZslResult slSetFeatureLoaded(uint32_t feature, int32_t loaded) {
    note("slSetFeatureLoaded %u %d", feature, loaded);
    return answer("slSetFeatureLoaded");
}
EXPORT ZslResult slIsFeatureLoaded(uint32_t feature, int32_t* loaded) {
    note("slIsFeatureLoaded %u", feature);
    *loaded = 1;
    return 0;
}
EXPORT ZslResult slShutdown(void) {
    note("slShutdown");
    return answer("slShutdown");
}
/* Counted and not written to the call record, so lookups do not disturb the text that tests
   compare. The count shows whether the host resolved its Vulkan functions through this library. */
EXPORT void* vkGetInstanceProcAddr(void* instance, const char* name) {
    ++g_proc_lookups;
    return g_forward ? g_forward(instance, name) : NULL;
}
