/*
 * Unpacks a .nup package into a folder with one subfolder per title. nup_open reads the package
 * table and returns early when the folder's marker matches the package; otherwise it empties the
 * folder and hands over to unpack_into. That first walks the trees to add up sizes, check the
 * entries and compare with the free space, and only then walks them again through Unpack to write
 * the files. The marker is written last, so its presence means that an unpack ran to its end.
 * Failures travel up as text to nup_open, which removes what was written.
 */
#include "nup/nup_unpack.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "disk_need.h"
#include "file_io.h"
#include "platform/disk_space.h"
#include "text.h"

namespace tervalis::nup {
namespace {

namespace fs = std::filesystem;
using zelk::services::fs::kNupNoFolder;
using zelk::services::fs::NupFile;
using zelk::services::fs::NupPackage;

constexpr const char* kTooDeep = "The .nup folder tree is too deep.";
constexpr const char* kNoSuchFolder = "The .nup refers to a folder that does not exist.";
constexpr const char* kListingOut = "The .nup folder listing is out of bounds.";
constexpr const char* kNoSuchFile = "The .nup refers to a file that does not exist.";
constexpr const char* kNoBase = "This .nup has no base game or update in it.";

// Unsigned addition wraps, so a sum below one of its addends has overflowed: 0xFFFFFFFFFFFFFFFE +
// 5 wraps to 3 and gives UINT64_MAX instead. Sizes come from the package table and can be any
// number.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a + b < a ? UINT64_MAX : a + b;
}

// An errno of 0 becomes EIO, so a failed write is never reported as a success. nup_open looks for
// the ENOSPC text of this same category in the message, so the wording must stay the category's
// own.
std::string errno_text(int error) {
    return std::generic_category().message(error ? error : EIO);
}

// The char8_t string makes the path read the bytes as UTF-8; a plain char string would be read in
// the platform's narrow encoding, which on Windows need not be UTF-8.
fs::path utf8_path(const std::string& name) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

// The listing positions of a folder: from `first` while below first + count,
// the sum saturating at 0xFFFFFFFF.
uint32_t listing_end(const zelk::services::fs::NupFolder& f) {
    // Adding in 64 bits keeps the carry: first 0xFFFFFFF0 with count 0x20 is 0x100000010 and
    // becomes 0xFFFFFFFF, where a 32-bit sum would wrap to 0x10 and make the folder look empty.
    const uint64_t end = uint64_t(f.first) + f.count;
    return end > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(end);
}

// Where one title goes and its table entry. The pointer leads into the package's title list, so
// the package must stay alive and unchanged while roots are in use.
struct Root {
    fs::path dir;
    const zelk::services::fs::NupTitle* title;
};

// Closes the file on every early return of write_file. The success path calls close() itself,
// because the destructor drops the result of fclose.
class FileCloser {
  public:
    explicit FileCloser(std::FILE* f) : f_(f) {}
    ~FileCloser() {
        if (f_) std::fclose(f_);
    }
    // Closes now; false with errno set when the last write-out failed.
    bool close() {
        // The pointer is cleared first because fclose ends the stream even when it fails, and the
        // destructor must not close it again. Call this at most once.
        std::FILE* f = f_;
        f_ = nullptr;
        return std::fclose(f) == 0;
    }
    std::FILE* get() const { return f_; }

  private:
    std::FILE* f_;
};

// The state of one run: the package, the callbacks, the progress sums and buffers reused for every
// file. Package and callbacks are held by reference and must outlive it.
struct Unpack {
    Unpack(const NupPackage& p, const ProgressCallback& on_progress, const CancelCallback& on_cancel)
        : pkg(p), progress(on_progress), cancel(on_cancel) {}
    const NupPackage& pkg;
    const ProgressCallback& progress;
    const CancelCallback& cancel;
    // The table sizes of the files finished so far, in the same measure as `total`, so the two can
    // be compared for progress.
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t on_disk = 0; // what the files take in whole blocks, once known
    std::vector<char> in = std::vector<char>(kBufferSize);
    std::vector<char> decoded = std::vector<char>(kBufferSize);
    // Lent to the open file as its stdio buffer, so that file must be closed before the next one
    // takes the buffer over.
    std::vector<char> file_buffer = std::vector<char>(kBufferSize);
    // Folders already walked in the current tree: a table that lists a folder twice
    // would otherwise cost 2^depth work.
    std::unordered_set<uint32_t> seen;

    Status unpack_folder(uint32_t folder, const fs::path& dest, uint32_t depth);
    Status write_file(const NupFile& file, const fs::path& path);
    Result<uint64_t> copy_stored(const NupFile& file, std::FILE* out);
    Result<uint64_t> decode_zstd(const NupFile& file, std::FILE* out);
};

bool put(std::FILE* out, const char* data, size_t n) {
    return n == 0 || std::fwrite(data, 1, n, out) == n;
}

// Copies the stored bytes unchanged, one buffer at a time, and returns how many were written. It
// does not look at file.size; write_file compares the two afterwards.
Result<uint64_t> Unpack::copy_stored(const NupFile& file, std::FILE* out) {
    uint64_t left = file.stored_size, at = file.data_offset, written = 0;
    while (left > 0) {
        const size_t n = left < in.size() ? size_t(left) : in.size();
        std::string error;
        if (!pkg.stream->read_at(at, in.data(), n, &error)) return Result<uint64_t>::failure(error);
        // Cleared so that a short write which sets no errno reads as EIO and not as some earlier
        // error.
        errno = 0;
        if (!put(out, in.data(), n)) return Result<uint64_t>::failure(errno_text(errno));
        left -= n;
        at += n;
        written += n;
    }
    return written;
}

// Decodes the stored bytes as one or more zstd frames in a row and returns the bytes written, at
// most file.size + 1. Reaching that extra byte is not an error here: write_file sees the wrong
// count and fails.
Result<uint64_t> Unpack::decode_zstd(const NupFile& file, std::FILE* out) {
    std::unique_ptr<ZSTD_DStream, size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
    if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get())))
        return Result<uint64_t>::failure("the zstd decoder could not be set up");
    const std::string lead = file.name + " could not be decompressed: ";
    // One byte past the size is enough to know the size is wrong; a stream that
    // would unpack far more is not decoded further.
    const uint64_t limit = saturating_add(file.size, 1);
    uint64_t left = file.stored_size, at = file.data_offset, written = 0;
    // Starting at 1 makes an entry that has a size but no stored bytes fail below as an unfinished
    // frame.
    size_t last = 1; // the decoder's hint: 0 once a frame has ended
    while (left > 0 && written < limit) {
        const size_t n = left < in.size() ? size_t(left) : in.size();
        std::string error;
        if (!pkg.stream->read_at(at, in.data(), n, &error)) return Result<uint64_t>::failure(error);
        left -= n;
        at += n;
        ZSTD_inBuffer input{in.data(), n, 0};
        // The decoder can still hold output after it has taken all the input, when the output
        // buffer was too small for it. So the loop goes on while a frame is open, not just while
        // input is left.
        while ((input.pos < input.size || last != 0) && written < limit) {
            ZSTD_outBuffer output{decoded.data(), decoded.size(), 0};
            last = ZSTD_decompressStream(stream.get(), &output, &input);
            if (ZSTD_isError(last)) return Result<uint64_t>::failure(lead + ZSTD_getErrorName(last));
            // Cuts the last piece at the limit. With size 10 the limit is 11: if 8 bytes are
            // written and 50 more come out, 3 are kept, the count is 11 and both loops end.
            const uint64_t room = limit - written;
            const size_t keep = output.pos < room ? output.pos : size_t(room);
            errno = 0;
            if (!put(out, decoded.data(), keep)) return Result<uint64_t>::failure(lead + errno_text(errno));
            written += keep;
            // Nothing more comes out of this input until more is read.
            if (input.pos == input.size && output.pos < output.size) break;
        }
    }
    // A decode stopped at the limit is usually still inside a frame, so it is left to the size
    // check in write_file. Below the limit, an open frame means the stored data ran out too early.
    if (written < limit && last != 0)
        return Result<uint64_t>::failure(lead + "the data ends inside a zstd frame");
    return written;
}

// Creates or overwrites one file and checks its unpacked size. An entry of size 0 gives an empty
// file, and its offset and compression are not looked at. A failure can leave a partial file,
// which goes when nup_open removes the whole folder.
Status Unpack::write_file(const NupFile& file, const fs::path& path) {
    std::FILE* raw = std::fopen(path.c_str(), "wb");
    if (!raw) return Status::failure("cannot write " + path.string() + ": " + errno_text(errno));
    FileCloser out(raw);
    // setvbuf has to come before the first read or write on the stream.
    std::setvbuf(raw, file_buffer.data(), _IOFBF, file_buffer.size());
    if (file.size != 0) {
        // The first test catches a sum that wraps: an offset 10 below 2^64 with 20 stored bytes
        // ends at 10, which would pass the second test.
        if (file.data_offset + file.stored_size < file.data_offset ||
            file.data_offset + file.stored_size > pkg.package_size)
            return Status::failure(file.name + " points outside the .nup file.");
        Result<uint64_t> written = uint64_t{0};
        if (file.compression == 0) {
            written = copy_stored(file, raw);
        } else if (file.compression == 1) {
            written = decode_zstd(file, raw);
        } else {
            return Status::failure(file.name + " uses an unknown compression (" +
                                   std::to_string(file.compression) + ").");
        }
        if (!written) return Status::failure(written.error());
        if (written.value() != file.size)
            return Status::failure(file.name + " has the wrong size after unpacking.");
    }
    // Bytes still in the buffer reach the disk only now, so a full disk may first show here. If
    // the flush fails, close() is not run and the destructor closes the file.
    errno = 0;
    if (std::fflush(raw) != 0 || !out.close())
        return Status::failure("cannot write " + path.string() + ": " + errno_text(errno));
    return {};
}

// Writes one folder and all below it into `dest`, depth first, and stops at the first failure. The
// caller names `dest`, so the name of a tree's top folder is not used. `seen` must be cleared
// before each new tree.
Status Unpack::unpack_folder(uint32_t folder, const fs::path& dest, uint32_t depth) {
    if (depth > kMaxDepth) return Status::failure(kTooDeep);
    if (folder >= pkg.folders.size()) return Status::failure(kNoSuchFolder);
    // This also ends a folder that contains itself. walk_tree just skips a repeated folder, but
    // here it fails the unpack.
    if (!seen.insert(folder).second) return Status::failure(kTreeInvalid);
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return Status::failure("cannot create " + dest.string() + ": " + ec.message());
    const auto& f = pkg.folders[folder];
    const uint32_t folder_count = uint32_t(pkg.folders.size());
    for (uint32_t pos = f.first, end = listing_end(f); pos < end; ++pos) {
        // Tested at each step because the end comes from the table: with first 5, count 10 and a
        // listing of 8, positions 5 to 7 are handled and 8 fails.
        if (pos >= pkg.listing.size()) return Status::failure(kListingOut);
        const uint32_t v = pkg.listing[pos];
        // Folders and files share one number range, folders first. With 4 folders, 0 to 3 are
        // folders, 4 is files[0] and 9 is files[5].
        if (v < folder_count) {
            // The name comes from the package and is joined to `dest`, so it has to be a single
            // path part before it is used.
            const auto name = nup_check_name(pkg.folders[v].name);
            if (!name) return Status::failure(name.error());
            if (Status s = unpack_folder(v, dest / utf8_path(name.value()), depth + 1); !s) return s;
            continue;
        }
        const uint64_t index = uint64_t(v) - folder_count;
        if (index >= pkg.files.size()) return Status::failure(kNoSuchFile);
        const NupFile& file = pkg.files[size_t(index)];
        const auto name = nup_check_name(file.name);
        if (!name) return Status::failure(name.error());
        // Asked between files only, so a file already begun is finished first. Cancelling is an
        // ordinary failure, and nup_open then removes the output.
        if (cancel && cancel()) return Status::failure("cancelled");
        if (progress) progress(done, total, file.name);
        if (Status s = write_file(file, dest / utf8_path(name.value())); !s) return s;
        done = saturating_add(done, file.size);
    }
    return {};
}

// Walks a tree as the unpack does, each folder once and never deeper: the
// folder to `on_folder`, then each file entry's index to `on_file`.
template <class OnFolder, class OnFile>
void walk_tree(const NupPackage& pkg, uint32_t folder, uint32_t depth, std::unordered_set<uint32_t>& seen,
               const OnFolder& on_folder, const OnFile& on_file) {
    // Bad depths and indexes end this branch without a message; reporting them is left to
    // unpack_folder.
    if (depth > kMaxDepth || folder >= pkg.folders.size() || !seen.insert(folder).second) return;
    on_folder();
    const auto& f = pkg.folders[folder];
    const uint32_t folder_count = uint32_t(pkg.folders.size());
    for (uint32_t pos = f.first, end = listing_end(f); pos < end && pos < pkg.listing.size(); ++pos) {
        const uint32_t v = pkg.listing[pos];
        if (v < folder_count)
            walk_tree(pkg, v, depth + 1, seen, on_folder, on_file);
        else if (uint64_t(v) - folder_count < pkg.files.size())
            on_file(v - folder_count);
    }
}

// Each entry written once and from data of its own: a table that lists one
// entry many times, or points many entries at one stored block, would make a
// small package write without end.
Status check_entries(const NupPackage& pkg, const std::vector<uint32_t>& reached) {
    // `reached` covers the trees of all titles together, so an entry shared by a base game and its
    // update is refused too. Its indexes must be in range, which walk_tree sees to.
    std::unordered_set<uint32_t> once;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint32_t index : reached) {
        if (!once.insert(index).second)
            return Status::failure("The .nup lists the file " + pkg.files[index].name +
                                   " more than once: it is damaged or made to fill the disk.");
        const NupFile& file = pkg.files[index];
        if (file.size != 0 && file.stored_size != 0)
            ranges.emplace_back(file.data_offset, saturating_add(file.data_offset, file.stored_size));
    }
    // Once sorted by start, any overlap shows up between some pair of neighbours. Ranges end just
    // before their second number: 0-100 and 100-150 only touch and pass, while 0-100 and 60-160
    // fail.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].first < ranges[i - 1].second)
            return Status::failure("Files in the .nup share their stored data: it is damaged or made to fill "
                                   "the disk.");
    return {};
}

// The folder as the player is shown it: with forward slashes.
std::string shown_path(const fs::path& p) {
    std::string text = p.string();
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

// Sixteen upper-case digits with leading zeros, plus the closing NUL: 0x2A gives 000000000000002A.
std::string hex16(uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(v));
    return text;
}

} // namespace

// Identity bytes in lower-case hex, a colon and the package size, with ":dlc" added when any title
// is of kind 2. Identity bytes 0A FF and size 500 would give "0aff:500". A change to this format
// makes every folder unpacked before be cleared and unpacked again.
std::string marker_text(const NupPackage& package) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : package.identity) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    text += ":" + std::to_string(package.package_size);
    for (const auto& t : package.titles)
        if (t.kind == 2) return text + ":dlc";
    return text;
}

// Accepts a name only as one plain path part and returns it unchanged. The length 4 is needed
// because the set of refused characters includes NUL, where a plain literal would end.
Result<std::string> nup_check_name(std::string_view name) {
    const bool unsafe = name.empty() || name == "." || name == ".." ||
                        name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
    if (!unsafe) return std::string(name);
    std::string quoted = "\"";
    for (char c : name) {
        // Without the cast, bytes from 0x80 up are negative where char is signed and would count
        // as control characters. This way UTF-8 names stay readable, while a line feed is shown as
        // \x0a.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            quoted += esc;
        } else {
            quoted += c;
        }
    }
    return Result<std::string>::failure("The .nup contains an unsafe file name: " + quoted + "\"");
}

// The sum of the unpacked sizes in the table, with nothing read or decoded. A folder counts once,
// but a file listed twice counts twice. A folder index out of range gives 0.
uint64_t nup_tree_bytes(const NupPackage& package, uint32_t folder) {
    std::unordered_set<uint32_t> seen;
    uint64_t sum = 0;
    walk_tree(
        package, folder, 0, seen, [] {},
        [&](uint32_t i) { sum = saturating_add(sum, package.files[i].size); });
    return sum;
}

namespace {
Status unpack_into(Unpack& u, const fs::path& out, const std::string& marker);
} // namespace

// Returns `out` once it holds this package. Unless the marker matches, everything already in `out`
// is deleted, so it must be a folder kept for this purpose alone.
Result<fs::path> nup_open(const fs::path& package, const fs::path& out, const ProgressCallback& progress,
                          const CancelCallback& cancel) {
    using R = Result<fs::path>;
    NupPackage pkg;
    std::string error;
    if (!zelk::services::fs::nup_read(package.string(), pkg, &error, zelk::services::fs::NupFileChecks::None))
        return R::failure(error);
    const std::string marker = marker_text(pkg);
    // Only the marker is compared, not the unpacked files, and no progress is reported on this
    // path.
    if (const auto existing = read_file(out / kMarkerName); existing && trim(existing.value()) == marker)
        return out;

    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone is still found and
    // removed.
    if (fs::exists(fs::symlink_status(out, ec))) {
        fs::remove_all(out, ec);
        if (ec) return R::failure("cannot clear " + out.string() + ": " + ec.message());
    }
    fs::create_directories(out, ec);
    if (ec) return R::failure("cannot create " + out.string() + ": " + ec.message());
    Unpack u(pkg, progress, cancel);
    Status unpacked = unpack_into(u, out, marker);
    if (unpacked) return out;
    // What a failed unpack wrote is of no use: the next one starts afresh.
    fs::remove_all(out, ec);
    // The error of the unpack is the one returned, even if the removal failed as well.
    std::string message = unpacked.error();
    // A Status carries only text, so a full disk is recognised by its message. The larger sum is
    // shown because on_disk is still 0 when the unpack stopped before measuring.
    if (message.find(std::generic_category().message(ENOSPC)) != std::string::npos)
        message += " The package needs " + space_text(std::max(u.total, u.on_disk)) + " in all.";
    return R::failure(message);
}

namespace {

// Runs in two passes, so that bad entries or too little space are found before any file is
// written. `out` must exist already, and its removal after a failure is the caller's task.
Status unpack_into(Unpack& u, const fs::path& out, const std::string& marker) {
    const NupPackage& pkg = u.pkg;
    std::vector<Root> roots;
    bool has_base = false;
    for (const auto& t : pkg.titles) {
        // Version 3 of an update goes to updates/3, and a title id of 0x2A to
        // dlc/000000000000002A. Titles of other kinds are skipped.
        if (t.kind == 0)
            roots.push_back({out / "base", &t});
        else if (t.kind == 1)
            roots.push_back({out / "updates" / std::to_string(t.version), &t});
        else if (t.kind == 2)
            roots.push_back({out / "dlc" / hex16(t.title_id), &t});
        else
            continue;
        // Only kinds 0 and 1 count, so a package with nothing but DLC is refused.
        has_base = has_base || t.kind < 2;
    }
    if (!has_base) return Status::failure(kNoBase);

    const uint32_t folder_count = uint32_t(pkg.folders.size());
    // The file entries the trees reach, and what they take on this disk.
    const auto room = platform::disk_room(out);
    // Without disk information the block size is taken as 1 and the space check below is skipped;
    // a full disk then shows up as a failed write.
    DiskNeed need(room ? room->block_size : 1);
    std::vector<uint32_t> reached;
    for (const Root& r : roots) {
        need.add_folder();
        for (uint32_t tree : {r.title->exefs_folder, r.title->romfs_folder})
            if (tree != kNupNoFolder && tree < folder_count) {
                u.total = saturating_add(u.total, nup_tree_bytes(pkg, tree));
                // A new set for each tree, as the writing pass clears u.seen for each tree;
                // otherwise the two passes would count folders differently.
                std::unordered_set<uint32_t> seen;
                walk_tree(
                    pkg, tree, 0, seen, [&] { need.add_folder(); },
                    [&](uint32_t i) {
                        reached.push_back(i);
                        need.add_file(pkg.files[i].size);
                    });
            }
    }
    if (Status s = check_entries(pkg, reached); !s) return s;
    need.add_file(marker.size());
    u.on_disk = need.bytes();
    if (room)
        if (const auto shortfall = room_shortfall("unpack the .nup", need, *room, shown_path(out)))
            return Status::failure(*shortfall);

    for (const Root& r : roots) {
        // The root folder is only checked for range; what gets unpacked are the exefs and romfs
        // trees.
        if (r.title->root_folder >= folder_count) return Status::failure(kTreeInvalid);
        const std::pair<uint32_t, const char*> trees[] = {{r.title->exefs_folder, "exefs"},
                                                          {r.title->romfs_folder, "romfs"}};
        for (const auto& [tree, sub] : trees) {
            if (tree == kNupNoFolder) continue;
            // The measuring pass skipped such a tree, so this is where it becomes an error.
            if (tree >= folder_count) return Status::failure(kTreeInvalid);
            u.seen.clear();
            if (Status s = u.unpack_folder(tree, r.dir / sub, 0); !s) return s;
        }
    }
    // The closing call reports done equal to total, with an empty file name.
    if (u.progress) u.progress(u.total, u.total, std::string());

    std::ofstream m(out / kMarkerName, std::ios::binary | std::ios::trunc);
    errno = 0;
    if (m) m << marker;
    // Closed by hand because the stream's destructor would hide a failed write-out. A marker that
    // cannot be written fails the whole unpack.
    if (m) m.close();
    if (!m) return Status::failure(errno_text(errno));
    return {};
}

} // namespace

} // namespace tervalis::nup
