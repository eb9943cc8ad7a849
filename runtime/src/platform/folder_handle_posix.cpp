/*
 * Reaches entries below an opened folder through descriptors rather than full paths. An operation
 * first walks to the folder holding the entry, opening each component with O_NOFOLLOW, then acts
 * on the last name relative to that descriptor with an *at call. Because each step starts from a
 * folder already held open, renaming or swapping a path on disk cannot redirect the steps that
 * follow. The walk's descriptors close themselves on return, and the opened folder's own
 * descriptor stays with its FolderHandle.
 */
#include "platform/folder_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelk::platform {

namespace {

// Sole owner of a descriptor, with -1 for none, so early returns in the functions below leak
// nothing.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    // Swapping hands the old descriptor to the source, which closes it when it is destroyed.
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }
    // Gives up ownership without closing, for when a FILE or DIR has taken the descriptor over.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The folder holding the last component of rel, opened from base one component at a time with
// no following, and that last component's name; an invalid fd when the walk fails.
Fd open_parent(int base, const std::string& rel, std::string* last) {
    if (base < 0 || !is_relative_entry_path(rel)) return Fd();
    // A duplicate, so that closing it at the end of the walk leaves the caller's base open. When
    // rel has no slash, this duplicate is itself the result.
    Fd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    size_t start = 0;
    for (;;) {
        const size_t slash = rel.find('/', start);
        if (slash == std::string::npos) {
            *last = rel.substr(start);
            return cur;
        }
        const std::string part = rel.substr(start, slash - start);
        // For "a/b/c" this opens a below base, then b below a; the loop then ends with b's
        // descriptor and the name "c". A link in either place fails the open because of
        // O_NOFOLLOW.
        Fd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return Fd();
        cur = std::move(next);
        start = slash + 1;
    }
}

// Describes the entry itself: a link yields the link's own data, not its target's.
bool stat_entry(int base, const std::string& rel, struct stat* st) {
    std::string last;
    Fd parent = open_parent(base, rel, &last);
    return parent.get() >= 0 && ::fstatat(parent.get(), last.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The mode matters only when flags contain O_CREAT. O_NOFOLLOW is added here too, so a link as the
// last component fails the open just as one on the way does.
Fd open_entry(int base, const std::string& rel, int flags, mode_t mode = 0) {
    std::string last;
    Fd parent = open_parent(base, rel, &last);
    if (parent.get() < 0) return Fd();
    return Fd(::openat(parent.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

EntryKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::File;
    if (S_ISDIR(mode)) return EntryKind::Folder;
    return EntryKind::Other;
}

// Everything inside the open folder fd, depth first, never following a link.
bool empty_folder(int fd) {
    // closedir closes the descriptor its DIR was made from, while fd is still needed below and
    // belongs to the caller, so the listing runs on a duplicate.
    Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    DIR* dir = ::fdopendir(own.get());
    if (!dir) return false;
    own.release();
    // Names are gathered before anything is deleted, because removing entries during a readdir
    // scan can upset what it returns.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(dir);
    bool ok = true;
    for (const std::string& name : names) {
        struct stat st;
        // An entry that can no longer be examined is passed over without counting as a failure; if
        // it does still exist, removing the parent folder fails later.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The earlier result comes last in the && so that one failure does not stop the
            // remaining entries from being removed.
            ok = sub.get() >= 0 && empty_folder(sub.get()) && ok;
            ok = ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
        } else {
            ok = ::unlinkat(fd, name.c_str(), 0) == 0 && ok;
        }
    }
    return ok;
}

} // namespace

FolderHandle FolderHandle::open(const std::filesystem::path& folder) {
    FolderHandle h;
    // No O_NOFOLLOW here, unlike in the walks: the starting folder may be a link. On failure fd_
    // is -1, which makes the handle false and every walk from it fail.
    h.fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return h;
}

FolderHandle::~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}
FolderHandle::FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}
FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    // This handle's former folder is closed when other is destroyed, not at the assignment.
    std::swap(fd_, other.fd_);
    return *this;
}
FolderHandle::operator bool() const {
    return fd_ >= 0;
}

EntryKind FolderHandle::kind(const std::string& rel) const {
    struct stat st;
    return stat_entry(fd_, rel, &st) ? kind_of(st.st_mode) : EntryKind::Missing;
}

std::FILE* FolderHandle::open_file(const std::string& rel, const char* mode) const {
    const bool write = std::strcmp(mode, "r+b") == 0;
    if (!write && std::strcmp(mode, "rb") != 0) return nullptr;
    Fd fd = open_entry(fd_, rel, write ? O_RDWR : O_RDONLY);
    struct stat st;
    // The type is checked on the open descriptor, so it is the very file the stream will use,
    // whatever happens to the name meanwhile.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    std::FILE* f = ::fdopen(fd.get(), mode);
    // From here fclose closes the descriptor; if fdopen failed, Fd still owns it and closes it.
    if (f) fd.release();
    return f;
}

std::FILE* FolderHandle::create_new_file(const std::string& rel) const {
    // O_EXCL with O_CREAT makes the open fail when the name exists, even as a link, so nothing is
    // truncated. The 0644 is further reduced by the process umask.
    Fd fd = open_entry(fd_, rel, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd.get() < 0) return nullptr;
    std::FILE* f = ::fdopen(fd.get(), "wb");
    if (f) fd.release();
    return f;
}

// Makes one level only: the parents must exist already, and an existing entry of that name gives
// false.
bool FolderHandle::make_folder(const std::string& rel) const {
    std::string last;
    Fd parent = open_parent(fd_, rel, &last);
    return parent.get() >= 0 && ::mkdirat(parent.get(), last.c_str(), 0755) == 0;
}

bool FolderHandle::remove(const std::string& rel) const {
    std::string last;
    Fd parent = open_parent(fd_, rel, &last);
    struct stat st;
    if (parent.get() < 0 || ::fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // unlinkat refuses a folder without AT_REMOVEDIR and a non-folder with it, so the type has to
    // be known first. A folder that still has entries fails.
    return ::unlinkat(parent.get(), last.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0;
}

bool FolderHandle::remove_tree(const std::string& rel) const {
    struct stat st;
    if (!stat_entry(fd_, rel, &st)) return false;
    // A link to a folder is not S_ISDIR here, so it skips the emptying and is removed as a link.
    if (S_ISDIR(st.st_mode)) {
        Fd dir = open_entry(fd_, rel, O_RDONLY | O_DIRECTORY);
        if (dir.get() < 0 || !empty_folder(dir.get())) return false;
    }
    return remove(rel);
}

bool FolderHandle::rename(const std::string& from, const std::string& to) const {
    std::string a, b;
    // Both parents stay open until the call is done, so each name is resolved in the folder its
    // own walk reached.
    Fd pa = open_parent(fd_, from, &a), pb = open_parent(fd_, to, &b);
    return pa.get() >= 0 && pb.get() >= 0 && ::renameat(pa.get(), a.c_str(), pb.get(), b.c_str()) == 0;
}

bool FolderHandle::hard_link(const std::string& from, const std::string& to) const {
    std::string a, b;
    Fd pa = open_parent(fd_, from, &a), pb = open_parent(fd_, to, &b);
    // With flags 0, linkat does not follow a link at the source.
    return pa.get() >= 0 && pb.get() >= 0 && ::linkat(pa.get(), a.c_str(), pb.get(), b.c_str(), 0) == 0;
}

bool FolderHandle::list(const std::string& rel, std::vector<FolderEntry>* entries) const {
    Fd dir = open_entry(fd_, rel, O_RDONLY | O_DIRECTORY);
    if (dir.get() < 0) return false;
    const int fd = dir.get();
    // As in empty_folder, the DIR takes over a duplicate while fd serves the fstatat calls.
    Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    DIR* d = ::fdopendir(own.get());
    if (!d) return false;
    own.release();
    entries->clear();
    bool ok = true;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be cleared before each call.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            ok = errno == 0;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        // An entry removed since readdir returned it is left out instead of failing the listing.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const EntryKind k = kind_of(st.st_mode);
        entries->push_back({e->d_name, k, k == EntryKind::File ? static_cast<uint64_t>(st.st_size) : 0});
    }
    ::closedir(d);
    return ok;
}

std::optional<uint64_t> FolderHandle::file_size(const std::string& rel) const {
    struct stat st;
    if (!stat_entry(fd_, rel, &st) || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool FolderHandle::set_file_length(const std::string& rel, uint64_t length) const {
    Fd fd = open_entry(fd_, rel, O_WRONLY);
    struct stat st;
    // Only a regular file is resized: a shorter length cuts the end off, a longer one reads as
    // zeros in the added part.
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::ftruncate(fd.get(), static_cast<off_t>(length)) == 0;
}

std::optional<uint64_t> FolderHandle::link_count(const std::string& rel) const {
    struct stat st;
    if (!stat_entry(fd_, rel, &st)) return std::nullopt;
    return static_cast<uint64_t>(st.st_nlink);
}

bool FolderHandle::same_file(const std::string& a, const std::string& b) const {
    struct stat sa, sb;
    // Checking one type is enough, since equal device and inode mean both names lead to the same
    // file.
    return stat_entry(fd_, a, &sa) && stat_entry(fd_, b, &sb) && S_ISREG(sa.st_mode) &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool FolderHandle::flush_file(const std::string& rel) const {
    // Read access suffices for fsync, which writes out the file's pending data whichever
    // descriptor wrote it.
    Fd fd = open_entry(fd_, rel, O_RDONLY);
    struct stat st;
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::fsync(fd.get()) == 0;
}

bool FolderHandle::flush_folder(const std::string& rel) const {
    // Declared outside the if so that a folder opened for rel stays open until the fsync; for an
    // empty rel it holds nothing and fd_ is only borrowed.
    Fd own;
    int fd = fd_;
    if (!rel.empty()) {
        own = open_entry(fd_, rel, O_RDONLY | O_DIRECTORY);
        fd = own.get();
    }
    if (fd < 0) return false;
    // Some file systems take no fsync of a folder (EINVAL): their folder changes are as durable
    // as they make them, which is all that can be had there.
    return ::fsync(fd) == 0 || errno == EINVAL;
}

} // namespace zelk::platform
