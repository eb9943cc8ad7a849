// Process calls the same on every system: the environment as the C library holds it, with
// the count of changes made here, and the normal exit.
#include "platform/process.h"

#include "platform/process_os.h"

#include <cstdlib>

namespace zelk::platform {

std::optional<std::string> get_env(const char* name) {
    const char* v = name ? std::getenv(name) : nullptr;
    if (!v) return std::nullopt;
    return std::string(v);
}

bool has_env(const char* name) {
    return name && std::getenv(name) != nullptr;
}

bool set_env(const char* name, const char* value) {
    bool ok = name && value && process_os::put_env(name, value);
    if (ok) environment_changes.fetch_add(1, std::memory_order_acq_rel);
    return ok;
}

bool unset_env(const char* name) {
    bool ok = name && process_os::put_env(name, nullptr);
    if (ok) environment_changes.fetch_add(1, std::memory_order_acq_rel);
    return ok;
}

void exit_process(int code) {
    std::exit(code);
}

} // namespace zelk::platform
