#include "services/fs/romfs_tree.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include <zstd.h>

#include "core/log.h"
#include "platform/file_identity.h"
#include "services/fs/volume.h"

namespace zelk::services::fs {
namespace sfs = std::filesystem;

namespace {

std::string fold(std::string_view s) {
    std::string o(s);
    for (char& c : o)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return o;
}

struct ScanEntry {
    std::vector<std::string> segments;
    bool dir = false;
    RomfsSource source;
};

struct ScanResult {
    bool ok = true;
    std::string error;
    std::vector<ScanEntry> entries;
    size_t skipped_links = 0;
    size_t too_deep = 0;     // folders past kMaxRomfsDepth, left out
    bool over_limit = false; // the scan stopped at its entry limit
};

// A host folder: links to files are followed only when they lead to a place inside the folder.
// Every real folder is entered once, under its own name (checked by its identity on disk): a
// link to a folder inside is left out, since the folder is listed where it really is, so links
// between folders can neither loop nor multiply the tree, and which name a folder gets does
// not depend on listing order. Folders deeper than kMaxRomfsDepth are left out, and a
// scan that would list more than `limit` entries stops.
void scan_host_folder(const sfs::path& root, size_t limit, ScanResult& out) {
    std::error_code ec;
    sfs::path real_root = sfs::canonical(root, ec);
    if (ec || !sfs::is_directory(real_root, ec)) {
        out.ok = false;
        out.error = "cannot read the folder " + root.string();
        return;
    }
    std::set<platform::FileIdentity> entered;
    if (auto id = platform::file_identity(real_root.string())) entered.insert(*id);
    std::function<void(const sfs::path&, std::vector<std::string>&)> walk =
        [&](const sfs::path& dir, std::vector<std::string>& segs) {
            std::vector<sfs::directory_entry> items;
            std::error_code e2;
            sfs::directory_iterator it(dir, e2), end;
            for (; !e2 && it != end; it.increment(e2))
                items.push_back(*it);
            // Byte order, not the host's listing order: where the host shows a link as a plain
            // folder (Wine), the folder met first keeps the name, and that must not vary.
            std::sort(items.begin(), items.end());
            for (const auto& item : items) {
                if (out.over_limit) return;
                std::error_code e3;
                sfs::path p = item.path();
                sfs::file_status st = item.symlink_status(e3);
                if (e3) continue;
                if (sfs::is_symlink(st)) {
                    sfs::path target = sfs::canonical(p, e3);
                    if (e3 || !path_within(target, real_root)) {
                        ++out.skipped_links;
                        continue;
                    }
                    p = target;
                    st = sfs::status(p, e3);
                    if (e3) continue;
                    if (sfs::is_directory(st)) {
                        ++out.skipped_links;
                        continue;
                    }
                }
                if (out.entries.size() >= limit) {
                    out.over_limit = true;
                    return;
                }
                segs.push_back(item.path().filename().string());
                if (sfs::is_directory(st)) {
                    const auto id = platform::file_identity(p.string());
                    if (segs.size() > kMaxRomfsDepth) {
                        ++out.too_deep;
                    } else if (id && entered.insert(*id).second) {
                        out.entries.push_back({segs, true, {}});
                        walk(p, segs);
                    } else if (id) {
                        ++out.skipped_links;
                    }
                } else if (sfs::is_regular_file(st)) {
                    RomfsSource src;
                    src.kind = RomfsSource::Host;
                    src.host = p;
                    src.size = sfs::file_size(p, e3);
                    if (!e3) out.entries.push_back({segs, false, std::move(src)});
                }
                segs.pop_back();
            }
        };
    std::vector<std::string> segs;
    walk(real_root, segs);
}

bool usable_name(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\0') == std::string::npos;
}

// One tree of a package; indexes are checked and every folder is entered at most once.
void scan_nup_tree(const std::shared_ptr<NupPackage>& pkg, uint32_t root, ScanResult& out) {
    const NupPackage& p = *pkg;
    std::vector<bool> seen(p.folders.size(), false);
    std::function<void(uint32_t, std::vector<std::string>&, int)> walk =
        [&](uint32_t f, std::vector<std::string>& segs, int depth) {
            if (f >= p.folders.size() || seen[f] || depth > 64) return;
            seen[f] = true;
            const NupFolder& folder = p.folders[f];
            for (uint64_t i = folder.first; i < uint64_t(folder.first) + folder.count && i < p.listing.size();
                 ++i) {
                uint32_t v = p.listing[size_t(i)];
                if (v < p.folders.size()) {
                    if (!usable_name(p.folders[v].name) || seen[v]) continue;
                    segs.push_back(p.folders[v].name);
                    out.entries.push_back({segs, true, {}});
                    walk(v, segs, depth + 1);
                    segs.pop_back();
                } else if (uint64_t(v) - p.folders.size() < p.files.size()) {
                    uint32_t fi = uint32_t(v - p.folders.size());
                    if (!usable_name(p.files[fi].name)) continue;
                    RomfsSource src;
                    src.kind = RomfsSource::Nup;
                    src.package = pkg;
                    src.nup_file = fi;
                    src.size = p.files[fi].size;
                    segs.push_back(p.files[fi].name);
                    out.entries.push_back({segs, false, std::move(src)});
                    segs.pop_back();
                }
            }
        };
    std::vector<std::string> segs;
    walk(root, segs, 0);
}

// A packed entry whose declared size is not the one its zstd frame records (a damaged table: a
// flipped size made a 51-byte file a 4.28 GB one) cannot be read; said at the scan, by name,
// instead of only when the game reads it.
void warn_packed_sizes(const sfs::path& game, const NupPackage& pkg) {
    size_t told = 0, damaged = 0;
    for (const NupFile& f : pkg.files) {
        if (f.compression != 1 || f.stored_size == 0 || !pkg.stream) continue;
        unsigned char head[18];
        const size_t n = size_t(std::min<uint64_t>(sizeof head, f.stored_size));
        if (!pkg.stream->read_at(f.data_offset, head, n)) continue;
        const unsigned long long content = ZSTD_getFrameContentSize(head, n);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content == f.size)
            continue;
        ++damaged;
        if (told++ < 8)
            log_message(LOG_WARN, "romfs",
                        "%s: the entry %s says %llu bytes, its data unpacks to %llu: the package is damaged, "
                        "the file cannot be read",
                        game.string().c_str(), f.name.c_str(), static_cast<unsigned long long>(f.size),
                        content);
    }
    if (damaged > told)
        log_message(LOG_WARN, "romfs", "%s: %zu entries in all say a size their data does not have",
                    game.string().c_str(), damaged);
}

void scan_game(const sfs::path& game, ScanResult& out) {
    std::error_code ec;
    if (sfs::is_regular_file(game, ec)) {
        auto pkg = std::make_shared<NupPackage>();
        std::string error;
        if (!nup_read(game.string(), *pkg, &error)) {
            out.ok = false;
            out.error = error;
            return;
        }
        warn_packed_sizes(game, *pkg);
        auto roots = nup_romfs_roots(*pkg);
        if (roots.empty()) {
            out.ok = false;
            out.error = "the package holds no RomFS of the game or an update";
            return;
        }
        // The first tree (the newest update) wins: later trees only add what it lacks.
        std::vector<ScanResult> parts(roots.size());
        for (size_t i = 0; i < roots.size(); ++i)
            scan_nup_tree(pkg, roots[i], parts[i]);
        std::set<std::string> have;
        for (auto& part : parts)
            for (auto& e : part.entries) {
                std::string key;
                for (auto& s : e.segments)
                    key += "/" + s;
                if (have.insert(key).second) out.entries.push_back(std::move(e));
            }
        return;
    }
    scan_host_folder(game, SIZE_MAX, out);
}

struct Merger {
    RomfsTree& t;
    bool exact_case;

    uint32_t child_dir(uint32_t d, const std::string& name, bool fold_match) {
        RomfsDirNode& dir = t.dirs[d];
        if (auto it = dir.dir_by_name.find(name); it != dir.dir_by_name.end()) return it->second;
        if (fold_match)
            if (auto it = dir.dir_by_folded.find(fold(name)); it != dir.dir_by_folded.end())
                return it->second;
        return UINT32_MAX;
    }
    uint32_t child_file(uint32_t d, const std::string& name, bool fold_match) {
        RomfsDirNode& dir = t.dirs[d];
        if (auto it = dir.file_by_name.find(name); it != dir.file_by_name.end()) return it->second;
        if (fold_match)
            if (auto it = dir.file_by_folded.find(fold(name)); it != dir.file_by_folded.end())
                return it->second;
        return UINT32_MAX;
    }

    // Returns false when the entry clashes with one of the other kind (a file where a folder is).
    bool insert(const ScanEntry& e, bool from_mod, int origin) {
        bool fm = from_mod && !exact_case;
        uint32_t d = 0;
        size_t n = e.segments.size();
        for (size_t i = 0; i + (e.dir ? 0 : 1) < n; ++i) {
            const std::string& seg = e.segments[i];
            uint32_t c = child_dir(d, seg, fm);
            if (c == UINT32_MAX) {
                if (child_file(d, seg, fm) != UINT32_MAX) return false;
                c = uint32_t(t.dirs.size());
                RomfsDirNode node;
                node.name = seg;
                node.parent = d;
                t.dirs.push_back(std::move(node));
                RomfsDirNode& parent = t.dirs[d];
                parent.dirs.push_back(c);
                parent.dir_by_name.emplace(seg, c);
                parent.dir_by_folded.emplace(fold(seg), c);
            }
            d = c;
        }
        if (e.dir) return true;
        const std::string& name = e.segments.back();
        if (child_dir(d, name, fm) != UINT32_MAX) return false;
        uint32_t f = child_file(d, name, fm);
        RomfsSource src = e.source;
        src.origin = origin;
        if (f != UINT32_MAX) {
            // The game's spelling stays: the game asks for its own names.
            if (from_mod && t.files[f].source.origin < 0) ++t.mod_files_replacing;
            t.files[f].source = std::move(src);
            return true;
        }
        f = uint32_t(t.files.size());
        t.files.push_back({name, d, std::move(src)});
        RomfsDirNode& dir = t.dirs[d];
        dir.files.push_back(f);
        dir.file_by_name.emplace(name, f);
        dir.file_by_folded.emplace(fold(name), f);
        if (from_mod) ++t.mod_files_added;
        return true;
    }
};

} // namespace

std::string RomfsTree::path_of_file(uint32_t index) const {
    std::vector<const std::string*> parts{&files[index].name};
    for (uint32_t d = files[index].parent; d != 0; d = dirs[d].parent)
        parts.push_back(&dirs[d].name);
    std::string out;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        out += "/" + **it;
    return out;
}

RomfsTree scan_romfs_tree(const RomfsSources& sources) {
    RomfsTree t;
    size_t n = 1 + sources.mod_romfs.size();
    std::vector<ScanResult> results(n);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) {
            if (i == 0)
                scan_game(sources.game, results[0]);
            else
                scan_host_folder(sources.mod_romfs[i - 1], sources.max_mod_entries, results[i]);
        }
    };
    int threads = std::max(1, std::min<int>(sources.threads, int(n)));
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back(worker);
    worker();
    for (auto& th : pool)
        th.join();

    if (!results[0].ok) {
        t.error = results[0].error;
        return t;
    }
    t.dirs.emplace_back(); // the root
    Merger m{t, sources.exact_case};
    for (const ScanEntry& e : results[0].entries)
        m.insert(e, false, -1);
    t.game_files = t.files.size();
    t.skipped_links = results[0].skipped_links;
    if (results[0].too_deep)
        log_message(LOG_WARN, "fs", "%s: %zu folders nested deeper than %zu levels are left out",
                    sources.game.string().c_str(), results[0].too_deep, kMaxRomfsDepth);
    // Lowest priority first, so each higher mod replaces what the ones below it brought.
    for (size_t i = sources.mod_romfs.size(); i-- > 0;) {
        const ScanResult& r = results[i + 1];
        t.skipped_links += r.skipped_links;
        const char* name = i < sources.mod_names.size() ? sources.mod_names[i].c_str() : "?";
        if (!r.ok) {
            log_message(LOG_WARN, "mods", "%s: its romfs folder cannot be read: it is left out", name);
            continue;
        }
        if (r.over_limit) {
            log_message(LOG_ERROR, "mods",
                        "%s: its romfs folder holds more than %zu files and folders: it is left out", name,
                        sources.max_mod_entries);
            ++t.mods_left_out;
            continue;
        }
        if (r.too_deep)
            log_message(LOG_WARN, "mods", "%s: %zu folders nested deeper than %zu levels are left out", name,
                        r.too_deep, kMaxRomfsDepth);
        for (const ScanEntry& e : r.entries)
            m.insert(e, true, int(i));
    }
    t.ok = true;
    return t;
}

} // namespace zelk::services::fs
