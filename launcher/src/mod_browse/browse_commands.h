// The page's browse commands: a page of mods from the registry and the mod
// site, one mod's details, and a download into an install session.
#pragma once

#include "command_router.h"

namespace tervalis::browse {

Answer do_mods_browse(App& app, const CommandArgs& a);
Answer do_mods_browse_detail(App& app, const CommandArgs& a);
Answer do_mods_download(App& app, const CommandArgs& a);

} // namespace tervalis::browse
