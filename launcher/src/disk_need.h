// What files take on a disk, counted before they are written: each file its
// size in whole blocks (2,000 bytes take 4 KiB where a block is 4 KiB), each
// folder a block, and each of them one entry of the disk's table of files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/disk_space.h"

namespace tervalis {

class DiskNeed {
  public:
    explicit DiskNeed(uint64_t block_size) : block_(block_size ? block_size : 1) {}
    void add_file(uint64_t size);
    void add_folder();
    uint64_t bytes() const { return bytes_; }
    uint64_t entries() const { return entries_; }

  private:
    uint64_t block_;
    uint64_t bytes_ = 0;
    uint64_t entries_ = 0;
};

// None when the need fits the room, else the sentence for the player:
// "There is not enough space to <what>: ..." with the amounts and `where`.
std::optional<std::string> room_shortfall(std::string_view what, const DiskNeed& need,
                                          const platform::DiskRoom& room, const std::string& where);
// The sentence for bytes that do not fit.
std::string not_enough_space(std::string_view what, uint64_t needed, uint64_t free, const std::string& where);

} // namespace tervalis
