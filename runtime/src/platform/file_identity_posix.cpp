/*
 * Both lookups use stat, which follows links, so they describe the entry a path ends at; a link
 * with no target fails like a missing path.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

namespace zelk::platform {

std::optional<FileIdentity> file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<uint64_t> hard_link_count(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_nlink);
}

} // namespace zelk::platform
