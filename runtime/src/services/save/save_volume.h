#pragma once
// A journaled save volume over a host folder. The folder holds the committed save as plain files.
// The first change after a commit makes a staging copy beside it ("<folder>.staging", files
// hard-linked and copied on their first write) and every change goes there; reads see the
// staging copy while one exists, as the game expects to read back what it wrote. Commit publishes
// the staging copy through the intent record of save_journal.h; dropping the volume or Rollback
// forgets uncommitted changes. Opening a volume finishes a commit whose intent record was
// published and discards every other leftover, so the folder always holds the last committed
// save or the one before it.
//
// Paths are volume paths ("/" then segments joined by "/"), already normalised by the caller.
// Results are the console's file-system result codes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/folder_handle.h"
#include "platform/named_lock.h"
#include "services/save/save_meta.h"

namespace zelk::services {

inline constexpr uint32_t kFsPathNotFound = 0x202;
inline constexpr uint32_t kFsPathAlreadyExists = 0x402;
inline constexpr uint32_t kFsDirectoryNotEmpty = 0x1002;
inline constexpr uint32_t kFsHostFailure = 0x3E802;
inline constexpr uint32_t kFsInvalidPath = 0x2EE202;
inline constexpr uint32_t kFsInvalidOffset = 0x2F5A02;
inline constexpr uint32_t kFsUsableSpaceNotEnough = 0x3C02; // past the save's declared size
inline constexpr uint32_t kFsWriteProtected = 0x313802;     // the save is open read-only

// What a save holds at most when its title declared no size.
inline constexpr uint64_t kDefaultSaveCapacity = 1ull << 30;

struct JournalRecord;

enum class SaveEntryType : uint32_t { Directory = 0, File = 1 };

struct SaveEntry {
    std::string name;
    SaveEntryType type;
    uint64_t size; // 0 for folders
};

// What opening found and did.
struct SaveRecovery {
    bool finished_commit = false;   // an interrupted commit was completed
    bool discarded_staging = false; // uncommitted changes of an earlier run were dropped
    bool untrusted_record = false;  // a damaged (or unverifiable) intent record refused the open
};

class SaveVolume {
  public:
    // Opens the volume at folder (made when missing) after recovering it. With meta, the
    // ".meta" file beside the folder is written when missing and updated by every commit.
    // Null with a message (every refusal is also logged) when the folder cannot be made, another
    // process has it open, an interrupted commit cannot be finished (the intent record is kept
    // for the next try), or its record cannot be trusted (then nothing is changed or deleted).
    static std::shared_ptr<SaveVolume> open(const std::filesystem::path& folder,
                                            const SaveMeta* meta = nullptr, std::string* error = nullptr,
                                            SaveRecovery* recovery = nullptr);

    uint32_t create_file(const std::string& path, uint64_t size);
    uint32_t delete_file(const std::string& path);
    uint32_t create_directory(const std::string& path);
    uint32_t delete_directory(const std::string& path); // must be empty
    uint32_t delete_directory_recursively(const std::string& path);
    uint32_t clean_directory_recursively(const std::string& path); // keeps the folder itself
    uint32_t rename_file(const std::string& from, const std::string& to);
    uint32_t rename_directory(const std::string& from, const std::string& to);
    uint32_t entry_type(const std::string& path, SaveEntryType* type) const;
    uint32_t list_directory(const std::string& path, std::vector<SaveEntry>* entries) const;

    uint32_t read_file(const std::string& path, uint64_t offset, void* data, uint64_t size,
                       uint64_t* bytes_read) const;
    // Writes past the end grow the file (the gap reads as zeros).
    uint32_t write_file(const std::string& path, uint64_t offset, const void* data, uint64_t size);
    uint32_t set_file_size(const std::string& path, uint64_t size);
    uint32_t file_size(const std::string& path, uint64_t* size) const;

    // Tells the volume that the runtime itself changed the entry at path in the committed folder
    // (a save slot made or copied beside the game's saves): a staging copy, when one exists,
    // takes the same entry, so the next commit keeps it instead of undoing it.
    void import_from_host(const std::string& path);

    // Publishes every change since the last commit; 0 also when there is nothing to publish. 0
    // once the record is published, even when the host then refuses a step: the save holds this
    // commit from then on (the next operation or open finishes it first). An error only when
    // the save still holds the last commit.
    uint32_t commit();
    // Forgets every change since the last commit.
    void rollback();
    bool has_uncommitted_changes() const;
    uint64_t generation() const;
    // Opened without its lock (it could not be made): reads only, every change refused.
    bool read_only() const { return read_only_; }
    // The most bytes the save's files may hold together: its data and journal sizes as created.
    uint64_t capacity() const { return capacity_; }

    const std::filesystem::path& folder() const { return folder_; }
    // Names of the companions beside a volume folder.
    static std::filesystem::path staging_path(const std::filesystem::path& folder);
    static std::filesystem::path journal_path(const std::filesystem::path& folder);
    static std::filesystem::path meta_path(const std::filesystem::path& folder);
    static std::filesystem::path copy_temp_path(const std::filesystem::path& folder);
    // Held by the process that has the volume open; a second opener is refused.
    static std::filesystem::path lock_path(const std::filesystem::path& folder);

    ~SaveVolume();
    SaveVolume(const SaveVolume&) = delete;
    SaveVolume& operator=(const SaveVolume&) = delete;

  private:
    explicit SaveVolume(std::filesystem::path folder);
    uint32_t begin_change(); // makes the staging copy when none exists
    // What the entry at path must be for an operation to go on.
    enum class Need { Any, File, Dir, DirNotRoot, Absent /* its parent a folder, itself missing */ };
    // The checks every operation starts with (under the lock): an earlier commit finished, a
    // well-formed path, and its entry, as reads see it, as the operation needs.
    // Entries are named from the folder that holds the save (`base_`): "<name>/a/b" in the
    // committed tree, "<name>.staging/a/b" in the staging copy.
    uint32_t locate(const std::string& path, Need need, std::string* found) const;
    // The entry in the staging copy, made first when none exists.
    uint32_t stage(const std::string& path, std::string* target);
    const std::string& read_root() const;
    uint32_t unshare(const std::string& file); // copy a hard-linked staged file
    // Whether one staged file may grow from old_size to new_size bytes within the capacity.
    bool fits(uint64_t old_size, uint64_t new_size) const;
    void set_capacity(const SaveMeta& meta);
    uint32_t rename_entry(const std::string& from, const std::string& to, bool directory);
    void drop_staging();
    // A commit whose record is published but whose steps the host refused: every operation
    // first tries to finish it and fails while it cannot, so nothing mixes with it.
    uint32_t settle();
    // The published record's steps, the committed tree flushed, the count in the ".meta", the
    // record removed and the staging copy dropped; false with why at the first refusal (the
    // record stays, and every step can run again).
    bool finish_record(const JournalRecord& record, std::string* why);
    bool write_meta(uint64_t generation, std::string* why);

    std::filesystem::path folder_;
    std::filesystem::path staging_;
    std::string name_, staging_name_, journal_name_, meta_name_;
    // The folder that holds the save and its companions, opened once: every entry of the save
    // is reached from it with no link followed, so a folder swapped for a link after the open
    // fails the operation instead of sending it elsewhere.
    platform::FolderHandle base_;
    bool staged_ = false;
    bool pending_ = false;
    std::unique_ptr<JournalRecord> pending_record_;
    bool has_meta_ = false;
    SaveMeta meta_;
    uint64_t generation_ = 0;
    uint64_t capacity_ = kDefaultSaveCapacity;
    bool read_only_ = false;
    mutable std::mutex mutex_;
    platform::NamedLock lock_; // released after the destructor has dropped the staging copy
};

// One volume per folder in the process: every opener of the same save shares its staging copy
// (the console mounts a save once).
std::shared_ptr<SaveVolume> open_shared_save_volume(const std::filesystem::path& folder,
                                                    const SaveMeta* meta = nullptr,
                                                    std::string* error = nullptr);

} // namespace zelk::services
