/* Accepts at the first frame after checking the named interfaces from the mod's side. */
#include <qorn/mod_api.h>
#include <velorecomp/ctx>

#include "test_mod_sites.h"

/* Checks the API table and its interface lookup from inside the mod, each failed step returning
   its own code from 10 to 15, and then registers callbacks that leave their marks in guest
   registers. */
static int32_t on_site(struct GuestContext* ctx, uint64_t site, void* user) {
    (void)site;
    (void)user;
    ctx->x[0] = MARK_ACCEPT;
    return 1;
}

static void on_frame(struct GuestContext* ctx, void* user) {
    (void)user;
    ctx->x[FRAMES_ACCEPT] += 1;
}

static void draw(const QornModUiApi* ui, void* user) {
    (void)user;
    ui->text("accept");
}

QORN_MOD_EXPORT int32_t nxmod_init(const QornModApi* api, const char* folder) {
    /* The null test comes first so the later reads are valid, and the size test ensures that the
       table reaches as far as every member used below. */
    if (!api || api->version != QORN_MOD_API_VERSION || api->size < sizeof(QornModApi) || !folder || folder[0] != '/')
        return 10;
    /* Version 1 must give back this very table, version 2 a null pointer. */
    if (api->get_interface(api, "nxp.nxmod", 1) != (const void*)api) return 11;
    if (api->get_interface(api, "nxp.nxmod", 2) != 0) return 12;
    const QornListInterface* list = (const QornListInterface*)api->get_interface(api, "tervalis.list", 1);
    if (!list || list->version != 1 || list->open_pick_list != api->open_pick_list) return 13;
    QornPickListRequest old_request = {96, 1, {"old", 0, 0}, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (api->open_pick_list(0, 0, &old_request) != 0) return 14;
    if (api->add_midhook(SITE_ACCEPT, on_site, 0) == 0) return 15;
    api->add_frame_callback(on_frame, 0);
    api->add_panel("Accept panel", "shown once started", draw, 0);
    return 0;
}
