#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

namespace tervalis::platform {

FileLock::~FileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_)); // closing drops the lock
}

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& file) {
    using R = Result<std::optional<FileLock>>;
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return R::failure(std::generic_category().message(errno));
    // Above the standard streams, so a child that inherits it keeps it.
    if (fd < 3) {
        const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        ::close(fd);
        if (high < 0) return R::failure(std::generic_category().message(error));
        fd = high;
    }
    // flock, not fcntl: its lock belongs to this open file, so a second lock in
    // this same process is refused too.
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::optional<FileLock>();
        return R::failure(std::generic_category().message(error));
    }
    return std::optional<FileLock>(FileLock(fd));
}

} // namespace tervalis::platform
