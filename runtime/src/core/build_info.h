#pragma once
// The build string the banner, the reports and the device-lost text name.
#include <string>

namespace zelk {

void set_build_string(const char* text);
const char* build_string();
// "Tervalis <version> (<revision>)".
std::string default_build_string();

} // namespace zelk
