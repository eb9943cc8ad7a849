#pragma once
// UTF-8 <-> UTF-16 for the Windows files of this folder: the runtime's strings are UTF-8, the
// system's wide calls take UTF-16.
#include <string>

namespace zelk::platform {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

} // namespace zelk::platform
