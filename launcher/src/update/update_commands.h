// The page's update commands: the release check, starting and cancelling the
// self-update, and starting the new launcher.
#pragma once

#include "command_router.h"

namespace tervalis::update {

Answer do_check_update(App& app, const CommandArgs& a);
Answer do_start_update(App& app, const CommandArgs& a);
Answer do_cancel_update(App& app, const CommandArgs& a);
Answer do_restart_launcher(App& app, const CommandArgs& a);

} // namespace tervalis::update
