#include "platform/named_lock.h"
#include "platform/named_lock_os.h"
#include "platform/process.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::platform {

std::string named_lock_dir() {
    const std::string dir = get_env("XDG_RUNTIME_DIR").value_or("");
    struct stat st {};
    if (!dir.empty() && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    return "/dev/shm";
}

const int named_lock_os::kBadName = EINVAL;

NamedLockResult NamedLock::acquire_base(const std::string& base) {
    return acquire_file(named_lock_dir() + "/" + base);
}

NamedLockResult NamedLock::acquire_file(const std::string& path) {
    release();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error_ = errno;
        return NamedLockResult::Failed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(fd);
        if (e == EWOULDBLOCK) return NamedLockResult::Existed;
        error_ = e;
        return NamedLockResult::Failed;
    }
    fd_ = fd;
    error_ = 0;
    return NamedLockResult::Created;
}

void NamedLock::release() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

} // namespace zelk::platform
