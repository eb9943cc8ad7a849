#include "services/save/save_volume.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "core/log.h"
#include "core/settings_file.h"
#include "platform/file_identity.h"
#include "platform/process.h"
#include "services/save/save_journal.h"

namespace zelk::services {

namespace fs = std::filesystem;

namespace {

fs::path with_suffix(const fs::path& folder, const char* suffix) {
    fs::path p = folder;
    if (!p.has_filename()) p = p.parent_path(); // "save/" names the folder "save"
    p += suffix;
    return p;
}

bool read_text(const fs::path& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    *text = out.str();
    return !in.bad();
}

fs::file_status entry_status(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec);
}

bool is_dir(const fs::path& p) {
    return fs::is_directory(entry_status(p));
}
bool is_file(const fs::path& p) {
    return fs::is_regular_file(entry_status(p));
}
bool present(const fs::path& p) {
    return fs::exists(entry_status(p));
}
bool is_link(const fs::path& p) {
    return fs::is_symlink(entry_status(p));
}

// The bytes the regular files under root hold (links are not followed, as everywhere in a save).
uint64_t tree_bytes(const fs::path& root) {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code st_ec;
        if (!fs::is_regular_file(it->symlink_status(st_ec))) continue;
        const uint64_t size = fs::file_size(it->path(), st_ec);
        if (!st_ec) total += size;
    }
    return total;
}

// Copies a file into a new file that must not exist (never through a link at `to`).
bool copy_to_new_file(const fs::path& from, const fs::path& to) {
    std::FILE* in = platform::open_file(from, "rb");
    if (!in) return false;
    std::FILE* out = platform::create_new_file(to);
    bool ok = out != nullptr;
    char buffer[65536];
    for (size_t n; ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        ok = std::fwrite(buffer, 1, n, out) == n;
    ok = ok && !std::ferror(in);
    std::fclose(in);
    if (out) ok = std::fclose(out) == 0 && ok;
    if (!ok && out) {
        std::error_code ec;
        fs::remove(to, ec);
    }
    return ok;
}

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The staging copy: the committed folders made again and the committed files hard-linked, or
// copied where the host has no hard links (FAT drives).
bool make_staging(const fs::path& committed, const fs::path& staging, std::string* error) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) {
        *error = "cannot make " + staging.string() + ": " + ec.message();
        return false;
    }
    fs::recursive_directory_iterator it(committed, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        const fs::path target = staging / it->path().lexically_relative(committed);
        if (fs::is_directory(st)) {
            fs::create_directory(target, ec);
        } else if (fs::is_regular_file(st)) {
            fs::create_hard_link(it->path(), target, ec);
            if (ec) {
                ec.clear();
                fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
            }
        }
        if (ec) {
            *error = "cannot stage " + it->path().string() + ": " + ec.message();
            break;
        }
    }
    if (ec) {
        if (error->empty()) *error = "cannot list " + committed.string() + ": " + ec.message();
        fs::remove_all(staging, ec);
        return false;
    }
    return true;
}

} // namespace

fs::path SaveVolume::staging_path(const fs::path& folder) {
    return with_suffix(folder, ".staging");
}
fs::path SaveVolume::journal_path(const fs::path& folder) {
    return with_suffix(folder, ".journal");
}
fs::path SaveVolume::meta_path(const fs::path& folder) {
    return with_suffix(folder, ".meta");
}
fs::path SaveVolume::copy_temp_path(const fs::path& folder) {
    return with_suffix(folder, ".copy");
}
fs::path SaveVolume::lock_path(const fs::path& folder) {
    return with_suffix(folder, ".lock");
}

SaveVolume::SaveVolume(fs::path folder) : folder_(std::move(folder)), staging_(staging_path(folder_)) {}

SaveVolume::~SaveVolume() {
    if (staged_ && !pending_) drop_staging(); // a pending commit's staged files are kept for its replay
}

uint32_t SaveVolume::settle() {
    if (!pending_) return 0;
    std::string why;
    if (!apply_journal(*pending_record_, folder_, staging_, &why)) return kFsHostFailure;
    finish_commit(pending_record_->generation);
    return 0;
}

void SaveVolume::finish_commit(uint64_t generation) {
    generation_ = generation;
    if (has_meta_) {
        meta_.generation = generation_;
        meta_.committed_unix = unix_now();
        write_save_meta(meta_path(folder_).string(), meta_, nullptr);
    } else {
        SaveMeta stored;
        if (read_save_meta(meta_path(folder_).string(), &stored)) {
            stored.generation = generation_;
            stored.committed_unix = unix_now();
            write_save_meta(meta_path(folder_).string(), stored, nullptr);
        }
    }
    std::error_code ec;
    fs::remove(journal_path(folder_), ec);
    drop_staging();
    pending_ = false;
    pending_record_.reset();
}

std::shared_ptr<SaveVolume> SaveVolume::open(const fs::path& folder_in, const SaveMeta* meta,
                                             std::string* error, SaveRecovery* recovery) {
    fs::path folder = folder_in;
    if (!folder.has_filename()) folder = folder.parent_path();
    SaveRecovery found;
    std::string why;
    std::error_code ec;
    bool read_only = false;
    // Held for as long as the volume is open: a second process on the same save would take
    // this one's staging copy for a leftover and delete it under a commit.
    platform::NamedLock lock;
    fs::create_directories(folder.parent_path(), ec);
    const fs::path lock_file = lock_path(folder);
    switch (lock.acquire_file(lock_file.string())) {
    case platform::NamedLockResult::Created:
        break;
    case platform::NamedLockResult::Existed:
        why = "the save " + folder.string() + " is open in another process (it holds " + lock_file.string() +
              "): it is not opened here";
        log_message(LOG_ERROR, "save", "%s", why.c_str());
        if (error) *error = why;
        return nullptr;
    case platform::NamedLockResult::Failed:
        // Without the lock a second process could open the save too and drop this one's staged
        // changes: this one only reads. A link planted as the lock ends here as well.
        read_only = true;
        log_message(LOG_WARN, "save",
                    "%s: cannot make the lock file %s (%s): the save is opened read-only, changes to it are "
                    "refused",
                    folder.string().c_str(), lock_file.string().c_str(), std::strerror(lock.error()));
        break;
    }
    const fs::path journal = journal_path(folder);
    const fs::path staging = staging_path(folder);
    fs::path journal_tmp = journal;
    journal_tmp += ".tmp";
    fs::path meta_tmp = meta_path(folder);
    meta_tmp += ".tmp";
    if (read_only) {
        // What a writer left beside the save can be neither finished nor dropped here.
        if (present(journal) || !is_dir(folder) || is_link(folder)) {
            why = "the save " + folder.string() + " cannot be opened read-only: " +
                  (present(journal) ? "a commit of it is unfinished" : "its folder is missing");
            log_message(LOG_ERROR, "save", "%s", why.c_str());
            if (error) *error = why;
            return nullptr;
        }
        std::shared_ptr<SaveVolume> volume(new SaveVolume(folder));
        volume->read_only_ = true;
        SaveMeta stored;
        if (read_save_meta(meta_path(folder).string(), &stored)) volume->generation_ = stored.generation;
        volume->set_capacity(meta ? *meta : stored);
        if (recovery) *recovery = found;
        return volume;
    }
    // The companions beside the folder are the save's own names: a link planted as one of them
    // is removed (never its target) instead of being read, written or moved through.
    for (const fs::path& companion : {staging, journal, journal_tmp, meta_path(folder), meta_tmp,
                                      copy_temp_path(folder), fs::path(journal.string() + ".bad")}) {
        if (!is_link(companion)) continue;
        fs::remove(companion, ec);
        log_message(LOG_WARN, "save", "%s: %s is a link, not followed: removed", folder.string().c_str(),
                    companion.string().c_str());
    }
    // A record still being written never reached the commit point.
    fs::remove(journal_tmp, ec);
    fs::remove(copy_temp_path(folder), ec);

    uint64_t finished_generation = 0;
    if (present(journal)) {
        std::string text;
        JournalRecord record;
        if (read_text(journal, &text) && parse_journal(text, &record, &why)) {
            if (!apply_journal(record, folder, staging, &why)) {
                log_message(LOG_ERROR, "save",
                            "%s: cannot finish the last commit (%s): the save stays closed",
                            folder.string().c_str(), why.c_str());
                if (error) *error = why;
                return nullptr;
            }
            found.finished_commit = true;
            finished_generation = record.generation;
            log_message(LOG_INFO, "save", "%s: finished the commit that was cut off (commit %llu)",
                        folder.string().c_str(), static_cast<unsigned long long>(record.generation));
        } else {
            fs::path bad = journal;
            bad += ".bad";
            fs::rename(journal, bad, ec);
            found.bad_journal = true;
            log_message(LOG_ERROR, "save",
                        "%s: unreadable commit record (%s), kept as %s: the save is left as it was",
                        folder.string().c_str(), why.c_str(), bad.string().c_str());
        }
    }
    if (present(staging)) {
        if (!found.finished_commit) {
            found.discarded_staging = true;
            log_message(LOG_INFO, "save", "%s: dropped changes that were never committed",
                        folder.string().c_str());
        }
        fs::remove_all(staging, ec);
    }
    fs::create_directories(folder, ec);
    if (!is_dir(folder)) {
        why = "cannot make " + folder.string() + (ec ? ": " + ec.message() : "");
        if (error) *error = why;
        return nullptr;
    }

    std::shared_ptr<SaveVolume> volume(new SaveVolume(folder));
    volume->lock_ = std::move(lock);
    SaveMeta stored;
    const bool have_stored = read_save_meta(meta_path(folder).string(), &stored);
    volume->set_capacity(meta ? *meta : stored);
    if (have_stored) volume->generation_ = stored.generation;
    if (found.finished_commit) volume->generation_ = std::max(volume->generation_, finished_generation);
    if (meta) {
        volume->has_meta_ = true;
        volume->meta_ = *meta;
        volume->meta_.generation = volume->generation_;
        volume->meta_.committed_unix = have_stored ? stored.committed_unix : 0;
        if (found.finished_commit) volume->meta_.committed_unix = unix_now();
        if (!have_stored || format_save_meta(stored) != format_save_meta(volume->meta_))
            write_save_meta(meta_path(folder).string(), volume->meta_, nullptr);
    } else if (have_stored && found.finished_commit && stored.generation != volume->generation_) {
        stored.generation = volume->generation_;
        write_save_meta(meta_path(folder).string(), stored, nullptr);
    }
    if (found.finished_commit) fs::remove(journal, ec);
    if (recovery) *recovery = found;
    return volume;
}

fs::path SaveVolume::read_root() const {
    return staged_ ? staging_ : folder_;
}

fs::path SaveVolume::host(const fs::path& root, const std::string& path) const {
    return volume_host_path(root, path);
}

void SaveVolume::drop_staging() {
    std::error_code ec;
    fs::remove_all(staging_, ec);
    staged_ = false;
}

uint32_t SaveVolume::begin_change() {
    if (read_only_) return kFsWriteProtected;
    if (staged_) return 0;
    std::string why;
    if (!make_staging(folder_, staging_, &why)) {
        log_message(LOG_ERROR, "save", "%s: %s: the change is refused", folder_.string().c_str(),
                    why.c_str());
        return kFsHostFailure;
    }
    staged_ = true;
    return 0;
}

uint32_t SaveVolume::unshare(const fs::path& file) {
    const auto links = zelk::platform::hard_link_count(file.string());
    if (!links) return kFsHostFailure;
    if (*links <= 1) return 0;
    std::error_code ec;
    const fs::path tmp = copy_temp_path(folder_);
    fs::remove(tmp, ec); // a leftover goes; a link planted there, then or in between, fails the copy
    ec.clear();
    if (!copy_to_new_file(file, tmp)) return kFsHostFailure;
    fs::rename(tmp, file, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return kFsHostFailure;
    }
    return 0;
}

void SaveVolume::set_capacity(const SaveMeta& meta) {
    capacity_ = meta.size ? meta.size + meta.journal_size : kDefaultSaveCapacity;
}

bool SaveVolume::fits(uint64_t old_size, uint64_t new_size) const {
    if (new_size <= old_size) return true;
    const uint64_t total = tree_bytes(staging_);
    const uint64_t others = total >= old_size ? total - old_size : 0;
    return new_size <= capacity_ && others <= capacity_ - new_size;
}

uint32_t SaveVolume::locate(const std::string& path, Need need, fs::path* found) const {
    if (uint32_t settled = const_cast<SaveVolume*>(this)->settle()) return settled;
    if (!is_volume_path(path)) return kFsInvalidPath;
    const bool root_ok = need == Need::Dir || need == Need::File || need == Need::Any;
    if (path == "/" && !root_ok) return kFsInvalidPath;
    const fs::path p = host(read_root(), path);
    if (p.empty()) return kFsPathNotFound;
    switch (need) {
    case Need::File:
        if (!is_file(p)) return kFsPathNotFound;
        break;
    case Need::Dir:
    case Need::DirNotRoot:
        if (!is_dir(p)) return kFsPathNotFound;
        break;
    case Need::Absent:
        if (!is_dir(p.parent_path())) return kFsPathNotFound;
        if (present(p)) return kFsPathAlreadyExists;
        break;
    case Need::Any:
        break;
    }
    *found = p;
    return 0;
}

uint32_t SaveVolume::stage(const std::string& path, fs::path* target) {
    if (uint32_t r = begin_change()) return r;
    *target = host(staging_, path);
    return target->empty() ? kFsPathNotFound : 0;
}

uint32_t SaveVolume::create_file(const std::string& path, uint64_t size) {
    std::lock_guard lock(mutex_);
    fs::path p;
    if (uint32_t r = locate(path, Need::Absent, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    if (!fits(0, size)) return kFsUsableSpaceNotEnough;
    std::error_code ec;
    {
        std::ofstream out(p, std::ios::binary);
        if (!out) return kFsHostFailure;
    }
    if (!platform::set_file_length(p, size)) {
        fs::remove(p, ec);
        return kFsHostFailure;
    }
    return 0;
}

uint32_t SaveVolume::delete_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    fs::path p;
    if (uint32_t r = locate(path, Need::File, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    std::error_code ec;
    fs::remove(p, ec);
    return ec ? kFsHostFailure : 0;
}

uint32_t SaveVolume::create_directory(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (path == "/") return settle() ? kFsHostFailure : kFsPathAlreadyExists;
    fs::path p;
    if (uint32_t r = locate(path, Need::Absent, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    std::error_code ec;
    fs::create_directory(p, ec);
    return ec ? kFsHostFailure : 0;
}

uint32_t SaveVolume::delete_directory(const std::string& path) {
    std::lock_guard lock(mutex_);
    fs::path p;
    if (uint32_t r = locate(path, Need::DirNotRoot, &p)) return r;
    std::error_code ec;
    if (!fs::is_empty(p, ec)) return kFsDirectoryNotEmpty;
    if (uint32_t r = stage(path, &p)) return r;
    fs::remove(p, ec);
    return ec ? kFsHostFailure : 0;
}

uint32_t SaveVolume::delete_directory_recursively(const std::string& path) {
    std::lock_guard lock(mutex_);
    fs::path p;
    if (uint32_t r = locate(path, Need::DirNotRoot, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    std::error_code ec;
    fs::remove_all(p, ec);
    return ec ? kFsHostFailure : 0;
}

uint32_t SaveVolume::clean_directory_recursively(const std::string& path) {
    std::lock_guard lock(mutex_);
    fs::path p;
    if (uint32_t r = locate(path, Need::Dir, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
        children.push_back(it->path());
    for (const fs::path& child : children)
        fs::remove_all(child, ec);
    return ec ? kFsHostFailure : 0;
}

uint32_t SaveVolume::rename_entry(const std::string& from, const std::string& to, bool directory) {
    std::lock_guard lock(mutex_);
    if (uint32_t settled = settle()) return settled;
    if (!is_volume_path(from) || !is_volume_path(to) || from == "/" || to == "/") return kFsInvalidPath;
    fs::path src, dst;
    if (uint32_t r = locate(from, directory ? Need::Dir : Need::File, &src)) return r;
    if (from == to) return 0;
    if (uint32_t r = locate(to, Need::Absent, &dst)) return r;
    // A folder cannot move into itself.
    if (directory && to.size() > from.size() && to.compare(0, from.size(), from) == 0 &&
        to[from.size()] == '/')
        return kFsInvalidPath;
    if (uint32_t r = stage(from, &src)) return r;
    if (uint32_t r = stage(to, &dst)) return r;
    std::error_code ec;
    fs::rename(src, dst, ec);
    return ec ? kFsHostFailure : 0;
}

uint32_t SaveVolume::rename_file(const std::string& from, const std::string& to) {
    return rename_entry(from, to, false);
}

uint32_t SaveVolume::rename_directory(const std::string& from, const std::string& to) {
    return rename_entry(from, to, true);
}

uint32_t SaveVolume::entry_type(const std::string& path, SaveEntryType* type) const {
    std::lock_guard lock(mutex_);
    fs::path p;
    if (uint32_t r = locate(path, Need::Any, &p)) return r;
    const fs::file_status st = entry_status(p);
    if (fs::is_directory(st))
        *type = SaveEntryType::Directory;
    else if (fs::is_regular_file(st))
        *type = SaveEntryType::File;
    else
        return kFsPathNotFound;
    return 0;
}

uint32_t SaveVolume::list_directory(const std::string& path, std::vector<SaveEntry>* entries) const {
    std::lock_guard lock(mutex_);
    fs::path p;
    if (uint32_t r = locate(path, Need::Dir, &p)) return r;
    entries->clear();
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (fs::is_directory(st)) {
            entries->push_back({it->path().filename().string(), SaveEntryType::Directory, 0});
        } else if (fs::is_regular_file(st)) {
            std::error_code size_ec;
            const uint64_t size = fs::file_size(it->path(), size_ec);
            entries->push_back({it->path().filename().string(), SaveEntryType::File, size_ec ? 0 : size});
        }
    }
    if (ec) return kFsHostFailure;
    std::sort(entries->begin(), entries->end(),
              [](const SaveEntry& a, const SaveEntry& b) { return a.name < b.name; });
    return 0;
}

uint32_t SaveVolume::read_file(const std::string& path, uint64_t offset, void* data, uint64_t size,
                               uint64_t* bytes_read) const {
    std::lock_guard lock(mutex_);
    *bytes_read = 0;
    fs::path p;
    if (uint32_t r = locate(path, Need::File, &p)) return r;
    std::error_code ec;
    const uint64_t length = fs::file_size(p, ec);
    if (ec) return kFsHostFailure;
    if (offset >= length || size == 0) return 0;
    const uint64_t want = std::min(size, length - offset);
    std::ifstream in(p, std::ios::binary);
    if (!in) return kFsHostFailure;
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(static_cast<char*>(data), static_cast<std::streamsize>(want));
    *bytes_read = static_cast<uint64_t>(in.gcount());
    return in.bad() ? kFsHostFailure : 0;
}

uint32_t SaveVolume::write_file(const std::string& path, uint64_t offset, const void* data, uint64_t size) {
    std::lock_guard lock(mutex_);
    fs::path p;
    if (uint32_t r = locate(path, Need::File, &p)) return r;
    if (offset > (UINT64_MAX >> 1) || size > (UINT64_MAX >> 1) - offset) return kFsInvalidOffset;
    if (uint32_t r = stage(path, &p)) return r;
    if (uint32_t r = unshare(p)) return r;
    std::error_code ec;
    const uint64_t length = fs::file_size(p, ec);
    if (ec) return kFsHostFailure;
    if (!fits(length, std::max(length, offset + size))) return kFsUsableSpaceNotEnough;
    if (offset > length && !platform::set_file_length(p, offset)) return kFsHostFailure;
    std::fstream out(p, std::ios::in | std::ios::out | std::ios::binary);
    if (!out) return kFsHostFailure;
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.flush();
    return out ? 0 : kFsHostFailure;
}

uint32_t SaveVolume::set_file_size(const std::string& path, uint64_t size) {
    std::lock_guard lock(mutex_);
    fs::path p;
    if (uint32_t r = locate(path, Need::File, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    std::error_code ec;
    const uint64_t length = fs::file_size(p, ec);
    if (ec) return kFsHostFailure;
    if (!fits(length, size)) return kFsUsableSpaceNotEnough;
    if (uint32_t r = unshare(p)) return r;
    return platform::set_file_length(p, size) ? 0 : kFsHostFailure;
}

uint32_t SaveVolume::file_size(const std::string& path, uint64_t* size) const {
    std::lock_guard lock(mutex_);
    fs::path p;
    if (uint32_t r = locate(path, Need::File, &p)) return r;
    std::error_code ec;
    *size = fs::file_size(p, ec);
    return ec ? kFsHostFailure : 0;
}

uint32_t SaveVolume::commit() {
    std::lock_guard lock(mutex_);
    if (uint32_t settled = settle()) return settled;
    if (!staged_) return 0;
    std::string why;
    if (!is_dir(staging_)) {
        // Someone removed the staging copy: its changes are lost, and the committed save stays.
        log_message(LOG_ERROR, "save",
                    "%s: the staged changes are gone (%s is missing): the last commit stays",
                    folder_.string().c_str(), staging_.string().c_str());
        staged_ = false;
        return kFsHostFailure;
    }
    JournalRecord record;
    record.generation = generation_ + 1;
    if (!plan_commit(folder_, staging_, &record, &why)) {
        log_message(LOG_ERROR, "save", "%s: cannot commit (%s): the last commit stays",
                    folder_.string().c_str(), why.c_str());
        return kFsHostFailure;
    }
    const fs::path journal = journal_path(folder_);
    // The record's rename into place is the commit point.
    if (!replace_file_text(journal.string(), format_journal(record), &why)) {
        log_message(LOG_ERROR, "save", "%s: cannot commit (%s): the last commit stays",
                    folder_.string().c_str(), why.c_str());
        return kFsHostFailure;
    }
    if (!apply_journal(record, folder_, staging_, &why)) {
        // The record stays: the commit is finished by the next operation that can, or by the
        // next open of the save.
        log_message(LOG_ERROR, "save",
                    "%s: the commit stopped halfway (%s): it is finished when the host allows",
                    folder_.string().c_str(), why.c_str());
        pending_ = true;
        pending_record_ = std::make_unique<JournalRecord>(std::move(record));
        return kFsHostFailure;
    }
    finish_commit(record.generation);
    return 0;
}

void SaveVolume::import_from_host(const std::string& path) {
    std::lock_guard lock(mutex_);
    settle();
    if (!staged_ || path == "/") return;
    const fs::path from = host(folder_, path);
    const fs::path to = host(staging_, path);
    if (from.empty() || to.empty()) return;
    std::error_code ec;
    fs::remove_all(to, ec);
    const fs::file_status st = entry_status(from);
    if (!fs::exists(st)) return;
    fs::create_directories(to.parent_path(), ec);
    if (fs::is_regular_file(st)) {
        fs::copy_file(from, to, ec);
        return;
    }
    fs::create_directory(to, ec);
    for (fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path target = to / it->path().lexically_relative(from);
        const fs::file_status est = it->symlink_status(ec);
        if (fs::is_directory(est))
            fs::create_directory(target, ec);
        else if (fs::is_regular_file(est))
            fs::copy_file(it->path(), target, ec);
    }
}

void SaveVolume::rollback() {
    std::lock_guard lock(mutex_);
    if (settle() != 0) return; // the staged files still belong to the published commit
    if (staged_) drop_staging();
}

bool SaveVolume::has_uncommitted_changes() const {
    std::lock_guard lock(mutex_);
    const_cast<SaveVolume*>(this)->settle();
    return staged_;
}

uint64_t SaveVolume::generation() const {
    std::lock_guard lock(mutex_);
    const_cast<SaveVolume*>(this)->settle();
    return generation_;
}

std::shared_ptr<SaveVolume> open_shared_save_volume(const fs::path& folder, const SaveMeta* meta,
                                                    std::string* error) {
    static std::mutex* registry_mutex = new std::mutex;
    static auto* registry = new std::map<std::string, std::weak_ptr<SaveVolume>>;
    std::error_code ec;
    fs::path key_path = fs::absolute(folder, ec).lexically_normal();
    if (!key_path.has_filename()) key_path = key_path.parent_path();
    const std::string key = key_path.string();
    std::lock_guard lock(*registry_mutex);
    if (auto it = registry->find(key); it != registry->end())
        if (auto alive = it->second.lock()) return alive;
    auto volume = SaveVolume::open(key_path, meta, error);
    if (volume) (*registry)[key] = volume;
    return volume;
}

} // namespace zelk::services
