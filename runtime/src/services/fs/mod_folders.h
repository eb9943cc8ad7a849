#pragma once
// The mods folder as the runtime reads it; the rules are shared with the launcher's Mods page.
// A mod folder lies one to four levels below the mods folder and holds "romfs" or "exefs";
// names beginning with "." and other titles' 16-hex-digit folders are passed over; a name
// beginning with "-" or "_" switches off every mod at or below it; "mod.ini" switches parts.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {
struct SitesList;
}

namespace zelk::services::fs {

inline constexpr uint64_t kGameProgramId = 0x04005A5A3C3CE000ull;

struct ModInfo {
    std::string name;           // display name: folder name without "-"/"_" marks and order prefix
    std::string folder;         // path below the mods folder, "/"-separated
    std::filesystem::path path; // full host path
    bool off_by_name = false;
    bool has_romfs = false, has_exefs = false;
    bool romfs_on = true, exefs_on = true;
    bool exefs_patches = false; // ".ips", ".ips32" or ".pchtxt" files below "exefs"
    // The part is used by the runtime: present, switched on and not off by name.
    bool romfs_used() const { return has_romfs && romfs_on && !off_by_name; }
    bool exefs_used() const { return has_exefs && exefs_on && !off_by_name; }
};

// The settings that decide how mods combine (the launcher reads the same keys).
struct ModSettings {
    std::filesystem::path mods_dir = "mods"; // [fs] mods
    bool priority_last = false;              // [fs] mod_priority is exactly "last"
    bool exact_case = false;                 // [fs] mod_name_case is "exact" in any case
    bool exefs_order_alternate = false;      // [mods] exefs_order is "alternate" in any case
    bool dll_mods = true;                    // [fs] dll_mods is not 0/no/off/false
};
ModSettings read_mod_settings();

struct ModIniSwitches {
    bool romfs_on = true, exefs_on = true;
};
// "mod.ini" text: "#"/";" start comments anywhere, white space is dropped everywhere in key and
// value, "0", "no", "off", "false" mean off; text that is not UTF-8 leaves both parts on.
ModIniSwitches parse_mod_ini(std::string_view text);
ModIniSwitches read_mod_ini(const std::filesystem::path& mod_folder);
// Writes the three-line "mod.ini" through "mod.ini.tmp" and a replacing rename. False with
// "Could not write mod.ini: " and the system's text in *error.
bool write_mod_ini(const std::filesystem::path& mod_folder, bool romfs_on, bool exefs_on, std::string* error);

std::string_view strip_order_prefix(std::string_view name);

struct FoundMod {
    std::string rel;
    std::filesystem::path path;
    bool off = false;
};
// Appends every mod folder at or below `folder` (walk order: names in byte order).
void find_mod_folders(const std::filesystem::path& folder, const std::string& rel, int depth, bool off,
                      std::vector<FoundMod>& out);

// Every mod of the mods folder in priority order: the first mod wins every clash.
std::vector<ModInfo> scan_mods(const ModSettings& settings);
// The same with the settings of the configuration, read afresh each call.
std::vector<ModInfo> mods_snapshot();

// Hook sites that a mod's "exefs/**/*.sites" lists and that the build's list lacks.
int missing_hook_sites(const ModInfo& mod, const SitesList& build_sites);
// This build's list: beside the executable, named after it with ".sites".
const SitesList& build_hook_sites();
// Logs the warning for a mod whose hook sites are missing and adds its notice lines.
void report_missing_hook_sites(const ModInfo& mod, int missing);

} // namespace zelk::services::fs
