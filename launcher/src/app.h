// The application handle every command and worker reaches the launcher by:
// the three managed states, the event hub, the dialog facility and the task
// pool. Made once at start-up, before any window, and kept for the process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "dialogs.h"
#include "events.h"
#include "setup/commands.h"
#include "status_records.h"
#include "task_pool.h"

namespace tervalis {

struct App {
    PlayState play;
    std::shared_ptr<setup::Shared> setup = std::make_shared<setup::Shared>();
    std::shared_ptr<update::Shared> update = std::make_shared<update::Shared>();
    EventHub events;
    // Asks a running pipeline pre-build to stop; the pre-build clears it at its start.
    std::atomic<bool> pipeline_stop{false};
    // Set once when the launcher is asked to end: long commands give up at once.
    std::atomic<bool> stopping{false};
    // Destroyed before the hub and the set-up state it reports through.
    setup::Worker setup_worker{setup};
    // Set by the shell before the first command; the pickers need it.
    DialogFacility* dialogs = nullptr;
    // Minimizes (true) or restores and focuses (false) the "main" window; set by
    // the window shell before the first command, empty without a window.
    std::function<void(bool minimize)> main_window;
    // Ends the application with exit code 0 (set by the shell; empty: nothing happens).
    std::function<void()> end_application;
    // Last member: destroyed first, so no task outlives the states it uses.
    TaskPool tasks;
};

} // namespace tervalis
