// Unpacking ".zip" and ".7z" archives into a staging folder: every entry name
// checked, links left out, entries and bytes bounded, progress reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "result.h"

namespace tervalis::mods {

struct UnpackLimits {
    uint64_t max_bytes = 8589934592ull; // file data written, summed over the archive
    uint64_t max_entries = 100000;      // every entry: files, folders and links
};

// Reads up to n bytes; 0 at the end, below 0 on failure with the text in *error.
using EntryStream = std::function<int64_t(char* buffer, size_t n, std::string* error)>;

// Writes the stream to the file through one 64 KiB buffer; more than `budget`
// bytes fails. Answers the bytes written.
Result<uint64_t> write_entry_limited(const EntryStream& data, const std::filesystem::path& destination,
                                     uint64_t budget);

Status unpack_zip(const std::filesystem::path& archive, const std::filesystem::path& staging,
                  const UnpackLimits& limits = {});
Status unpack_7z(const std::filesystem::path& archive, const std::filesystem::path& staging,
                 const UnpackLimits& limits = {});

} // namespace tervalis::mods
