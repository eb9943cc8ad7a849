#pragma once
// Named locks shared by the processes of one user on one machine. A lock is a file in the
// user's runtime folder ($XDG_RUNTIME_DIR, else /dev/shm) held with an exclusive flock: the
// system drops it when its holder ends, however it ends.
#include <cstdint>
#include <string>

namespace zelk::platform {

enum class NamedLockResult { Created, Existed, Failed };

class NamedLock {
  public:
    NamedLock() = default;
    ~NamedLock() { release(); }
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    NamedLock(NamedLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    NamedLock& operator=(NamedLock&& other) noexcept {
        if (this != &other) {
            release();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }

    // Takes the lock of this name. Created: this object now holds it. Existed: someone else
    // (another process, or another object of this one) holds it. Failed: the file cannot be
    // made; error() says why. Windows-style names ("Local\name") keep the part after the
    // last backslash.
    NamedLockResult acquire(const std::string& name);
    // The same with the lock file at this path (made when missing; a link there is refused),
    // for a lock that belongs with a folder rather than with the user.
    NamedLockResult acquire_file(const std::string& path);
    void release();
    bool held() const { return fd_ >= 0; }
    int error() const { return error_; }

  private:
    // Takes the lock of a checked base name (named_lock_base) the system's way.
    NamedLockResult acquire_base(const std::string& base);

    int fd_ = -1;
    int error_ = 0;
};

// The part of a lock name after its last slash or backslash ("Local\\x" gives "x"); empty
// when that part is empty, "." or "..", which name no lock.
inline std::string named_lock_base(const std::string& name) {
    size_t slash = name.find_last_of("\\/");
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    return base == "." || base == ".." ? std::string() : base;
}

// The folder the lock files go to.
std::string named_lock_dir();

} // namespace zelk::platform
