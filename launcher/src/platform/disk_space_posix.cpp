#include "platform/disk_space.h"

#include <errno.h>
#include <sys/statvfs.h>

#include <system_error>

namespace tervalis::platform {

Result<DiskRoom> disk_room(const std::filesystem::path& folder) {
    struct statvfs st {};
    int r;
    do {
        r = ::statvfs(folder.c_str(), &st);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return Result<DiskRoom>::failure(std::generic_category().message(errno));
    DiskRoom room;
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    room.block_size = unit ? unit : 4096;
    room.free_bytes = static_cast<uint64_t>(st.f_bavail) * unit;
    // A file system without a table of entries (f_files 0) has no such limit.
    if (st.f_files != 0) room.free_entries = static_cast<uint64_t>(st.f_favail);
    return room;
}

} // namespace tervalis::platform
