/*
 * Carries out operations on entries below an opened folder by full path, made steady by holding
 * handles. Each operation builds a Walk, which opens the folders between the base and the entry
 * without delete sharing and rejects reparse points, then passes the resulting path to a Win32
 * call. The Walk must outlive that call, since its destructor releases the folders. The base
 * folder is held the same way by the FolderHandle itself, for as long as that lives.
 */
#include "platform/folder_handle.h"
#include "platform/win32_text.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstring>

namespace zelk::platform {

namespace {

// Leaving out FILE_SHARE_DELETE makes others' attempts to rename or delete the folder fail while
// the handle is open.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;
// For handles on the entries themselves, which need not block anyone else's rename or delete.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The folders on the way to an entry, each held open without delete sharing (so none can be
// renamed, removed or replaced by a link while the operation runs) after checking that it is a
// real folder, not a reparse point; and the entry's full path.
class Walk {
  public:
    // For base "D:\s" and rel "a/b/c", "D:\s\a" and "D:\s\a\b" are opened and held, and the path
    // becomes "D:\s\a\b\c". The last component is not opened or checked here, as it may not exist
    // yet; the callers judge it. Any early return leaves ok_ false.
    Walk(const std::wstring& base, const std::string& rel) {
        if (base.empty() || !is_relative_entry_path(rel)) return;
        std::wstring cur = base;
        size_t start = 0;
        for (;;) {
            const size_t slash = rel.find('/', start);
            const std::wstring part =
                widen(rel.substr(start, slash == std::string::npos ? slash : slash - start));
            cur += L"\\" + part;
            if (slash == std::string::npos) break;
            // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself, so the check below
            // sees its attribute instead of its target's.
            HANDLE h = CreateFileW(cur.c_str(), FILE_READ_ATTRIBUTES, kShareNoDelete, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (h == INVALID_HANDLE_VALUE) return;
            // Stored before the check, so the destructor closes it even when the folder is
            // rejected.
            held_.push_back(h);
            BY_HANDLE_FILE_INFORMATION info{};
            if (!GetFileInformationByHandle(h, &info) ||
                !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
                (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                return;
            start = slash + 1;
        }
        full_ = cur;
        ok_ = true;
    }
    ~Walk() {
        for (HANDLE h : held_)
            CloseHandle(h);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    explicit operator bool() const { return ok_; }
    const wchar_t* path() const { return full_.c_str(); }

  private:
    std::vector<HANDLE> held_;
    std::wstring full_;
    bool ok_ = false;
};

// Reparse points are tested before folders because a junction carries both attributes and must
// come out as Other, or remove_tree would descend into its target.
EntryKind kind_of(DWORD attributes) {
    if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::Missing;
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return EntryKind::Other;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
    return EntryKind::File;
}

// The entry itself, never what a reparse point leads to; null unless it is a regular file.
HANDLE open_regular(const Walk& w, DWORD access, DWORD disposition) {
    HANDLE h = CreateFileW(w.path(), access, kShareAll, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info{};
    // Checked on the open handle, so the answer is about the file that will be used. A reparse
    // point is opened as itself and turned away here.
    if (!GetFileInformationByHandle(h, &info) || kind_of(info.dwFileAttributes) != EntryKind::File) {
        CloseHandle(h);
        return nullptr;
    }
    return h;
}

// Takes ownership of h in every case, so callers never close it. A null h passes straight through
// as a null stream, which lets open_regular's result be handed over unchecked.
std::FILE* as_stream(HANDLE h, int flags, const char* mode) {
    if (!h) return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    // Until the descriptor exists the handle must be closed directly; afterwards the descriptor
    // owns it, and _close or fclose closes both.
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, mode);
    if (!f) _close(fd);
    return f;
}

// Accepts a failed Walk and gives nothing for it, so callers need not test theirs first. Folders
// and links can be queried too, links as themselves.
std::optional<BY_HANDLE_FILE_INFORMATION> information(const Walk& w) {
    if (!w) return std::nullopt;
    HANDLE h = CreateFileW(w.path(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return info;
}

} // namespace

FolderHandle FolderHandle::open(const std::filesystem::path& folder) {
    FolderHandle h;
    std::wstring path = folder.wstring();
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/'))
        path.pop_back();
    // Without FILE_FLAG_OPEN_REPARSE_POINT a link is followed to the folder it names, and that
    // folder cannot be renamed or deleted while the handle is open.
    HANDLE d = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareNoDelete, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // The handle stays null and the path empty, so the object is false and each Walk from it
    // fails.
    if (d == INVALID_HANDLE_VALUE) return h;
    h.path_ = path;
    h.handle_ = d;
    return h;
}

FolderHandle::~FolderHandle() {
    if (handle_) CloseHandle(handle_);
}
FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = nullptr;
    // A moved string may keep its text; clearing it makes Walk refuse the emptied handle, whose
    // folder is no longer held through it.
    other.path_.clear();
}
FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    // Path and handle must change together, since the path is only steady while its own handle is
    // held. The former folder is released when other is destroyed.
    std::swap(path_, other.path_);
    std::swap(handle_, other.handle_);
    return *this;
}
FolderHandle::operator bool() const {
    return handle_ != nullptr;
}

EntryKind FolderHandle::kind(const std::string& rel) const {
    Walk w(path_, rel);
    // A missing entry gives INVALID_FILE_ATTRIBUTES, which kind_of also turns into Missing.
    return w ? kind_of(GetFileAttributesW(w.path())) : EntryKind::Missing;
}

std::FILE* FolderHandle::open_file(const std::string& rel, const char* mode) const {
    const bool write = std::strcmp(mode, "r+b") == 0;
    if (!write && std::strcmp(mode, "rb") != 0) return nullptr;
    Walk w(path_, rel);
    if (!w) return nullptr;
    // The folders are held only while the file is being opened; afterwards the stream keeps the
    // file by its handle and no longer depends on the path.
    return as_stream(open_regular(w, write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, OPEN_EXISTING),
                     write ? _O_RDWR : _O_RDONLY, mode);
}

std::FILE* FolderHandle::create_new_file(const std::string& rel) const {
    Walk w(path_, rel);
    if (!w) return nullptr;
    return as_stream(open_regular(w, GENERIC_WRITE, CREATE_NEW), _O_WRONLY, "wb");
}

// Parents are not created: Walk fails when one is missing, and CreateDirectoryW fails when the
// name is taken.
bool FolderHandle::make_folder(const std::string& rel) const {
    Walk w(path_, rel);
    return w && CreateDirectoryW(w.path(), nullptr);
}

bool FolderHandle::remove(const std::string& rel) const {
    Walk w(path_, rel);
    if (!w) return false;
    // Windows has separate calls for folders and files, so the attributes choose between them.
    // RemoveDirectoryW fails on a folder that is not empty.
    const DWORD attributes = GetFileAttributesW(w.path());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // A folder link or junction is removed as the folder entry it is, never emptied.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(w.path());
    return DeleteFileW(w.path());
}

// Recurses by relative path, so each entry gets a fresh Walk from the base. For "a" holding "b",
// it removes "a/b" and then "a".
bool FolderHandle::remove_tree(const std::string& rel) const {
    if (kind(rel) == EntryKind::Folder) {
        std::vector<FolderEntry> entries;
        if (!list(rel, &entries)) return false;
        bool ok = true;
        // Entries after a failed one are still tried, but the folder itself is then kept and the
        // result is false.
        for (const FolderEntry& e : entries)
            ok = remove_tree(rel + "/" + e.name) && ok;
        if (!ok) return false;
    }
    return remove(rel);
}

bool FolderHandle::rename(const std::string& from, const std::string& to) const {
    // Both walks can hold the same parent at once, because their handles share reading and writing
    // with each other.
    Walk a(path_, from), b(path_, to);
    return a && b && MoveFileExW(a.path(), b.path(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

bool FolderHandle::hard_link(const std::string& from, const std::string& to) const {
    Walk a(path_, from), b(path_, to);
    // The source must be a regular file, so a link or a folder is refused before the call; an
    // existing entry at the target makes CreateHardLinkW fail.
    return a && b && kind_of(GetFileAttributesW(a.path())) == EntryKind::File &&
           CreateHardLinkW(b.path(), a.path(), nullptr);
}

bool FolderHandle::list(const std::string& rel, std::vector<FolderEntry>* entries) const {
    Walk w(path_, rel);
    // A junction is Other, not Folder, so its target's contents are never listed.
    if (!w || kind_of(GetFileAttributesW(w.path())) != EntryKind::Folder) return false;
    const std::wstring pattern = std::wstring(w.path()) + L"\\*";
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    entries->clear();
    do {
        if (std::wcscmp(data.cFileName, L".") == 0 || std::wcscmp(data.cFileName, L"..") == 0) continue;
        const EntryKind k = kind_of(data.dwFileAttributes);
        // The size comes in two 32-bit halves: high 1 and low 5 give 4294967296 + 5 = 4294967301
        // bytes.
        const uint64_t size =
            k == EntryKind::File ? (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow : 0;
        entries->push_back({narrow(data.cFileName), k, size});
    } while (FindNextFileW(find, &data));
    // FindNextFileW returns false at the end and on errors alike. The code must be read before
    // FindClose, which may overwrite it.
    const bool ok = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(find);
    return ok;
}

std::optional<uint64_t> FolderHandle::file_size(const std::string& rel) const {
    Walk w(path_, rel);
    const auto info = information(w);
    if (!info || kind_of(info->dwFileAttributes) != EntryKind::File) return std::nullopt;
    return (static_cast<uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow;
}

bool FolderHandle::set_file_length(const std::string& rel, uint64_t length) const {
    // The Win32 file position is signed, so a larger length would turn negative in the cast below.
    if (length > uint64_t(INT64_MAX)) return false;
    Walk w(path_, rel);
    if (!w) return false;
    HANDLE h = open_regular(w, GENERIC_WRITE, OPEN_EXISTING);
    if (!h) return false;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    // SetEndOfFile cuts or extends the file at the current position, so the position has to be
    // moved first.
    const bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    CloseHandle(h);
    return ok;
}

// Works on folders and links too, unlike file_size, which wants a regular file.
std::optional<uint64_t> FolderHandle::link_count(const std::string& rel) const {
    Walk w(path_, rel);
    const auto info = information(w);
    if (!info) return std::nullopt;
    return info->nNumberOfLinks;
}

bool FolderHandle::same_file(const std::string& a, const std::string& b) const {
    Walk wa(path_, a), wb(path_, b);
    const auto ia = information(wa), ib = information(wb);
    // One type check covers both, since the same volume and file index mean the same file.
    return ia && ib && kind_of(ia->dwFileAttributes) == EntryKind::File &&
           ia->dwVolumeSerialNumber == ib->dwVolumeSerialNumber && ia->nFileIndexHigh == ib->nFileIndexHigh &&
           ia->nFileIndexLow == ib->nFileIndexLow;
}

// Opens with write access because FlushFileBuffers requires it, so a file that cannot be opened
// for writing gives false.
bool FolderHandle::flush_file(const std::string& rel) const {
    Walk w(path_, rel);
    if (!w) return false;
    // The cache is the file's, not the handle's: a new handle flushes what any writer left.
    HANDLE h = open_regular(w, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    if (!h) return false;
    const bool ok = FlushFileBuffers(h);
    CloseHandle(h);
    return ok;
}

bool FolderHandle::flush_folder(const std::string& rel) const {
    // FlushFileBuffers takes files and whole volumes (the latter for administrators only), not
    // folders: the renames that must last are written through instead, and other changes to a
    // folder reach the disk when the system writes them. The folder must still be one.
    if (rel.empty()) return handle_ != nullptr;
    return kind(rel) == EntryKind::Folder;
}

} // namespace zelk::platform
