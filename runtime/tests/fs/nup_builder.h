#pragma once
// Writes ".nup" packages for tests: crafted headers and tables, or a whole folder tree (each file
// optionally compressed by the zstd command).
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace nupb {

inline void put(std::string& b, size_t at, uint64_t v, int n) {
    if (b.size() < at + n) b.resize(at + n, '\0');
    for (int i = 0; i < n; ++i) b[at + i] = char(v >> (8 * i));
}

struct Title {
    uint64_t id = 0x04005A5A3C3CE000ull;
    uint32_t root = 0, exefs = 0xFFFFFFFF, romfs = 0xFFFFFFFF, version = 0;
    uint8_t kind = 0;
};
struct Folder {
    uint32_t name_offset = 0, name_length = 0, first = 0, count = 0;
};
struct File {
    uint32_t name_offset = 0, name_length = 0;
    uint64_t size = 0, data_offset = 0, stored_size = 0;
    uint8_t compression = 0;
};

struct Toc {
    std::vector<Title> titles;
    std::vector<Folder> folders;
    std::vector<File> files;
    std::vector<uint32_t> listing;
    std::string strings;
    // Overrides of the counted fields (-1: as built).
    int64_t title_count = -1, strings_offset = -1, strings_size = -1;

    std::string bytes() const {
        std::string b(48, '\0');
        b[0] = 0x54, b[1] = 0x4F, b[2] = 0x43, b[3] = 0x01;
        size_t pos = 48;
        for (const Title& t : titles) {
            put(b, pos, t.id, 8);
            put(b, pos + 8, t.root, 4);
            put(b, pos + 12, t.exefs, 4);
            put(b, pos + 16, t.romfs, 4);
            put(b, pos + 20, t.version, 4);
            put(b, pos + 24, t.kind, 1);
            put(b, pos + 63, 0, 1);
            pos += 64;
        }
        for (const Folder& f : folders) {
            put(b, pos, f.name_offset, 4);
            put(b, pos + 4, f.name_length, 4);
            put(b, pos + 8, f.first, 4);
            put(b, pos + 12, f.count, 4);
            put(b, pos + 23, 0, 1);
            pos += 24;
        }
        for (const File& f : files) {
            put(b, pos, f.name_offset, 4);
            put(b, pos + 4, f.name_length, 4);
            put(b, pos + 8, f.size, 8);
            put(b, pos + 16, f.data_offset, 8);
            put(b, pos + 24, f.stored_size, 8);
            put(b, pos + 64, f.compression, 1);
            put(b, pos + 79, 0, 1);
            pos += 80;
        }
        for (uint32_t v : listing) {
            put(b, pos, v, 4);
            pos += 4;
        }
        uint64_t so = strings_offset >= 0 ? uint64_t(strings_offset) : pos;
        if (strings_offset < 0) b.append(strings);
        put(b, 4, title_count >= 0 ? uint64_t(title_count) : titles.size(), 4);
        put(b, 8, folders.size(), 8);
        put(b, 16, files.size(), 8);
        put(b, 24, so, 8);
        put(b, 32, strings_size >= 0 ? uint64_t(strings_size) : strings.size(), 8);
        return b;
    }
};

// A 128-byte header.
inline std::string header(uint64_t toc_offset, uint64_t toc_size, uint64_t package_size, uint32_t flags = 0) {
    std::string h(128, '\0');
    h[0] = 0x4E, h[1] = 0x55, h[2] = 0x50, h[3] = 0x01;
    put(h, 8, toc_offset, 8);
    put(h, 16, toc_size, 8);
    put(h, 64, package_size, 8);
    put(h, 76, flags, 4);
    for (int i = 0; i < 16; ++i) h[80 + i] = char(0xA0 + i);
    return h;
}

// Header, data, then the table of contents at the end.
inline std::string package(const std::string& toc, const std::string& data = "") {
    uint64_t toc_offset = 128 + data.size();
    return header(toc_offset, toc.size(), toc_offset + toc.size()) + data + toc;
}

} // namespace nupb
