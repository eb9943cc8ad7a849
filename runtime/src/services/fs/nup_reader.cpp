/*
 * Reads a .nup package's header and table of contents into a NupPackage, from a file or from
 * memory. Both entry points need 128 bytes for the header, let check_header compare its sizes with
 * the real length, then hand the table to parse_toc, which walks titles, folders, files and
 * listing in that order and stops at the first bad field. File contents are not read here: a
 * package opened from a path keeps its NupStream for later reads. A refusal is a false result or
 * an empty optional, with the reason passed to fail().
 */
#include "services/fs/nup_reader.h"

#include "platform/file_seek.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace zelk::services::fs {
namespace {

constexpr char kTruncated[] = "The .nup file is truncated.";
constexpr char kTooSmall[] = "This file is too small to be a .nup package.";
constexpr char kWrongHeader[] = "This is not a .nup package (wrong header).";
constexpr char kFeatures[] = "This .nup uses features this launcher does not know.";
constexpr char kSizeMismatch[] = "The .nup file is damaged or incomplete (size mismatch).";
constexpr char kTocInvalid[] = "The .nup table of contents is invalid.";
constexpr char kStringsOut[] = "The .nup string table is out of bounds.";
constexpr char kNameOut[] = "A name in the .nup is out of bounds.";
constexpr char kFileOut[] = "A file's data in the .nup lies outside the package.";
constexpr char kPackedTooLarge[] = "A packed file in the .nup is larger than 4 GiB.";

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// Builds the value from the last byte down, so the host's byte order does not matter: bytes 01 02
// 00 00 with n = 4 give 0x201, or 513.
uint64_t le(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Leaves out untouched when the read failed, so a chain of take() calls joined by || stops at the
// first missing field with its error text already set.
bool take(std::optional<uint64_t> v, uint64_t& out) {
    if (!v) return false;
    out = *v;
    return true;
}
bool take(std::optional<uint32_t> v, uint32_t& out) {
    if (!v) return false;
    out = *v;
    return true;
}

// One byte field, read only when it lies inside the table.
bool read_u8(std::string_view toc, uint64_t offset, uint8_t& out, std::string* error) {
    if (offset >= toc.size()) return fail(error, kTruncated);
    out = uint8_t(toc[size_t(offset)]);
    return true;
}

struct Header {
    uint64_t toc_offset = 0, toc_size = 0;
    uint8_t identity[16] = {};
};

// Steps 4 to 6: magic, feature flags, sizes against the real length.
bool check_header(const unsigned char* h, uint64_t real_length, Header& out, std::string* error) {
    static constexpr unsigned char kMagic[4] = {0x4E, 0x55, 0x50, 0x01};
    if (std::memcmp(h, kMagic, 4) != 0) return fail(error, kWrongHeader);
    if (le(h + 76, 4) != 0) return fail(error, kFeatures);
    out.toc_offset = le(h + 8, 8);
    out.toc_size = le(h + 16, 8);
    uint64_t package_size = le(h + 64, 8);
    // The sum can wrap in 64 bits, so it is first compared with toc_offset: an offset of 2^64 - 8
    // with a size of 16 gives 8, which would otherwise pass as inside the file.
    if (package_size != real_length || out.toc_size > kNupMaxToc ||
        out.toc_offset + out.toc_size < out.toc_offset || out.toc_offset + out.toc_size > real_length)
        return fail(error, kSizeMismatch);
    std::memcpy(out.identity, h + 80, 16);
    return true;
}

// Steps 8 to 15 over the table of contents in memory.
// A file's sizes against the package: its stored bytes inside it, a stored file exactly its
// stored bytes, a packed one no larger than what is unpacked in memory.
bool check_file_sizes(const NupFile& f, uint64_t package_size, std::string* error) {
    if (f.data_offset > package_size || f.stored_size > package_size - f.data_offset)
        return fail(error, kFileOut);
    if (f.compression == 0 && f.size != f.stored_size) return fail(error, kSizeMismatch);
    if (f.compression != 0 && f.size > kNupMaxUnpackedFile) return fail(error, kPackedTooLarge);
    return true;
}

// Fills out as it goes, so after a failure it can hold part of the entries. Entries take 64, 24
// and 80 bytes, and each loop carries pos on from the one before, so the order of the loops is
// part of the format.
bool parse_toc(std::string_view toc, uint64_t package_size, NupPackage& out, std::string* error,
               NupFileChecks checks = NupFileChecks::Sizes) {
    static constexpr unsigned char kMagic[4] = {0x54, 0x4F, 0x43, 0x01};
    if (toc.size() < 4 || std::memcmp(toc.data(), kMagic, 4) != 0) return fail(error, kTocInvalid);
    uint32_t title_count = 0;
    uint64_t folder_count = 0, file_count = 0, strings_offset = 0, strings_size = 0;
    if (!take(nup_read_u32(toc, 4, error), title_count) || !take(nup_read_u64(toc, 8, error), folder_count) ||
        !take(nup_read_u64(toc, 16, error), file_count) ||
        !take(nup_read_u64(toc, 24, error), strings_offset) ||
        !take(nup_read_u64(toc, 32, error), strings_size))
        return false;
    uint64_t strings_end = strings_offset + strings_size;
    if (strings_end < strings_offset) strings_end = UINT64_MAX;
    if (strings_end > toc.size()) return fail(error, kStringsOut);
    std::string_view strings = toc.substr(size_t(strings_offset), size_t(strings_size));

    // Counts come from the file: storage grows with the entries actually read, never ahead.
    uint64_t pos = 48;
    for (uint64_t i = 0; i < title_count; ++i, pos += 64) {
        NupTitle t;
        if (!take(nup_read_u64(toc, pos, error), t.title_id) ||
            !take(nup_read_u32(toc, pos + 8, error), t.root_folder) ||
            !take(nup_read_u32(toc, pos + 12, error), t.exefs_folder) ||
            !take(nup_read_u32(toc, pos + 16, error), t.romfs_folder) ||
            !take(nup_read_u32(toc, pos + 20, error), t.version) || !read_u8(toc, pos + 24, t.kind, error))
            return false;
        out.titles.push_back(t);
    }
    for (uint64_t i = 0; i < folder_count; ++i, pos += 24) {
        NupFolder f;
        uint32_t name_offset = 0, name_length = 0;
        if (!take(nup_read_u32(toc, pos, error), name_offset) ||
            !take(nup_read_u32(toc, pos + 4, error), name_length))
            return false;
        auto name = nup_name(strings, name_offset, name_length, error);
        if (!name) return false;
        f.name = std::move(*name);
        if (!take(nup_read_u32(toc, pos + 8, error), f.first) ||
            !take(nup_read_u32(toc, pos + 12, error), f.count))
            return false;
        out.folders.push_back(std::move(f));
    }
    for (uint64_t i = 0; i < file_count; ++i, pos += 80) {
        NupFile f;
        uint32_t name_offset = 0, name_length = 0;
        if (!take(nup_read_u32(toc, pos, error), name_offset) ||
            !take(nup_read_u32(toc, pos + 4, error), name_length))
            return false;
        auto name = nup_name(strings, name_offset, name_length, error);
        if (!name) return false;
        f.name = std::move(*name);
        if (!take(nup_read_u64(toc, pos + 8, error), f.size) ||
            !take(nup_read_u64(toc, pos + 16, error), f.data_offset) ||
            !take(nup_read_u64(toc, pos + 24, error), f.stored_size) ||
            !read_u8(toc, pos + 64, f.compression, error))
            return false;
        // Skipped for NupFileChecks::None: offsets and sizes from the table are then unchecked,
        // and the caller must test them before use.
        if (checks == NupFileChecks::Sizes && !check_file_sizes(f, package_size, error)) return false;
        out.files.push_back(std::move(f));
    }
    uint64_t entries_end = pos;
    // The strings have to start after the last entry and on a 4-byte step, because what lies
    // between is read as the listing of 32-bit values. One title, one folder and one file end at
    // 48 + 64 + 24 + 80 = 216; with strings at 228 the listing gets three values, from 216, 220
    // and 224.
    if (strings_offset % 4 != 0 || strings_offset < entries_end) return fail(error, kTocInvalid);
    for (uint64_t p = entries_end; p + 4 <= strings_offset; p += 4) {
        uint32_t v = 0;
        if (!take(nup_read_u32(toc, p, error), v)) return false;
        out.listing.push_back(v);
    }
    return true;
}

std::string system_text(int err) {
    return std::generic_category().message(err);
}

} // namespace

NupStream::~NupStream() {
    if (file_) std::fclose(file_);
}

// Seek and read share the file's one position, so both happen under the lock; without it two
// readers could move it between each other's steps.
bool NupStream::read_at(uint64_t offset, void* dst, size_t size, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared first, so that a value left by an earlier call is not reported; EIO stands in when
    // the library sets none.
    errno = 0;
    if (!platform::seek_file(file_, offset)) return fail(error, system_text(errno ? errno : EIO));
    size_t got = size ? std::fread(dst, 1, size, file_) : 0;
    if (got != size) {
        int err = std::ferror(file_) ? (errno ? errno : EIO) : 0;
        std::clearerr(file_);
        return fail(error, err ? system_text(err) : std::string("unexpected end of file"));
    }
    return true;
}

std::optional<uint32_t> nup_read_u32(std::string_view buffer, uint64_t offset, std::string* error) {
    // Tests for a wrapped sum first: at offset 2^64 - 2 adding 4 gives 2, which would look in
    // range.
    if (offset + 4 < offset || offset + 4 > buffer.size()) {
        fail(error, kTruncated);
        return std::nullopt;
    }
    return uint32_t(le(reinterpret_cast<const unsigned char*>(buffer.data()) + offset, 4));
}

std::optional<uint64_t> nup_read_u64(std::string_view buffer, uint64_t offset, std::string* error) {
    if (offset + 8 < offset || offset + 8 > buffer.size()) {
        fail(error, kTruncated);
        return std::nullopt;
    }
    return le(reinterpret_cast<const unsigned char*>(buffer.data()) + offset, 8);
}

std::optional<std::string> nup_name(std::string_view strings, uint64_t offset, uint64_t length,
                                    std::string* error) {
    // Both come from u32 fields, so the 64-bit sum cannot overflow.
    if (offset + length < offset || offset + length > strings.size()) {
        fail(error, kNameOut);
        return std::nullopt;
    }
    return utf8_lossy(strings.substr(size_t(offset), size_t(length)));
}

std::string utf8_lossy(std::string_view s) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned char c = b[i];
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        // Only the first continuation byte has a narrowed range: it shuts out overlong forms (E0,
        // F0), surrogates (ED) and values above U+10FFFF (F4). Lead bytes 80 to C1 and F5 to FF
        // match no case and leave need at 0.
        if (c >= 0xC2 && c <= 0xDF)
            need = 1;
        else if (c == 0xE0)
            need = 2, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC)
            need = 2;
        else if (c == 0xED)
            need = 2, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF)
            need = 2;
        else if (c == 0xF0)
            need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3)
            need = 3;
        else if (c == 0xF4)
            need = 3, hi = 0x8F;
        if (need == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The longest valid prefix of the sequence is one invalid unit when it breaks off.
        size_t j = i + 1;
        int got = 0;
        while (got < need && j < s.size()) {
            unsigned char d = b[j];
            unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
            if (d < l || d > h) break;
            ++j;
            ++got;
        }
        // E2 82 41 breaks off after two bytes, so it gives one U+FFFD and the loop goes on at 41,
        // the letter A. ED A0 80 fails at its second byte and gives three, one per byte.
        if (got == need)
            out.append(s.substr(i, j - i));
        else
            out += kReplacement;
        i = j;
    }
    return out;
}

// Titles of other kinds, without a RomFS or with a folder index outside the table are left out.
// With a base game at version 0 and updates at versions 1 and 2, the result is update 2, update 1,
// base; equal kinds and versions keep their table order.
std::vector<uint32_t> nup_romfs_roots(const NupPackage& package) {
    std::vector<const NupTitle*> titles;
    for (const NupTitle& t : package.titles)
        if ((t.kind == 0 || t.kind == 1) && t.romfs_folder != kNupNoFolder &&
            t.romfs_folder < package.folders.size())
            titles.push_back(&t);
    std::stable_sort(titles.begin(), titles.end(), [](const NupTitle* a, const NupTitle* b) {
        if (a->kind != b->kind) return a->kind > b->kind; // updates before the base game
        return a->version > b->version;
    });
    std::vector<uint32_t> out;
    for (const NupTitle* t : titles)
        out.push_back(t->romfs_folder);
    return out;
}

// Works on a local package and moves it to out at the end, so after a failure out is empty rather
// than half filled.
bool nup_read(const std::string& path, NupPackage& out, std::string* error, NupFileChecks checks) {
    out = NupPackage{};
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return fail(error, "cannot open " + path + ": " + system_text(errno ? errno : ENOENT));
    // Owns the file from here on, so each later return closes it unless the package takes the
    // stream.
    auto stream = std::make_shared<NupStream>(f);
    std::error_code ec;
    uint64_t real_length = std::filesystem::file_size(path, ec);
    if (ec) return fail(error, ec.message());
    unsigned char header[128];
    if (real_length < sizeof header || !stream->read_at(0, header, sizeof header))
        return fail(error, kTooSmall);
    Header h;
    if (!check_header(header, real_length, h, error)) return false;
    // check_header has already held this size to kNupMaxToc and to the real file length, so a
    // made-up size cannot drive the allocation.
    std::string toc(size_t(h.toc_size), '\0');
    std::string read_error;
    if (!stream->read_at(h.toc_offset, toc.data(), toc.size(), &read_error)) return fail(error, read_error);
    NupPackage pkg;
    if (!parse_toc(toc, real_length, pkg, error, checks)) return false;
    std::memcpy(pkg.identity, h.identity, 16);
    pkg.package_size = real_length;
    pkg.stream = std::move(stream);
    out = std::move(pkg);
    return true;
}

// data is only viewed while parsing: names are copied into out, so the buffer may go away
// afterwards. The package has no stream, so its file contents cannot be read through it.
bool nup_read_memory(const uint8_t* data, size_t size, NupPackage& out, std::string* error) {
    out = NupPackage{};
    if (size < 128) return fail(error, kTooSmall);
    Header h;
    if (!check_header(data, size, h, error)) return false;
    std::string_view toc(reinterpret_cast<const char*>(data) + h.toc_offset, size_t(h.toc_size));
    if (!parse_toc(toc, size, out, error)) return false;
    std::memcpy(out.identity, h.identity, 16);
    out.package_size = size;
    return true;
}

} // namespace zelk::services::fs
