/* Has nxmod_early but no nxmod_init: it must be left out without any of its code running. */
#include <qorn/mod_api.h>
#include <velorecomp/ctx>

#include "test_mod_sites.h"

static int32_t on_site(struct GuestContext* ctx, uint64_t site, void* user) {
    (void)site;
    (void)user;
    ctx->x[0] = MARK_NOINIT;
    return 1;
}

QORN_MOD_EXPORT int32_t nxmod_early(const QornModApi* api, const char* folder) {
    (void)folder;
    api->add_midhook(SITE_NOINIT, on_site, 0);
    return 0;
}
