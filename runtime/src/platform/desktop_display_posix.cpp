/*
 * Reads the process environment: either variable is enough, and one that is set but empty counts
 * as absent.
 */
#include "platform/desktop_display.h"

#include "platform/process.h"

namespace zelk::platform {
namespace {

bool named(const char* variable) {
    const std::optional<std::string> value = get_env(variable);
    return value && !value->empty();
}

} // namespace

bool desktop_display_present() {
    return named("DISPLAY") || named("WAYLAND_DISPLAY");
}

} // namespace zelk::platform
