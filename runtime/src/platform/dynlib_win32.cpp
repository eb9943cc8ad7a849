/*
 * Maps library handles onto Win32 modules, widening names before loading. The process-wide lookup
 * walks the loaded modules itself, since GetProcAddress searches one module at a time.
 */
#include "platform/dynlib.h"
#include "platform/win32_text.h"

#include <windows.h>

#include <psapi.h>

namespace zelk::platform {

LibHandle open_library(const char* name_or_path, std::string* error) {
    HMODULE h = LoadLibraryW(widen(name_or_path ? name_or_path : "").c_str());
    if (!h && error) *error = "LoadLibrary error " + std::to_string(GetLastError());
    return reinterpret_cast<LibHandle>(h);
}

void* library_symbol(LibHandle lib, const char* name) {
    return lib ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name)) : nullptr;
}

void close_library(LibHandle lib) {
    if (lib) FreeLibrary(static_cast<HMODULE>(lib));
}

// The first module of the process that exports the name (the program, then its libraries).
void* process_symbol(const char* name) {
    HMODULE mods[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), mods, sizeof mods, &needed)) return nullptr;
    // needed counts the bytes for all modules, even those that did not fit, so the second bound
    // stops at the handles stored: 80 bytes of 8-byte handles give 10 modules.
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i)
        if (FARPROC p = GetProcAddress(mods[i], name)) return reinterpret_cast<void*>(p);
    return nullptr;
}

} // namespace zelk::platform
