#include "platform/thread_info.h"
#include "platform/thread_info_os.h"
#include "platform/win32_text.h"

#include <windows.h>

namespace zelk::platform {

namespace {
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
} // namespace

uint64_t current_thread_id() {
    return GetCurrentThreadId();
}

void thread_info_os::set_os_name(const char* cut) {
    // SetThreadDescription exists from Windows 10 1607 on (and in Wine 8): looked up at run time.
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description) set_description(GetCurrentThread(), widen(cut).c_str());
}

} // namespace zelk::platform
