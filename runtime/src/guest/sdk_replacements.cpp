// Empty stage: no SDK function is replaced yet.
#include "guest/sdk_replacements.h"

#include "core/log.h"

#include <mutex>

namespace zelk {

void install_sdk_hooks() {
    static std::once_flag once;
    std::call_once(once, [] { log_message(LOG_DEBUG, "hle", "SDK replacements: empty stage"); });
}

} // namespace zelk
