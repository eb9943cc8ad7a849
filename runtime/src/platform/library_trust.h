#pragma once
// Whether an outside library carries its maker's valid code signature before it is loaded.
#include <string>

namespace zelk::platform {

// False with the reason when the file is not signed as its maker signs it, or when this
// platform has no such check.
bool verify_library_signature(const std::string& path, std::string* reason);

} // namespace zelk::platform
