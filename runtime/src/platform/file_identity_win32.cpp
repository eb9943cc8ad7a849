/*
 * Answers both questions from one query: the path is opened, its handle information read, and the
 * handle closed before the values are used. Links are followed, since the open does not ask for
 * the reparse point itself.
 */
#include "platform/file_identity.h"
#include "platform/win32_text.h"

#include <windows.h>

namespace zelk::platform {

namespace {

std::optional<BY_HANDLE_FILE_INFORMATION> file_information(const std::string& path) {
    // Access 0 is enough to query information without reading data; FILE_FLAG_BACKUP_SEMANTICS is
    // what lets a folder be opened too.
    HANDLE h = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return info;
}

} // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
    const auto info = file_information(path);
    if (!info) return std::nullopt;
    return FileIdentity{info->dwVolumeSerialNumber,
                        (static_cast<uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow};
}

std::optional<uint64_t> hard_link_count(const std::string& path) {
    const auto info = file_information(path);
    if (!info) return std::nullopt;
    return info->nNumberOfLinks;
}

} // namespace zelk::platform
