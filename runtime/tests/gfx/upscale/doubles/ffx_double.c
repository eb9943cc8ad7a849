/* A stand-in for AMD's FidelityFX libraries: every call is recorded with the values the back end
   put into it and answered from what the test scripted. One library, copied under each of the
   file names the search looks for. */
#include "gfx/upscale/ffx_api.h"
#include "call_record.h"

/* The version query hands out entry i together with the id 100 + i, so the third name goes with id
   102. Only the pointers are stored. */
static const char* g_versions[8];
static int g_version_count;
/* Null makes the provider query answer 1, anything else is returned as the version name with
   result 0. */
static const char* g_provider;
/* Goes up with each context created and down with each one destroyed. A reset leaves it alone,
   because contexts made before it are still alive. */
static int g_contexts; /* live contexts */
/* Only the addresses of these matter. A context handle is the address of the token for its kind,
   which lets later calls be logged by name. Two contexts of one kind share a handle. */
static int g_context_token, g_swapchain_token, g_framegen_token;
/* Taken from the latest frame-generation configure, so a configure without a callback removes it
   again. */
static ZffxFrameGenCallback g_generate;
static void* g_generate_user;
/* Changes only through its control below: presenting through the replacement does not advance it. */
static uint64_t g_last_present;
/* Shared by both ways to make a swapchain and incremented before use, so the first handle is
   0x5001 and no two are alike. A reset does not rewind it. */
static int g_swapchain_serial = 0x5000;

/* --- The test's controls --- */
EXPORT void zffx_double_reset(void) {
    /* Scripted results go as well, so a test scripts them after the reset. Clearing only the
       record of calls keeps them. */
    forget_calls_and_script();
    g_version_count = 0;
    g_provider = NULL;
    g_generate = NULL;
}
/* Returns the live buffer, which the next recorded call changes. A caller that wants to keep the
   text has to copy it, as FfxDouble does. */
EXPORT const char* zffx_double_calls(void) { return g_calls; }
EXPORT void zffx_double_clear_calls(void) { g_calls[0] = 0; }
EXPORT int zffx_double_live_contexts(void) { return g_contexts; }
/* "ffxCreateContext" refuses every record; "ffxCreateContext.new" only the newer back-end one. */
EXPORT void zffx_double_set_result(const char* name, uint32_t result) {
    /* A name scripted again gets the new result, and 0 turns it back into success. There is room
       for 16 different names between two resets. */
    script_result(name, result);
}
/* The versions offered (names kept by the test; a null name is offered without one). */
EXPORT void zffx_double_set_versions(int count, const char* const* names) {
    g_version_count = count > 8 ? 8 : count;
    for (int i = 0; i < g_version_count; ++i) g_versions[i] = names[i];
}
EXPORT void zffx_double_set_provider(const char* name) { g_provider = name; }

/* The frame-generation swapchain's replacements for the swapchain calls. */
typedef struct { uint32_t sType; const void* pNext; uint32_t flags; void* surface; uint32_t min_images, format, colour_space;
                 uint32_t width, height; } SwapchainInfoHead; /* the leading fields of VkSwapchainCreateInfoKHR */
/* The size is logged before the answer, so a refused creation is recorded too. On refusal the
   output handle stays untouched. */
static int32_t sc_create(void* device, const SwapchainInfoHead* info, const void* alloc, uint64_t* out) {
    (void)device;
    (void)alloc;
    note("replacement create %ux%u", info->width, info->height);
    int32_t r = (int32_t)answer("replacement create");
    if (r == 0) *out = (uint64_t)++g_swapchain_serial;
    return r;
}
static void sc_destroy(void* device, uint64_t swapchain, const void* alloc) {
    (void)device;
    (void)alloc;
    note("replacement destroy %llx", (unsigned long long)swapchain);
}
/* Reports three images on either call of Vulkan's count-then-fill pattern and never writes to the
   array. */
static int32_t sc_images(void* device, uint64_t swapchain, uint32_t* count, void* images) {
    (void)device;
    (void)images;
    note("replacement images %llx", (unsigned long long)swapchain);
    *count = 3;
    return 0;
}
/* Always hands out image 1 at once. The timeout is ignored, and neither the semaphore nor the
   fence is signalled. */
static int32_t sc_acquire(void* device, uint64_t swapchain, uint64_t timeout, uint64_t sem, uint64_t fence, uint32_t* index) {
    (void)device;
    (void)timeout;
    (void)sem;
    (void)fence;
    note("replacement acquire %llx", (unsigned long long)swapchain);
    *index = 1;
    return 0;
}
/* Logs only whether a queue came with the call, the contents of the present info are ignored. */
static int32_t sc_present(void* queue, const void* info) {
    (void)info;
    note("replacement present %s", queue ? "queue" : "?");
    return 0;
}
static uint64_t sc_last_present(uint64_t swapchain) {
    (void)swapchain;
    return g_last_present;
}
EXPORT void zffx_double_set_last_present(uint64_t n) { g_last_present = n; }
/* Runs the generation callback as the present thread would. */
EXPORT uint32_t zffx_double_generate(void) {
    /* 99 tells the test that no callback is installed. Otherwise the result is whatever the
       callback returned. */
    if (!g_generate) return 99;
    ZffxDispatchFrameGen d;
    /* All fields but the type are zero, so the callback sees no reset and empty resources. It runs
       on the caller's thread and is finished when this returns. */
    memset(&d, 0, sizeof d);
    d.header.type = ZFFX_DESC_FRAMEGEN_DISPATCH;
    return g_generate(&d, g_generate_user);
}
/* Appends the type of each chained record in chain order, such as " +0x2" for a single record of
   type 2. The buffer must already hold a terminated string, and text that does not fit is cut off. */
static void chain_types(char* b, size_t n, const ZffxHeader* h) {
    for (; h; h = h->next) snprintf(b + strlen(b), n - strlen(b), " +0x%llx", (unsigned long long)h->type);
}
EXPORT ZffxResult ffxConfigure(ZffxContext* context, const ZffxHeader* desc) {
    /* Covers a null context pointer and any unknown handle with "?". The upscaling context counts
       as unknown here as well, since only the other two kinds are named. */
    const char* who = context && *context == &g_framegen_token ? "framegen" : context && *context == &g_swapchain_token ? "swapchain" : "?";
    if (desc->type == ZFFX_DESC_SWAPCHAIN_KEY_VALUE) {
        const ZffxKeyValue* kv = (const ZffxKeyValue*)desc;
        /* The value is read as a pacing record for every key, so the logged fields have a meaning
           only when the key is the pacing one. */
        const ZffxPacingTuning* t = (const ZffxPacingTuning*)kv->pointer;
        note("ffxConfigure %s pacing key %llu margin %g variance %g spin %u %u wait %u", who, (unsigned long long)kv->key,
             t->safety_margin_ms, t->variance_factor, t->hybrid_spin, t->hybrid_spin_time, t->wait_single_object);
        return answer("ffxConfigure.pacing");
    }
    if (desc->type == ZFFX_DESC_CONFIGURE_MESSAGE) {
        const ZffxConfigureMessage* m = (const ZffxConfigureMessage*)desc;
        note("ffxConfigure %s message level 0x%x", who, m->level);
        if (m->message) {
            /* The callback takes 16-bit characters, hence the array in place of a string literal.
               It is called before ffxConfigure returns, so the receiver must be ready by then. */
            static const uint16_t text[] = {'h', 'i', 0};
            m->message(0, text);
        }
        return 0;
    }
    if (desc->type == ZFFX_DESC_FRAMEGEN_CONFIGURE) {
        const ZffxConfigureFrameGen* c = (const ZffxConfigureFrameGen*)desc;
        /* Stored before the scripted result is looked up, so the callback is installed even when
           the configure is answered with an error. */
        g_generate = c->frame_gen_callback;
        g_generate_user = c->frame_gen_user;
        /* An absent HUD-less image puts "none/" before its numbers, for example "hudless
           none/0:0x0/0/0" when the rest is zero. */
        note("ffxConfigure %s generation %u swapchain %llx present-cb %s gen-cb %s async %u hudless %s%u:%ux%u/%u/%u rect %d %d %d %d "
             "frame %llu",
             who, c->enabled, (unsigned long long)(uintptr_t)c->swapchain, c->present_callback ? "set" : "none",
             c->frame_gen_callback ? "set" : "none", c->async_workloads, c->hudless.image ? "" : "none/", c->hudless.format,
             c->hudless.width, c->hudless.height, c->hudless.usage, c->hudless.state, c->rect[0], c->rect[1], c->rect[2], c->rect[3],
             (unsigned long long)c->frame_id);
        return answer("ffxConfigure");
    }
    note("ffxConfigure %s 0x%llx", who, (unsigned long long)desc->type);
    return 1;
}

/* --- The FidelityFX API --- */
EXPORT ZffxResult ffxCreateContext(ZffxContext* context, ZffxHeader* desc, const void* allocation) {
    /* The record's type picks one of three kinds: swapchain, frame generation or, for all other
       types, upscaling. Each logs first and then asks for its scripted result, and a refusal
       returns before any handle or the live count changes. */
    if (desc->type == ZFFX_DESC_SWAPCHAIN_VK) {
        const ZffxCreateSwapchainVk* c = (const ZffxCreateSwapchainVk*)desc;
        const SwapchainInfoHead* info = (const SwapchainInfoHead*)c->create_info;
        /* One letter per queue given and a dash for each one missing: game, present and acquire
           queues without a compute queue read "gpa-". */
        note("ffxCreateContext swapchain %ux%u format %u queues %s%s%s%s", info->width, info->height, info->format,
             c->game_queue.queue ? "g" : "-", c->present_queue.queue ? "p" : "-", c->image_acquire_queue.queue ? "a" : "-",
             c->async_compute_queue.queue ? "c" : "-");
        uint32_t r = answer("ffxCreateContext.swapchain");
        if (r) return r;
        *(uint64_t*)c->swapchain = (uint64_t)++g_swapchain_serial;
        *context = &g_swapchain_token;
        ++g_contexts;
        return 0;
    }
    if (desc->type == ZFFX_DESC_FRAMEGEN_CONTEXT) {
        const ZffxCreateFrameGen* c = (const ZffxCreateFrameGen*)desc;
        char chain[96] = "";
        chain_types(chain, sizeof chain, desc->next);
        /* Found by position and not by type, so the back-end record has to come first in the
           chain. The logged types let a test check that. */
        const ZffxBackendVk* b = (const ZffxBackendVk*)desc->next;
        note("ffxCreateContext framegen flags %u display %ux%u render %ux%u format %u%s%s", c->flags, c->display_width,
             c->display_height, c->max_render_width, c->max_render_height, c->back_buffer_format, chain,
             b && b->vk_get_device_proc_addr ? " loader" : "");
        uint32_t r = answer("ffxCreateContext.framegen");
        if (r) return r;
        *context = &g_framegen_token;
        ++g_contexts;
        return 0;
    }
    char chain[128] = "";
    const ZffxBackendVk* backend = NULL;
    for (const ZffxHeader* h = desc->next; h; h = h->next) {
        /* An override record is logged with its version id. Any other chained record is taken as
           the back-end record, and with several of them the last one counts. */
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
    /* The general result comes first. If only the ".new" name is scripted to 3, a context with the
       newer back-end record gets 3 while one with the older record gets 0, so a caller's second
       attempt can be tested. */
    if (!r && backend && backend->header.type == ZFFX_DESC_BACKEND_VK) r = answer("ffxCreateContext.new");
    if (r) return r;
    if (c->message) {
        /* Holds characters that take one, two, three and four bytes in UTF-8. The last is a
           surrogate pair, 0xD83D 0xDE00 for U+1F600, so the receiver's conversion meets every
           length. */
        static const uint16_t text[] = {'c', 'o', 'n', 't', 'e', 'x', 't', ' ', 0x00FC, 'p', 0x2192, 0xD83D, 0xDE00, 0};
        c->message(1, text);
    }
    *context = &g_context_token;
    ++g_contexts;
    return 0;
}
EXPORT ZffxResult ffxDestroyContext(ZffxContext* context, const void* allocation) {
    (void)allocation;
    /* The handle is compared for the log before it is cleared below, as afterwards the kind of
       context could no longer be told. */
    note("ffxDestroyContext %s", *context == &g_context_token     ? "ours"
                                 : *context == &g_swapchain_token ? "swapchain"
                                 : *context == &g_framegen_token  ? "framegen"
                                                                  : "?");
    --g_contexts;
    *context = NULL;
    return 0;
}
EXPORT ZffxResult ffxQuery(ZffxContext* context, ZffxHeader* desc) {
    if (desc->type == ZFFX_DESC_GET_VERSIONS) {
        ZffxGetVersions* q = (ZffxGetVersions*)desc;
        /* On entry the count is the room in the caller's arrays, on return the number of entries
           written, so the room must be logged before it is overwritten. */
        note("ffxQuery versions of 0x%llx %s room %llu", (unsigned long long)q->create_type,
             context ? "context" : q->device && *(void* const*)q->device ? "device" : "nodevice", (unsigned long long)*q->count);
        /* The smaller of offer and room: five versions with room for three give three entries with
           the ids 100 to 102, and room 0 writes nothing. */
        uint64_t n = (uint64_t)g_version_count < *q->count ? (uint64_t)g_version_count : *q->count;
        for (uint64_t i = 0; i < n; ++i) {
            q->ids[i] = 100 + i;
            q->names[i] = g_versions[i];
        }
        *q->count = n;
        /* Looked up after the arrays are filled, so a scripted error still leaves the versions in
           place. */
        return answer("ffxQuery.versions");
    }
    if (desc->type == ZFFX_DESC_PROVIDER_VERSION) {
        ZffxProviderVersion* p = (ZffxProviderVersion*)desc;
        note("ffxQuery provider %s", context && *context == &g_context_token ? "ours" : "?");
        p->version_name = g_provider;
        return g_provider ? 0 : 1;
    }
    if (desc->type == ZFFX_DESC_SWAPCHAIN_FUNCTIONS) {
        ZffxSwapchainFunctions* f = (ZffxSwapchainFunctions*)desc;
        note("ffxQuery swapchain functions %s", context && *context == &g_swapchain_token ? "swapchain" : "?");
        /* A refusal leaves the caller's function table as it was. */
        if (answer("ffxQuery.functions")) return answer("ffxQuery.functions");
        f->create_swapchain = (void*)sc_create;
        f->destroy_swapchain = (void*)sc_destroy;
        f->get_swapchain_images = (void*)sc_images;
        /* Scripting "no acquire" to a non-zero value leaves this one slot null, which lets a test
           see how the caller copes with an incomplete table. */
        f->acquire_next_image = answer("no acquire") ? NULL : (void*)sc_acquire;
        f->queue_present = (void*)sc_present;
        f->last_present_count = (void*)sc_last_present;
        return 0;
    }
    note("ffxQuery 0x%llx", (unsigned long long)desc->type);
    return 1;
}
static void resource(char* b, size_t n, const char* name, const ZffxResource* r) {
    snprintf(b + strlen(b), n - strlen(b), " %s %s%u:%ux%u", name, r->image ? "" : "null/", r->format, r->width, r->height);
    /* Checks the fields that are the same for every resource and appends "(bad)" if one differs,
       which keeps the log lines short. Resources without an image are marked "null/" and not
       checked. */
    if (r->image && (r->type != 2 || r->depth != 1 || r->mip_count != 1 || r->usage != 2 || r->state != 2 || r->flags))
        snprintf(b + strlen(b), n - strlen(b), "(bad)");
}
EXPORT ZffxResult ffxDispatch(ZffxContext* context, const ZffxHeader* desc) {
    if (desc->type == ZFFX_DESC_FRAMEGEN_PREPARE) {
        const ZffxPrepare* p = (const ZffxPrepare*)desc;
        char chain[64] = "";
        chain_types(chain, sizeof chain, desc->next);
        /* The first chained record is read as the camera. With no chain, the up and forward values
           are logged as -1. */
        const ZffxCamera* cam = (const ZffxCamera*)desc->next;
        /* The frame time is logged as 1 when it is positive and 0 otherwise, because a measured
           time would differ from run to run and spoil an exact comparison. */
        note("ffxDispatch prepare %s frame %llu %s render %ux%u jitter %g %g mv %g %g dt %g reset %u camera %g %g %g %g depth %u:%ux%u "
             "motion %u:%ux%u%s up %g forward %g",
             context && *context == &g_framegen_token ? "framegen" : "?", (unsigned long long)p->frame_id,
             p->command_list ? "cmd" : "nocmd", p->render_width, p->render_height, p->jitter[0], p->jitter[1], p->mv_scale[0],
             p->mv_scale[1], p->frame_time_ms > 0 ? 1.0 : 0.0, p->reset, p->camera_near, p->camera_far, p->camera_fov,
             p->view_space_to_metres, p->depth.format, p->depth.width, p->depth.height, p->motion.format, p->motion.width,
             p->motion.height, chain, cam ? cam->up[1] : -1, cam ? cam->forward[2] : -1);
        return answer("ffxDispatch.prepare");
    }
    if (desc->type == ZFFX_DESC_FRAMEGEN_DISPATCH) {
        note("ffxDispatch generate %s reset %u", context && *context == &g_framegen_token ? "framegen" : "?",
             ((const ZffxDispatchFrameGen*)desc)->reset);
        return 0;
    }
    /* Every type not handled above is read as an upscale dispatch, and its number is logged so
       that a wrong one shows. */
    const ZffxDispatchUpscale* d = (const ZffxDispatchUpscale*)desc;
    char b[512] = "";
    resource(b, sizeof b, "colour", &d->colour);
    resource(b, sizeof b, "depth", &d->depth);
    resource(b, sizeof b, "motion", &d->motion);
    resource(b, sizeof b, "output", &d->output);
    /* " extra" appears when any of the exposure, reactive or transparency images is given, without
       telling which. */
    note("ffxDispatch 0x%llx %s %s%s%s%s jitter %g %g mv %g %g render %ux%u up %ux%u sharpen %u %g dt %g exposure %g reset %u "
         "camera %g %g %g metres %g flags %u",
         (unsigned long long)desc->type, context && *context == &g_context_token ? "ours" : "?", d->command_list ? "cmd" : "nocmd",
         b, d->exposure.image || d->reactive.image || d->transparency.image ? " extra" : "", "", d->jitter[0], d->jitter[1],
         d->mv_scale[0], d->mv_scale[1], d->render_width, d->render_height, d->upscale_width, d->upscale_height, d->sharpen,
         d->sharpness, d->frame_time_ms, d->pre_exposure, d->reset, d->camera_near, d->camera_far, d->camera_fov,
         d->view_space_to_metres, d->flags);
    /* The result is looked up after logging, so a dispatch that the test scripted to fail still
       appears in the record. */
    return answer("ffxDispatch");
}
