// The launcher's console log: one line "[category] text" on standard error.
#pragma once

#include <string_view>

namespace tervalis {

void log_line(std::string_view category, std::string_view text);

} // namespace tervalis
