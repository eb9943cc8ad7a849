// What a disk has room for: bytes, the size of its blocks, and how many more
// files and folders it can hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "result.h"

namespace tervalis::platform {

struct DiskRoom {
    uint64_t free_bytes = 0;              // for this user, in whole blocks
    uint64_t block_size = 0;              // the unit a file's data is stored in
    std::optional<uint64_t> free_entries; // files and folders still possible; none when unlimited
};

// The room of the disk that holds the folder, or the system's error text.
Result<DiskRoom> disk_room(const std::filesystem::path& folder);

} // namespace tervalis::platform
