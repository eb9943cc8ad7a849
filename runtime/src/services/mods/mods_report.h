#pragma once
// The runtime's view of the mods folder as one JSON document: every mod in priority order with
// its parts and switches, the code libraries it would load and the hook sites this build lacks,
// and which mod wins each RomFS file. The launcher's mod list is compared against the same
// document, so it names mods by their folder below the mods folder, never by host path.
#include <string>
#include <vector>

#include "guest/site_list.h"
#include "services/fs/mod_folders.h"
#include "services/fs/romfs_tree.h"

namespace zelk::services::mods {

// `sources` are the RomFS sources of the same mods (its mod_romfs are the mods whose romfs part
// is used, in the same order).
std::string mods_report_json(const std::vector<fs::ModInfo>& mods, const fs::RomfsSources& sources,
                             const SitesList& build_sites);
// The same from the configuration and this build's ".sites" list.
std::string mods_report_json();

} // namespace zelk::services::mods
