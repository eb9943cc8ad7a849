#include "platform/desktop_display.h"

#include <cstdlib>

namespace zelk::platform {
namespace {

bool named(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

} // namespace

bool desktop_display_present() {
    return named("DISPLAY") || named("WAYLAND_DISPLAY");
}

} // namespace zelk::platform
