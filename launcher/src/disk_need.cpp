/*
 * Adds up the disk room that files and folders will take and words a refusal when it exceeds what
 * is free, testing bytes before entries so that a disk short of both reports only the bytes.
 */
#include "disk_need.h"

#include "text.h"

namespace tervalis {

void DiskNeed::add_file(uint64_t size) {
    // A part-filled last block counts whole: 4,097 bytes in blocks of 4,096 give 1 + 1 = 2 blocks,
    // stored as 8,192 bytes. An empty file takes no block but still one entry.
    const uint64_t blocks = size / block_ + (size % block_ != 0);
    const uint64_t stored = blocks > UINT64_MAX / block_ ? UINT64_MAX : blocks * block_;
    // A sum that wraps comes out smaller than bytes_, so the total stays at UINT64_MAX instead of
    // turning small and seeming to fit.
    bytes_ = bytes_ + stored < bytes_ ? UINT64_MAX : bytes_ + stored;
    ++entries_;
}

void DiskNeed::add_folder() {
    bytes_ = bytes_ + block_ < bytes_ ? UINT64_MAX : bytes_ + block_;
    ++entries_;
}

std::string not_enough_space(std::string_view what, uint64_t needed, uint64_t free,
                             const std::string& where) {
    return "There is not enough space to " + std::string(what) + ": it needs " + space_text(needed) +
           " and " + space_text(free) + " are free at " + where + ".";
}

std::optional<std::string> room_shortfall(std::string_view what, const DiskNeed& need,
                                          const platform::DiskRoom& room, const std::string& where) {
    if (need.bytes() > room.free_bytes) return not_enough_space(what, need.bytes(), room.free_bytes, where);
    if (room.free_entries && need.entries() > *room.free_entries)
        return "There is not enough space to " + std::string(what) + ": it holds " +
               std::to_string(need.entries()) + " files and folders, and the disk at " + where +
               " has room for " + std::to_string(*room.free_entries) + " more.";
    return std::nullopt;
}

} // namespace tervalis
