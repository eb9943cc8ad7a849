// Message boxes on Windows: MessageBoxW on a thread of its own, closed after the timeout by
// a timed wait (no undocumented calls). The text always goes to standard error first.
#include "platform/msgbox.h"
#include "platform/msgbox_os.h"
#include "platform/win32_text.h"

#include <string>

#include <windows.h>

namespace zelk::platform {
namespace {

struct BoxRequest {
    std::wstring title, text;
    UINT flags;
    DWORD thread_id = 0;
};

DWORD WINAPI box_thread(void* raw) {
    auto* r = static_cast<BoxRequest*>(raw);
    r->thread_id = GetCurrentThreadId();
    MessageBoxW(nullptr, r->text.c_str(), r->title.c_str(), r->flags);
    return 0;
}

// Closes the box window(s) the thread owns once the timeout passed.
BOOL CALLBACK close_window(HWND hwnd, LPARAM) {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    return TRUE;
}

} // namespace

// Windows always has a desktop.
bool msgbox_os::display_present() {
    return true;
}

bool msgbox_os::show_box(const std::string& t, const std::string& m, MessageBoxIcon icon) {
    static constexpr UINT kIcons[] = {MB_ICONERROR, MB_ICONWARNING, MB_ICONINFORMATION};
    auto* r = new BoxRequest{widen(t), widen(m),
                             MB_OK | MB_TOPMOST | MB_SETFOREGROUND | kIcons[static_cast<int>(icon)]};
    HANDLE th = CreateThread(nullptr, 0, box_thread, r, 0, nullptr);
    if (!th) {
        delete r;
        return false;
    }
    if (WaitForSingleObject(th, kMessageBoxTimeoutSeconds * 1000u) == WAIT_TIMEOUT) {
        EnumThreadWindows(r->thread_id, close_window, 0);
        // A box that will not close keeps its request: the thread still reads it.
        if (WaitForSingleObject(th, 5000) == WAIT_TIMEOUT) r = nullptr;
    }
    CloseHandle(th);
    delete r;
    return true;
}

} // namespace zelk::platform
