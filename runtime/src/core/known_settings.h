#pragma once
// The known-settings table: every setting of the system, each row "section/key" in lower case.
// The meaning and default of a key belong to the code that reads it.
#include <span>

namespace zelk {

std::span<const char* const> known_settings();

} // namespace zelk
