// Empty stage: no NVN thunks are registered yet.
#include "gfx/nvn/nvn_shell.h"

#include "core/log.h"

#include <mutex>

namespace zelk::nvn {

void install_nvn_shell() {
    static std::once_flag once;
    std::call_once(once, [] { log_message(LOG_DEBUG, "nvn", "NVN shell: empty stage (no thunks registered)"); });
}

} // namespace zelk::nvn
