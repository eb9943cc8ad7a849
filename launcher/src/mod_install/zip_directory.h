// Our own reader of a ZIP archive's central directory (ZIP64 included): what
// the unpacker must know of every entry before it writes anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

namespace tervalis::mods {

struct ZipEntryInfo {
    std::string stored; // the name's bytes as stored
    std::string name;   // the name read as the format says (zip_entry_name): UTF-8, composed
    uint64_t size = 0;  // declared uncompressed size
    uint16_t method = 0;
    uint8_t host = 0; // 3: Unix
    uint32_t external = 0;
    bool encrypted = false;

    bool is_folder() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
    bool is_unix_link() const { return host == 3 && ((external >> 16) & 0xA000) == 0xA000; }
};

struct ZipDirectory {
    uint64_t count = 0; // as the end record declares it
    std::vector<ZipEntryInfo> entries;
};

// Fails with the reason as text ("no end of central directory record").
// Stops reading entries once more than `max_entries` are declared.
Result<ZipDirectory> read_zip_directory(const std::filesystem::path& archive, uint64_t max_entries);

} // namespace tervalis::mods
