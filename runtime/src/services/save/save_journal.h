#pragma once
// The intent record of a save commit. A commit first computes what must change in the committed
// tree to make it equal the staging tree, writes that list as "<volume>.journal" (through a
// ".tmp" file and one rename: that rename is the commit point), then applies it. Every step is
// idempotent, so a commit interrupted anywhere after the commit point is finished by replaying
// the record, and one interrupted before it leaves the committed tree as it was. The record ends
// with a checksum of everything before it: a record damaged on the disk is never replayed.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/folder_handle.h"

namespace zelk::services {

struct JournalOp {
    enum Kind : char {
        DeleteFile = 'f', // remove the committed entry when it is a file
        DeleteDir = 'd',  // remove the committed entry, with its contents, when it is a folder
        MakeDir = 'm',    // make the folder (and missing parents)
        MoveFile = 'F',   // move the staged file over the committed path when it is still staged
    };
    Kind kind;
    std::string path; // volume path: "/" followed by segments joined by "/"
};

struct JournalRecord {
    uint64_t generation = 0; // the commit count after this commit
    std::vector<JournalOp> ops;
};

// The text form (see docs/files.md) and its strict reader: false, with what is wrong, for a record
// that cannot be trusted: one whose checksum line is missing or does not match, one of an older
// build (which wrote none), any line that is not part of the format, a missing end line or a
// count that does not match, or a path that could leave the volume.
std::string format_journal(const JournalRecord& record);
bool parse_journal(const std::string& text, JournalRecord* record, std::string* error);
// The record's last line for the text before it: "check " and the CRC-64 of that text (as xz
// computes it) in 16 lowercase hex digits.
std::string journal_check_line(const std::string& body);

// The list that turns the committed tree into the staging tree: deletions of entries the
// staging tree lacks (or holds as the other kind), then the new folders, then every file that
// is new or no longer the same file as the committed one. False when the staging tree is missing.
// Both trees are entries of `base` (the folder that holds the save and its companions), reached
// from it with no link followed.
bool plan_commit(const platform::FolderHandle& base, const std::string& committed, const std::string& staging,
                 JournalRecord* record, std::string* error);

// Applies the record; safe to repeat after an interruption at any point. False with a message
// when the host refuses a step, a link among them included (the record stays valid and can be
// replayed later).
bool apply_journal(const JournalRecord& record, const platform::FolderHandle& base,
                   const std::string& committed, const std::string& staging, std::string* error);

// A volume path's entry under the root entry `root` (root + path); empty when the path is
// malformed ("." or "..", empty segments, backslashes, control characters, no leading "/").
std::string volume_entry(const std::string& root, const std::string& path);
bool is_volume_path(const std::string& path);

} // namespace zelk::services
