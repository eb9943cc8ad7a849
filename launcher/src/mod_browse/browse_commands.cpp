/*
 * Each handler takes its configuration from mods_browse_guard() first and answers with that error
 * before it reads an argument. The work is done by browse_mods, browse_detail and download_mod,
 * whose results are turned into JSON answers here.
 */
#include "mod_browse/browse_commands.h"

#include "layout.h"
#include "mod_browse/mod_download.h"
#include "mod_browse/registry.h"
#include "mods/mod_list.h"

namespace tervalis::browse {

Answer do_mods_browse(App&, const CommandArgs& a) {
    const auto config = mods_browse_guard();
    if (!config) return Answer::error(config.error());
    // A source that fails does not make this an error answer: browse_mods puts its message in the
    // result, beside whatever the other source gave.
    return Answer::json(browse_result_to_json(browse_mods(config->mods_registry, a[0].get<std::string>(),
                                                          a[1].get<std::string>(), a[2].get<std::string>(),
                                                          a[3].get<uint32_t>())));
}

Answer do_mods_browse_detail(App&, const CommandArgs& a) {
    const auto config = mods_browse_guard();
    if (!config) return Answer::error(config.error());
    const auto detail =
        browse_detail(config->mods_registry, a[0].get<std::string>(), a[1].get<std::string>());
    return detail ? Answer::json(detail_to_json(*detail)) : Answer::error(detail.error());
}

Answer do_mods_download(App& app, const CommandArgs& a) {
    const auto config = mods_browse_guard();
    if (!config) return Answer::error(config.error());
    if (Status s = mods_guard(app.play, *app.setup); !s) return Answer::error(s.error());
    const auto game = current_game_dir();
    if (!game) return Answer::error(game.error());
    // The third argument is optional. Missing or not a boolean, it counts as false, and a file
    // without a checksum is then refused.
    const auto inspection =
        download_mod(&app.events, mods::mods_dir_of(*game), item_from_json(a[0]), file_from_json(a[1]),
                     a.size() > 2 && a[2].is_boolean() && a[2].get<bool>());
    return inspection ? Answer::json_text(mods::inspection_to_json(*inspection))
                      : Answer::error(inspection.error());
}

} // namespace tervalis::browse
