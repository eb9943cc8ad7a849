#pragma once
// A file system backed by a host folder. Guest paths (already normalised) are looked up one
// segment at a time: an exact name first, else the name without regard to ASCII case (the
// game's paths and a dump's or save's files may differ in case, and Linux folders are
// case-sensitive). A link is followed only when its target lies inside the volume.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "services/fs/vfile.h"

namespace zelk::services::fs {

struct HostEntry {
    bool exists = false;
    bool is_dir = false;
    // Something stands at the name that the volume will not use (a link leading out of it).
    bool blocked = false;
    // The parent folder exists as a directory (always true when exists is).
    bool parent_is_dir = false;
    std::filesystem::path host; // where the entry is, or would be created
};

class Volume {
  public:
    explicit Volume(std::filesystem::path root, bool no_create = false);

    const std::filesystem::path& root() const { return root_; }
    bool no_create() const { return no_create_; }
    std::mutex& mutex() { return mutex_; }

    // The volume root joined with the guest path without its leading "/" (no lookup).
    std::filesystem::path host_path_of(std::string_view guest_path) const;
    // Finds the entry as described above; callers hold mutex().
    HostEntry resolve_host_path(std::string_view guest_path) const;
    // 0 when the path's parent exists as a directory (its host folder is then made sure of);
    // kFsPathNotFound when it is missing or not a directory; kFsHostFailure when the host
    // cannot be asked or refuses. Callers hold mutex().
    uint32_t check_create_path(std::string_view guest_path) const;

    // The IFileSystem bodies over this volume (each takes mutex()).
    // type: 0 directory, 1 file.
    uint32_t get_entry_type(std::string_view guest_path, uint32_t& type);
    uint32_t create_directory(std::string_view guest_path);
    uint32_t open_file(std::string_view guest_path, uint32_t mode, std::shared_ptr<VFile>& out);

  private:
    std::filesystem::path root_;      // as given
    std::filesystem::path real_root_; // canonical, for containment checks
    bool no_create_;
    std::mutex mutex_;
};

// Whether `path` (canonical) is `root` (canonical) or lies below it.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Finds `name` in `folder`: the exact entry when present, else the first entry (in byte order)
// equal to it without regard to ASCII case. Empty when none.
std::filesystem::path find_entry_ignoring_case(const std::filesystem::path& folder, std::string_view name);

} // namespace zelk::services::fs
