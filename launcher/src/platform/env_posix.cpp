/*
 * Reads an environment variable into a string of its own, because later setenv calls may change
 * getenv's buffer.
 */
#include "platform/env.h"

#include <cstdlib>

#include "text.h"

namespace tervalis::platform {

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

} // namespace tervalis::platform
