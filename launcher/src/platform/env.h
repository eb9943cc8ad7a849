// Environment variables of the launcher process.
#pragma once

#include <optional>
#include <string>

namespace tervalis::platform {

// The variable's value, or none when it is unset or not valid UTF-8 text.
std::optional<std::string> get_env(const char* name);

} // namespace tervalis::platform
