#include "platform/code_library.h"

#include <dlfcn.h>

namespace zelk::platform {

const char* code_library_suffix() {
    return ".so";
}

LibHandle open_code_library(const std::string& absolute_path, std::string* error) {
    // dlopen searches only for names without a slash; an absolute path always has one.
    if (absolute_path.empty() || absolute_path[0] != '/') {
        if (error) *error = "not an absolute path";
        return nullptr;
    }
    dlerror();
    void* h = dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h && error) {
        const char* e = dlerror();
        *error = e ? e : "unknown error";
    }
    return h;
}

} // namespace zelk::platform
