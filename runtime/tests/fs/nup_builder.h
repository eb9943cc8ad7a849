/*
 * Builds a package as one string: a 128-byte header, the file data, then a table of contents. A
 * test can fill a Toc by hand and join its bytes() to data with package(), or hand folder trees to
 * TreePacker, which fills a Toc and a data string and ends in the same two calls. Rows refer to
 * each other by number: a title names folders, a folder names a run of listing slots, and a slot
 * holds a folder number or the folder count plus a file number.
 */
#pragma once
// Writes ".nup" packages for tests: crafted headers and tables, or a whole folder tree (each file
// optionally compressed by the zstd command).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace nupb {

// Writes the low n bytes of v, lowest first, and grows the string with zeros when the field ends
// past it. put(b, 20, 65536, 4) stores 00 00 01 00. n may be at most 8, the width of v.
inline void put(std::string& b, size_t at, uint64_t v, int n) {
    if (b.size() < at + n) b.resize(at + n, '\0');
    for (int i = 0; i < n; ++i)
        b[at + i] = char(v >> (8 * i));
}

struct Title {
    uint64_t id = 0x04005A5A3C3CE000ull;
    // 0xFFFFFFFF marks a tree the title does not have; 0 cannot serve, as it is a valid folder
    // number.
    uint32_t root = 0, exefs = 0xFFFFFFFF, romfs = 0xFFFFFFFF, version = 0;
    uint8_t kind = 0;
};
struct Folder {
    // The children are listing[first] up to listing[first + count - 1]; the name is a range of the
    // strings block.
    uint32_t name_offset = 0, name_length = 0, first = 0, count = 0;
};
struct File {
    uint32_t name_offset = 0, name_length = 0;
    // size counts the unpacked bytes and stored_size those in the package; data_offset is measured
    // from the start of the package, header included.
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
            // Writing a zero into the last byte pads the row to its full 64 bytes; the folder and
            // file rows below are padded the same way to 24 and 80.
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
        // Offsets here count from the start of the table. With one title, one folder, one file and
        // two listing slots the strings begin at 48 + 64 + 24 + 80 + 8 = 224. An overriding offset
        // also leaves the strings out of the output.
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
    for (int i = 0; i < 16; ++i)
        h[80 + i] = char(0xA0 + i);
    return h;
}

// Header, data, then the table of contents at the end.
inline std::string package(const std::string& toc, const std::string& data = "") {
    // With 100 bytes of data and a 224-byte table, the table starts at 228 and the package size is
    // 452.
    uint64_t toc_offset = 128 + data.size();
    return header(toc_offset, toc.size(), toc_offset + toc.size()) + data + toc;
}

// A whole package from folder trees: one title a row, its ExeFS and RomFS trees (an empty
// path: none). Names and data come from the files; with `zstd_entries` each file is stored as
// the output of the zstd command.
struct TreeTitle {
    uint8_t kind = 0;
    std::filesystem::path exefs, romfs;
    uint32_t version = 0;
    uint64_t id = 0x04005A5A3C3CE000ull;
};

class TreePacker {
  public:
    explicit TreePacker(bool zstd_entries) : zstd_(zstd_entries) {}

    // Call it once per packer: the tables and data pile up in the members and are not reset, and
    // the slot fix-up below is made in place.
    std::string pack(const std::vector<TreeTitle>& titles) {
        for (const TreeTitle& t : titles) {
            Title row;
            row.kind = t.kind, row.version = t.version, row.id = t.id;
            // The title's root is an empty folder; the ExeFS and RomFS trees are reached through
            // the title row, not through the root's listing.
            row.root = folder("", {});
            if (!t.exefs.empty()) row.exefs = folder("exefs", t.exefs);
            if (!t.romfs.empty()) row.romfs = folder("romfs", t.romfs);
            toc_.titles.push_back(row);
        }
        // Files are numbered after all folders, and that count is final only once every tree is
        // in. With 5 folders, file 2 becomes listing value 7.
        for (uint32_t slot : file_slots_)
            toc_.listing[slot] += uint32_t(toc_.folders.size());
        return package(toc_.bytes(), data_);
    }

  private:
    std::pair<uint32_t, uint32_t> name(const std::string& n) {
        // Names are laid end to end without terminators, so the stored length is what separates
        // them.
        const uint32_t at = uint32_t(toc_.strings.size());
        toc_.strings += n;
        return {at, uint32_t(n.size())};
    }

    static std::string slurp(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static std::string zstd_of(const std::filesystem::path& p) {
        std::string out;
        const std::string cmd = "zstd -q -c --no-progress '" + p.string() + "'";
        // If the pipe cannot be opened the result is an empty string.
        if (FILE* pipe = popen(cmd.c_str(), "r")) {
            char buffer[65536];
            for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
                out.append(buffer, n);
            pclose(pipe);
        }
        return out;
    }

    uint32_t folder(const std::string& n, const std::filesystem::path& dir) {
        // The row is added before its children, so a parent's number is lower than theirs. It is
        // later reached by index, because the recursion can reallocate the vector and would leave
        // a reference dangling.
        const uint32_t index = uint32_t(toc_.folders.size());
        Folder f;
        std::tie(f.name_offset, f.name_length) = name(n);
        toc_.folders.push_back(f);
        std::vector<std::filesystem::directory_entry> children;
        if (!dir.empty())
            for (const auto& e : std::filesystem::directory_iterator(dir))
                children.push_back(e);
        // Directory iteration has no fixed order; sorting makes the same tree give the same
        // numbering.
        std::sort(children.begin(), children.end());
        const uint32_t first = uint32_t(toc_.listing.size());
        // All slots are reserved before any recursion, which keeps one folder's children adjacent.
        // If the first folder holds 3 entries it owns slots 0 to 2, and a subfolder's run starts
        // at 3.
        toc_.listing.resize(first + children.size());
        for (size_t k = 0; k < children.size(); ++k) {
            const auto& c = children[k];
            const std::string child = c.path().filename().string();
            if (c.is_directory()) {
                // C++17 evaluates the right side of an assignment first, so the listing is indexed
                // only after the recursion has finished growing it.
                toc_.listing[first + k] = folder(child, c.path());
                continue;
            }
            const std::string raw = slurp(c.path());
            const std::string stored = zstd_ ? zstd_of(c.path()) : raw;
            File file;
            std::tie(file.name_offset, file.name_length) = name(child);
            file.size = raw.size();
            // Must be taken before the data is appended; 128 is the header in front of it.
            file.data_offset = 128 + data_.size();
            file.stored_size = stored.size();
            file.compression = zstd_ ? 1 : 0;
            data_ += stored;
            toc_.listing[first + k] = uint32_t(toc_.files.size());
            // Remembers which slots hold file numbers, since folder numbers must not be shifted in
            // pack().
            file_slots_.push_back(uint32_t(first + k));
            toc_.files.push_back(file);
        }
        toc_.folders[index].first = first;
        toc_.folders[index].count = uint32_t(children.size());
        return index;
    }

    bool zstd_;
    Toc toc_;
    std::string data_;
    std::vector<uint32_t> file_slots_;
};

} // namespace nupb
