// Empty stage: no RomFS image exists yet, so nothing is read ahead.
#include "services/fs/romfs_prescan.h"

#include "core/log.h"

namespace zelk::services::fs {

void start_romfs_prescan() { log_message(LOG_DEBUG, "fs", "RomFS prescan: empty stage"); }

} // namespace zelk::services::fs
