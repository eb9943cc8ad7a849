#pragma once
// Dynamic libraries: loaded by absolute path or by a plain library name the system resolves
// (for system libraries such as the Vulkan loader). Player-supplied libraries (code mods) are
// only ever loaded by absolute path.
#include <string>

namespace zelk::platform {

using LibHandle = void*;

LibHandle open_library(const char* name_or_path, std::string* error = nullptr);
void* library_symbol(LibHandle lib, const char* name);
void close_library(LibHandle lib);
// A symbol of the process itself or of any library already loaded (null when absent).
void* process_symbol(const char* name);

} // namespace zelk::platform
