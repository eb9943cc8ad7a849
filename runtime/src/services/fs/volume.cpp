/*
 * Answers entry type, directory creation and file opening for guest paths by finding each path in
 * a host folder. The walk starts at the canonical root and goes down one segment at a time, and
 * its HostEntry says what was found or where a new entry would go. The public operations turn that
 * into a result code. They hold mutex_ from the lookup to the end of the host action; the lookup
 * helpers take no lock themselves, since std::mutex cannot be taken twice by one thread.
 */
#include "services/fs/volume.h"

#include <system_error>
#include <vector>

#include "services/fs/fs_result.h"
#include "services/fs/guest_path.h"

namespace zelk::services::fs {
namespace sfs = std::filesystem;

namespace {

// Only A to Z are folded. Other bytes must match exactly, so accented letters in UTF-8 stay
// case-sensitive.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Empty segments are dropped: "/a//b/" gives "a" and "b", and "/" gives none. The views point into
// `path`, which has to outlive them.
std::vector<std::string_view> segments_of(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// weakly_canonical accepts a path whose tail does not exist yet, so a volume can be set up before
// its folder is made.
sfs::path canonical_or_self(const sfs::path& p) {
    std::error_code ec;
    sfs::path c = sfs::weakly_canonical(sfs::absolute(p, ec), ec);
    return ec ? p : c;
}

} // namespace

// Compares whole components, not characters: "/save2" is not within "/save", though a string
// prefix test would say so.
bool path_within(const sfs::path& path, const sfs::path& root) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue; // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

sfs::path find_entry_ignoring_case(const sfs::path& folder, std::string_view name) {
    std::error_code ec;
    sfs::path exact = folder / sfs::path(std::string(name));
    // symlink_status does not follow links, so a dangling link still counts as present and the
    // caller gets to judge it.
    if (sfs::symlink_status(exact, ec).type() != sfs::file_type::not_found && !ec) return exact;
    std::string best;
    sfs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        // Directory order is unspecified, so the smallest name is kept to make the choice
        // repeatable: asked for "data" with "Data" and "DATA" present, "DATA" wins.
        if (equal_ignoring_case(n, name) && (best.empty() || n < best)) best = n;
    }
    if (best.empty()) return {};
    return folder / best;
}

// real_root_ is computed from root_, which works because root_ is declared first in the class.
Volume::Volume(sfs::path root, bool no_create)
    : root_(std::move(root)), real_root_(canonical_or_self(root_)), no_create_(no_create) {}

sfs::path Volume::host_path_of(std::string_view guest_path) const {
    // The slashes have to go: joining with an absolute path would replace root_ instead of
    // extending it.
    while (!guest_path.empty() && guest_path.front() == '/')
        guest_path.remove_prefix(1);
    return root_ / sfs::path(std::string(guest_path));
}

HostEntry Volume::resolve_host_path(std::string_view guest_path) const {
    HostEntry e;
    std::error_code ec;
    sfs::path cur = real_root_;
    auto segs = segments_of(guest_path);
    if (segs.empty()) {
        e.exists = sfs::is_directory(cur, ec);
        e.is_dir = e.exists;
        e.parent_is_dir = e.exists;
        e.host = cur;
        return e;
    }
    for (size_t i = 0; i < segs.size(); ++i) {
        bool last = i + 1 == segs.size();
        sfs::path found = find_entry_ignoring_case(cur, segs[i]);
        if (found.empty()) {
            // Missing: what is left would be created below cur as the guest spells it.
            e.parent_is_dir = last;
            // With only "a" present, "/a/B/c" yields a/B/c and parent_is_dir false, while "/a/B"
            // yields a/B and true.
            e.host = cur;
            for (size_t k = i; k < segs.size(); ++k)
                e.host /= sfs::path(std::string(segs[k]));
            return e;
        }
        sfs::file_status st = sfs::symlink_status(found, ec);
        if (sfs::is_symlink(st)) {
            sfs::path target = sfs::canonical(found, ec);
            // canonical fails on a dangling link, which is then treated like one leading out of
            // the volume.
            if (ec || !path_within(target, real_root_)) {
                e.blocked = last; // a blocked folder on the way just means "not found"
                e.parent_is_dir = last;
                e.host = found;
                return e;
            }
            // The walk goes on from the link's target, so the containment test of a later link
            // starts from a real path.
            found = target;
            st = sfs::status(found, ec);
        }
        if (!last) {
            if (!sfs::is_directory(st)) {
                e.host = found;
                return e; // a file stands where a folder is needed
            }
            cur = found;
            continue;
        }
        e.exists = true;
        e.is_dir = sfs::is_directory(st);
        e.parent_is_dir = true;
        e.host = found;
    }
    return e;
}

uint32_t Volume::check_create_path(std::string_view guest_path) const {
    std::string parent = parent_guest_path(guest_path);
    HostEntry pe = resolve_host_path(parent);
    if (!pe.exists || !pe.is_dir) return kFsPathNotFound;
    std::error_code ec;
    // mutex_ does not stop other programs from removing the folder after the lookup, hence the
    // second look at the host.
    sfs::create_directories(pe.host, ec);
    if (ec || !sfs::is_directory(pe.host, ec) || ec) return kFsHostFailure;
    return 0;
}

uint32_t Volume::get_entry_type(std::string_view guest_path, uint32_t& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    HostEntry e = resolve_host_path(guest_path);
    if (!e.exists) return kFsPathNotFound;
    type = e.is_dir ? 0 : 1;
    return 0;
}

uint32_t Volume::create_directory(std::string_view guest_path) {
    if (no_create_) return kFsReadOnly;
    std::lock_guard<std::mutex> lock(mutex_);
    if (guest_path == "/" || guest_path.empty()) return kFsPathExists;
    HostEntry e = resolve_host_path(guest_path);
    // A blocked link counts as taken here, although get_entry_type reports the same name as not
    // found.
    if (e.exists || e.blocked) return kFsPathExists;
    if (uint32_t r = check_create_path(guest_path)) return r;
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists, so both
    // results are tested.
    if (!sfs::create_directory(e.host, ec) || ec) return kFsHostFailure;
    return 0;
}

// `out` is assigned only on success; on failure the caller's pointer is left as it was.
uint32_t Volume::open_file(std::string_view guest_path, uint32_t mode, std::shared_ptr<VFile>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    HostEntry e = resolve_host_path(guest_path);
    if (!e.exists || e.is_dir) return kFsPathNotFound;
    auto f = HostFile::open(e.host, mode);
    if (!f) return kFsHostFailure;
    out = std::move(f);
    return 0;
}

} // namespace zelk::services::fs
