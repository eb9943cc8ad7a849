// Child processes of the launcher's workers.
#pragma once

#include <cstdint>

namespace tervalis::platform {

// Ends the process and everything it started (its process group here); 0 does nothing.
void kill_process_tree(uint32_t pid);

}  // namespace tervalis::platform
