/*
 * Keeps the recorded pipeline keys and their last-use sessions on disk and in a KeyTables.
 * read_key_file fills the tables through add_record, which drops duplicates and keeps the digest
 * set and shader index in step with the record list. append_key_record touches the file alone, so
 * the caller adds the record to the tables itself; drop_key_records changes file and tables
 * together. read_seen_keys opens a new session number, mark_seen stamps keys with it, and
 * write_seen_keys stores the list. None of it locks: the caller guards the tables.
 */
#include "gfx/nvn/pipelines/prewarm/key_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/byte_order.h"
#include "core/log.h"
#include "gfx/nvn/pipelines/prewarm/list_files.h"
#include "platform/process.h"

namespace zelk::nvn {

namespace {

constexpr char kKeyMagic[8] = {'N', 'X', 'P', 'K', 'E', 'Y', 'S', '1'};
constexpr char kSeenMagic[8] = {'N', 'X', 'P', 'K', 'S', 'E', 'E', 'N'};

void set_aside_bad_file(const std::string& path) {
    log_message(
        LOG_WARN, "nvn.prewarm",
        "%s is not a key file of this build (the record layout changed): ignored, a new one is started",
        path.c_str());
    // Kept beside the path rather than deleted: a file put there by mistake is not lost.
    if (!platform::rename_file(path, path + ".bad")) platform::remove_file(path);
}

} // namespace

void KeyTables::clear() {
    records.clear();
    digests.clear();
    shader_index.clear();
    seen.clear();
    session = 1;
    seen_dirty = false;
}

bool add_record(KeyTables& t, const Rec& rec, uint64_t digest) {
    // The size test comes first, so a full list does not gain a digest without a record.
    if (t.records.size() >= kMaxRecords || !t.digests.insert(digest).second) return false;
    const auto index = uint32_t(t.records.size());
    // A code of 0 is skipped. One code shared by several records, or by two stages of one, gets an
    // entry for each.
    for (uint64_t code : {rec.vs, rec.fs, rec.gs})
        if (code) t.shader_index.emplace(code, index);
    t.records.push_back(rec);
    return true;
}

void read_key_file(KeyTables& t) {
    if (t.path.empty()) return;
    std::FILE* f = platform::open_file(t.path, "rb");
    if (!f) return;
    uint8_t header[kKeyHeaderBytes];
    if (std::fread(header, 1, sizeof header, f) != sizeof header || std::memcmp(header, kKeyMagic, 8) != 0 ||
        load_le32(header + 8) != kKeyStateBytes) {
        std::fclose(f);
        set_aside_bad_file(t.path);
        return;
    }
    // The tables sized once from the file (a full file is about 116 MiB), then large reads.
    std::error_code ec;
    // The header was read, so the file has at least 16 bytes and the subtraction does not wrap. A
    // 3156-byte file gives 3140 / 304 = 10 records.
    const uint64_t bytes = std::filesystem::file_size(t.path, ec);
    const size_t expected =
        ec ? 0 : size_t(std::min<uint64_t>((bytes - kKeyHeaderBytes) / kRecordBytes, kMaxRecords));
    t.records.reserve(t.records.size() + expected);
    t.digests.reserve(t.digests.size() + expected);
    t.shader_index.reserve(t.shader_index.size() + 2 * expected);
    constexpr size_t kChunkRecords = 4096;
    auto chunk = std::make_unique<Rec[]>(kChunkRecords);
    while (t.records.size() < kMaxRecords) {
        const size_t n = std::fread(chunk.get(), kRecordBytes, kChunkRecords, f);
        for (size_t i = 0; i < n && t.records.size() < kMaxRecords; ++i)
            add_record(t, chunk[i], graphics_key_hash(chunk[i]));
        if (n < kChunkRecords) break; // a trailing partial record is ignored
    }
    std::fclose(f);
}

bool append_key_record(const std::string& path, const Rec& rec) {
    std::error_code ec;
    uint64_t size = std::filesystem::exists(path, ec) ? std::filesystem::file_size(path, ec) : 0;
    if (ec) size = 0;
    bool header_due = size < kKeyHeaderBytes;
    // Realign after an interrupted append (or a stub shorter than the header) so every later
    // record starts at 16 + 304·k.
    const uint64_t whole =
        header_due ? 0 : kKeyHeaderBytes + (size - kKeyHeaderBytes) / kRecordBytes * kRecordBytes;
    // For 1000 bytes, whole is 16 + 3 * 304 = 928, so 72 stray bytes are cut; for a 10-byte stub
    // it is 0 and the header is written anew.
    if (size != whole && !platform::set_file_length(path, whole)) return false;
    std::FILE* f = platform::open_file(path, "ab");
    if (!f) return false;
    bool ok = true;
    if (header_due) {
        std::vector<uint8_t> h(kKeyMagic, kKeyMagic + 8);
        put_u32(h, kKeyStateBytes);
        put_u32(h, 0);
        ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    }
    ok = ok && std::fwrite(&rec, 1, kRecordBytes, f) == kRecordBytes;
    // fclose stands first so the file is closed after a failed write too; a failure to write out
    // buffered bytes may show up just here.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        // A full disk: the file goes back to its last whole record (a new file goes away), so the
        // next run does not read a stub as a file of another layout. Said once.
        const int error = errno;
        if (header_due)
            platform::remove_file(path);
        else
            platform::set_file_length(path, whole);
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            log_message(LOG_WARN, "nvn.prewarm", "cannot add to the key file %s (%s): it keeps what it had",
                        path.c_str(), std::strerror(error));
    }
    return ok;
}

bool drop_key_records(KeyTables& t, const std::unordered_set<uint64_t>& digests) {
    if (t.path.empty() || digests.empty()) return true;
    std::vector<Rec> kept;
    kept.reserve(t.records.size());
    // The new file is written from the tables, so they must already hold what the file holds.
    for (const Rec& rec : t.records)
        if (!digests.count(graphics_key_hash(rec))) kept.push_back(rec);
    if (kept.size() == t.records.size()) return true;
    std::vector<uint8_t> out(kKeyMagic, kKeyMagic + 8);
    put_u32(out, kKeyStateBytes);
    put_u32(out, 0);
    const size_t header = out.size();
    out.resize(header + kept.size() * kRecordBytes);
    if (!kept.empty()) std::memcpy(out.data() + header, kept.data(), kept.size() * kRecordBytes);
    // The file goes first: when it cannot be replaced, the tables stay as they were and still
    // match it.
    if (!replace_file_contents(t.path, out.data(), out.size())) return false;
    log_message(LOG_INFO, "nvn.prewarm", "%s: %zu records that failed to build are dropped, %zu kept",
                t.path.c_str(), t.records.size() - kept.size(), kept.size());
    // Record positions shift when some go, so the shader index is rebuilt from scratch; the seen
    // list keeps its entries.
    t.records.clear();
    t.digests.clear();
    t.shader_index.clear();
    for (const Rec& rec : kept)
        add_record(t, rec, graphics_key_hash(rec));
    return true;
}

void read_seen_keys(KeyTables& t) {
    std::vector<uint8_t> bytes;
    if (t.path.empty() || !read_file_bytes(t.seen_path(), bytes)) return;
    if (bytes.size() < 16 || std::memcmp(bytes.data(), kSeenMagic, 8) != 0 ||
        load_le32(bytes.data() + 8) != 1)
        return;
    // A stored session of 7 makes this run 8; without a usable file the number stays as it was.
    t.session = load_le32(bytes.data() + 12) + 1;
    // Entries are 16 bytes: digest, session and four bytes of padding that are not read. A partial
    // last entry is skipped.
    for (size_t at = 16; at + 16 <= bytes.size(); at += 16)
        t.seen[load_le64(bytes.data() + at)] = load_le32(bytes.data() + at + 8);
}

bool write_seen_keys(KeyTables& t) {
    if (t.path.empty()) return false;
    std::vector<uint8_t> out(kSeenMagic, kSeenMagic + 8);
    out.reserve(16 + 16 * t.seen.size());
    put_u32(out, 1);
    put_u32(out, t.session);
    for (const auto& [digest, session] : t.seen) {
        put_u64(out, digest);
        put_u32(out, session);
        put_u32(out, 0);
    }
    if (!replace_file_contents(t.seen_path(), out.data(), out.size())) return false;
    t.seen_dirty = false;
    return true;
}

void mark_seen(KeyTables& t, uint64_t digest) {
    auto [it, added] = t.seen.emplace(digest, t.session);
    // A key already stamped in this session changes nothing, so repeated draws do not make the
    // list dirty again.
    if (added || it->second != t.session) {
        it->second = t.session;
        t.seen_dirty = true;
    }
}

} // namespace zelk::nvn
