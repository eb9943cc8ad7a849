#pragma once
// The hook-site exports the recompiled code calls at its hook sites. Kept here until the
// guest binding brings the hook registry into its own folder.
#include <velorecomp/ctx>

#include <cstdint>

extern "C" {
void nx_site_inline(GuestContext* ctx, uint64_t site);
int32_t nx_site_midhook(GuestContext* ctx, uint64_t site);
int32_t nx_hook_entry(GuestContext* ctx, uint64_t site);
}
