#pragma once
// The game's RomFS as one read-only image in the console's RomFS format: a 0x50-byte header,
// the file data from 0x200 (each file 16-byte aligned), then the directory hash table, the
// directory entries, the file hash table and the file entries. File bytes stay in their
// sources (host files, package entries) and are read on demand; edited files live in memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/fs/romfs_tree.h"

namespace zelk::services::fs {

struct RomfsExtent {
    uint64_t offset = 0; // of the file's data, from the start of the image
    uint64_t size = 0;
};

struct RomfsListedFile {
    std::string path;
    RomfsExtent extent;
    int origin = -1; // -1 the game, else the mod's index in priority order
};

// Layout of the tables, for readers that check the image.
struct RomfsLayout {
    uint64_t dir_hash_offset = 0, dir_hash_size = 0, dir_meta_offset = 0, dir_meta_size = 0;
    uint64_t file_hash_offset = 0, file_hash_size = 0, file_meta_offset = 0, file_meta_size = 0;
    uint64_t data_offset = 0;
};

class HostFile;

class RomfsImage {
  public:
    // Lays out the tree. File edits are looked up here (and registration closes): every file
    // an edit wants is loaded, edited and kept in memory with its new size.
    static std::shared_ptr<RomfsImage> build(RomfsTree tree);
    ~RomfsImage();

    uint64_t size() const { return size_; }
    size_t file_count() const { return files_.size(); }
    size_t dir_count() const { return dir_count_; }
    size_t game_file_count() const { return game_files_; }
    size_t edited_file_count() const { return edited_; }
    const RomfsLayout& layout() const { return layout_; }

    // Reads up to size bytes at offset (fewer at the end of the image); false when a source
    // cannot be read. *bytes_read gets the count.
    bool read(uint64_t offset, void* dst, uint64_t size, uint64_t* bytes_read = nullptr) const;
    // The file's place in the image; "/" or "\\" separated, a leading "/" optional; an exact
    // match first, else one without regard to ASCII case.
    std::optional<RomfsExtent> find_file(std::string_view path) const;
    std::vector<RomfsListedFile> list_files() const;

  private:
    RomfsImage() = default;
    struct File {
        std::string path;
        uint64_t data = 0; // absolute offset
        uint64_t size = 0;
        RomfsSource source;
    };
    bool read_file(const File& f, uint32_t index, uint64_t offset, uint8_t* dst, uint64_t size) const;
    std::shared_ptr<const std::vector<uint8_t>> unpacked(const File& f, uint32_t index) const;
    std::shared_ptr<HostFile> host_file(const File& f, uint32_t index) const;

    uint64_t size_ = 0;
    size_t dir_count_ = 0, game_files_ = 0, edited_ = 0;
    RomfsLayout layout_;
    std::vector<uint8_t> head_;   // header up to the data
    std::vector<uint8_t> tables_; // from dir_hash_offset to the end
    std::vector<File> files_;     // in data order
    std::unordered_map<std::string, uint32_t> by_path_, by_folded_path_;

    mutable std::mutex cache_mutex_;
    mutable std::vector<std::pair<uint32_t, std::shared_ptr<HostFile>>> open_files_; // most recent last
    mutable std::vector<std::pair<uint32_t, std::shared_ptr<const std::vector<uint8_t>>>> unpacked_;
    mutable uint64_t unpacked_bytes_ = 0;
};

// The folder (or ".nup" file) of the game's RomFS: [fs] romfs as the start-up settled it.
std::string romfs_folder();
// The game's RomFS with the enabled mods, from the configuration.
RomfsSources romfs_sources_from_config();
// The shared image, built on first use; null when there is no RomFS.
std::shared_ptr<RomfsImage> romfs_image();
// The scan behind romfs_image, run at most once; the prescan runs it ahead.
void scan_romfs_once();

// Told each finished start-up step ("RomFS ready (with its mods)"); for the boot timeline.
using BootStepObserver = void (*)(const char* step);
void set_boot_step_observer(BootStepObserver observer);

// The RomFS hash of a name under its parent entry's offset, and the table size for n entries.
uint32_t romfs_name_hash(uint32_t parent, std::string_view name);
uint32_t romfs_bucket_count(uint32_t entries);

} // namespace zelk::services::fs
