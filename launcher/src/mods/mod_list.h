// The game's "mods" folder as the Mods page sees it: every mod with its parts,
// switches, counts and thumbnail, and the RomFS clashes between mods.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_read.h"

namespace tervalis::mods {

inline constexpr uint64_t kGameProgramId = 0x04005A5A3C3CE000ull;
inline constexpr uint64_t kThumbLimit = 2097152;
inline constexpr size_t kClashExamples = 20;

struct ModItem {
    std::string folder;
    std::string name;
    std::optional<std::string> version, author, description, thumb;
    bool top_level = false, off_by_name = false, off_by_parent = false;
    bool has_romfs = false, has_exefs = false, romfs_on = true, exefs_on = true;
    uint32_t patches = 0, dlls = 0, sites = 0;
    uint64_t romfs_files = 0, bytes = 0;
    std::optional<std::string> gamebanana_id, page_url;
    std::optional<uint64_t> source_updated;
};

struct ModClash {
    std::string winner, loser;
    uint32_t files = 0;
    std::vector<std::string> examples;
};

struct ModList {
    std::string mods_dir;
    std::vector<ModItem> mods;
    std::vector<ModClash> clashes;
    std::string priority = "first";
    bool exact_case = false;
    bool dll_mods = true;
    std::string exefs_order = "lower";
    uint32_t recovered = 0;
};

struct FoundMod {
    std::string rel;
    std::filesystem::path path;
    bool off = false;
};

struct PartSwitches {
    bool romfs = true, exefs = true;
};

std::filesystem::path mods_dir_of(const std::filesystem::path& game_dir);

// The game INI value of one key (section and key in lower case), the
// "ZELK_<SECTION>_<KEY>" environment variable first.
std::optional<std::string> read_game_ini_key(const std::filesystem::path& game_dir, std::string_view section,
                                             std::string_view key);

std::string_view strip_order_prefix(std::string_view name);
// "_Old" and "-X" switch off the mods at or below them.
bool has_off_mark(std::string_view name);

// Mod folders one to four levels below `folder`; links to folders are
// followed, each real folder entered once.
void find_mod_folders(const std::filesystem::path& folder, const std::string& rel, int depth, bool off,
                      std::vector<FoundMod>& out);
// Whether the part folder (romfs, exefs), links resolved, lies inside the mod's folder.
bool part_inside_mod(const std::filesystem::path& mod_dir, const std::filesystem::path& part);
// Every file below the folder, links neither counted nor entered.
using PartFileVisitor =
    std::function<void(std::string rel, const std::filesystem::path& path, uint64_t size)>;
void for_each_part_file(const std::filesystem::path& folder, const PartFileVisitor& visit);
void walk_part_files(const std::filesystem::path& folder, uint64_t& files, uint64_t& bytes,
                     std::vector<std::string>* paths);

PartSwitches read_mod_ini(const std::filesystem::path& mod_dir);
std::string mod_ini_text(bool romfs, bool exefs);

std::string base64(std::string_view bytes);

// Takes mods_lock for its whole run; never fails.
ModList list_mods(const std::filesystem::path& game_dir);
ojson mod_list_json(const ModList& list);

} // namespace tervalis::mods
