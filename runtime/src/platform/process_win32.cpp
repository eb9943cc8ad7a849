#include "platform/process.h"
#include "platform/process_os.h"
#include "platform/win32_text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include <windows.h>

namespace zelk::platform {

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& utf16) {
    if (utf16.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

// The C runtime's copy of the environment (getenv, _putenv) is the one read here, so the
// runtime's settings and the C library see the same values; the system's copy is kept the
// same. _putenv_s with an empty value removes the name (Windows has no empty variables).
bool process_os::put_env(const char* name, const char* value) {
    if (_putenv_s(name, value ? value : "") != 0) return false;
    SetEnvironmentVariableA(name, value);
    return true;
}

void exit_process_now(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    __builtin_unreachable();
}

int process_id() {
    return static_cast<int>(GetCurrentProcessId());
}

std::string current_directory() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return {};
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    buf.resize(n);
    return narrow(buf);
}

bool set_current_directory(const std::string& path) {
    return SetCurrentDirectoryW(widen(path).c_str()) != 0;
}

std::string executable_path() {
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return narrow(buf);
}

// The main module's handle is its image base.
uint64_t executable_image_base() {
    return reinterpret_cast<uint64_t>(GetModuleHandleW(nullptr));
}

std::string native_path(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

bool rename_file(const std::string& from, const std::string& to) {
    // Windows' rename refuses an existing target; the runtime's renames replace it.
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

NewNameResult rename_to_new_name(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move refuses an existing target.
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return NewNameResult::Moved;
    const DWORD e = GetLastError();
    return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? NewNameResult::Taken : NewNameResult::Failed;
}

bool remove_file(const std::string& path) {
    return DeleteFileW(widen(path).c_str()) != 0;
}

bool file_exists(const std::string& path) {
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::FILE* open_text_file(const std::string& path, const char* mode) {
    // Text mode: '\n' is written as CRLF.
    std::string m = mode;
    m.erase(std::remove(m.begin(), m.end(), 'b'), m.end());
    return _wfopen(widen(path).c_str(), widen(m + "t").c_str());
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return _wfopen(path.c_str(), widen(mode).c_str());
}

std::FILE* create_new_file(const std::filesystem::path& path) {
    // CREATE_NEW fails on any existing name, a symbolic link or junction included; opening the
    // reparse point itself keeps one that appears in between from being followed.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) _close(fd);
    return f;
}

bool set_file_length(const std::filesystem::path& path, uint64_t length) {
    if (length > uint64_t(INT64_MAX)) return false;
    // Shared like the C runtime's own opens, so a file the caller holds open can be resized.
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    const bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    return ok;
}

std::FILE* create_append_text_file(const std::string& path) {
    return _wfopen(widen(path).c_str(), L"wt");
}

bool append_file_bytes(std::FILE* file, const char* data, size_t size) {
    if (!file) return false;
    // Through the stream: its text mode turns '\n' into CRLF like every other line.
    if (std::fwrite(data, 1, size, file) != size) return false;
    return std::fflush(file) == 0;
}

const char* text_line_ending() {
    return "\r\n";
}

// No fork on Windows: nothing to prepare.
void on_fork(void (*)(), void (*)(), void (*)()) {}

void write_stderr(const char* data, size_t size) {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    while (size > 0) {
        DWORD n = 0;
        if (!WriteFile(h, data, static_cast<DWORD>(size > 0x10000000 ? 0x10000000 : size), &n, nullptr) ||
            n == 0)
            return;
        data += n;
        size -= n;
    }
}

} // namespace zelk::platform
