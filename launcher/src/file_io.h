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

// *Is a file*: exists, is no folder and is no symbolic link.
bool is_plain_file(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);

} // namespace tervalis
