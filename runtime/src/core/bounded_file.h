#pragma once
// Whole-file reads of files a player or another program may have replaced: caches, settings,
// key lists. Only a regular file is read (a link is followed to one), and only up to a size
// limit, so a folder, a pipe, a device such as /dev/zero or a file grown without end is refused
// with a reason instead of blocking, growing memory or ending the process.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zelk {

enum class BoundedRead {
    ok,
    missing, // nothing there: the caller's default applies
    refused, // there but not read; `why` says why ("is a folder", "is larger than ...")
};

// prefix: a longer file is not refused, its first limit bytes are read.
BoundedRead read_bounded_file(const std::filesystem::path& path, uint64_t limit, std::string* bytes,
                              std::string* why, bool prefix = false);
BoundedRead read_bounded_file(const std::filesystem::path& path, uint64_t limit, std::vector<uint8_t>* bytes,
                              std::string* why, bool prefix = false);

} // namespace zelk
