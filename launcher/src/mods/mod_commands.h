// The page's mod list, arrangement and install commands.
#pragma once

#include "command_router.h"

namespace tervalis::mods {

Answer do_mods_list(App& app, const CommandArgs& a);
Answer do_mods_set_parts(App& app, const CommandArgs& a);
Answer do_mods_reorder(App& app, const CommandArgs& a);
Answer do_mods_delete(App& app, const CommandArgs& a);
Answer do_mods_inspect(App& app, const CommandArgs& a);
Answer do_mods_install(App& app, const CommandArgs& a);
Answer do_mods_progress(App& app, const CommandArgs& a);

} // namespace tervalis::mods
