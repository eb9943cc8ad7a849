// The launcher's one window: the system web view showing the embedded page,
// with the page's commands handed to the router and events sent back.
#pragma once

#include <functional>

#include "app.h"
#include "result.h"
#include "startup.h"

namespace tervalis {

// Connects to the display; false when there is none.
bool desktop_init();
// Runs a job on the window's thread (the thread that called desktop_run).
void desktop_post(std::function<void()> job);
// Native file and folder pickers, usable from any thread but the window's.
DialogFacility& desktop_dialogs();
// Shows the window and runs its event loop until it is closed;
// `on_destroyed` runs once when the window is gone.
Status desktop_run(App& app, const AppContext& context, std::function<void()> on_destroyed);

} // namespace tervalis
