/*
 * Parses an image held in memory and offers two separate routes to its files. The Image
 * constructor reads the table positions from the header; walk() then follows child and sibling
 * links from the root, while lookup() goes through the hash buckets one path segment at a time.
 * Tests compare the two results, so a fault in either set of links shows up. Check ok before
 * calling either method. Links are byte offsets into the entry tables, and 0xFFFFFFFF ends a
 * chain.
 */
#pragma once
// An independent reader of RomFS images for tests: walks the directory and file entries from
// the root, and finds entries again through the hash tables.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace romfsr {

struct Entry {
    uint64_t data = 0; // absolute
    uint64_t size = 0;
};

// Little-endian: the loop starts at the highest byte and shifts it up. The cast to uint8_t stops
// bytes from 0x80 up being sign-extended.
inline uint64_t u64(const std::string& b, uint64_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | uint8_t(b[at + i]);
    return v;
}
inline uint32_t u32(const std::string& b, uint64_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | uint8_t(b[at + i]);
    return v;
}

// Rotates right by 5 and mixes in a byte at a time. The parent's offset seeds it, so equal names
// in different directories hash apart. For parent 0 and "a", 0x075BCD15 rotates to 0xA83ADE68 and
// ends as 0xA83ADE09.
inline uint32_t hash(uint32_t parent, const std::string& name) {
    uint32_t h = parent ^ 123456789u;
    for (unsigned char c : name)
        h = ((h >> 5) | (h << 27)) ^ c;
    return h;
}

struct Image {
    std::string bytes;
    // Offset and byte size of the directory buckets, directory entries, file buckets and file
    // entries, then the start of the file data. They stay unset when the header is refused.
    uint64_t dh, dhs, dm, dms, fh, fhs, fm, fms, data;
    bool ok = false;
    std::string error;

    explicit Image(std::string b) : bytes(std::move(b)) {
        // The header is ten 8-byte fields, so 0x50 bytes must exist before they are read.
        if (bytes.size() < 0x50 || u64(bytes, 0) != 0x50) {
            error = "bad header";
            return;
        }
        dh = u64(bytes, 8), dhs = u64(bytes, 16), dm = u64(bytes, 24), dms = u64(bytes, 32);
        fh = u64(bytes, 40), fhs = u64(bytes, 48), fm = u64(bytes, 56), fms = u64(bytes, 64),
        data = u64(bytes, 72);
        ok = fm + fms <= bytes.size() && dm + dms <= bytes.size();
        if (!ok) error = "tables past the end";
    }
    // Every file by its path, walking child and sibling links from the root directory.
    std::map<std::string, Entry> walk() const {
        std::map<std::string, Entry> out;
        std::set<uint32_t> seen_dirs, seen_files; // a broken image must not loop the reader
        std::vector<std::pair<uint32_t, std::string>> stack{{0, ""}};
        while (!stack.empty()) {
            // Copies the pair, as pop_back destroys the original.
            auto [d, prefix] = stack.back();
            stack.pop_back();
            uint64_t e = dm + d;
            if (!seen_dirs.insert(d).second) {
                // A repeat is recorded under a made-up path, so the caller sees it as an
                // unexpected file.
                out["<directory visited twice: " + prefix + ">"] = {};
                continue;
            }
            for (uint32_t f = u32(bytes, e + 12); f != 0xFFFFFFFF; f = u32(bytes, fm + f + 4)) {
                if (!seen_files.insert(f).second) {
                    out["<file visited twice in " + prefix + ">"] = {};
                    break;
                }
                uint64_t fe = fm + f;
                std::string name = bytes.substr(fe + 0x20, u32(bytes, fe + 0x1C));
                // The entry stores an offset relative to the data area; adding data makes it
                // absolute.
                out[prefix + "/" + name] = {data + u64(bytes, fe + 8), u64(bytes, fe + 16)};
            }
            for (uint32_t c = u32(bytes, e + 8); c != 0xFFFFFFFF; c = u32(bytes, dm + c + 4)) {
                std::string name = bytes.substr(dm + c + 0x18, u32(bytes, dm + c + 0x14));
                stack.push_back({c, prefix + "/" + name});
            }
        }
        return out;
    }
    // Finds a path through the hash tables (directories, then the file).
    std::optional<Entry> lookup(const std::string& path) const {
        uint32_t dir = 0;
        // Skips the leading slash. "/Europe/Paris" gives "Europe", looked up as a directory, then
        // "Paris", which has no slash after it and is looked up as a file.
        size_t i = 1;
        while (true) {
            size_t j = path.find('/', i);
            std::string seg = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
            if (j == std::string::npos) {
                uint32_t buckets = uint32_t(fhs / 4);
                // Different entries can share a bucket, so parent and name are both compared, byte
                // for byte and with case.
                for (uint32_t f = u32(bytes, fh + 4ull * (hash(dir, seg) % buckets)); f != 0xFFFFFFFF;
                     f = u32(bytes, fm + f + 0x18))
                    if (u32(bytes, fm + f) == dir &&
                        bytes.substr(fm + f + 0x20, u32(bytes, fm + f + 0x1C)) == seg)
                        return Entry{data + u64(bytes, fm + f + 8), u64(bytes, fm + f + 16)};
                return std::nullopt;
            }
            uint32_t buckets = uint32_t(dhs / 4), found = 0xFFFFFFFF;
            for (uint32_t d = u32(bytes, dh + 4ull * (hash(dir, seg) % buckets)); d != 0xFFFFFFFF;
                 d = u32(bytes, dm + d + 0x10))
                if (u32(bytes, dm + d) == dir &&
                    bytes.substr(dm + d + 0x18, u32(bytes, dm + d + 0x14)) == seg) {
                    found = d;
                    break;
                }
            if (found == 0xFFFFFFFF) return std::nullopt;
            // The directory's offset becomes the parent for the next segment's hash and
            // comparison.
            dir = found;
            i = j + 1;
        }
    }
};

} // namespace romfsr
