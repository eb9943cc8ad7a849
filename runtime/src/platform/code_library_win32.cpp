#include "platform/code_library.h"
#include "platform/win32_text.h"

#include <windows.h>

namespace zelk::platform {

const char* code_library_suffix() {
    return ".dll";
}

namespace {
bool is_absolute(const std::string& p) {
    // "C:\..." or "C:/..."; UNC paths ("\\server\...") too.
    if (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
    return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}
} // namespace

LibHandle open_code_library(const std::string& absolute_path, std::string* error) {
    // A relative name would be searched for in the system's folders: absolute paths only, and
    // the library's own folder first for its dependencies.
    if (!is_absolute(absolute_path)) {
        if (error) *error = "not an absolute path";
        return nullptr;
    }
    HMODULE h = LoadLibraryExW(widen(absolute_path).c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!h && error) *error = "LoadLibrary error " + std::to_string(GetLastError());
    return reinterpret_cast<LibHandle>(h);
}

} // namespace zelk::platform
