#pragma once
// The pipeline key file ("NXPKEYS1": a 16-byte header, then 304-byte records, appended to, and
// rewritten only to drop records that failed to build) and its seen list ("NXPKSEEN": in which run each
// recorded key was last drawn), with the in-memory tables that hold them. The prewarm's mutex guards a
// KeyTables; the recorded build borrows one of its own.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gfx/nvn/pipelines/prewarm/key_record.h"

namespace zelk::nvn {

inline constexpr size_t kMaxRecords = 400000;
inline constexpr size_t kKeyHeaderBytes = 16;
inline constexpr size_t kRecordBytes = sizeof(Rec);

struct KeyTables {
    std::string path; // the key file; empty: nothing is read or written
    std::vector<Rec> records;
    std::unordered_set<uint64_t> digests;
    std::unordered_multimap<uint64_t, uint32_t> shader_index; // code key -> record index
    std::unordered_map<uint64_t, uint32_t> seen;              // digest -> session of last use
    uint32_t session = 1;
    bool seen_dirty = false;

    void clear();
    std::string seen_path() const { return path + ".seen"; }
};

// Adds a record (false when its digest is already there or the list is full).
bool add_record(KeyTables& t, const Rec& rec, uint64_t digest);
// Loads the key file; a file that is not a key file of this build is moved to "<path>.bad".
void read_key_file(KeyTables& t);
// Appends one record: a missing or headerless file gets its header first, a partial record
// left by an interrupted append is cut off. False when the write failed.
bool append_key_record(const std::string& path, const Rec& rec);
// Rewrites the key file without the records of these digests (records that failed to build: a
// garbage record would otherwise fail again at every start). The tables follow. False when the
// file could not be replaced (it keeps every record then).
bool drop_key_records(KeyTables& t, const std::unordered_set<uint64_t>& digests);
void read_seen_keys(KeyTables& t);
// True (and the dirty flag cleared) only once the new list replaced the old one.
bool write_seen_keys(KeyTables& t);
void mark_seen(KeyTables& t, uint64_t digest);

} // namespace zelk::nvn
