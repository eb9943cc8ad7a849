#pragma once
// A folder opened once, and the entries below it reached from it: every relative path ("a/b",
// components joined by '/', none empty, "." or "..") is walked one component at a time and a
// component that is a link (or any other kind of redirection) fails the operation, so an entry
// swapped for a link after the folder was opened can never send a read or a write elsewhere.
// Here the walk holds folder descriptors (openat and friends with no following); on Windows it
// holds each folder open without delete sharing, so none can be renamed or replaced under it.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk::platform {

enum class EntryKind { Missing, File, Folder, Other /* a link, a device, ... */ };

struct FolderEntry {
    std::string name;
    EntryKind kind;
    uint64_t size; // 0 for folders
};

class FolderHandle {
  public:
    FolderHandle() = default;
    // The folder itself may be reached through links (a player's save folder may be one).
    static FolderHandle open(const std::filesystem::path& folder);
    ~FolderHandle();
    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    explicit operator bool() const;

    // What the entry is, not following it; Missing also when a folder on its way is a link.
    EntryKind kind(const std::string& rel) const;
    // fopen modes "rb" and "r+b" of an existing regular file; null otherwise.
    std::FILE* open_file(const std::string& rel, const char* mode) const;
    // A new regular file for binary writing: any entry of that name fails it.
    std::FILE* create_new_file(const std::string& rel) const;
    bool make_folder(const std::string& rel) const;
    // A file, a link itself (never its target) or an empty folder.
    bool remove(const std::string& rel) const;
    // A folder and everything under it; links inside are removed, never followed.
    bool remove_tree(const std::string& rel) const;
    // Replaces a file (or a link) at `to`. On Windows the move is written through: it is on the
    // disk when this returns (MOVEFILE_WRITE_THROUGH), as Windows cannot flush a folder.
    bool rename(const std::string& from, const std::string& to) const;
    bool hard_link(const std::string& from, const std::string& to) const;
    // The folder's entries (names only once, unsorted); false when it cannot be listed.
    bool list(const std::string& rel, std::vector<FolderEntry>* entries) const;
    std::optional<uint64_t> file_size(const std::string& rel) const;
    bool set_file_length(const std::string& rel, uint64_t length) const;
    std::optional<uint64_t> link_count(const std::string& rel) const;
    // Whether two entries are the same file on disk (hard links of one another).
    bool same_file(const std::string& a, const std::string& b) const;
    // The file's bytes and length on the disk before this returns (fsync; FlushFileBuffers on
    // Windows), whoever wrote them.
    bool flush_file(const std::string& rel) const;
    // The folder's entries (names made, moved or removed in it) on the disk before this returns;
    // an empty rel is the opened folder itself. Here the folder is fsynced (a file system that
    // cannot flush a folder answers true). Windows has no call that flushes a folder: there this
    // answers true, and the renames that must last are written through instead (see rename).
    bool flush_folder(const std::string& rel) const;

  private:
#if defined(_WIN32)
    std::wstring path_;
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Whether rel is a path these operations take.
bool is_relative_entry_path(const std::string& rel);

} // namespace zelk::platform
