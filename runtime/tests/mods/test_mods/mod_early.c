/* Registers a hook and a file edit from nxmod_early; the hook may run only once started. */
#include <qorn/mod_api.h>
#include <velorecomp/ctx>

#include <string.h>

#include "test_mod_sites.h"

/* Does its registrations in nxmod_early, with 20 and 21 telling a refused hook from a refused file
   edit, and leaves nxmod_init to report success only. */
static int32_t on_site(struct GuestContext* ctx, uint64_t site, void* user) {
    (void)site;
    (void)user;
    ctx->x[0] = MARK_EARLY;
    return 1;
}

static bool wants(const char* path) { return strcmp(path, "/data/greeting.txt") == 0; }

static void edit(QornFileEditContext* ctx, void* user) {
    const char* text = (const char*)user;
    char out[128];
    /* Keeps at most 64 bytes of the file, so with the 9-byte suffix no more than 73 of the 128 are
       filled; no terminator is written. */
    size_t n = ctx->size < 64 ? ctx->size : 64;
    memcpy(out, ctx->data, n);
    memcpy(out + n, text, strlen(text));
    ctx->replace(ctx, out, n + strlen(text));
}

QORN_MOD_EXPORT int32_t nxmod_early(const QornModApi* api, const char* folder) {
    (void)folder;
    if (api->add_midhook(SITE_EARLY, on_site, 0) == 0) return 20;
    return api->register_file_edit(0, wants, edit, (void*)" (edited)") ? 0 : 21;
}

QORN_MOD_EXPORT int32_t nxmod_init(const QornModApi* api, const char* folder) {
    (void)api;
    (void)folder;
    return 0;
}
