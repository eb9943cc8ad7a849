// The application handle every command and worker reaches the launcher by:
// the three managed states, the event hub, the dialog facility and the task
// pool. Made once at start-up, before any window, and kept for the process.
#pragma once

#include <functional>
#include <memory>

#include "dialogs.h"
#include "events.h"
#include "status_records.h"
#include "task_pool.h"

namespace tervalis {

struct App {
  PlayState play;
  std::shared_ptr<setup::Shared> setup = std::make_shared<setup::Shared>();
  std::shared_ptr<update::Shared> update = std::make_shared<update::Shared>();
  EventHub events;
  // Set by the shell before the first command; the pickers need it.
  DialogFacility* dialogs = nullptr;
  // Last member: destroyed first, so no task outlives the states it uses.
  TaskPool tasks;
};

}  // namespace tervalis
