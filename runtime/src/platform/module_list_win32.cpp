#include "platform/module_list.h"
#include "platform/win32_text.h"

#include <windows.h>

#include <psapi.h>

namespace zelk::platform {

std::vector<LoadedModule> list_loaded_modules() {
    std::vector<LoadedModule> out;
    HMODULE mods[1024];
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), mods, sizeof mods, &needed)) return out;
    // The program comes first, as on every system.
    for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
        MODULEINFO info{};
        if (!GetModuleInformation(GetCurrentProcess(), mods[i], &info, sizeof info)) continue;
        wchar_t path[MAX_PATH * 4];
        DWORD n = GetModuleFileNameW(mods[i], path, MAX_PATH * 4);
        LoadedModule m;
        m.base = reinterpret_cast<uint64_t>(info.lpBaseOfDll);
        m.end = m.base + info.SizeOfImage;
        m.bias = m.base; // image-relative addresses: the symbol values of a PE image
        m.path = narrow(std::wstring(path, n));
        out.push_back(std::move(m));
    }
    return out;
}

bool loader_describe_address(uint64_t address, LoaderAddress* out) {
    HMODULE mod = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(address), &mod))
        return false;
    wchar_t path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(mod, path, MAX_PATH * 4);
    out->module = narrow(std::wstring(path, n));
    out->module_base = reinterpret_cast<uint64_t>(mod);
    // Names of exported functions only would mislead: the symbol stays unknown here.
    out->symbol.clear();
    out->symbol_address = 0;
    return true;
}

} // namespace zelk::platform
