/*
 * Builds the page's picture of the mods folder: which mods there are, what they hold, whether they
 * are on and which of them replace the same files. list_mods() first restores folders left behind
 * by an interrupted reorder, then reads the game's settings, walks the folders, and compares romfs
 * paths in priority order; mod_list_json() turns the result into JSON. Files inside a mod are
 * optional, and an unreadable one leaves its fields at their defaults instead of failing the list.
 * The name, setting and path helpers are shared with the code that changes mods.
 */
#include "mods/mod_list.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "file_io.h"
#include "install_sessions.h"
#include "platform/env.h"
#include "text.h"

namespace tervalis::mods {
namespace fs = std::filesystem;

namespace {

bool is_dir_following(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
}

// Removes blanks inside the text too, so "o n" becomes "on".
std::string drop_unicode_space(std::string_view text) {
    std::u32string cps = decode_utf8(text);
    std::erase_if(cps, is_unicode_space);
    return encode_utf8(cps);
}

// True for exactly 16 hex digits, in either case, whose value is not kGameProgramId. The walk
// skips such folders. Sixteen digits of 4 bits just fill v, so it cannot overflow.
bool is_hex16_other_title(std::string_view name) {
    if (name.size() != 16) return false;
    uint64_t v = 0;
    for (char c : name) {
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
        if (d < 0) return false;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    return v != kGameProgramId;
}

// The part of an INI value after "=": quoted text kept exactly, else up to a
// comment mark that follows a blank.
std::string ini_value(std::string_view rest) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
        rest.remove_prefix(1);
        // Text after the closing quote is ignored. Without a closing quote the rest is taken as it
        // stands, trimmed.
        const size_t close = rest.find('"');
        return std::string(close == std::string_view::npos ? trim(rest) : rest.substr(0, close));
    }
    // Starts at 1 because a mark counts only after a blank: "last ; note" gives "last", while
    // "a#b" stays whole.
    for (size_t i = 1; i < rest.size(); ++i)
        if ((rest[i] == '#' || rest[i] == ';') && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
            rest = rest.substr(0, i);
            break;
        }
    return std::string(trim(rest));
}

struct Manifest {
    std::optional<std::string> name, version, author, description;
};

// All or nothing: a file that is too large, is not an object, repeats a member or gives one of
// these four a wrong type yields an empty manifest. A null or blank member just leaves its own
// field unset.
Manifest read_manifest(const fs::path& file) {
    const auto bytes = read_file_limited(file, kModTextLimit);
    if (!bytes) return {};
    const auto doc = parse_json_marking_repeats(*bytes);
    if (!doc || !doc->is_object() || !repeated_members(*doc).empty()) return {};
    Manifest m;
    const std::pair<const char*, std::optional<std::string> Manifest::*> members[] = {
        {"name", &Manifest::name},
        {"version", &Manifest::version},
        {"author", &Manifest::author},
        {"description", &Manifest::description}};
    for (const auto& [key, field] : members) {
        const auto it = doc->find(key);
        if (it == doc->end() || it->is_null()) continue;
        if (!it->is_string()) return {};
        const auto& text = it->get_ref<const std::string&>();
        // Trimmed only for the test; the text is kept with its blanks.
        if (!trim(text).empty()) m.*field = text;
    }
    return m;
}

// More lenient than read_manifest(): a member of the wrong type is passed over and the others
// still count.
void read_source(const fs::path& file, ModItem& item) {
    const auto bytes = read_file_limited(file, kModTextLimit);
    if (!bytes) return;
    const auto doc = parse_json_marking_repeats(*bytes);
    if (!doc || !doc->is_object()) return;
    if (auto it = doc->find("gamebanana_id"); it != doc->end() && it->is_string())
        item.gamebanana_id = it->get<std::string>();
    if (auto it = doc->find("page_url"); it != doc->end() && it->is_string()) {
        const auto& url = it->get_ref<const std::string&>();
        if (url.starts_with("https://")) item.page_url = url;
    }
    // A negative number or a fraction is not unsigned and is passed over.
    if (auto it = doc->find("updated_at"); it != doc->end() && it->is_number_unsigned())
        item.source_updated = it->get<uint64_t>();
}

// Answers the picture as a data URL, so the page needs no access to the file itself.
std::optional<std::string> read_thumb(const fs::path& mod_dir) {
    static const std::pair<const char*, const char*> kThumbs[] = {{"thumb.png", "image/png"},
                                                                  {"thumb.jpg", "image/jpeg"},
                                                                  {"thumb.jpeg", "image/jpeg"},
                                                                  {"thumb.webp", "image/webp"}};
    // The table's order decides when several pictures exist. One that is too large gives way to
    // the next name, but a failed read ends the search with no picture.
    for (const auto& [name, type] : kThumbs) {
        const fs::path p = mod_dir / name;
        std::error_code ec;
        if (!fs::is_regular_file(fs::status(p, ec))) continue;
        const auto size = fs::file_size(p, ec);
        if (ec || size > kThumbLimit) continue;
        // The limit is passed again because the file may have grown since its size was read.
        const auto bytes = read_file_limited(p, kThumbLimit);
        if (!bytes) return std::nullopt;
        return std::string("data:") + type + ";base64," + base64(*bytes);
    }
    return std::nullopt;
}

std::string extension_of(const std::string& name) {
    const size_t dot = name.rfind('.');
    // A dot in first place marks a hidden name, not an extension: ".ips" gives nothing,
    // "Fix.IPS32" gives "ips32".
    if (dot == std::string::npos || dot == 0) return {};
    return fold_ascii(std::string_view(name).substr(dot + 1));
}

// Walks with its own stack instead of recursion, so deep folders cannot exhaust the call stack. A
// folder that cannot be read is passed over and the rest still counted.
void count_exefs(const fs::path& exefs, ModItem& item) {
    std::vector<fs::path> stack{exefs};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code sec;
            // symlink_status() does not follow links, so a linked folder is not entered and the
            // walk cannot loop.
            if (fs::is_directory(it->symlink_status(sec))) {
                if (!name.starts_with(".")) stack.push_back(it->path());
                continue;
            }
            const std::string ext = extension_of(name);
            if (ext == "ips" || ext == "ips32" || ext == "pchtxt")
                ++item.patches;
            else if (ext == "dll")
                ++item.dlls;
            else if (ext == "sites")
                ++item.sites;
        }
    }
}

// Undoes a reorder that stopped between its two passes: ".tv-reorder-0-02-Foo" becomes "02-Foo"
// again. Answers how many folders were renamed. The caller must hold mods_lock(), or it could take
// a running reorder's folders for leftovers.
uint32_t recover_reorder_leftovers(const fs::path& mods_dir) {
    static constexpr std::string_view kLead = ".tv-reorder-";
    // Names are gathered before renaming starts, because a directory that changes during iteration
    // may or may not show the new entries.
    std::vector<std::string> leftovers;
    std::error_code ec;
    for (fs::directory_iterator it(mods_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kLead)) leftovers.push_back(name);
    }
    // Sorted so that the outcome does not depend on directory order when two leftovers want the
    // same name.
    std::sort(leftovers.begin(), leftovers.end());
    uint32_t recovered = 0;
    for (const std::string& name : leftovers) {
        // The search starts behind the lead, so it finds the dash after the index and not one
        // inside the old name.
        const size_t dash = name.find('-', kLead.size());
        if (dash == std::string::npos) continue;
        const std::string old = name.substr(dash + 1);
        std::string target = old;
        std::error_code sec;
        // A taken name gets a number: "02-Foo", then "02-Foo (2)", "02-Foo (3)". The link itself
        // is tested, so a broken link also counts as taken.
        for (int n = 2; fs::exists(fs::symlink_status(mods_dir / target, sec)); ++n)
            target = old + " (" + std::to_string(n) + ")";
        std::error_code rec;
        fs::rename(mods_dir / name, mods_dir / target, rec);
        if (!rec) ++recovered;
    }
    return recovered;
}

} // namespace

fs::path mods_dir_of(const fs::path& game_dir) {
    return game_dir / "mods";
}

// An environment variable comes before the file: "fs" and "mod_priority" are looked up as
// ZELK_FS_MOD_PRIORITY. Section and key must be given in lower case, since the file's names are
// folded before the comparison.
std::optional<std::string> read_game_ini_key(const fs::path& game_dir, std::string_view section,
                                             std::string_view key) {
    std::string var = "ZELK_";
    for (char c : section)
        var += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    var += '_';
    for (char c : key)
        var += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // A variable that is set but blank still decides, giving an empty text; one that is not valid
    // UTF-8 is ignored and the file is read.
    if (auto env = platform::get_env(var.c_str()); env && is_valid_utf8(*env)) return std::string(trim(*env));

    const auto bytes = read_file(game_dir / "Tervalis.ini");
    if (!bytes) return std::nullopt;
    std::string text = sanitize_utf8(*bytes);
    // With a byte order mark in front, a "[section]" on the first line would not begin with "["
    // and would be missed.
    while (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);

    std::string current;
    std::optional<std::string> found;
    std::string_view rest = text;
    // The whole file is read even after a match, so the last matching line wins, also when a
    // section appears twice.
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            const size_t close = line.find(']');
            // A header without "]" is ignored and the section before it goes on.
            if (close != std::string_view::npos) current = fold_ascii(trim(line.substr(1, close - 1)));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (current == section && fold_ascii(trim(line.substr(0, eq))) == key)
            found = ini_value(line.substr(eq + 1));
    }
    return found;
}

std::string_view strip_order_prefix(std::string_view name) {
    // At least four characters are asked for so that something remains: "01-Foo" gives "Foo", but
    // "01-" stays "01-".
    if (name.size() >= 4 && name[0] >= '0' && name[0] <= '9' && name[1] >= '0' && name[1] <= '9' &&
        name[2] == '-')
        return name.substr(3);
    return name;
}

// False for an empty name, which is what ends the loops that strip marks one by one.
bool has_off_mark(std::string_view name) {
    return !name.empty() && (name[0] == '-' || name[0] == '_');
}

namespace {

// An empty path stands for failure, for instance when the path does not exist, so callers test for
// it.
fs::path real_path(const fs::path& p) {
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    return ec ? fs::path() : real;
}

// Both paths must already be resolved. They are compared part by part, and a path equal to the
// root counts as inside.
bool inside(const fs::path& real, const fs::path& root) {
    auto r = real.begin();
    for (auto m = root.begin(); m != root.end(); ++m, ++r)
        if (r == real.end() || *m != *r) return false;
    return true;
}

// Links to folders outside the mods folder are followed, as the runtime does;
// a link to a folder inside it is left out, since that folder is listed where
// it really is. Every real folder is entered once, so links can neither loop
// nor multiply the walk.
void find_mods_once(const fs::path& folder, const std::string& rel, int depth, bool off, const fs::path& root,
                    std::set<fs::path>& entered, std::vector<FoundMod>& out) {
    // The starting folder itself is not a mod, even with a romfs folder in it. Below it, a folder
    // with either part is listed and not searched further, so a mod nested in another mod does not
    // appear.
    if (depth > 0) {
        if (is_dir_following(folder / "romfs") || is_dir_following(folder / "exefs")) {
            out.push_back({rel, folder, off});
            return;
        }
        // Folders four levels down are still tested but not searched: "A/B/C/D" can be a mod,
        // "A/B/C/D/E" is not found.
        if (depth > 3) return;
    }
    std::vector<std::pair<std::string, fs::path>> subdirs;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (fs::is_directory(it->status(sec)))
            subdirs.emplace_back(it->path().filename().string(), it->path());
    }
    // Directory order varies between systems. Sorting fixes the order of the list and which of two
    // links to the same folder gets listed.
    std::sort(subdirs.begin(), subdirs.end());
    for (const auto& [raw, path] : subdirs) {
        const std::string name = sanitize_utf8(raw);
        // Names with a leading dot are skipped, which also hides a reorder's temporary folders.
        if (name.empty() || name.starts_with(".") || is_hex16_other_title(name)) continue;
        const fs::path real = real_path(path);
        std::error_code sec;
        if (real.empty() || (fs::is_symlink(fs::symlink_status(path, sec)) && inside(real, root))) continue;
        if (!entered.insert(real).second) continue;
        // The off state is handed down, so a mark on a parent switches off the mods below it too.
        find_mods_once(path, rel.empty() ? name : rel + "/" + name, depth + 1, off || has_off_mark(name),
                       root, entered, out);
    }
}

} // namespace

void find_mod_folders(const fs::path& folder, const std::string& rel, int depth, bool off,
                      std::vector<FoundMod>& out) {
    std::set<fs::path> entered;
    const fs::path root = real_path(folder);
    // The root counts as entered from the start. A link to the game folder would otherwise lead to
    // "mods" again, which is a real folder there and so not caught by the link test.
    if (!root.empty()) entered.insert(root);
    find_mods_once(folder, rel, depth, off, root, entered, out);
}

// The part must lie strictly below the mod: a link to the mod's own folder is refused, and so is a
// path that cannot be resolved.
bool part_inside_mod(const fs::path& mod_dir, const fs::path& part) {
    const fs::path mod = real_path(mod_dir), real = real_path(part);
    return !mod.empty() && !real.empty() && real != mod && inside(real, mod);
}

// Calls visit for each file below the folder with its "/"-separated relative name, its path for
// opening and its size. Links are left out, both files and folders, and the order is not sorted.
void for_each_part_file(const fs::path& folder, const PartFileVisitor& visit) {
    std::vector<std::pair<fs::path, std::string>> stack{{folder, {}}};
    while (!stack.empty()) {
        // Moved out before the loop, because pushing subfolders may reallocate the stack.
        auto [dir, rel] = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            const fs::file_status st = it->symlink_status(sec);
            if (sec || fs::is_symlink(st)) continue;
            const std::string name = sanitize_utf8(it->path().filename().string());
            std::string child = rel.empty() ? name : rel + "/" + name;
            if (fs::is_directory(st)) {
                stack.emplace_back(it->path(), std::move(child));
                continue;
            }
            const auto size = it->file_size(sec);
            // A file whose size cannot be read is still reported, with size 0.
            visit(std::move(child), it->path(), sec ? 0 : size);
        }
    }
}

// Adds to the counters without clearing them, so one total can run over several folders. A null
// paths collects no names.
void walk_part_files(const fs::path& folder, uint64_t& files, uint64_t& bytes,
                     std::vector<std::string>* paths) {
    for_each_part_file(folder, [&](std::string rel, const fs::path&, uint64_t size) {
        ++files;
        bytes += size;
        if (paths) paths->push_back(std::move(rel));
    });
}

// A missing, oversized or badly encoded file leaves the switches at their defaults, as does a key
// that is not mentioned. When a key is repeated, the last line counts.
PartSwitches read_mod_ini(const fs::path& mod_dir) {
    PartSwitches sw;
    const auto bytes = read_file_limited(mod_dir / "mod.ini", kModTextLimit);
    if (!bytes || !is_valid_utf8(*bytes)) return sw;
    std::string_view rest = *bytes;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Here a comment mark cuts the line wherever it stands, unlike in ini_value().
        line = line.substr(0, line.find_first_of("#;"));
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = fold_ascii(drop_unicode_space(line.substr(0, eq)));
        const std::string value = fold_ascii(drop_unicode_space(line.substr(eq + 1)));
        // Only these four words switch a part off. Other values mean on, even an empty one as in
        // "romfs =".
        const bool on = !(value == "0" || value == "no" || value == "off" || value == "false");
        if (key == "romfs")
            sw.romfs = on;
        else if (key == "exefs")
            sw.exefs = on;
    }
    return sw;
}

std::string mod_ini_text(bool romfs, bool exefs) {
    // The comment line contains "=" signs itself, but read_mod_ini() cuts it at the "#" and finds
    // no key there.
    return std::string("# Written by the launcher's Mods page. on = this part of the mod is used, off = it "
                       "is left out.\n") +
           "romfs = " + (romfs ? "on" : "off") + "\nexefs = " + (exefs ? "on" : "off") + "\n";
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounded up to whole groups of three: 5 bytes need (5 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte above 127 would otherwise set the upper
        // bits of v.
        const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += kAlphabet[(v >> s) & 63];
    }
    // Padding fills the last group: one byte left gives two characters and "==", two give three
    // and "=". "M" becomes "TQ==".
    if (const size_t left = bytes.size() - i) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

ModList list_mods(const fs::path& game_dir) {
    // Reordering holds the same lock, so the leftovers found below cannot belong to a rename in
    // progress.
    std::lock_guard lock(mods_lock());
    ModList list;
    const fs::path mods_dir = mods_dir_of(game_dir);
    std::error_code ec;
    list.mods_dir = sanitize_utf8(fs::absolute(mods_dir, ec).lexically_normal().string());
    // Has to come before the walk, which skips the temporary names and would leave those mods out
    // of the list.
    list.recovered = recover_reorder_leftovers(mods_dir);

    const auto setting = [&](std::string_view section, std::string_view key) {
        return read_game_ini_key(game_dir, section, key).value_or(std::string());
    };
    // Compared exactly, as in reorder_mods(), so that both agree on the direction. Anything but
    // "last" means "first".
    list.priority = setting("fs", "mod_priority") == "last" ? "last" : "first";
    list.exact_case = equals_folded(setting("fs", "mod_name_case"), "exact");
    list.exefs_order = equals_folded(setting("mods", "exefs_order"), "alternate") ? "alternate" : "lower";
    const std::string dll = fold_ascii(setting("fs", "dll_mods"));
    // A missing setting reads as empty text and so leaves DLL mods on.
    list.dll_mods = !(dll == "0" || dll == "no" || dll == "off" || dll == "false");

    std::vector<FoundMod> found;
    find_mod_folders(mods_dir, {}, 0, false, found);

    // These two share their index with found and, until the final sort, with list.mods.
    std::vector<std::vector<std::string>> romfs_lists(found.size());
    std::vector<bool> in_clashes(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        const FoundMod& f = found[i];
        ModItem item;
        item.folder = f.rel;
        const Manifest manifest = read_manifest(f.path / "mod.json");
        const PartSwitches sw = read_mod_ini(f.path);
        item.romfs_on = sw.romfs;
        item.exefs_on = sw.exefs;
        item.has_romfs = is_dir_following(f.path / "romfs");
        item.has_exefs = is_dir_following(f.path / "exefs");
        // A part that is a link out of the mod's folder is shown but not walked.
        const bool walk_romfs = item.has_romfs && part_inside_mod(f.path, f.path / "romfs");
        const bool walk_exefs = item.has_exefs && part_inside_mod(f.path, f.path / "exefs");
        if (walk_exefs) count_exefs(f.path / "exefs", item);
        if (walk_romfs) walk_part_files(f.path / "romfs", item.romfs_files, item.bytes, &romfs_lists[i]);
        if (walk_exefs) {
            // The number of exefs files is not kept, but their size goes into the same total as
            // the romfs files.
            uint64_t unused = 0;
            walk_part_files(f.path / "exefs", unused, item.bytes, nullptr);
        }
        read_source(f.path / "source.json", item);
        // Without a slash rfind() gives npos, and npos + 1 is 0, so the whole name is taken.
        const std::string_view last = std::string_view(f.rel).substr(f.rel.rfind('/') + 1);
        if (manifest.name) {
            item.name = *manifest.name;
        } else {
            // Without a name in the manifest the folder name serves, stripped of marks and number:
            // "-03-Foo" is shown as "Foo".
            std::string_view n = last;
            while (has_off_mark(n))
                n.remove_prefix(1);
            item.name = std::string(strip_order_prefix(n));
        }
        item.version = manifest.version;
        item.author = manifest.author;
        item.description = manifest.description;
        item.top_level = f.rel.find('/') == std::string::npos;
        item.thumb = read_thumb(f.path);
        item.off_by_name = f.off;
        // Set only when the mark is on a parent alone: true for "-Pack/Foo", false for
        // "-Pack/-Foo". It matches the case in which set_mod_parts() refuses and the parent must
        // be renamed.
        item.off_by_parent = f.off && !has_off_mark(last);
        // A mod whose romfs is not in use replaces nothing, so it must not show up in a clash.
        in_clashes[i] = item.has_romfs && item.romfs_on && !item.off_by_name;
        if (!in_clashes[i]) romfs_lists[i].clear();
        list.mods.push_back(std::move(item));
    }

    // Priority order over walk positions; the first in it wins every clash.
    std::vector<size_t> order(found.size());
    // Positions are sorted instead of the mods, because the path lists and clash keys still refer
    // to walk positions.
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // With "first" the lowest name comes to the front, with "last" the highest: of "01-A" and
    // "02-B" the winner is "01-A" or "02-B". The second sort ignores ASCII case, and names equal
    // in that respect keep their walk order.
    if (list.priority == "first") {
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return list.mods[a].folder < list.mods[b].folder; });
    } else {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return fold_ascii(list.mods[a].folder) > fold_ascii(list.mods[b].folder);
        });
    }

    // Maps a path to the first mod that has it. The stored pointers lead into romfs_lists, which
    // must not change from here on.
    std::unordered_map<std::string, std::pair<size_t, const std::string*>> owners;
    std::map<std::pair<size_t, size_t>, ModClash> pairs; // keyed by walk positions
    for (size_t mod : order) {
        if (!in_clashes[mod]) continue;
        for (const std::string& path : romfs_lists[mod]) {
            // Mods come in priority order, so the one that inserts a path is its winner. Unless
            // exact case is set, "A.bin" and "a.bin" are the same path.
            auto [it, fresh] = owners.try_emplace(list.exact_case ? path : fold_ascii(path), mod, &path);
            if (fresh) continue;
            // Losers are paired with the winner only: if A, B and C share a file, the pairs are
            // A-B and A-C, not B-C.
            ModClash& clash = pairs[{it->second.first, mod}];
            ++clash.files;
            // The example shows the winner's spelling of the path, and the count above goes on
            // after the examples are full.
            if (clash.examples.size() < kClashExamples) clash.examples.push_back(*it->second.second);
        }
    }
    // Must run before the mods are moved out below, since it reads their folder names by walk
    // position.
    for (auto& [key, clash] : pairs) {
        clash.winner = list.mods[key.first].folder;
        clash.loser = list.mods[key.second].folder;
        list.clashes.push_back(std::move(clash));
    }

    std::vector<ModItem> sorted;
    sorted.reserve(order.size());
    for (size_t mod : order)
        sorted.push_back(std::move(list.mods[mod]));
    list.mods = std::move(sorted);
    return list;
}

namespace {

// An unset value becomes null, so the page can tell it from an empty text.
ojson opt(const std::optional<std::string>& v) {
    return v ? ojson(sanitize_utf8(*v)) : ojson(nullptr);
}

} // namespace

// Text read from disk is made valid UTF-8 on its way into the JSON; mods_dir was already treated
// in list_mods(). The mods keep the order of the list, strongest first.
ojson mod_list_json(const ModList& list) {
    ojson mods = ojson::array();
    for (const ModItem& m : list.mods) {
        ojson j;
        j["folder"] = sanitize_utf8(m.folder);
        j["name"] = sanitize_utf8(m.name);
        j["version"] = opt(m.version);
        j["author"] = opt(m.author);
        j["description"] = opt(m.description);
        j["thumb"] = opt(m.thumb);
        j["top_level"] = m.top_level;
        j["off_by_name"] = m.off_by_name;
        j["off_by_parent"] = m.off_by_parent;
        j["has_romfs"] = m.has_romfs;
        j["has_exefs"] = m.has_exefs;
        j["romfs_on"] = m.romfs_on;
        j["exefs_on"] = m.exefs_on;
        j["patches"] = m.patches;
        j["dlls"] = m.dlls;
        j["sites"] = m.sites;
        j["romfs_files"] = m.romfs_files;
        j["bytes"] = m.bytes;
        j["gamebanana_id"] = opt(m.gamebanana_id);
        j["page_url"] = opt(m.page_url);
        j["source_updated"] = m.source_updated ? ojson(*m.source_updated) : ojson(nullptr);
        mods.push_back(std::move(j));
    }
    ojson clashes = ojson::array();
    for (const ModClash& c : list.clashes) {
        ojson examples = ojson::array();
        for (const std::string& e : c.examples)
            examples.push_back(sanitize_utf8(e));
        clashes.push_back(ojson{{"winner", sanitize_utf8(c.winner)},
                                {"loser", sanitize_utf8(c.loser)},
                                {"files", c.files},
                                {"examples", std::move(examples)}});
    }
    ojson j;
    j["mods_dir"] = list.mods_dir;
    j["mods"] = std::move(mods);
    j["clashes"] = std::move(clashes);
    j["priority"] = list.priority;
    j["exact_case"] = list.exact_case;
    j["dll_mods"] = list.dll_mods;
    j["exefs_order"] = list.exefs_order;
    j["recovered"] = list.recovered;
    return j;
}

} // namespace tervalis::mods
