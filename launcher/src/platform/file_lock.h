// A lock on a file that the system drops when its holder ends, however it ends
// (a kill -9 included), so a crashed launcher never leaves a folder locked.
#pragma once

#include <filesystem>
#include <optional>

#include "result.h"

namespace tervalis::platform {

class FileLock {
  public:
    FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();

    // Locks the file (made when missing) without waiting: the lock, none while
    // another holder has it (another process, or another FileLock here), or the
    // system's error text when the file cannot be made or opened. A child
    // process inherits the lock only when handed its handle.
    static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& file);

    // The lock's handle, for a child that is to hold the lock with it
    // (ChildLaunch::inherit): the system then drops it once both have let go.
    long handle() const { return handle_; }

  private:
    explicit FileLock(long handle) : handle_(handle) {}
    long handle_;
};

} // namespace tervalis::platform
