/*
 * Gathers the mods, their switches and the outcome of the RomFS merge into one JSON document. The
 * mod list is walked first, because it also yields the folder names that translate the merged
 * tree's origin numbers into winners. The overload without arguments fills in the inputs from the
 * current configuration.
 */
#include "services/mods/mods_report.h"

#include <nlohmann/json.hpp>

#include <map>

#include "services/fs/romfs_image.h"
#include "services/mods/code_mods.h"

namespace zelk::services::mods {

std::string mods_report_json(const std::vector<fs::ModInfo>& mods, const fs::RomfsSources& sources,
                             const SitesList& build_sites) {
    using Json = nlohmann::ordered_json;
    Json list = Json::array();
    // A folder's position has to equal the origin number in the tree, so mods whose romfs part is
    // unused are skipped. With A, B (unused) and C the list is A, C, and origin 1 means C.
    std::vector<std::string> romfs_folders; // by RomFS origin
    int order = 0;
    for (const fs::ModInfo& m : mods) {
        if (m.romfs_used()) romfs_folders.push_back(m.folder);
        // Made an array up front, so a mod without used exefs reports [] and not null.
        Json libraries = Json::array();
        if (m.exefs_used())
            for (const auto& p : code_libraries_of(m))
                libraries.push_back(p.filename().string());
        list.push_back(Json{
            {"order", ++order},
            {"folder", m.folder},
            {"name", m.name},
            {"enabled", m.romfs_used() || m.exefs_used()},
            {"off_by_name", m.off_by_name},
            {"romfs", Json{{"present", m.has_romfs}, {"on", m.romfs_on}, {"used", m.romfs_used()}}},
            {"exefs", Json{{"present", m.has_exefs},
                           {"on", m.exefs_on},
                           {"used", m.exefs_used()},
                           {"patches", m.exefs_patches},
                           {"code_libraries", libraries}}},
            {"missing_hook_sites", fs::missing_hook_sites(m, build_sites)},
        });
    }
    fs::RomfsTree tree = fs::scan_romfs_tree(sources);
    std::map<std::string, std::string> winners; // sorted by path
    for (uint32_t i = 0; i < tree.files.size(); ++i) {
        int origin = tree.files[i].source.origin;
        // Negative origins get no winner entry. An origin past the list, such as 2 with two
        // folders, reads as "?" and is never used as an index.
        if (origin >= 0)
            winners[tree.path_of_file(i)] =
                size_t(origin) < romfs_folders.size() ? romfs_folders[size_t(origin)] : "?";
    }
    Json doc{
        {"mods", list},
        {"romfs", Json{{"ok", tree.ok},
                       {"game_files", tree.game_files},
                       {"mod_files_replacing", tree.mod_files_replacing},
                       {"mod_files_added", tree.mod_files_added},
                       {"winners", Json(winners)}}},
    };
    return doc.dump(2) + "\n";
}

std::string mods_report_json() {
    return mods_report_json(fs::mods_snapshot(), fs::romfs_sources_from_config(), fs::build_hook_sites());
}

} // namespace zelk::services::mods
