#include "platform/positional_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelk::platform {

bool PositionalFile::open_read(const std::string& path, bool sequential) {
    close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && sequential) posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd_ >= 0;
}

bool PositionalFile::create_locked(const std::string& path) {
    close();
    // Open without truncating, lock, then truncate: a file another writer holds is untouched.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    fd_ = fd;
    return true;
}

uint64_t PositionalFile::size() const {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
    return uint64_t(st.st_size);
}

uint64_t PositionalFile::read_some(uint64_t offset, void* buffer, uint64_t n) const {
    if (fd_ < 0) return 0;
    ssize_t r;
    do {
        r = pread(fd_, buffer, n, off_t(offset));
    } while (r < 0 && errno == EINTR);
    return r > 0 ? uint64_t(r) : 0;
}

bool PositionalFile::write_at(uint64_t offset, const void* data, uint64_t n) {
    uint64_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd_, static_cast<const char*>(data) + done, n - done, off_t(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += uint64_t(r);
    }
    return true;
}

bool PositionalFile::flush_to_disk() {
    return fd_ >= 0 && fsync(fd_) == 0;
}

void PositionalFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

unsigned long last_error() {
    return static_cast<unsigned long>(errno);
}

void lower_current_thread_priority(bool background) {
    setpriority(PRIO_PROCESS, 0, 19);
    if (background) {
        // IOPRIO_CLASS_IDLE (3) for this thread (IOPRIO_WHO_PROCESS with our thread id).
        syscall(SYS_ioprio_set, 1, int(syscall(SYS_gettid)), 3 << 13);
    }
}

} // namespace zelk::platform
