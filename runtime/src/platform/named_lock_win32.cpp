// Named locks on Windows: named mutexes in the session's namespace ("Local\..."), which the
// system drops when the holder exits; file locks by an exclusive share mode.
#include "platform/named_lock.h"
#include "platform/named_lock_os.h"
#include "platform/win32_text.h"

#include <windows.h>

namespace zelk::platform {
namespace {
int to_int(HANDLE h) {
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}
HANDLE to_handle(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}
} // namespace

std::string named_lock_dir() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::string dir = narrow(std::wstring(buf, n));
    while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/'))
        dir.pop_back();
    return dir;
}

const int named_lock_os::kBadName = ERROR_INVALID_NAME;

NamedLockResult NamedLock::acquire_base(const std::string& base) {
    HANDLE h = CreateMutexW(nullptr, TRUE, widen("Local\\" + base).c_str());
    if (!h) {
        error_ = static_cast<int>(GetLastError());
        return NamedLockResult::Failed;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        return NamedLockResult::Existed;
    }
    fd_ = to_int(h);
    error_ = 0;
    return NamedLockResult::Created;
}

NamedLockResult NamedLock::acquire_file(const std::string& path) {
    release();
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (e == ERROR_SHARING_VIOLATION) return NamedLockResult::Existed;
        error_ = static_cast<int>(e);
        return NamedLockResult::Failed;
    }
    fd_ = to_int(h);
    error_ = 0;
    return NamedLockResult::Created;
}

void NamedLock::release() {
    if (fd_ >= 0) {
        HANDLE h = to_handle(fd_);
        ReleaseMutex(h); // fails harmlessly for a file handle
        CloseHandle(h);
        fd_ = -1;
    }
}

} // namespace zelk::platform
