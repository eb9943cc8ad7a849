#pragma once
// Player-supplied code libraries (code mods): opened by absolute path only, so that no search
// path, working folder or library-name lookup can decide which file runs.
#include <string>

#include "platform/dynlib.h"

namespace zelk::platform {

// The file suffix of a loadable library on this platform: ".so" here, ".dll" on Windows.
const char* code_library_suffix();

// Null (with the reason in *error) for a relative path or a library that does not load.
// Symbols and closing go through library_symbol and close_library.
LibHandle open_code_library(const std::string& absolute_path, std::string* error = nullptr);

} // namespace zelk::platform
