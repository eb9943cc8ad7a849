// Whole-file reads with the system's error text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "result.h"

namespace tervalis {

// The file's bytes, or the system's error text ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);

// A file that came from outside (a download, a mod): only a regular file, at
// most `limit` bytes; links are followed. "not a regular file", "larger than
// <limit> bytes", or the system's error text.
Result<std::string> read_file_limited(const std::filesystem::path& path, uint64_t limit);

// Files of a mod that the launcher reads (mod.json, source.json, mod.ini): a
// manifest of a few lines; 1 MiB leaves room for any honest one.
inline constexpr uint64_t kModTextLimit = 1u << 20;
// A mod's hook-site list (.sites): a line per site.
inline constexpr uint64_t kModSitesLimit = 16u << 20;

// *Is a file*: exists, is no folder and is no symbolic link.
bool is_plain_file(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);

// Whether a file can be made in the folder (which must exist), tried with a
// scratch file that is removed again: nothing, or the system's error text.
// Asked rather than read from permissions, which say nothing of a read-only
// disk or of what an administrator may do.
Status check_folder_writable(const std::filesystem::path& folder);

} // namespace tervalis
