#pragma once
// ".nup" packages: a whole dump in one file (header, table of contents, file data). The reader
// checks the header and the table of contents and keeps the file open for the data reads;
// each refusal is one English sentence the player sees.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::services::fs {

inline constexpr uint32_t kNupNoFolder = 0xFFFFFFFF;
inline constexpr uint64_t kNupMaxToc = 0x40000000;
// A packed file is unpacked whole in memory when read: larger ones are refused with the table.
inline constexpr uint64_t kNupMaxUnpackedFile = 0x100000000;

struct NupTitle {
    uint64_t title_id = 0;
    uint32_t root_folder = 0, exefs_folder = 0, romfs_folder = 0, version = 0;
    uint8_t kind = 0; // 0 base game, 1 update, 2 add-on content
};

struct NupFolder {
    std::string name;
    uint32_t first = 0, count = 0;
};

struct NupFile {
    std::string name;
    uint64_t size = 0, data_offset = 0, stored_size = 0;
    uint8_t compression = 0; // 0 stored, 1 one zstd stream
};

// The open package file; reads at an offset under its own mutex.
class NupStream {
  public:
    explicit NupStream(std::FILE* file) : file_(file) {}
    ~NupStream();
    NupStream(const NupStream&) = delete;
    NupStream& operator=(const NupStream&) = delete;
    // Reads exactly size bytes at offset; false (with the system's text) on failure.
    bool read_at(uint64_t offset, void* dst, size_t size, std::string* error = nullptr);

  private:
    std::FILE* file_;
    std::mutex mutex_;
};

struct NupPackage {
    std::vector<NupTitle> titles;
    std::vector<NupFolder> folders;
    std::vector<NupFile> files;
    std::vector<uint32_t> listing;
    uint8_t identity[16] = {};
    uint64_t package_size = 0;
    std::shared_ptr<NupStream> stream; // null for packages parsed from memory
};

// Sizes: each file's data must lie in the package and fit what it unpacks to (the runtime
// serves files straight from the table). None: the unpacker checks each file as it writes it.
enum class NupFileChecks { Sizes, None };

// Reads and checks the package at path. False with the reason in *error (when given).
bool nup_read(const std::string& path, NupPackage& out, std::string* error,
              NupFileChecks checks = NupFileChecks::Sizes);
// The same checks over a whole package held in memory (no stream is kept).
bool nup_read_memory(const uint8_t* data, size_t size, NupPackage& out, std::string* error);

// Little-endian fields of a buffer; empty with "The .nup file is truncated." past its end.
std::optional<uint32_t> nup_read_u32(std::string_view buffer, uint64_t offset, std::string* error);
std::optional<uint64_t> nup_read_u64(std::string_view buffer, uint64_t offset, std::string* error);
// A name of the string table, decoded as UTF-8 with U+FFFD for each invalid sequence.
std::optional<std::string> nup_name(std::string_view strings, uint64_t offset, uint64_t length,
                                    std::string* error);
// The RomFS trees of a package's base game and updates, the newest update first.
std::vector<uint32_t> nup_romfs_roots(const NupPackage& package);
// UTF-8 with each invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

} // namespace zelk::services::fs
