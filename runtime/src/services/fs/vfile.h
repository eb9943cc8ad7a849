#pragma once
// An open file of a file-system service. Operation slots follow the order the IFile commands
// use: read, write, flush, set_size, get_size. Every result is a console result code.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace zelk::services::fs {

class VFile {
  public:
    virtual ~VFile() = default;
    virtual uint32_t read(uint64_t offset, void* dst, uint64_t size, uint64_t* bytes_read) = 0;
    virtual uint32_t write(uint64_t offset, const void* src, uint64_t size);
    virtual uint32_t flush();
    virtual uint32_t set_size(uint64_t size);
    virtual uint32_t get_size(uint64_t* size) = 0;
};

// Open modes as the guest passes them.
inline constexpr uint32_t kOpenRead = 1, kOpenWrite = 2, kOpenAppend = 4;

// A host file. Reads and writes take the file's own mutex (one position per open file).
class HostFile : public VFile {
  public:
    // Null when the file cannot be opened with the mode.
    static std::shared_ptr<HostFile> open(const std::filesystem::path& path, uint32_t mode);
    ~HostFile() override;
    uint32_t read(uint64_t offset, void* dst, uint64_t size, uint64_t* bytes_read) override;
    uint32_t write(uint64_t offset, const void* src, uint64_t size) override;
    uint32_t flush() override;
    uint32_t set_size(uint64_t size) override;
    uint32_t get_size(uint64_t* size) override;
    const std::filesystem::path& path() const { return path_; }

  private:
    HostFile(std::filesystem::path path, std::FILE* file, uint32_t mode)
        : path_(std::move(path)), file_(file), mode_(mode) {}
    std::filesystem::path path_;
    std::FILE* file_;
    uint32_t mode_;
    std::mutex mutex_;
};

} // namespace zelk::services::fs
