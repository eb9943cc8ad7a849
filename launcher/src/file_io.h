// Whole-file reads with the system's error text.
#pragma once

#include <filesystem>
#include <string>

#include "result.h"

namespace tervalis {

// The file's bytes, or the system's error text ("No such file or directory").
Result<std::string> read_file(const std::filesystem::path& path);

// *Is a file*: exists, is no folder and is no symbolic link.
bool is_plain_file(const std::filesystem::path& path);
bool is_folder(const std::filesystem::path& path);

} // namespace tervalis
