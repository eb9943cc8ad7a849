/*
 * Finds the mod folders below the configured directory, reads their switches and describes each as
 * a ModInfo in sorted order. A scan walks the tree first, then looks into each found folder for
 * its parts, its mod.ini and its patch files. The folder and its mod.ini are read again on every
 * scan, so changes show up in the next snapshot. Separately, a mod's hook sites are compared with
 * the list belonging to the running executable, which is loaded once and kept.
 */
#include "services/fs/mod_folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/config.h"
#include "core/log.h"
#include "guest/site_list.h"
#include "platform/process.h"
#include "services/fs/notices.h"

namespace zelk::services::fs {
namespace sfs = std::filesystem;

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
std::string lower_copy(std::string_view s) {
    std::string o(s);
    for (char& c : o)
        c = lower(c);
    return o;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        // The lead byte sets how many bytes follow, and the range of the first of them shuts out
        // the invalid forms: E0 80 80 is overlong, ED A0 80 is a surrogate, and F4 90 80 80 lies
        // beyond U+10FFFF.
        unsigned char c = b[i];
        int need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80)
            need = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            need = 1;
        else if (c == 0xE0)
            need = 2, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            need = 2;
        else if (c == 0xED)
            need = 2, hi = 0x9F;
        else if (c == 0xF0)
            need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3)
            need = 3;
        else if (c == 0xF4)
            need = 3, hi = 0x8F;
        else
            return false;
        for (int k = 1; k <= need; ++k) {
            if (i + k >= s.size()) return false;
            unsigned char d = b[i + k];
            if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return false;
        }
        i += size_t(need) + 1;
    }
    return true;
}

bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Follows symbolic links, so a linked folder counts as a folder. Errors read as "no".
bool is_dir_following(const sfs::path& p) {
    std::error_code ec;
    return sfs::is_directory(p, ec) && !ec;
}

bool other_titles_folder(std::string_view name) {
    // Sixteen hex digits fill the 64-bit value exactly, so the shift below cannot lose any. A
    // folder named with this game's own ID gives false and is searched like any other.
    if (name.size() != 16) return false;
    uint64_t v = 0;
    for (char c : name) {
        int d = (c >= '0' && c <= '9')                 ? c - '0'
                : (lower(c) >= 'a' && lower(c) <= 'f') ? lower(c) - 'a' + 10
                                                       : -1;
        if (d < 0) return false;
        v = v << 4 | uint64_t(d);
    }
    return v != kGameProgramId;
}

// Files below "exefs" with the extension, sub-folders beginning with "." not entered.
std::vector<sfs::path> exefs_files(const sfs::path& exefs, const char* extension) {
    std::vector<sfs::path> out;
    std::error_code ec;
    sfs::recursive_directory_iterator it(exefs, sfs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (it->is_directory(ec)) {
            // Stops the iterator from entering this folder on its next step.
            if (!name.empty() && name[0] == '.') it.disable_recursion_pending();
            continue;
        }
        size_t dot = name.rfind('.');
        // A leading dot starts a hidden name, not an extension, so ".ips" is passed over.
        if (dot == std::string::npos || dot == 0) continue;
        std::string ext = lower_copy(std::string_view(name).substr(dot + 1));
        // A null extension selects the three patch formats. A given one must be lower case, since
        // ext has been lowered.
        if (extension ? ext == extension : (ext == "ips" || ext == "ips32" || ext == "pchtxt"))
            out.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the result the same on each run.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

ModSettings read_mod_settings() {
    ModSettings s;
    s.mods_dir = platform::native_path(get_string("fs", "mods", "mods"));
    // Only the exact word "last" switches the order; other values mean first.
    s.priority_last = get_string("fs", "mod_priority", "first") == "last";
    s.exact_case = lower_copy(get_string("fs", "mod_name_case", "")) == "exact";
    s.exefs_order_alternate = lower_copy(get_string("mods", "exefs_order", "lower")) == "alternate";
    std::string dll = lower_copy(get_string("fs", "dll_mods", "true"));
    // Anything but these four words leaves DLL mods on, an empty value included.
    s.dll_mods = !(dll == "0" || dll == "no" || dll == "off" || dll == "false");
    return s;
}

ModIniSwitches parse_mod_ini(std::string_view text) {
    ModIniSwitches sw;
    // Text that is not valid UTF-8 is ignored as a whole and leaves the switches at their
    // defaults.
    if (!valid_utf8(text)) return sw;
    size_t i = 0;
    // The <= lets a last line without a newline through and still ends the loop, as i is then set
    // past the size.
    while (i <= text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view line = text.substr(i, j - i);
        i = j + 1;
        size_t cut = line.find_first_of("#;");
        if (cut != std::string_view::npos) line = line.substr(0, cut);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Drops all white space and lowers the case, so "RomFS = Off" reads as "romfs" and "off".
        // This also removes the carriage return of Windows line endings.
        auto squeeze = [](std::string_view s) {
            std::string o;
            for (char c : s)
                if (!is_space((unsigned char)c)) o += lower(c);
            return o;
        };
        std::string key = squeeze(line.substr(0, eq)), value = squeeze(line.substr(eq + 1));
        // An empty or unknown value means on. If a key appears twice, the later line wins.
        bool on = !(value == "0" || value == "no" || value == "off" || value == "false");
        if (key == "romfs")
            sw.romfs_on = on;
        else if (key == "exefs")
            sw.exefs_on = on;
    }
    return sw;
}

ModIniSwitches read_mod_ini(const sfs::path& mod_folder) {
    std::ifstream in(mod_folder / "mod.ini", std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_mod_ini(ss.str());
}

bool write_mod_ini(const sfs::path& mod_folder, bool romfs_on, bool exefs_on, std::string* error) {
    std::string text =
        "# Written by the launcher's Mods page. on = this part of the mod is used, off = it is left out.\n";
    text += std::string("romfs = ") + (romfs_on ? "on" : "off") + "\n";
    text += std::string("exefs = ") + (exefs_on ? "on" : "off") + "\n";
    // The text goes to a temporary file first, so a failed write leaves the old mod.ini as it was.
    sfs::path tmp = mod_folder / "mod.ini.tmp", target = mod_folder / "mod.ini";
    auto failed = [&](int err) {
        if (error) *error = "Could not write mod.ini: " + std::generic_category().message(err ? err : EIO);
        return false;
    };
    // Cleared so that a call which fails without setting errno is reported as EIO and not as some
    // earlier error.
    errno = 0;
    std::FILE* f = platform::open_file(tmp, "wb");
    if (!f) return failed(errno);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved before fclose, which may change errno. The close itself must also succeed, since
    // buffered text may be written only then.
    int err = errno;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) return failed(err ? err : errno);
    errno = 0;
    if (!platform::rename_file(tmp.string(), target.string())) return failed(errno);
    return true;
}

std::string_view strip_order_prefix(std::string_view name) {
    // "02-Blue" becomes "Blue". At least four characters are needed, so "02-" stays whole instead
    // of turning into an empty name.
    if (name.size() >= 4 && name[0] >= '0' && name[0] <= '9' && name[1] >= '0' && name[1] <= '9' &&
        name[2] == '-')
        return name.substr(3);
    return name;
}

void find_mod_folders(const sfs::path& folder, const std::string& rel, int depth, bool off,
                      std::vector<FoundMod>& out) {
    // Depth 0 is the mods directory itself, which is never taken for a mod. Once a folder counts
    // as a mod, the search goes no deeper into it.
    if (depth > 0) {
        if (is_dir_following(folder / "romfs") || is_dir_following(folder / "exefs")) {
            out.push_back({rel, folder, off});
            return;
        }
        // A folder four levels down, such as "a/b/c/d", is still tested as a mod, but its
        // subfolders are not visited.
        if (depth > 3) return;
    }
    std::vector<std::string> names;
    std::error_code ec;
    sfs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (it->is_directory(ec2) && !ec2) names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name.empty() || name[0] == '.' || other_titles_folder(name)) continue;
        // The off mark is inherited: below "-old", a folder "skin" is off too, although its own
        // name has no mark.
        find_mod_folders(folder / name, rel.empty() ? name : rel + "/" + name, depth + 1,
                         off || name[0] == '-' || name[0] == '_', out);
    }
}

std::vector<ModInfo> scan_mods(const ModSettings& settings) {
    std::vector<FoundMod> found;
    if (is_dir_following(settings.mods_dir)) find_mod_folders(settings.mods_dir, "", 0, false, found);
    std::vector<ModInfo> mods;
    for (const FoundMod& f : found) {
        ModInfo m;
        m.folder = f.rel;
        m.path = f.path;
        m.off_by_name = f.off;
        m.has_romfs = is_dir_following(f.path / "romfs");
        m.has_exefs = is_dir_following(f.path / "exefs");
        ModIniSwitches sw = read_mod_ini(f.path);
        m.romfs_on = sw.romfs_on;
        m.exefs_on = sw.exefs_on;
        if (m.has_exefs) m.exefs_patches = !exefs_files(f.path / "exefs", nullptr).empty();
        std::string_view last = f.rel;
        if (size_t s = last.rfind('/'); s != std::string_view::npos) last = last.substr(s + 1);
        // The marks go before the order prefix, so "_02-Blue" turns into "02-Blue" and then
        // "Blue".
        while (!last.empty() && (last.front() == '-' || last.front() == '_'))
            last.remove_prefix(1);
        m.name = std::string(strip_order_prefix(last));
        mods.push_back(std::move(m));
    }
    // With "last" the folders "a" and "b" come out as "b", "a"; otherwise as "a", "b".
    if (settings.priority_last)
        std::stable_sort(mods.begin(), mods.end(), [](const ModInfo& a, const ModInfo& b) {
            return lower_copy(a.folder) > lower_copy(b.folder);
        });
    else
        std::stable_sort(mods.begin(), mods.end(),
                         [](const ModInfo& a, const ModInfo& b) { return a.folder < b.folder; });
    return mods;
}

std::vector<ModInfo> mods_snapshot() {
    return scan_mods(read_mod_settings());
}

int missing_hook_sites(const ModInfo& mod, const SitesList& build_sites) {
    if (!mod.has_exefs) return 0;
    SitesList wanted;
    // Sites from the mod's .sites files are gathered in one list before they are compared.
    for (const sfs::path& p : exefs_files(mod.path / "exefs", "sites"))
        read_sites_file(p, wanted);
    int missing = 0;
    for (const auto& site : wanted.sites)
        if (!build_sites.sites.count(site)) ++missing;
    return missing;
}

const SitesList& build_hook_sites() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const SitesList* list = [] {
        auto* l = new SitesList();
        std::string exe = platform::executable_path();
        // The list sits beside the executable under the same name: "game.exe" leads to
        // "game.sites". Without an executable path the list stays empty, and every site a mod
        // wants counts as missing.
        if (!exe.empty()) read_sites_file(sfs::path(exe).replace_extension(".sites"), *l);
        return l;
    }();
    return *list;
}

void report_missing_hook_sites(const ModInfo& mod, int missing) {
    if (missing <= 0) return;
    log_message(
        LOG_WARN, "mods",
        "%s: %d of its hook sites (exefs/*.sites) are not in this build: its hooks will not run. Run Set up.",
        mod.name.c_str(), missing);
    // snprintf cuts a text longer than 1023 characters, so a very long mod name shortens this
    // notice but not the mod notice below.
    char line[1024];
    std::snprintf(
        line, sizeof line,
        "%s: %d of its hook sites (exefs/*.sites) are not in this build: its hooks will not run. Run Set up.",
        mod.name.c_str(), missing);
    add_notice(line);
    add_mod_notice(mod.name + ": run Set up (its hook sites are not in this build)");
}

} // namespace zelk::services::fs
