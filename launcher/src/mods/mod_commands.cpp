/*
 * Answers the page's mod commands: each handler takes its arguments by position, calls the code
 * that does the work and wraps the result as JSON or an error text. Handlers that change mods, and
 * the inspection before an install, pass through guarded_game_dir() first; listing and progress do
 * without that guard.
 */
#include "mods/mod_commands.h"

#include "layout.h"
#include "mod_install/install.h"
#include "mod_install/progress.h"
#include "mod_install/session.h"
#include "mods/mod_arrange.h"
#include "mods/mod_list.h"

namespace tervalis::mods {
namespace {

// Changes refuse while the game or the set-up runs; then the game folder.
Result<std::filesystem::path> guarded_game_dir(App& app) {
    if (Status s = mods_guard(app.play, *app.setup); !s)
        return Result<std::filesystem::path>::failure(s.error());
    return current_game_dir();
}

} // namespace

Answer do_mods_list(App& app, const CommandArgs&) {
    const auto game = current_game_dir();
    if (!game) return Answer::error(game.error());
    const ModList list = list_mods(*game, &app.stopping);
    // Tested after the walk, so a list gathered while the launcher stops is not shown as a result.
    if (app.stopping) return Answer::error("The launcher is stopping.");
    return Answer::json(mod_list_json(list));
}

Answer do_mods_set_parts(App& app, const CommandArgs& a) {
    const auto game = guarded_game_dir(app);
    if (!game) return Answer::error(game.error());
    const auto r = set_mod_parts(*game, a[0].get<std::string>(), a[1].get<bool>(), a[2].get<bool>());
    // The answer is the mod's folder text, which the page needs because switching on can rename
    // the folder.
    return r ? Answer::json(*r) : Answer::error(r.error());
}

Answer do_mods_reorder(App& app, const CommandArgs& a) {
    const auto game = guarded_game_dir(app);
    if (!game) return Answer::error(game.error());
    const auto r = reorder_mods(*game, a[0].get<std::vector<std::string>>());
    if (!r) return Answer::error(r.error());
    // Old name to new name, for renamed folders only; an order that changes nothing answers an
    // empty object.
    ojson map = ojson::object();
    for (const auto& [from, to] : *r)
        map[from] = to;
    return Answer::json(map);
}

Answer do_mods_delete(App& app, const CommandArgs& a) {
    const auto game = guarded_game_dir(app);
    if (!game) return Answer::error(game.error());
    const Status s = delete_mod(*game, a[0].get<std::string>());
    // There is nothing to report on success, so the answer is JSON null.
    return s ? Answer::json(nullptr) : Answer::error(s.error());
}

Answer do_mods_inspect(App& app, const CommandArgs& a) {
    const auto game = guarded_game_dir(app);
    if (!game) return Answer::error(game.error());
    // Takes the mods folder, whereas install_picks() below takes the game folder.
    const auto r = open_install_session(mods_dir_of(*game), a[0].get<std::string>());
    return r ? Answer::json_text(inspection_to_json(*r)) : Answer::error(r.error());
}

Answer do_mods_install(App& app, const CommandArgs& a) {
    const auto game = guarded_game_dir(app);
    if (!game) return Answer::error(game.error());
    std::vector<Pick> picks;
    // The second argument is a list of objects; at() throws if "rel" or "name" is missing.
    for (const ojson& p : a[1])
        picks.push_back({p.at("rel").get<std::string>(), p.at("name").get<std::string>()});
    const auto r = install_picks(*game, a[0].get<std::string>(), picks, a[2].get<bool>());
    return r ? Answer::json_text(install_report_json(*r)) : Answer::error(r.error());
}

// Needs neither the guard nor a game folder, so those cannot make it fail.
Answer do_mods_progress(App&, const CommandArgs&) {
    return Answer::json_text(progress_json());
}

} // namespace tervalis::mods
