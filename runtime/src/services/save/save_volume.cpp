#include "services/save/save_volume.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "core/log.h"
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

bool say(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

bool flush_folder_or_say(const platform::FolderHandle& base, const std::string& rel, std::string* why) {
    return base.flush_folder(rel) ||
           say(why, "cannot flush " + (rel.empty() ? std::string("the folder that holds the save") : rel) +
                        " to the disk");
}

// A file beside the save replaced by `text` through "<name>.tmp" and one rename, the new bytes on
// the disk before the rename; the caller flushes the folder when the rename itself must last.
bool write_durably(const platform::FolderHandle& base, const std::string& name, const std::string& text,
                   std::string* why) {
    const std::string tmp = name + ".tmp";
    // A leftover goes; a link planted there (now or in between) is removed or fails the write,
    // never written through.
    if (base.kind(tmp) != platform::EntryKind::Missing) base.remove(tmp);
    std::FILE* out = base.create_new_file(tmp);
    if (!out) return say(why, "cannot write " + tmp);
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = std::fclose(out) == 0 && ok;
    if (!ok || !base.flush_file(tmp) || !base.rename(tmp, name)) {
        base.remove(tmp);
        return say(why, (ok ? "cannot flush or move " : "cannot write ") + tmp);
    }
    return true;
}

// The folders that hold the record's entries under root (only those of moved files, or of every
// step), each with the folders above it up to root itself.
std::set<std::string> step_folders(const JournalRecord& record, const std::string& root, bool moves_only) {
    std::set<std::string> out{root};
    for (const JournalOp& op : record.ops) {
        if (moves_only && op.kind != JournalOp::MoveFile) continue;
        for (size_t at = op.path.rfind('/'); at != 0 && at != std::string::npos;
             at = op.path.rfind('/', at - 1))
            out.insert(root + op.path.substr(0, at));
    }
    return out;
}

// Each folder's entries on the disk, then the entries of the folder that holds the save (the
// trees themselves); a folder a step removed has nothing left to flush, and a link planted in
// its place took no step (see apply_journal).
bool flush_folders(const platform::FolderHandle& base, const std::set<std::string>& folders,
                   std::string* why) {
    for (const std::string& folder : folders)
        if (base.kind(folder) == platform::EntryKind::Folder && !flush_folder_or_say(base, folder, why))
            return false;
    return flush_folder_or_say(base, "", why);
}

// Every file the record moves in, with the staging folders that name it, on the disk.
bool flush_staged(const platform::FolderHandle& base, const JournalRecord& record, const std::string& staging,
                  std::string* why) {
    for (const JournalOp& op : record.ops)
        if (op.kind == JournalOp::MoveFile && !base.flush_file(staging + op.path))
            return say(why, "cannot flush " + staging + op.path + " to the disk");
    return flush_folders(base, step_folders(record, staging, true), why);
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
      staging_name_(staging_.filename().string()), journal_name_(journal_path(folder_).filename().string()),
      meta_name_(meta_path(folder_).filename().string()),
      base_(platform::FolderHandle::open(folder_.has_parent_path() ? folder_.parent_path() : fs::path("."))) {
}

SaveVolume::~SaveVolume() {
    if (staged_ && !pending_) drop_staging(); // a pending commit's staged files are kept for its replay
}

uint32_t SaveVolume::settle() {
    if (!pending_) return 0;
    std::string why;
    return finish_record(*pending_record_, &why) ? 0 : kFsHostFailure;
}

bool SaveVolume::write_meta(uint64_t generation, std::string* why) {
    SaveMeta written;
    if (has_meta_) {
        meta_.generation = generation;
        meta_.committed_unix = unix_now();
        written = meta_;
    } else {
        if (!read_save_meta(meta_path(folder_).string(), &written)) return true; // a save without one
        written.generation = generation;
        written.committed_unix = unix_now();
    }
    return write_durably(base_, meta_name_, format_save_meta(written), why) &&
           flush_folder_or_say(base_, "", why);
}

bool SaveVolume::finish_record(const JournalRecord& record, std::string* why) {
    // The record (and the staging copy's entry beside it) on the disk before the first step: a
    // power cut after a step then always finds the record that finishes it.
    if (!flush_folder_or_say(base_, "", why) || !apply_journal(record, base_, name_, staging_name_, why) ||
        !flush_folders(base_, step_folders(record, name_, false), why))
        return false;
    // The count, then the record's removal, each on the disk before the next: a record left
    // over from a power cut is one the .meta already counts, and a staging copy begun later
    // never meets a record that would move its files.
    if (!write_meta(record.generation, why)) return false;
    if (base_.kind(journal_name_) != platform::EntryKind::Missing && !base_.remove(journal_name_)) {
        *why = "cannot remove " + journal_path(folder_).string();
        return false;
    }
    if (!flush_folder_or_say(base_, "", why)) return false;
    generation_ = record.generation;
    drop_staging();
    pending_ = false;
    pending_record_.reset(); // last: it may own `record`
    return true;
}

std::shared_ptr<SaveVolume> SaveVolume::open(const fs::path& folder_in, const SaveMeta* meta,
                                             std::string* error, SaveRecovery* recovery) {
    fs::path folder = folder_in;
    if (!folder.has_filename()) folder = folder.parent_path();
    SaveRecovery found;
    std::string why;
    std::error_code ec;
    bool read_only = false;
    auto refuse = [&](const std::string& text) -> std::shared_ptr<SaveVolume> {
        if (error) *error = text;
        if (recovery) *recovery = found;
        return nullptr;
    };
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
        return refuse(why);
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
            return refuse(why);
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
    for (const fs::path& companion :
         {staging, journal, journal_tmp, meta_path(folder), meta_tmp, copy_temp_path(folder)}) {
        if (!is_link(companion)) continue;
        fs::remove(companion, ec);
        log_message(LOG_WARN, "save", "%s: %s is a link, not followed: removed", folder.string().c_str(),
                    companion.string().c_str());
    }

    std::shared_ptr<SaveVolume> volume(new SaveVolume(folder));
    volume->lock_ = std::move(lock);
    if (!volume->base_) {
        why = "the folder that holds the save " + folder.string() + " cannot be opened";
        log_message(LOG_ERROR, "save",
                    "%s: the folder that holds it cannot be opened: the save is not opened",
                    folder.string().c_str());
        return refuse(why);
    }
    SaveMeta stored;
    const bool have_stored = read_save_meta(meta_path(folder).string(), &stored);
    volume->set_capacity(meta ? *meta : stored);
    if (have_stored) volume->generation_ = stored.generation;
    if (meta) {
        volume->has_meta_ = true;
        volume->meta_ = *meta;
        volume->meta_.generation = volume->generation_;
        volume->meta_.committed_unix = have_stored ? stored.committed_unix : 0;
    }

    if (present(journal)) {
        std::string text;
        JournalRecord record;
        if (!read_text(journal, &text))
            why = "it cannot be read";
        else
            parse_journal(text, &record, &why);
        if (!why.empty()) {
            // Which steps ran is unknown, and a damaged record would replay into a mix of the
            // two commits or drop the staged files still needed: everything stays as it is.
            found.untrusted_record = true;
            log_message(
                LOG_ERROR, "save",
                "The save in %s is not opened because the record of a commit that was cut off, %s, "
                "cannot be trusted (%s): nothing of the save was changed or deleted; copy %s somewhere "
                "safe, then restore the save from a backup, or delete %s to open the save as its "
                "folder holds it now.",
                folder.string().c_str(), journal.string().c_str(), why.c_str(),
                folder.parent_path().string().c_str(), journal.string().c_str());
            return refuse("the save in " + folder.string() + " is not opened: its commit record " +
                          journal.string() + " cannot be trusted (" + why + ")");
        }
        if (have_stored && record.generation <= stored.generation) {
            // Left by a power cut after the commit was counted: it was finished.
            if (!volume->base_.remove(volume->journal_name_) ||
                !flush_folder_or_say(volume->base_, "", &why)) {
                if (why.empty()) why = "cannot remove " + journal.string();
                log_message(LOG_ERROR, "save",
                            "%s: cannot finish the last commit (%s): the save stays closed",
                            folder.string().c_str(), why.c_str());
                return refuse(why);
            }
            log_message(LOG_INFO, "save", "%s: removed the record of commit %llu, which was finished",
                        folder.string().c_str(), static_cast<unsigned long long>(record.generation));
        } else {
            volume->staged_ = true; // the staged files belong to the record until it is finished
            volume->pending_ = true;
            volume->pending_record_ = std::make_unique<JournalRecord>(record);
            if (!volume->finish_record(record, &why)) {
                log_message(LOG_ERROR, "save",
                            "%s: cannot finish the last commit (%s): the save stays closed",
                            folder.string().c_str(), why.c_str());
                return refuse(why);
            }
            found.finished_commit = true;
            log_message(LOG_INFO, "save", "%s: finished the commit that was cut off (commit %llu)",
                        folder.string().c_str(), static_cast<unsigned long long>(record.generation));
        }
    }
    // A record still being written never reached the commit point.
    fs::remove(journal_tmp, ec);
    fs::remove(copy_temp_path(folder), ec);
    if (volume->base_.kind(volume->staging_name_) != platform::EntryKind::Missing) {
        found.discarded_staging = true;
        log_message(LOG_INFO, "save", "%s: dropped changes that were never committed",
                    folder.string().c_str());
        volume->drop_staging();
    }
    fs::create_directories(folder, ec);
    if (!is_dir(folder)) {
        why = "cannot make " + folder.string() + (ec ? ": " + ec.message() : "");
        log_message(LOG_ERROR, "save", "%s: cannot make the folder (%s): the save is not opened",
                    folder.string().c_str(), ec ? ec.message().c_str() : "not a folder");
        return refuse(why);
    }
    if (meta) {
        SaveMeta& m = volume->meta_;
        m.generation = volume->generation_;
        if (!found.finished_commit && (!have_stored || format_save_meta(stored) != format_save_meta(m))) {
            // A meta that cannot be written now is written again by the next commit.
            if (!write_durably(volume->base_, volume->meta_name_, format_save_meta(m), &why))
                log_message(LOG_WARN, "save",
                            "%s: %s: the save's record of itself is written at its next commit",
                            folder.string().c_str(), why.c_str());
        }
    }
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
    // The staged files on the disk first, then the record: its rename into place is the commit
    // point, and a record on the disk never names a staged file that a power cut could empty.
    if (!plan_commit(base_, name_, staging_name_, &record, &why) ||
        !flush_staged(base_, record, staging_name_, &why) ||
        !write_durably(base_, journal_name_, format_journal(record), &why)) {
        log_message(LOG_ERROR, "save", "%s: cannot commit (%s): the last commit stays",
                    folder_.string().c_str(), why.c_str());
        return kFsHostFailure;
    }
    // From here the disk holds this commit: every later operation and every later open finishes
    // it before anything else, so the game is told it landed.
    generation_ = record.generation;
    pending_ = true;
    pending_record_ = std::make_unique<JournalRecord>(std::move(record));
    if (!finish_record(*pending_record_, &why))
        log_message(
            LOG_ERROR, "save",
            "%s: the commit stopped halfway (%s): it is finished before the save's next operation, or "
            "when the save is next opened",
            folder_.string().c_str(), why.c_str());
    return 0;
}

void SaveVolume::import_from_host(const std::string& path) {
    std::lock_guard lock(mutex_);
    // The staged files of a commit not yet finished are the commit's own.
    if (settle() != 0 || !staged_ || path == "/") return;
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
    return staged_ && !pending_; // a published commit's staged files are committed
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
