/*
 * Turns a folder or archive into an install session: the source is opened, mod folders are found
 * in it, and each gets a proposed name and its counts. open_install_session holds mods_lock for
 * the whole run, while open_locked sweeps old staging folders, unpacks an archive into a new one,
 * searches it and registers the session last. A folder source is used where it lies and has no
 * staging folder. On failure the new staging folder is deleted; on success it stays on disk for
 * the registered session.
 */
#include "mod_install/session.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "file_io.h"
#include "mod_install/progress.h"
#include "mod_install/safe_names.h"
#include "mods/mod_list.h"
#include "platform/process.h"
#include "text.h"

namespace tervalis::mods {
namespace fs = std::filesystem;

namespace {

bool hex16(std::string_view name) {
    return name.size() == 16 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool other_title_id(std::string_view name) {
    // hex16 runs first, so std::stoull cannot throw here: sixteen hex digits are valid input and
    // fit in 64 bits.
    return hex16(name) && std::stoull(std::string(name), nullptr, 16) != kGameProgramId;
}

std::string extension_lower(const fs::path& p) {
    const std::string name = p.filename().string();
    const size_t dot = name.rfind('.');
    // A dot at position 0 belongs to the name: ".dll" has no extension, while "a.dll" gives "dll".
    if (dot == std::string::npos || dot == 0) return {};
    return fold_ascii(std::string_view(name).substr(dot + 1));
}

// The pid in ".tv-install-[new-|old-]<pid>-..." names, when there is one.
std::optional<uint32_t> pid_in(std::string_view rest) {
    // "old-4242-7-Blue Sky" loses its first four characters and then gives 4242, the number before
    // the next dash. Text that does not parse, or a number above 32 bits, gives none, and then no
    // living process protects the folder.
    if (rest.starts_with("new-") || rest.starts_with("old-")) rest.remove_prefix(4);
    const size_t dash = rest.find('-');
    const auto pid = parse_u64(rest.substr(0, dash));
    if (!pid || *pid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*pid);
}

// Runs under mods_lock and before the new staging folder is made, because a folder with this
// process's own pid that no open session lists counts as a leftover.
void clean_leftovers(const fs::path& mods) {
    const auto open = install_staging_folders();
    const uint32_t self = platform::current_process_id();
    // Entries are gathered first: whether a directory_iterator sees changes made to the folder
    // during its walk is unspecified.
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(mods, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(kInstallPrefix)) entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        if (std::find(open.begin(), open.end(), entry) != open.end()) continue;
        const std::string name = entry.filename().string();
        const std::string_view rest = std::string_view(name).substr(12);
        // A second launcher on the same game keeps its own folders while it lives.
        if (const auto pid = pid_in(rest); pid && *pid != self && platform::process_exists(*pid)) continue;
        std::error_code ignored;
        // An "old-" folder may hold the only copy of a mod, so it is not simply deleted. For
        // ".tv-install-old-4242-7-Blue-Sky" the tail is "4242-7-Blue-Sky", d1 is 4 and d2 is 6, so
        // the mod is "Blue-Sky": only the first two dashes separate, later ones belong to the
        // name.
        if (name.size() >= 16 && rest.starts_with("old-")) {
            const std::string_view tail = std::string_view(name).substr(16);
            const size_t d1 = tail.find('-');
            const size_t d2 = d1 == std::string_view::npos ? d1 : tail.find('-', d1 + 1);
            const std::string mod =
                d2 == std::string_view::npos ? std::string() : std::string(tail.substr(d2 + 1));
            if (!mod.empty()) {
                // When something already has the mod's name, the copy is surplus and goes;
                // otherwise it is moved back. symlink_status makes even a link without a target
                // count as present.
                if (fs::exists(fs::symlink_status(mods / mod, ignored)))
                    fs::remove_all(entry, ignored);
                else
                    fs::rename(entry, mods / mod, ignored); // a failed move keeps the only copy
                continue;
            }
        }
        fs::remove_all(entry, ignored);
    }
}

std::string label_of(const std::string& source) {
    const fs::path p(source);
    const std::string last = p.filename().string();
    // A path ending in a slash has no filename, hence the fixed label. Otherwise only the last
    // extension goes: "Blue.Sky.zip" gives "Blue.Sky".
    if (last.empty()) return "Mod";
    const size_t dot = last.rfind('.');
    return sanitize_utf8(dot == std::string::npos || dot == 0 ? last : last.substr(0, dot));
}

std::string kind_of(const std::string& source) {
    const std::string last = fs::path(source).filename().string();
    const size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return fold_ascii(std::string_view(last).substr(dot + 1));
}

// True when either path holds the other, or both are equal. It compares whole components, so
// "/g/mods2" is not inside "/g/mods", and it needs canonical paths, since a link or ".." would
// hide the relation.
bool inside_or_same(const fs::path& a, const fs::path& b) {
    auto i = a.begin(), j = b.begin();
    for (; i != a.end() && j != b.end(); ++i, ++j)
        if (*i != *j) return false;
    return true; // one is a prefix of the other
}

std::optional<std::string> manifest_name(const fs::path& folder) {
    const auto bytes = read_file_limited(folder / "mod.json", kModTextLimit);
    if (!bytes) return std::nullopt;
    const auto doc = parse_json_marking_repeats(*bytes);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto it = doc->find("name");
    // A name of blanks alone counts as missing, so open_locked falls back to the folder or source
    // name. The text is returned unaltered and has to pass through safe_folder_name before it
    // names a folder.
    if (it == doc->end() || !it->is_string() || trim(it->get_ref<const std::string&>()).empty())
        return std::nullopt;
    return it->get<std::string>();
}

// The caller holds mods_lock. `staging` is set as soon as the folder exists, so the caller can
// delete it after a later failure; `download` is moved from only on success.
Result<Inspection> open_locked(const fs::path& mods, const std::string& source,
                               std::optional<DownloadInfo>& download, const UnpackLimits& limits,
                               std::optional<fs::path>& staging) {
    using R = Result<Inspection>;
    std::error_code ec;
    fs::create_directories(mods, ec);
    if (ec) return R::failure("Could not create the mods folder: " + ec.message());
    clean_leftovers(mods);
    const std::string label = label_of(source);

    fs::path root;
    if (fs::is_directory(fs::status(source, ec))) {
        const fs::path canon_source = fs::canonical(source, ec);
        if (ec) return R::failure(ec.message());
        // fs::canonical fails on a path that does not exist, which is why the mods folder is
        // created above. A source that contains the mods folder is refused too, since a search of
        // it could reach installed mods.
        const fs::path canon_mods = fs::canonical(mods, ec);
        if (ec) return R::failure(ec.message());
        if (inside_or_same(canon_source, canon_mods))
            return R::failure(
                "Choose a folder outside the mods folder (a mod already in it is already installed).");
        root = source;
    } else {
        // pid_in reads the pid back from this name in a later sweep, and the leading dot keeps
        // existing_mods from listing the folder as a mod.
        const fs::path folder =
            mods / (std::string(kInstallPrefix) + std::to_string(platform::current_process_id()) + "-" +
                    std::to_string(next_install_seq()));
        fs::create_directories(folder, ec);
        if (ec) return R::failure("Could not create a staging folder: " + ec.message());
        staging = folder;
        const std::string kind = kind_of(source);
        Status unpacked;
        if (kind == "zip")
            unpacked = unpack_zip(source, folder, limits);
        else if (kind == "7z")
            unpacked = unpack_7z(source, folder, limits);
        else if (kind == "rar")
            unpacked = Status::failure(
                "RAR archives are not supported: unpack it with your archive tool and install the folder.");
        else
            unpacked = Status::failure("Choose a .zip or .7z archive, or a folder.");
        if (!unpacked) return R::failure(unpacked.error());
        // Comes before the search, so that no later step walks a staging tree that still holds
        // links.
        remove_links(folder);
        root = folder;
    }

    const auto found = find_install_candidates(root);
    if (found.empty()) return R::failure("No mod found in it: a mod is a folder holding romfs and/or exefs.");
    const auto existing = existing_mods(mods);
    const auto match = [&](Candidate& c) {
        // e.key has lost its off marks and order prefix, so a candidate also finds a folder that
        // carries them. It then takes that folder's actual name, and the first hit wins.
        const std::string key = fold_ascii(c.name);
        for (const ExistingMod& e : existing)
            if (e.key == key) {
                c.name = e.name;
                c.exists = true;
                return;
            }
    };

    Inspection inspection;
    for (const auto& [rel, folder] : found) {
        Candidate c;
        c.rel = rel;
        if (auto n = manifest_name(folder)) {
            c.name = safe_folder_name(*n);
        } else {
            // Without a manifest name, the last piece of `rel` is used, or the source's label when
            // that piece tells nothing. "pack/Blue Sky" gives "Blue Sky"; with no slash, npos + 1
            // wraps to 0 and the whole text is the piece.
            const std::string piece = rel.substr(rel.rfind('/') + 1);
            const bool says_nothing = piece.empty() || hex16(piece) || equals_folded(piece, "contents") ||
                                      find_child_folder(folder, "contents").has_value();
            c.name = safe_folder_name(says_nothing ? label : piece);
        }
        match(c);
        c.has_romfs = find_child_folder(folder, "romfs").has_value();
        c.has_exefs = find_child_folder(folder, "exefs").has_value();
        const FolderStats st = folder_stats(folder);
        c.patches = st.patches;
        c.dlls = st.dlls;
        c.files = st.files;
        c.bytes = st.bytes;
        inspection.candidates.push_back(std::move(c));
    }
    inspection.session = "s" + std::to_string(next_install_seq());
    // The download's name replaces even one from mod.json, but only for a single candidate without
    // an installed match: several would all get the same name, and a matched one must keep its
    // folder's name. The second match is needed because the new name may itself be that of an
    // installed mod.
    if (download && inspection.candidates.size() == 1 && !inspection.candidates[0].exists) {
        inspection.candidates[0].name = safe_folder_name(download->name);
        match(inspection.candidates[0]);
    }
    inspection.source = source;
    // Registered last, so a failure above cannot leave a session that points to a deleted staging
    // folder.
    add_install_session(inspection.session, InstallSession{root, staging, std::move(download)});
    return inspection;
}

} // namespace

// Makes one folder name from free text. "..My: Mod?." becomes "..My  Mod ." when refused
// characters turn into spaces, "..My Mod ." when the words are joined again, and "My Mod" once the
// dots at both ends are gone.
std::string safe_folder_name(const std::string& text) {
    std::u32string cps = decode_utf8(text);
    for (char32_t& cp : cps) {
        const bool bad = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '*' || cp == '/' ||
                         cp == ':' || cp == '<' || cp == '>' || cp == '?' || cp == '\\' || cp == '|';
        if (bad) cp = U' ';
    }
    const std::string replaced = encode_utf8(cps);
    std::vector<std::string_view> words = split_words(replaced);
    std::string name;
    for (std::string_view w : words) {
        if (!name.empty()) name += ' ';
        name += w;
    }
    const auto trim_tail = [](std::string& s) {
        while (!s.empty() && (s.back() == '.' || s.back() == ' '))
            s.pop_back();
    };
    name.erase(0,
               name.find_first_not_of('.') == std::string::npos ? name.size() : name.find_first_not_of('.'));
    trim_tail(name);
    // The limit counts code points, not bytes, so the cut cannot split a UTF-8 character. It may
    // leave a space or dot at the end, hence the second trim.
    if (const std::u32string kept = decode_utf8(name); kept.size() > 100) {
        name = encode_utf8(std::u32string_view(kept).substr(0, 100));
        trim_tail(name);
    }
    // "con" becomes "Mod con", which is no longer reserved, and an empty name becomes "Mod", so
    // the result is never empty.
    if (name.empty() || reserved_dos_name(name)) name = std::string(trim("Mod " + name));
    return name;
}

FolderStats folder_stats(const fs::path& folder) {
    FolderStats st;
    for_each_part_file(folder, [&](std::string, const fs::path& path, uint64_t size) {
        // Each file handed over counts here, whatever its type; patches and dlls are told by
        // extension alone.
        ++st.files;
        st.bytes += size;
        const std::string ext = extension_lower(path);
        if (ext == "pchtxt" || ext == "ips32" || ext == "sites" || ext == "ips")
            ++st.patches;
        else if (ext == "dll")
            ++st.dlls;
    });
    return st;
}

std::optional<fs::path> find_child_folder(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // symlink_status does not follow links, so a link to a folder is no match. If several
        // names differ only in case, the first one the iterator gives is returned.
        if (fs::is_directory(it->symlink_status(sec)) && equals_folded(it->path().filename().string(), name))
            return it->path();
    }
    return std::nullopt;
}

namespace {

void search(const fs::path& folder, const std::string& rel, int depth,
            std::vector<std::pair<std::string, fs::path>>& out) {
    // A folder that qualifies ends its branch, so a mod nested inside it is not listed separately.
    // This test precedes the depth check: with the root at depth 0, folders at depth 5 are still
    // tested, but their other subfolders are not searched.
    if (find_child_folder(folder, "romfs") || find_child_folder(folder, "exefs")) {
        out.emplace_back(rel, folder);
        return;
    }
    if (depth > 4) return;
    std::vector<std::pair<std::string, fs::path>> subs;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (fs::is_directory(it->symlink_status(sec)))
            subs.emplace_back(it->path().filename().string(), it->path());
    }
    // Directory order is unspecified; sorting keeps the candidates in the same order from run to
    // run.
    std::sort(subs.begin(), subs.end());
    for (const auto& [raw, path] : subs) {
        // `rel` is built from the sanitized text, while `path` keeps the name as the disk has it,
        // so the folder can still be opened.
        const std::string name = sanitize_utf8(raw);
        if (name.starts_with(".") || name == "__MACOSX" || other_title_id(name)) continue;
        search(path, rel.empty() ? name : rel + "/" + name, depth + 1, out);
    }
}

} // namespace

std::vector<std::pair<std::string, fs::path>> find_install_candidates(const fs::path& root) {
    std::vector<std::pair<std::string, fs::path>> out;
    search(root, {}, 0, out);
    return out;
}

std::string match_key(std::string_view name) {
    // Marks go one byte at a time until none leads the name; only then can the order prefix behind
    // them be found.
    while (has_off_mark(name))
        name.remove_prefix(1);
    return fold_ascii(strip_order_prefix(name));
}

std::vector<ExistingMod> existing_mods(const fs::path& mods_dir) {
    std::vector<ExistingMod> out;
    std::error_code ec;
    for (fs::directory_iterator it(mods_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        const std::string name = sanitize_utf8(it->path().filename().string());
        // status follows links, unlike the check in find_child_folder, so a link to a folder
        // counts as an installed mod.
        if (name.starts_with(".") || !fs::is_directory(it->status(sec))) continue;
        out.push_back({match_key(name), name});
    }
    return out;
}

Result<Inspection> open_install_session(const fs::path& mods_dir, const std::string& source,
                                        std::optional<DownloadInfo> download, const UnpackLimits& limits) {
    std::lock_guard lock(mods_lock());
    std::optional<fs::path> staging;
    auto result = open_locked(mods_dir, source, download, limits, staging);
    if (!result && staging) {
        std::error_code ignored;
        fs::remove_all(*staging, ignored);
    }
    // Needed on success and failure alike, or progress_json would go on reporting the finished
    // unpacking.
    clear_progress();
    return result;
}

std::string inspection_to_json(const Inspection& in) {
    // Starting from an array makes an empty list come out as [] and not null. A candidate's "rel"
    // is empty when the source's root is itself the mod.
    ojson candidates = ojson::array();
    for (const Candidate& c : in.candidates) {
        ojson j;
        j["rel"] = c.rel;
        j["name"] = c.name;
        j["has_romfs"] = c.has_romfs;
        j["has_exefs"] = c.has_exefs;
        j["patches"] = c.patches;
        j["dlls"] = c.dlls;
        j["files"] = c.files;
        j["bytes"] = c.bytes;
        j["exists"] = c.exists;
        candidates.push_back(std::move(j));
    }
    ojson j;
    j["session"] = in.session;
    j["source"] = in.source;
    j["candidates"] = std::move(candidates);
    return compact_json(j);
}

} // namespace tervalis::mods
