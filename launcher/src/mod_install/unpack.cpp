/*
 * Unpacks a .zip or .7z archive into a staging folder through libarchive, with limits on the
 * entries and on the bytes really written. Each file goes through write_entry_limited, which gets
 * what is left of the byte budget and reports progress as it writes. Entry names become paths only
 * through safe_entry_path, and links are skipped. A ZIP's directory is read first and then walked
 * in step with libarchive, while a .7z is checked entry by entry. A failure leaves partial files
 * for the caller to delete.
 */
#include "mod_install/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "mod_install/entry_names.h"
#include "mod_install/progress.h"
#include "mod_install/safe_names.h"
#include "mod_install/zip_directory.h"
#include "platform/text_locale.h"
#include "text.h"

namespace tervalis::mods {
namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 65536;
constexpr const char* kTooBig = "The archive unpacks to more than 8 GB: not installed.";
constexpr const char* kTooMany = "The archive holds too many files.";

std::string unsafe(const std::string& name) {
    return "The archive holds an unsafe path (" + sanitize_utf8(name) + "): not installed.";
}

std::string slashed(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    return name;
}

using Archive = std::unique_ptr<archive, int (*)(archive*)>;

std::string reader_text(archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown error";
}

// The stream reads the entry whose header came last, so it must be used before the next header is
// read, and the archive must outlive it. It gives 0 at the end of the entry and a negative number
// on failure.
EntryStream archive_stream(archive* a) {
    return [a](char* buffer, size_t n, std::string* error) -> int64_t {
        const la_ssize_t got = archive_read_data(a, buffer, n);
        if (got < 0) *error = reader_text(a);
        return got;
    };
}

Status make_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return Status::failure("Could not create a folder: " + ec.message());
    return {};
}

} // namespace

// Returns the bytes written, which on success never exceed `budget`. Missing parent folders are
// made here, so an archive need not list them, and "wb" lets a later entry of the same name
// replace the earlier file.
Result<uint64_t> write_entry_limited(const EntryStream& data, const fs::path& destination, uint64_t budget) {
    using R = Result<uint64_t>;
    if (Status s = make_folder(destination.parent_path()); !s) return R::failure(s.error());
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(destination.c_str(), "wb"), &std::fclose);
    if (!out)
        return R::failure("Could not unpack a file: " +
                          std::error_code(errno, std::generic_category()).message());
    std::vector<char> buffer(kChunk);
    uint64_t written = 0;
    // One byte more than the budget may be read, which proves an excess without unpacking the
    // rest. With a budget of 10, a file of 10 bytes ends on a read of 0, while one of 11 reaches
    // 11 and fails. UINT64_MAX is left alone, since adding 1 would wrap to 0 and nothing would be
    // read.
    const uint64_t allowed = budget == UINT64_MAX ? budget : budget + 1;
    while (written < allowed) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, allowed - written));
        std::string error;
        int64_t got;
        // Only an interrupted read without an error text is repeated. errno is cleared each time,
        // so an old EINTR cannot cause a retry.
        do {
            errno = 0;
            got = data(buffer.data(), want, &error);
        } while (got < 0 && errno == EINTR && error.empty());
        if (got < 0) return R::failure("Could not unpack a file: " + error);
        if (got == 0) break;
        if (std::fwrite(buffer.data(), 1, static_cast<size_t>(got), out.get()) != static_cast<size_t>(got))
            return R::failure("Could not unpack a file: " +
                              std::error_code(errno, std::generic_category()).message());
        written += static_cast<uint64_t>(got);
        progress_add(static_cast<uint64_t>(got));
        if (written > budget) return R::failure(kTooBig);
    }
    // Buffered bytes may reach the disk only on closing, so a full disk can show up here first.
    // release() keeps the deleter from closing the file a second time.
    if (std::fclose(out.release()) != 0)
        return R::failure("Could not unpack a file: " +
                          std::error_code(errno, std::generic_category()).message());
    return written;
}

Status unpack_zip(const fs::path& archive_path, const fs::path& staging, const UnpackLimits& limits) {
    {
        // Opened once just for the system's own reason, such as a missing file, which would
        // otherwise be reported as an unreadable .zip.
        std::FILE* probe = std::fopen(archive_path.c_str(), "rb");
        if (!probe)
            return Status::failure("Could not open the archive: " +
                                   std::error_code(errno, std::generic_category()).message());
        std::fclose(probe);
    }
    auto dir = read_zip_directory(archive_path, limits.max_entries);
    if (!dir) return Status::failure("Not a .zip archive this launcher can read: " + dir.error());
    if (dir->count > limits.max_entries) return Status::failure(kTooMany);

    // Entry data comes from the library's seekable reader, which walks the same
    // central directory and checks each entry's CRC-32.
    const platform::Utf8TextScope utf8_names;
    Archive a(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), kChunk) != ARCHIVE_OK)
        return Status::failure("Not a .zip archive this launcher can read: " + reader_text(a.get()));

    uint64_t total = 0;
    // The sum stops at UINT64_MAX instead of wrapping. These are the sizes the directory states
    // and serve the progress total only; the limit is enforced on the bytes written.
    for (const ZipEntryInfo& e : dir->entries)
        total = total + e.size < total ? UINT64_MAX : total + e.size;
    set_progress("unpack", 0, std::min(total, limits.max_bytes));

    uint64_t written = 0;
    for (const ZipEntryInfo& e : dir->entries) {
        archive_entry* header = nullptr;
        // Each turn takes exactly one header, also for entries skipped below, which keeps both
        // lists in step. If libarchive runs out first, ARCHIVE_EOF lands in this failure too.
        const int r = archive_read_next_header(a.get(), &header);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return Status::failure("Could not read the archive: " + reader_text(a.get()));
        // The library walks the entries in the order of their data; a directory
        // that lists them otherwise is not one we read. It gives a name as stored,
        // or read from UTF-8 (and composed) as we read it.
        const char* seen = archive_entry_pathname(header);
        // Either form of the name may agree, with "\" and "/" taken as equal. Without this check,
        // the size, method and link facts of one entry could be applied to the data of another.
        if (!seen || (slashed(e.stored) != slashed(seen) && slashed(e.name) != slashed(composed_name(seen))))
            return Status::failure("Could not read the archive: the directory does not match the entries (" +
                                   sanitize_utf8(e.name) + ")");
        if (e.encrypted) return Status::failure("Could not read the archive: " + e.name + " is encrypted");
        if (e.method != 0 && e.method != 8)
            return Status::failure("Could not read the archive: " + e.name + " uses compression method " +
                                   std::to_string(e.method) + ", only stored and Deflate are read");
        // The data can stay unread, as libarchive passes over it when asked for the next header.
        if (e.is_unix_link()) continue;
        const auto rel = safe_entry_path(e.name);
        if (!rel) return Status::failure(unsafe(e.name));
        if (e.is_folder()) {
            if (Status s = make_folder(staging / *rel); !s) return s;
            continue;
        }
        // The subtraction cannot wrap, because each success returns at most its budget: with a
        // limit of 100 and 60 written, the next file may take 40.
        auto done = write_entry_limited(archive_stream(a.get()), staging / *rel, limits.max_bytes - written);
        if (!done) return Status::failure(done.error());
        written += *done;
    }
    return {};
}

Status unpack_7z(const fs::path& archive_path, const fs::path& staging, const UnpackLimits& limits) {
    // The total stays 0, since no sizes are added up before the walk.
    set_progress("unpack", 0, 0);
    const platform::Utf8TextScope utf8_names;
    Archive a(archive_read_new(), &archive_read_free);
    archive_read_support_format_7zip(a.get());
    const auto reader_failure = [&] {
        return Status::failure("Could not unpack the .7z archive: " + reader_text(a.get()));
    };
    if (archive_read_open_filename(a.get(), archive_path.c_str(), kChunk) != ARCHIVE_OK)
        return reader_failure();
    uint64_t entries = 0, written = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        // The end of the archive is the only successful way out. An archive without entries passes
        // as well, and open_locked then finds no mod in the empty folder.
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return reader_failure();
        // Every entry counts, as in a ZIP: folders and links cost the disk too.
        if (++entries > limits.max_entries) return Status::failure(kTooMany);
        // The UTF-8 form is preferred, then the name as libarchive holds it. With neither, the
        // text is empty, and safe_entry_path refuses an empty name.
        const char* utf8 = archive_entry_pathname_utf8(entry);
        const std::string name = composed_name(utf8                            ? utf8
                                               : archive_entry_pathname(entry) ? archive_entry_pathname(entry)
                                                                               : "");
        const auto type = archive_entry_filetype(entry);
        // Links are left out, as a ZIP's are.
        if (type == AE_IFLNK || archive_entry_hardlink(entry)) continue;
        const auto rel = safe_entry_path(name);
        if (!rel) return Status::failure(unsafe(name));
        if (type == AE_IFDIR) {
            std::error_code ec;
            fs::create_directories(staging / *rel, ec);
            if (ec) return Status::failure("Could not unpack the .7z archive: " + ec.message());
            continue;
        }
        // Tested before write_entry_limited, so an encrypted file gets this clear message and
        // leaves no partial file.
        if (archive_entry_is_encrypted(entry))
            return Status::failure("Could not unpack the .7z archive: the archive is encrypted");
        auto done = write_entry_limited(archive_stream(a.get()), staging / *rel, limits.max_bytes - written);
        if (!done) return Status::failure(done.error());
        written += *done;
    }
}

} // namespace tervalis::mods
