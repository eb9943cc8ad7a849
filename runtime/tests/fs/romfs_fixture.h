#pragma once
// The RomFS scenario shared by the image and IPC tests: Debian's tzdata tree as the game's
// RomFS, four mod folders, the expected winner of every path, sha256sum on both sides, and a
// .nup packed with the zstd command.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/config.h"
#include "fs_test_support.h"
#include "nup_builder.h"
#include "romfs_reader.h"
#include "support/host_fs.h"

namespace romfsfx {
namespace sfs = std::filesystem;
using fstest::quote;
using fstest::run;
using fstest::write_file;

inline const sfs::path kTzdata = "/usr/share/zoneinfo";

inline char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
inline std::string folded(std::string s) {
    for (char& c : s)
        c = fold(c);
    return s;
}

// sha256sum of each (key -> host file); keys keep their order-independent identity.
inline std::map<std::string, std::string> sha256_of(const std::map<std::string, sfs::path>& files,
                                                    const sfs::path& work) {
    sfs::path list = work / "sha_list";
    {
        std::string text;
        for (const auto& [key, path] : files)
            text += path.string() + '\0';
        write_file(list, text);
    }
    std::string out = run("xargs -0 sha256sum < " + quote(list));
    std::map<std::string, std::string> by_path;
    size_t i = 0;
    while (i < out.size()) {
        size_t nl = out.find('\n', i);
        std::string line = out.substr(i, nl - i);
        i = nl + 1;
        by_path[line.substr(66)] = line.substr(0, 64);
    }
    std::map<std::string, std::string> result;
    for (const auto& [key, path] : files)
        result[key] = by_path[path.string()];
    return result;
}

// The same rule without `find`: a folder met again under another name (a link, which this
// host's library cannot tell from a folder) is not entered again; names in byte order, so
// a folder's own name comes before the links to it that this tree holds.
inline void walk_game_folder(const sfs::path& root, const sfs::path& dir, std::vector<sfs::path>& entered,
                             std::map<std::string, sfs::path>& files) {
    for (const auto& seen : entered)
        if (sfs::equivalent(seen, dir)) return;
    entered.push_back(dir);
    std::vector<sfs::path> names;
    for (const auto& e : sfs::directory_iterator(dir))
        names.push_back(e.path());
    std::sort(names.begin(), names.end());
    for (const auto& p : names) {
        if (sfs::is_directory(p))
            walk_game_folder(root, p, entered, files);
        else if (sfs::is_regular_file(p))
            files["/" + p.lexically_relative(root).generic_string()] = p;
    }
}

inline std::map<std::string, sfs::path> game_files_by_walk(const sfs::path& root) {
    std::vector<sfs::path> entered;
    std::map<std::string, sfs::path> files;
    walk_game_folder(root, root, entered, files);
    return files;
}

// The game's files as the image should list them: every regular file, and every link to a
// regular file that stays inside the tree; links to folders are not entered (each folder is
// listed under its own name). Keyed "/relative/path".
inline std::map<std::string, sfs::path> game_files(const sfs::path& root) {
    if (!fstest::kHostTools) return game_files_by_walk(root);
    std::string out = run("cd " + quote(root) +
                          " && find . \\( -type f -o \\( -type l -xtype f \\) \\) -print0 2>/dev/null");
    std::map<std::string, sfs::path> files;
    sfs::path real_root = sfs::canonical(root);
    size_t i = 0;
    while (i < out.size()) {
        size_t z = out.find('\0', i);
        std::string rel = out.substr(i + 1, z - i - 1); // drop the leading "."
        i = z + 1;
        std::error_code ec;
        sfs::path real = sfs::canonical(root / rel.substr(1), ec);
        auto [a, b] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
        if (!ec && a == real_root.end()) files[rel] = root / rel.substr(1);
    }
    return files;
}

struct ModFixture {
    sfs::path mods;
    // What the mods bring: romfs-relative path -> host file, for the mods that take part, in
    // priority order (the first wins).
    std::vector<std::map<std::string, sfs::path>> used;
};

inline ModFixture make_mods(const sfs::path& work) {
    ModFixture f;
    f.mods = work / "mods";
    auto put = [&](const std::string& mod, const std::string& rel, const std::string& text) {
        write_file(f.mods / mod / "romfs" / rel, text);
        return f.mods / mod / "romfs" / rel;
    };
    // Priority "first": 01-CaseMod, 02-Overrides, Packs/Weather; _Disabled is off by name.
    std::map<std::string, sfs::path> casemod, overrides, weather;
    casemod["/europe/berlin"] = put("01-CaseMod", "europe/berlin", "case berlin");
    casemod["/AMERICA/CHICAGO"] = put("01-CaseMod", "AMERICA/CHICAGO", "case chicago");
    overrides["/Europe/Paris"] = put("02-Overrides", "Europe/Paris", "overrides paris");
    overrides["/America/New_York"] = put("02-Overrides", "America/New_York", "overrides new york");
    overrides["/Added/new.txt"] = put("02-Overrides", "Added/new.txt", "added by a mod");
    overrides["/europe/BERLIN"] = put("02-Overrides", "europe/BERLIN", "loses to the case mod");
    // Where the host has links: one inside the mod is served, one leaving it is left out.
    if (qtest::try_symlink(f.mods / "02-Overrides" / "romfs" / "Added" / "new.txt",
                           f.mods / "02-Overrides" / "romfs" / "Alias"))
        overrides["/Alias"] = f.mods / "02-Overrides" / "romfs" / "Added" / "new.txt";
    qtest::try_symlink("/etc/passwd", f.mods / "02-Overrides" / "romfs" / "leak");
    put("_Disabled", "Europe/Paris", "disabled paris");
    put("_Disabled", "Disabled/only.txt", "never seen");
    weather["/Asia/Tokyo"] = put("Packs/Weather", "Asia/Tokyo", "weather tokyo");
    weather["/Europe/Paris"] = put("Packs/Weather", "Europe/Paris", "weather paris loses");
    f.used = {casemod, overrides, weather};
    return f;
}

// The winner of every path: game files keep their spelling; mods replace them without regard
// to case, the first mod winning; files only mods have are added as the first mod spells them.
inline std::map<std::string, sfs::path> expected_winners(std::map<std::string, sfs::path> game,
                                                         const ModFixture& mods) {
    std::map<std::string, std::string> spelling;
    for (const auto& [path, src] : game)
        spelling[folded(path)] = path;
    for (auto it = mods.used.rbegin(); it != mods.used.rend(); ++it)
        for (const auto& [path, src] : *it) {
            auto s = spelling.find(folded(path));
            std::string key = s == spelling.end() ? path : s->second;
            if (s == spelling.end()) spelling[folded(path)] = path;
            game[key] = src;
        }
    return game;
}

// Walks an image's tables, writes every file under `out` and checks each is found again through
// the hash tables; `check` may compare an entry with another view of the image.
template <typename Check>
std::map<std::string, sfs::path> unpack_image(const std::string& bytes, const sfs::path& out, Check&& check) {
    romfsr::Image parsed(bytes);
    EXPECT_TRUE(parsed.ok) << parsed.error;
    std::map<std::string, sfs::path> served;
    if (!parsed.ok) return served;
    for (const auto& [path, e] : parsed.walk()) {
        auto again = parsed.lookup(path);
        EXPECT_TRUE(again && again->data == e.data && again->size == e.size) << path;
        EXPECT_EQ(e.data % 16, 0u) << path;
        check(path, e);
        write_file(out / path.substr(1), bytes.substr(e.data, e.size));
        served[path] = out / path.substr(1);
    }
    return served;
}

inline void expect_same_files(const std::map<std::string, sfs::path>& want,
                              const std::map<std::string, sfs::path>& served, const sfs::path& work) {
    std::set<std::string> want_keys, served_keys;
    for (auto& [k, v] : want)
        want_keys.insert(k);
    for (auto& [k, v] : served)
        served_keys.insert(k);
    std::vector<std::string> missing, extra;
    std::set_difference(want_keys.begin(), want_keys.end(), served_keys.begin(), served_keys.end(),
                        std::back_inserter(missing));
    std::set_difference(served_keys.begin(), served_keys.end(), want_keys.begin(), want_keys.end(),
                        std::back_inserter(extra));
    for (const auto& k : missing)
        ADD_FAILURE() << "not served: " << k;
    for (const auto& k : extra)
        ADD_FAILURE() << "served but not expected: " << k;
    ASSERT_TRUE(missing.empty() && extra.empty());
    size_t differing = 0;
    if (!fstest::kHostTools) {
        for (const auto& [k, src] : want)
            if (fstest::read_file(src) != fstest::read_file(served.at(k)))
                ++differing, ADD_FAILURE() << k << " differs";
        EXPECT_EQ(differing, 0u);
        return;
    }
    auto a = sha256_of(want, work), b = sha256_of(served, work);
    for (const auto& [k, h] : a)
        if (b[k] != h || h.size() != 64) ++differing, ADD_FAILURE() << k << " differs";
    EXPECT_EQ(differing, 0u);
}

inline void configure(const sfs::path& romfs, const sfs::path& mods) {
    zelk::set_setting("fs", "romfs", romfs.string());
    zelk::set_setting("fs", "mods", mods.string());
    zelk::set_setting("fs", "romfs_files", "0");
}

// Packs the game files into a .nup: most entries compressed by the zstd command, every fourth
// stored; the base game's tree plus an update (version 65536) that replaces one file.
inline sfs::path pack_nup(const std::map<std::string, sfs::path>& files, const sfs::path& work,
                          const std::string& update_london) {
    sfs::path list = work / "zst_list";
    std::string text;
    for (const auto& [k, src] : files)
        text += k.substr(1) + '\0';
    write_file(list, text);
    sfs::path zst = work / "zst";
    int status = 0;
    run("cd " + quote(kTzdata) + " && xargs -0 zstd -q -f --output-dir-mirror " + quote(zst) + " < " +
            quote(list),
        &status);
    EXPECT_EQ(status, 0);

    nupb::Toc toc;
    std::string data;
    auto name = [&](const std::string& n) {
        uint32_t off = uint32_t(toc.strings.size());
        toc.strings += n;
        return std::make_pair(off, uint32_t(n.size()));
    };
    // Folders: 0 the title root, then a tree per title; listing slots are filled per folder.
    struct Dir {
        std::string prefix; // "/a/b" below its tree's root
        std::map<std::string, int> dirs;
        std::vector<std::pair<std::string, nupb::File>> files;
    };
    std::vector<Dir> dirs;
    auto add_tree = [&](const std::map<std::string, std::pair<std::string, int>>& content) {
        int root = int(dirs.size());
        dirs.emplace_back();
        for (const auto& [path, blob] : content) {
            int d = root;
            size_t i = 1;
            for (size_t j; (j = path.find('/', i)) != std::string::npos; i = j + 1) {
                std::string seg = path.substr(i, j - i);
                auto it = dirs[d].dirs.find(seg);
                if (it == dirs[d].dirs.end()) {
                    int nd = int(dirs.size());
                    dirs[d].dirs[seg] = nd;
                    std::string prefix = dirs[d].prefix + "/" + seg;
                    dirs.emplace_back();
                    dirs.back().prefix = prefix;
                    d = nd;
                } else {
                    d = it->second;
                }
            }
            nupb::File f;
            f.data_offset = 128 + data.size();
            f.stored_size = blob.first.size();
            f.compression = uint8_t(blob.second);
            data += blob.first;
            dirs[d].files.push_back({path.substr(i), f});
        }
        return root;
    };
    std::map<std::string, std::pair<std::string, int>> base, update;
    std::map<std::string, uint64_t> sizes;
    int n = 0;
    for (const auto& [k, src] : files) {
        std::string plain = fstest::read_file(src);
        sizes[k] = plain.size();
        if (n++ % 4 == 0)
            base[k] = {plain, 0};
        else
            base[k] = {fstest::read_file(zst / (k.substr(1) + ".zst")), 1};
    }
    update["/Europe/London"] = {update_london, 0};
    sizes["/Europe/London"] = update_london.size(); // the update's own file
    int base_root = add_tree(base);
    int update_root = add_tree(update);
    // Serialise folders breadth-first so listing ranges are contiguous per folder.
    std::vector<int> order;
    std::map<int, uint32_t> index;
    for (int r : {base_root, update_root}) {
        std::vector<int> queue{r};
        for (size_t q = 0; q < queue.size(); ++q) {
            index[queue[q]] = uint32_t(order.size()) + 1; // +1: folder 0 is the title root
            order.push_back(queue[q]);
            for (auto& [seg, child] : dirs[queue[q]].dirs)
                queue.push_back(child);
        }
    }
    uint32_t folder_count = uint32_t(order.size()) + 1;
    toc.folders.push_back({0, 0, 0, 0});
    std::vector<nupb::File> file_entries;
    std::vector<std::string> dir_names(dirs.size());
    for (auto& d : dirs)
        for (auto& [seg, child] : d.dirs)
            dir_names[child] = seg;
    for (int d : order) {
        auto [off, len] = name(dir_names[d]);
        nupb::Folder f{off, len, uint32_t(toc.listing.size()),
                       uint32_t(dirs[d].dirs.size() + dirs[d].files.size())};
        for (auto& [seg, child] : dirs[d].dirs)
            toc.listing.push_back(index[child]);
        for (auto& [fname, entry] : dirs[d].files) {
            auto [foff, flen] = name(fname);
            entry.name_offset = foff, entry.name_length = flen;
            toc.listing.push_back(folder_count + uint32_t(file_entries.size()));
            file_entries.push_back(entry);
        }
        toc.folders.push_back(f);
    }
    // Sizes when unpacked, by the entry's path.
    size_t fi = 0;
    for (int d : order)
        for (auto& [fname, entry] : dirs[d].files)
            file_entries[fi++].size = sizes[dirs[d].prefix + "/" + fname];
    toc.files = file_entries;
    toc.titles.push_back({0x04005A5A3C3CE000ull, 0, 0xFFFFFFFF, index[base_root], 0, 0});
    toc.titles.push_back({0x04005A5A3C3CE800ull, 0, 0xFFFFFFFF, index[update_root], 65536, 1});
    toc.titles.push_back(
        {0x04005A5A3C3CF001ull, 0, 0xFFFFFFFF, index[update_root], 0, 2}); // add-on: not RomFS
    sfs::path nup = work / "game.nup";
    write_file(nup, nupb::package(toc.bytes(), data));
    return nup;
}

} // namespace romfsfx
