#include "platform/process.h"

#include <signal.h>
#include <sys/types.h>

namespace tervalis::platform {

void kill_process_tree(uint32_t pid) {
  if (pid == 0) return;
  // The set-up starts each child in a group of its own, led by the child.
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace tervalis::platform
