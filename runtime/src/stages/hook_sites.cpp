// Empty stage of the hook registry: no hook is ever registered, so every site has none. That
// is the registry's own answer for a site without hooks: inline sites return, the others
// answer 0 and the guest code does the site's work itself.
#include "stages/hook_sites.h"

#include "core/export.h"

QORN_EXPORT void nx_site_inline(GuestContext* ctx, uint64_t site) {
    (void)ctx;
    (void)site;
}

QORN_EXPORT int32_t nx_site_midhook(GuestContext* ctx, uint64_t site) {
    (void)ctx;
    (void)site;
    return 0;
}

QORN_EXPORT int32_t nx_hook_entry(GuestContext* ctx, uint64_t site) {
    (void)ctx;
    (void)site;
    return 0;
}
