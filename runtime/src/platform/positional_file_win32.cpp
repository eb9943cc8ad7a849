// Files read and written at offsets on Windows: ReadFile/WriteFile with an OVERLAPPED offset
// (the handle's own position is never used, so threads may share one file).
#include "platform/positional_file.h"
#include "platform/win32_text.h"

#include <windows.h>

namespace zelk::platform {
namespace {
HANDLE to_handle(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}
int to_int(HANDLE h) {
    return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(h));
}
OVERLAPPED at(uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}
constexpr uint64_t kMaxPiece = 1u << 30;
} // namespace

bool PositionalFile::open_read(const std::string& path, bool sequential) {
    close();
    fd_ = to_int(CreateFileW(widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | (sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0), nullptr));
    return fd_ >= 0;
}

bool PositionalFile::create_locked(const std::string& path) {
    close();
    // No sharing while open: a file another writer holds is refused untouched; then truncated.
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
        DWORD e = GetLastError();
        CloseHandle(h);
        SetLastError(e);
        return false;
    }
    fd_ = to_int(h);
    return true;
}

uint64_t PositionalFile::size() const {
    LARGE_INTEGER s{};
    if (fd_ < 0 || !GetFileSizeEx(to_handle(fd_), &s)) return 0;
    return static_cast<uint64_t>(s.QuadPart);
}

uint64_t PositionalFile::read_some(uint64_t offset, void* buffer, uint64_t n) const {
    if (fd_ < 0) return 0;
    OVERLAPPED o = at(offset);
    DWORD got = 0;
    if (!ReadFile(to_handle(fd_), buffer, static_cast<DWORD>(n > kMaxPiece ? kMaxPiece : n), &got, &o))
        return 0;
    return got;
}

bool PositionalFile::write_at(uint64_t offset, const void* data, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        OVERLAPPED o = at(offset + done);
        DWORD put = 0;
        uint64_t piece = n - done > kMaxPiece ? kMaxPiece : n - done;
        if (!WriteFile(to_handle(fd_), static_cast<const char*>(data) + done, static_cast<DWORD>(piece), &put,
                       &o) ||
            put == 0)
            return false;
        done += put;
    }
    return true;
}

bool PositionalFile::flush_to_disk() {
    return fd_ >= 0 && FlushFileBuffers(to_handle(fd_));
}

void PositionalFile::close() {
    if (fd_ >= 0) CloseHandle(to_handle(fd_));
    fd_ = -1;
}

unsigned long last_error() {
    return GetLastError();
}

void lower_current_thread_priority(bool background) {
    // Background mode lowers the thread's disk and memory priority too.
    if (!background || !SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN))
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

} // namespace zelk::platform
