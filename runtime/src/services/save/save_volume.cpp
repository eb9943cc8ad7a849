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
#include "platform/file_seek.h"
#include "platform/folder_handle.h"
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
bool present(const fs::path& p) {
    return fs::exists(entry_status(p));
}
bool is_link(const fs::path& p) {
    return fs::is_symlink(entry_status(p));
}

// The bytes the regular files under root hold (links are not followed, as everywhere in a save).
uint64_t tree_bytes(const platform::FolderHandle& base, const std::string& root) {
    uint64_t total = 0;
    std::vector<std::string> folders{root};
    while (!folders.empty()) {
        const std::string at = folders.back();
        folders.pop_back();
        std::vector<platform::FolderEntry> entries;
        if (!base.list(at, &entries)) continue;
        for (const platform::FolderEntry& e : entries) {
            if (e.kind == platform::EntryKind::File) total += e.size;
            if (e.kind == platform::EntryKind::Folder) folders.push_back(at + "/" + e.name);
        }
    }
    return total;
}

// Copies a file into a new file that must not exist (never through a link at `to`).
bool copy_to_new_file(const platform::FolderHandle& base, const std::string& from, const std::string& to) {
    std::FILE* in = base.open_file(from, "rb");
    if (!in) return false;
    std::FILE* out = base.create_new_file(to);
    bool ok = out != nullptr;
    char buffer[65536];
    for (size_t n; ok && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        ok = std::fwrite(buffer, 1, n, out) == n;
    ok = ok && !std::ferror(in);
    std::fclose(in);
    if (out) ok = std::fclose(out) == 0 && ok;
    if (!ok && out) base.remove(to);
    return ok;
}

// A copy of the tree at `from` (a file or a folder) made new at `to`; links are left out.
bool copy_tree(const platform::FolderHandle& base, const std::string& from, const std::string& to,
               bool link_files) {
    const platform::EntryKind kind = base.kind(from);
    if (kind == platform::EntryKind::File)
        return (link_files && base.hard_link(from, to)) || copy_to_new_file(base, from, to);
    if (kind != platform::EntryKind::Folder || !base.make_folder(to)) return false;
    std::vector<platform::FolderEntry> entries;
    if (!base.list(from, &entries)) return false;
    for (const platform::FolderEntry& e : entries)
        if (e.kind != platform::EntryKind::Other &&
            !copy_tree(base, from + "/" + e.name, to + "/" + e.name, link_files))
            return false;
    return true;
}

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The staging copy: the committed folders made again and the committed files hard-linked, or
// copied where the host has no hard links (FAT drives).
bool make_staging(const platform::FolderHandle& base, const std::string& committed,
                  const std::string& staging, std::string* error) {
    if (base.kind(staging) != platform::EntryKind::Missing) base.remove_tree(staging);
    if (!copy_tree(base, committed, staging, true)) {
        *error = "cannot stage " + committed + " as " + staging;
        base.remove_tree(staging);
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

SaveVolume::SaveVolume(fs::path folder)
    : folder_(std::move(folder)), staging_(staging_path(folder_)), name_(folder_.filename().string()),
      staging_name_(staging_.filename().string()),
      base_(platform::FolderHandle::open(folder_.has_parent_path() ? folder_.parent_path() : fs::path("."))) {
}

SaveVolume::~SaveVolume() {
    if (staged_ && !pending_) drop_staging(); // a pending commit's staged files are kept for its replay
}

uint32_t SaveVolume::settle() {
    if (!pending_) return 0;
    std::string why;
    if (!apply_journal(*pending_record_, base_, name_, staging_name_, &why)) return kFsHostFailure;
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

const std::string& SaveVolume::read_root() const {
    return staged_ ? staging_name_ : name_;
}

void SaveVolume::drop_staging() {
    if (base_.kind(staging_name_) != platform::EntryKind::Missing) base_.remove_tree(staging_name_);
    staged_ = false;
}

uint32_t SaveVolume::begin_change() {
    if (read_only_) return kFsWriteProtected;
    if (staged_) return 0;
    std::string why;
    if (!base_ || !make_staging(base_, name_, staging_name_, &why)) {
        if (why.empty()) why = "the folder that holds it cannot be opened";
        log_message(LOG_ERROR, "save", "%s: %s: the change is refused", folder_.string().c_str(),
                    why.c_str());
        return kFsHostFailure;
    }
    staged_ = true;
    return 0;
}

uint32_t SaveVolume::unshare(const std::string& file) {
    const auto links = base_.link_count(file);
    if (!links) return kFsHostFailure;
    if (*links <= 1) return 0;
    const std::string tmp = copy_temp_path(folder_).filename().string();
    base_.remove(tmp); // a leftover goes; a link planted there, then or in between, fails the copy
    if (!copy_to_new_file(base_, file, tmp)) return kFsHostFailure;
    if (!base_.rename(tmp, file)) {
        base_.remove(tmp);
        return kFsHostFailure;
    }
    return 0;
}

void SaveVolume::set_capacity(const SaveMeta& meta) {
    capacity_ = meta.size ? meta.size + meta.journal_size : kDefaultSaveCapacity;
}

bool SaveVolume::fits(uint64_t old_size, uint64_t new_size) const {
    if (new_size <= old_size) return true;
    const uint64_t total = tree_bytes(base_, staging_name_);
    const uint64_t others = total >= old_size ? total - old_size : 0;
    return new_size <= capacity_ && others <= capacity_ - new_size;
}

uint32_t SaveVolume::locate(const std::string& path, Need need, std::string* found) const {
    if (uint32_t settled = const_cast<SaveVolume*>(this)->settle()) return settled;
    if (!is_volume_path(path)) return kFsInvalidPath;
    const bool root_ok = need == Need::Dir || need == Need::File || need == Need::Any;
    if (path == "/" && !root_ok) return kFsInvalidPath;
    const std::string p = volume_entry(read_root(), path);
    if (p.empty()) return kFsPathNotFound;
    switch (need) {
    case Need::File:
        if (base_.kind(p) != platform::EntryKind::File) return kFsPathNotFound;
        break;
    case Need::Dir:
    case Need::DirNotRoot:
        if (base_.kind(p) != platform::EntryKind::Folder) return kFsPathNotFound;
        break;
    case Need::Absent:
        if (base_.kind(p.substr(0, p.rfind('/'))) != platform::EntryKind::Folder) return kFsPathNotFound;
        if (base_.kind(p) != platform::EntryKind::Missing) return kFsPathAlreadyExists;
        break;
    case Need::Any:
        break;
    }
    *found = p;
    return 0;
}

uint32_t SaveVolume::stage(const std::string& path, std::string* target) {
    if (uint32_t r = begin_change()) return r;
    *target = volume_entry(staging_name_, path);
    return target->empty() ? kFsPathNotFound : 0;
}

uint32_t SaveVolume::create_file(const std::string& path, uint64_t size) {
    std::lock_guard lock(mutex_);
    std::string p;
    if (uint32_t r = locate(path, Need::Absent, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    if (!fits(0, size)) return kFsUsableSpaceNotEnough;
    std::FILE* out = base_.create_new_file(p);
    if (!out) return kFsHostFailure;
    const bool closed = std::fclose(out) == 0;
    if (!closed || !base_.set_file_length(p, size)) {
        base_.remove(p);
        return kFsHostFailure;
    }
    return 0;
}

uint32_t SaveVolume::delete_file(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::string p;
    if (uint32_t r = locate(path, Need::File, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    return base_.remove(p) ? 0 : kFsHostFailure;
}

uint32_t SaveVolume::create_directory(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (path == "/") return settle() ? kFsHostFailure : kFsPathAlreadyExists;
    std::string p;
    if (uint32_t r = locate(path, Need::Absent, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    return base_.make_folder(p) ? 0 : kFsHostFailure;
}

uint32_t SaveVolume::delete_directory(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::string p;
    if (uint32_t r = locate(path, Need::DirNotRoot, &p)) return r;
    std::vector<platform::FolderEntry> entries;
    if (!base_.list(p, &entries)) return kFsHostFailure;
    if (!entries.empty()) return kFsDirectoryNotEmpty;
    if (uint32_t r = stage(path, &p)) return r;
    return base_.remove(p) ? 0 : kFsHostFailure;
}

uint32_t SaveVolume::delete_directory_recursively(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::string p;
    if (uint32_t r = locate(path, Need::DirNotRoot, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    return base_.remove_tree(p) ? 0 : kFsHostFailure;
}

uint32_t SaveVolume::clean_directory_recursively(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::string p;
    if (uint32_t r = locate(path, Need::Dir, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    std::vector<platform::FolderEntry> children;
    if (!base_.list(p, &children)) return kFsHostFailure;
    bool ok = true;
    for (const platform::FolderEntry& child : children)
        ok = base_.remove_tree(p + "/" + child.name) && ok;
    return ok ? 0 : kFsHostFailure;
}

uint32_t SaveVolume::rename_entry(const std::string& from, const std::string& to, bool directory) {
    std::lock_guard lock(mutex_);
    if (uint32_t settled = settle()) return settled;
    if (!is_volume_path(from) || !is_volume_path(to) || from == "/" || to == "/") return kFsInvalidPath;
    std::string src, dst;
    if (uint32_t r = locate(from, directory ? Need::Dir : Need::File, &src)) return r;
    if (from == to) return 0;
    if (uint32_t r = locate(to, Need::Absent, &dst)) return r;
    // A folder cannot move into itself.
    if (directory && to.size() > from.size() && to.compare(0, from.size(), from) == 0 &&
        to[from.size()] == '/')
        return kFsInvalidPath;
    if (uint32_t r = stage(from, &src)) return r;
    if (uint32_t r = stage(to, &dst)) return r;
    return base_.rename(src, dst) ? 0 : kFsHostFailure;
}

uint32_t SaveVolume::rename_file(const std::string& from, const std::string& to) {
    return rename_entry(from, to, false);
}

uint32_t SaveVolume::rename_directory(const std::string& from, const std::string& to) {
    return rename_entry(from, to, true);
}

uint32_t SaveVolume::entry_type(const std::string& path, SaveEntryType* type) const {
    std::lock_guard lock(mutex_);
    std::string p;
    if (uint32_t r = locate(path, Need::Any, &p)) return r;
    switch (base_.kind(p)) {
    case platform::EntryKind::Folder:
        *type = SaveEntryType::Directory;
        return 0;
    case platform::EntryKind::File:
        *type = SaveEntryType::File;
        return 0;
    default:
        return kFsPathNotFound;
    }
}

uint32_t SaveVolume::list_directory(const std::string& path, std::vector<SaveEntry>* entries) const {
    std::lock_guard lock(mutex_);
    std::string p;
    if (uint32_t r = locate(path, Need::Dir, &p)) return r;
    entries->clear();
    std::vector<platform::FolderEntry> found;
    if (!base_.list(p, &found)) return kFsHostFailure;
    for (const platform::FolderEntry& e : found) {
        if (e.kind == platform::EntryKind::Folder)
            entries->push_back({e.name, SaveEntryType::Directory, 0});
        else if (e.kind == platform::EntryKind::File)
            entries->push_back({e.name, SaveEntryType::File, e.size});
    }
    std::sort(entries->begin(), entries->end(),
              [](const SaveEntry& a, const SaveEntry& b) { return a.name < b.name; });
    return 0;
}

uint32_t SaveVolume::read_file(const std::string& path, uint64_t offset, void* data, uint64_t size,
                               uint64_t* bytes_read) const {
    std::lock_guard lock(mutex_);
    *bytes_read = 0;
    std::string p;
    if (uint32_t r = locate(path, Need::File, &p)) return r;
    std::FILE* in = base_.open_file(p, "rb");
    if (!in) return kFsHostFailure;
    const auto length = base_.file_size(p);
    bool ok = length.has_value();
    if (ok && offset < *length && size != 0) {
        const uint64_t want = std::min(size, *length - offset);
        ok = platform::seek_file(in, offset);
        if (ok) *bytes_read = std::fread(data, 1, static_cast<size_t>(want), in);
        ok = ok && !std::ferror(in);
    }
    std::fclose(in);
    return ok ? 0 : kFsHostFailure;
}

uint32_t SaveVolume::write_file(const std::string& path, uint64_t offset, const void* data, uint64_t size) {
    std::lock_guard lock(mutex_);
    std::string p;
    if (uint32_t r = locate(path, Need::File, &p)) return r;
    if (offset > (UINT64_MAX >> 1) || size > (UINT64_MAX >> 1) - offset) return kFsInvalidOffset;
    if (uint32_t r = stage(path, &p)) return r;
    if (uint32_t r = unshare(p)) return r;
    const auto length = base_.file_size(p);
    if (!length) return kFsHostFailure;
    if (!fits(*length, std::max(*length, offset + size))) return kFsUsableSpaceNotEnough;
    if (offset > *length && !base_.set_file_length(p, offset)) return kFsHostFailure;
    std::FILE* out = base_.open_file(p, "r+b");
    if (!out) return kFsHostFailure;
    bool ok =
        platform::seek_file(out, offset) && std::fwrite(data, 1, static_cast<size_t>(size), out) == size;
    ok = std::fclose(out) == 0 && ok;
    return ok ? 0 : kFsHostFailure;
}

uint32_t SaveVolume::set_file_size(const std::string& path, uint64_t size) {
    std::lock_guard lock(mutex_);
    std::string p;
    if (uint32_t r = locate(path, Need::File, &p)) return r;
    if (uint32_t r = stage(path, &p)) return r;
    const auto length = base_.file_size(p);
    if (!length) return kFsHostFailure;
    if (!fits(*length, size)) return kFsUsableSpaceNotEnough;
    if (uint32_t r = unshare(p)) return r;
    return base_.set_file_length(p, size) ? 0 : kFsHostFailure;
}

uint32_t SaveVolume::file_size(const std::string& path, uint64_t* size) const {
    std::lock_guard lock(mutex_);
    std::string p;
    if (uint32_t r = locate(path, Need::File, &p)) return r;
    const auto length = base_.file_size(p);
    if (!length) return kFsHostFailure;
    *size = *length;
    return 0;
}

uint32_t SaveVolume::commit() {
    std::lock_guard lock(mutex_);
    if (uint32_t settled = settle()) return settled;
    if (!staged_) return 0;
    std::string why;
    if (base_.kind(staging_name_) != platform::EntryKind::Folder) {
        // Someone removed the staging copy (or put something else in its place): its changes
        // are lost, and the committed save stays.
        log_message(LOG_ERROR, "save",
                    "%s: the staged changes are gone (%s is missing): the last commit stays",
                    folder_.string().c_str(), staging_.string().c_str());
        staged_ = false;
        return kFsHostFailure;
    }
    JournalRecord record;
    record.generation = generation_ + 1;
    if (!plan_commit(base_, name_, staging_name_, &record, &why)) {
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
    if (!apply_journal(record, base_, name_, staging_name_, &why)) {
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
    const std::string from = volume_entry(name_, path);
    const std::string to = volume_entry(staging_name_, path);
    if (from.empty() || to.empty()) return;
    if (base_.kind(to) != platform::EntryKind::Missing) base_.remove_tree(to);
    if (base_.kind(from) == platform::EntryKind::Missing) return;
    // The parents as the committed tree has them (a slot folder made beside the game's saves).
    for (size_t at = to.find('/', staging_name_.size() + 1); at != std::string::npos;
         at = to.find('/', at + 1))
        if (base_.kind(to.substr(0, at)) == platform::EntryKind::Missing) base_.make_folder(to.substr(0, at));
    copy_tree(base_, from, to, false);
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
