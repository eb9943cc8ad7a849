/* Adds a hook, a frame callback and a panel, then declines to start. */
#include <qorn/mod_api.h>
#include <velorecomp/ctx>

#include "test_mod_sites.h"

/* Makes its three registrations and then refuses with 3, so any later run of the hook or the frame
   callback would show in x[0] or x[FRAMES_DECLINE]. */
static int32_t on_site(struct GuestContext* ctx, uint64_t site, void* user) {
    (void)site;
    (void)user;
    ctx->x[0] = MARK_DECLINE;
    return 1;
}

static void on_frame(struct GuestContext* ctx, void* user) {
    (void)user;
    ctx->x[FRAMES_DECLINE] += 1;
}

static void draw(const QornModUiApi* ui, void* user) {
    (void)ui;
    (void)user;
}

QORN_MOD_EXPORT int32_t nxmod_init(const QornModApi* api, const char* folder) {
    (void)folder;
    api->add_midhook(SITE_DECLINE, on_site, 0);
    api->add_frame_callback(on_frame, 0);
    api->add_panel("Decline panel", 0, draw, 0);
    /* Returned last, so the refusal arrives with the registrations already made. */
    return 3;
}
