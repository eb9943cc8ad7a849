/*
 * Reads the table of contents at the end of a ZIP file without unpacking anything. The search for
 * the end record runs over the file's tail, the ZIP64 record replaces its values where they do not
 * fit, and the central directory is then loaded whole and cut into entries. Lengths and offsets
 * taken from the file are checked against the bytes present before they are used, and a mismatch
 * ends in a failure text.
 */
#include "mod_install/zip_directory.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mod_install/entry_names.h"

namespace tervalis::mods {
namespace {

// Built byte by byte, so the result does not depend on the processor's byte order: 0x50 0x4B gives
// 0x4B50.
uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const unsigned char* p) {
    return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16;
}
uint64_t le64(const unsigned char* p) {
    return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// A short read counts as a failure, so on true the whole buffer is filled.
bool read_at(std::FILE* f, uint64_t offset, void* out, size_t n) {
    return std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

} // namespace

Result<ZipDirectory> read_zip_directory(const std::filesystem::path& archive, uint64_t max_entries) {
    using R = Result<ZipDirectory>;
    File f(std::fopen(archive.c_str(), "rb"), &std::fclose);
    if (!f) return R::failure("cannot open the file");
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return R::failure("cannot seek in the file");
    const uint64_t file_size = static_cast<uint64_t>(std::ftell(f.get()));

    // The end record is in the last 22 + 65,535 bytes (its comment is at most that long).
    const uint64_t tail = std::min<uint64_t>(file_size, 22 + 65535);
    std::vector<unsigned char> buf(tail);
    if (tail < 22 || !read_at(f.get(), file_size - tail, buf.data(), tail))
        return R::failure("no end of central directory record");
    size_t eocd = std::string::npos;
    // Backwards from the last place where 22 bytes still fit: with a tail of 100 bytes the first
    // index tried is 78, the last 0. The match nearest the end of the file is taken.
    for (size_t i = tail - 22 + 1; i-- > 0;)
        if (le32(&buf[i]) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd == std::string::npos) return R::failure("no end of central directory record");
    const unsigned char* e = &buf[eocd];
    uint32_t disk = le16(e + 4), cd_disk = le16(e + 6);
    uint64_t count = le16(e + 10), cd_size = le32(e + 12), cd_offset = le32(e + 16);
    // Index in the tail turned into a file position: for 100,000 bytes the tail starts at 34,443,
    // so index 65,535 is position 99,978.
    const uint64_t eocd_pos = file_size - tail + eocd;
    // A field at its maximum says that the real value is in the ZIP64 end record. The 20-byte
    // locator just before the ordinary record holds that record's position at its offset 8.
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
        unsigned char loc[20];
        if (eocd_pos < 20 || !read_at(f.get(), eocd_pos - 20, loc, 20) || le32(loc) != 0x07064b50)
            return R::failure("the ZIP64 end record is missing");
        unsigned char z[56];
        if (!read_at(f.get(), le64(loc + 8), z, 56) || le32(z) != 0x06064b50)
            return R::failure("the ZIP64 end record is damaged");
        disk = le32(z + 16);
        cd_disk = le32(z + 20);
        count = le64(z + 32);
        cd_size = le64(z + 40);
        cd_offset = le64(z + 48);
    }
    if (disk != 0 || cd_disk != 0) return R::failure("multi-disk archives are not supported");
    // Compared by subtraction because offset plus size could wrap round 64 bits. The first test
    // keeps the subtraction from going below zero.
    if (cd_offset > file_size || cd_size > file_size - cd_offset)
        return R::failure("the central directory is damaged");

    ZipDirectory dir;
    dir.count = count;
    // This is a success with an empty entry list, so the caller has to compare count with its own
    // limit.
    if (count > max_entries) return dir;
    std::vector<unsigned char> cd(cd_size);
    if (cd_size && !read_at(f.get(), cd_offset, cd.data(), cd_size))
        return R::failure("the central directory is damaged");
    size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // The count is only a claim: if it is larger than the number of records present, this test
        // fails at the end of the buffer.
        if (at + 46 > cd.size() || le32(&cd[at]) != 0x02014b50)
            return R::failure("the central directory is damaged");
        const unsigned char* h = &cd[at];
        ZipEntryInfo entry;
        entry.host = h[5];
        entry.encrypted = (le16(h + 8) & 1) != 0;
        entry.method = le16(h + 10);
        uint64_t size = le32(h + 24);
        const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        entry.external = le32(h + 38);
        if (at + 46 + name_len + extra_len + comment_len > cd.size())
            return R::failure("the central directory is damaged");
        entry.stored.assign(reinterpret_cast<const char*>(h + 46), name_len);
        std::optional<std::string_view> unicode_path;
        // Walks the extra fields, each a 2-byte id and a 2-byte length before its data. One that
        // runs past the end stops the walk but does not reject the entry.
        for (size_t x = 46 + name_len; x + 4 <= 46 + name_len + extra_len;) {
            const uint16_t id = le16(h + x), len = le16(h + x + 2);
            if (x + 4 + len > 46 + name_len + extra_len) break;
            // The ZIP64 field holds the real size first when it is needed.
            if (id == 0x0001 && len >= 8 && size == 0xFFFFFFFF) size = le64(h + x + 4);
            if (id == 0x7075) unicode_path = std::string_view(reinterpret_cast<const char*>(h + x + 4), len);
            x += 4 + len;
        }
        // The view in unicode_path points into cd, so the name is worked out while that buffer is
        // alive. Flag 0x0800 marks a stored name as UTF-8.
        entry.name = zip_entry_name(entry.stored, (le16(h + 8) & 0x0800) != 0, unicode_path);
        entry.size = size;
        dir.entries.push_back(std::move(entry));
        at += 46 + name_len + extra_len + comment_len;
    }
    return dir;
}

} // namespace tervalis::mods
