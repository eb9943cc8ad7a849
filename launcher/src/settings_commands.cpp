/*
 * Turns the game INI and the controls INI of a game folder into one JSON object, and writes a list
 * of edits back to them. The functions ending in "_in" work on a folder handed to them; the other
 * two ask current_game_dir for it and pass its error on. Nothing is cached, so a read shows what
 * is on disk at that moment.
 */
#include "settings_commands.h"

#include "dump_check.h"
#include "game_ini.h"
#include "ini.h"
#include "layout.h"
#include "text.h"

namespace tervalis {
namespace fs = std::filesystem;
namespace {

constexpr const char* kControls = "controls.ini";

ojson map_json(const std::optional<IniDoc>& doc) {
    ojson j = ojson::object();
    for (const auto& [k, v] : ini_to_map(doc))
        j[k] = v;
    return j;
}

// Picks out the edits meant for one file and returns success without touching the disk when there
// are none. The edits are made in memory in list order, and the text is written once at the end.
Status apply_edits(const fs::path& path, bool controls, const std::vector<SettingsEdit>& edits,
                   std::string_view file) {
    std::vector<const SettingsEdit*> mine;
    for (const SettingsEdit& e : edits)
        if (e.file == file) mine.push_back(&e);
    if (mine.empty()) return Status();
    std::optional<IniDoc> doc = ini_read_file(path);
    if (!doc) {
        // Only the game INI may be created here; edits for an absent controls file are refused.
        if (controls)
            return Status::failure(
                format_message("{}: does not exist yet. Start the game once so it creates it.", {kControls}));
        doc = IniDoc{{}, "\r\n", true};
    }
    // A refused name or value leaves this file unwritten as a whole.
    for (const SettingsEdit* e : mine)
        if (Status s = ini_set(*doc, e->section, e->key, e->value); !s) return s;
    return ini_write_text(path, ini_render(*doc));
}

} // namespace

ojson read_settings_in(const fs::path& game_dir) {
    const auto game = ini_read_file(game_ini_path(game_dir));
    const auto controls = ini_read_file(game_dir / kControls);
    ojson j = ojson::object();
    // The two "exists" flags let the page tell an absent file from an empty one.
    j["game_dir"] = slash_path(game_dir);
    j["game_exists"] = game.has_value();
    j["controls_exists"] = controls.has_value();
    j["game"] = map_json(game);
    j["controls"] = map_json(controls);
    return j;
}

Status write_settings_in(const fs::path& game_dir, const std::vector<SettingsEdit>& edits) {
    if (Status s = apply_edits(game_ini_path(game_dir), false, edits, "game"); !s) return s;
    return apply_edits(game_dir / kControls, true, edits, "controls");
}

Result<ojson> read_settings() {
    const auto game = current_game_dir();
    if (!game) return Result<ojson>::failure(game.error());
    return read_settings_in(*game);
}

Status write_settings(const std::vector<SettingsEdit>& edits) {
    const auto game = current_game_dir();
    if (!game) return Status::failure(game.error());
    return write_settings_in(*game, edits);
}

} // namespace tervalis
