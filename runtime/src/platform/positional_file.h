#pragma once
// Files read and written at explicit offsets (no shared file position), for large caches that
// several threads read at once: opening for reading with a sequential hint, positioned reads,
// an exclusive create under an advisory lock for one writer across processes, flushing to
// disk, and the background I/O mode of a writer thread.
#include <cstdint>
#include <string>

namespace zelk::platform {

class PositionalFile {
  public:
    PositionalFile() = default;
    ~PositionalFile() { close(); }
    PositionalFile(const PositionalFile&) = delete;
    PositionalFile& operator=(const PositionalFile&) = delete;
    PositionalFile(PositionalFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PositionalFile& operator=(PositionalFile&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }

    // Opens for reading; `sequential` hints that the file is read front to back once.
    bool open_read(const std::string& path, bool sequential = false);
    // Creates the file for writing (replacing an unlocked one) while holding an exclusive
    // advisory lock on it, so a second process cannot write the same file at the same time.
    // False when another holder has the lock or the file cannot be made.
    bool create_locked(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    uint64_t size() const;
    // True only when exactly n bytes were read or written.
    bool read_at(uint64_t offset, void* buffer, uint64_t n) const;
    // Bytes read (0 at the end or on an error).
    uint64_t read_some(uint64_t offset, void* buffer, uint64_t n) const;
    bool write_at(uint64_t offset, const void* data, uint64_t n);
    bool flush_to_disk();
    void close();

  private:
    int fd_ = -1;
};

// The last system error number of the calling thread.
unsigned long last_error();
// Lowest normal priority for the calling thread; with `background`, idle I/O priority too.
void lower_current_thread_priority(bool background);

} // namespace zelk::platform
