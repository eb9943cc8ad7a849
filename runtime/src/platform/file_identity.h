#pragma once
// Which file or folder a path leads to, links followed: the same identity means the same entry
// on disk, whatever path reached it.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace zelk::platform {

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// Nothing when the path cannot be examined.
std::optional<FileIdentity> file_identity(const std::string& path);

// How many names the file has (hard links); nothing when the path cannot be examined. The
// standard library's count is always 1 on Windows.
std::optional<uint64_t> hard_link_count(const std::string& path);

} // namespace zelk::platform
