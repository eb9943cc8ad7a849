#include "platform/thread_info.h"
#include "platform/win32_text.h"

#include <cstring>

#include <windows.h>

namespace zelk::platform {

namespace {
thread_local char t_name[kThreadNameMax + 1];
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
} // namespace

uint64_t current_thread_id() {
    return GetCurrentThreadId();
}

void set_os_thread_name(const char* name) {
    // SetThreadDescription exists from Windows 10 1607 on (and in Wine 8): looked up at run time.
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set_description) return;
    const char* src = name ? name : "";
    std::string cut(src, utf8_cut(src, std::strlen(src), kOsThreadNameMax));
    set_description(GetCurrentThread(), widen(cut).c_str());
}

void set_current_thread_name(const char* name) {
    const char* src = name ? name : "";
    size_t n = utf8_cut(src, std::strlen(src), kThreadNameMax);
    std::memcpy(t_name, src, n);
    t_name[n] = '\0';
    set_os_thread_name(t_name);
}

const char* current_thread_name() {
    return t_name;
}

} // namespace zelk::platform
