/*
 * Wraps the dlopen family; lookup and close accept a null handle.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

namespace zelk::platform {

LibHandle open_library(const char* name_or_path, std::string* error) {
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the symbols out of later libraries' lookups.
    void* h = dlopen(name_or_path, RTLD_NOW | RTLD_LOCAL);
    if (!h && error) {
        const char* e = dlerror();
        *error = e ? e : "unknown error";
    }
    return h;
}

void* library_symbol(LibHandle lib, const char* name) {
    return lib ? dlsym(lib, name) : nullptr;
}

void close_library(LibHandle lib) {
    if (lib) dlclose(lib);
}

void* process_symbol(const char* name) {
    return dlsym(RTLD_DEFAULT, name);
}

} // namespace zelk::platform
