/*
 * Maps the command names the page sends to functions and turns what they produce into an Answer. A
 * call enters at invoke_handler, which looks the name up in a constant table and either runs the
 * command on the calling thread or posts it to the app's task pool. Both paths go through run,
 * which reads the arguments, calls the body and hands its Answer to the reply. Bodies take
 * arguments by position, so an argument list and the indexes used in its body must change
 * together.
 */
#include "command_router.h"

#include <array>

#include "dump_commands.h"
#include "install_sessions.h"
#include "launcher_config.h"
#include "locales.h"
#include "mod_browse/browse_commands.h"
#include "mods/mod_commands.h"
#include "overview_commands.h"
#include "play/play_commands.h"
#include "settings_commands.h"
#include "setup/commands.h"
#include "text.h"
#include "update/update_commands.h"
#include "upscaler_files.h"

namespace tervalis {
namespace {

// Argument lists, named as the page sends them.
const ArgSpec kForce[] = {{"force", &kBoolShape, false}};
const ArgSpec kName[] = {{"name", &kTextShape}};
const ArgSpec kPath[] = {{"path", &kTextShape}};
const ArgSpec kEdits[] = {{"edits", &kEditListShape}};
const ArgSpec kConfig[] = {{"config", &kConfigShape}};
const ArgSpec kSession[] = {{"session", &kTextShape}};
// do_upscaler_files reads these by position, a[0] to a[3]. Only xessDir may be left out or null;
// it then still takes up a[2], so frameGenDlss stays at a[3].
const ArgSpec kUpscalers[] = {{"fsrDir", &kTextShape},
                              {"dlssDir", &kTextShape},
                              {"xessDir", &kNullableTextShape, false},
                              {"frameGenDlss", &kBoolShape}};
// "downgrade": true is the player's own word that an older release may replace this one.
const ArgSpec kRelease[] = {{"release", &kReleaseShape}, {"downgrade", &kBoolShape, false}};
const ArgSpec kCode[] = {{"code", &kTextShape}};
const ArgSpec kFolder[] = {{"folder", &kTextShape}};
const ArgSpec kUrl[] = {{"url", &kTextShape}};
// A start that is missing or null arrives in a[1] as JSON null, which the picker takes as no
// starting folder.
const ArgSpec kTitleStart[] = {{"title", &kTextShape}, {"start", &kNullableTextShape, false}};
const ArgSpec kStart[] = {{"start", &kNullableTextShape, false}};
const ArgSpec kSetParts[] = {{"folder", &kTextShape}, {"romfs", &kBoolShape}, {"exefs", &kBoolShape}};
const ArgSpec kOrder[] = {{"order", &kTextListShape}};
const ArgSpec kInstall[] = {{"session", &kTextShape}, {"picks", &kPickListShape}, {"win", &kBoolShape}};
const ArgSpec kBrowse[] = {
    {"source", &kTextShape}, {"sort", &kTextShape}, {"query", &kTextShape}, {"page", &kU32Shape}};
const ArgSpec kBrowseDetail[] = {{"source", &kTextShape}, {"id", &kTextShape}};
// "unverified": true is the player's consent to a file without a checksum.
const ArgSpec kDownload[] = {
    {"item", &kBrowseItemShape}, {"file", &kBrowseFileShape}, {"unverified", &kBoolShape, false}};

// A value becomes compact JSON; a failure keeps its text and gets the default status 400. A
// command that must report a failed server as 502 has to build its answer with upstream_error
// instead.
Answer from(Result<ojson> result) {
    return result ? Answer::json(result.value()) : Answer::error(result.error());
}

Answer do_get_config(App&, const CommandArgs&) {
    // The writer yields JSON text, which is parsed so that Answer::json can compact it. Text that
    // did not parse would throw and be answered by the catch in run.
    return Answer::json(ojson::parse(write_launcher_config(load_config())));
}

Answer do_save_config(App&, const CommandArgs& a) {
    // The record reader already filled defaults and refused repeats; the
    // settings reader then gives the typed record.
    const auto config = parse_launcher_config(compact_json(a[0]));
    // Returning here keeps a configuration the settings reader refuses from reaching save_config.
    if (!config) return Answer::error(config.error());
    const Status saved = save_config(config.value());
    return saved ? Answer::json(nullptr) : Answer::error(saved.error());
}

Answer do_mods_cancel_install(App&, const CommandArgs& a) {
    // Held until the body returns, so nothing else that takes mods_lock can run while the session
    // is dropped.
    std::lock_guard lock(mods_lock());
    drop_install_session(a[0].get<std::string>());
    return Answer::json(nullptr);
}

Answer do_read_settings(App&, const CommandArgs&) {
    return from(read_settings());
}

Answer do_write_settings(App&, const CommandArgs& a) {
    std::vector<SettingsEdit> edits;
    // The edits are gathered in the order sent and written by one call, so one status answers for
    // the whole list. A missing member makes at() throw before anything is written.
    for (const ojson& e : a[0])
        edits.push_back({e.at("file").get<std::string>(), e.at("section").get<std::string>(),
                         e.at("key").get<std::string>(), e.at("value").get<std::string>()});
    const Status written = write_settings(edits);
    return written ? Answer::json(nullptr) : Answer::error(written.error());
}

Answer do_upscaler_files(App&, const CommandArgs& a) {
    // xessDir can be null, and get<std::string>() on a null would throw, so null becomes an empty
    // string.
    const UpscalerQuery query{a[0].get<std::string>(), a[1].get<std::string>(),
                              a[2].is_string() ? a[2].get<std::string>() : std::string(), a[3].get<bool>()};
    const auto files = detect_upscaler_files(query);
    return files ? Answer::json(upscaler_files_json(*files)) : Answer::error(files.error());
}

Answer do_validate_dump(App&, const CommandArgs& a) {
    return from(validate_dump(a[0].get<std::string>()));
}
Answer do_save_dump(App&, const CommandArgs& a) {
    return from(save_dump(a[0].get<std::string>()));
}
Answer do_list_locales(App&, const CommandArgs&) {
    return Answer::json(list_locales());
}
Answer do_read_locale(App&, const CommandArgs& a) {
    return from(read_locale(a[0].get<std::string>()));
}
Answer do_game_status(App& app, const CommandArgs&) {
    // The status is already JSON text, so json_text passes it on without parsing it again.
    return Answer::json_text(game_status_json(app.play.get()));
}

Answer do_update_status(App& app, const CommandArgs&) {
    UpdateStatus status;
    {
        // The status is copied under the mutex, which is released at the end of this inner block,
        // so the text is built without keeping other threads waiting.
        std::lock_guard lock(app.update->mutex);
        status = app.update->status;
    }
    // Only the local copy is changed; the shared status keeps its empty state.
    if (status.state.empty()) status.state = "idle";
    return Answer::json_text(update_status_json(status));
}

Answer do_setup_status(App& app, const CommandArgs&) {
    return Answer::json(setup::setup_status(app));
}
Answer do_start_setup(App& app, const CommandArgs&) {
    return from(setup::start_setup(app));
}
Answer do_cancel_setup(App& app, const CommandArgs&) {
    return Answer::json(setup::cancel_setup(app));
}
Answer do_skip_pipelines(App& app, const CommandArgs&) {
    return Answer::json(setup::skip_pipelines(app));
}

// The pointer can be null, so each picker body tests it before use and answers kNoDialogs.
DialogFacility* dialogs_of(App& app) {
    return app.dialogs;
}
constexpr const char* kNoDialogs = "The file dialogs are not available in this window.";

Answer do_pick_folder(App& app, const CommandArgs& a) {
    DialogFacility* d = dialogs_of(app);
    // A cancelled dialog is no error: pick_folder gives JSON null for it. Only a missing dialog
    // facility makes this an error answer.
    return d ? Answer::json(pick_folder(*d, a[0].get<std::string>(), a[1])) : Answer::error(kNoDialogs);
}
Answer do_pick_nup(App& app, const CommandArgs& a) {
    DialogFacility* d = dialogs_of(app);
    return d ? Answer::json(pick_nup(*d, a[0])) : Answer::error(kNoDialogs);
}
Answer do_mods_pick_archive(App& app, const CommandArgs&) {
    DialogFacility* d = dialogs_of(app);
    return d ? Answer::json(mods_pick_archive(*d)) : Answer::error(kNoDialogs);
}
Answer do_mods_pick_folder(App& app, const CommandArgs&) {
    DialogFacility* d = dialogs_of(app);
    return d ? Answer::json(mods_pick_folder(*d)) : Answer::error(kNoDialogs);
}

// An inline body holds up the thread that called invoke_handler. Bodies that wait, such as the
// pickers, which block until their dialog closes, therefore belong under kTask.
constexpr bool kInline = false;
constexpr bool kTask = true;
constexpr std::span<const ArgSpec> kNone{};

// The array size must equal the number of rows: a larger one would leave rows with a null name,
// which find_command cannot compare. A row without a body needs an area text, because not_in_build
// takes a string_view and that cannot be made from null. A body may index only as many arguments
// as its row's list declares.
const std::array<CommandInfo, 47> kCommands = {{
    {"play", kInline, kNone, play::do_play, nullptr},
    {"build_pipelines", kInline, kForce, play::do_build_pipelines, nullptr},
    {"get_overview", kInline, kNone, do_get_overview, nullptr},
    {"read_game_layout", kInline, kName, do_read_game_layout, nullptr},
    {"validate_dump", kInline, kPath, do_validate_dump, nullptr},
    {"save_dump", kInline, kPath, do_save_dump, nullptr},
    {"read_settings", kInline, kNone, do_read_settings, nullptr},
    {"write_settings", kInline, kEdits, do_write_settings, nullptr},
    {"get_config", kInline, kNone, do_get_config, nullptr},
    {"save_config", kInline, kConfig, do_save_config, nullptr},
    {"mods_cancel_install", kInline, kSession, do_mods_cancel_install, nullptr},
    {"upscaler_files", kInline, kUpscalers, do_upscaler_files, nullptr},
    {"setup_status", kInline, kNone, do_setup_status, nullptr},
    {"start_setup", kInline, kNone, do_start_setup, nullptr},
    {"cancel_setup", kInline, kNone, do_cancel_setup, nullptr},
    {"skip_pipelines", kInline, kNone, do_skip_pipelines, nullptr},
    {"game_status", kInline, kNone, do_game_status, nullptr},
    {"update_status", kInline, kNone, do_update_status, nullptr},
    {"start_update", kInline, kRelease, update::do_start_update, nullptr},
    {"cancel_update", kInline, kNone, update::do_cancel_update, nullptr},
    {"restart_launcher", kInline, kNone, update::do_restart_launcher, nullptr},
    {"list_locales", kInline, kNone, do_list_locales, nullptr},
    {"read_locale", kInline, kCode, do_read_locale, nullptr},
    {"open_setup_log", kTask, kNone, play::do_open_setup_log, nullptr},
    {"open_game_file", kTask, kName, play::do_open_game_file, nullptr},
    {"open_game_dir", kTask, kNone, play::do_open_game_dir, nullptr},
    {"open_mods_dir", kTask, kNone, play::do_open_mods_dir, nullptr},
    {"mods_open", kTask, kFolder, play::do_mods_open, nullptr},
    {"mods_open_page", kTask, kUrl, play::do_mods_open_page, nullptr},
    {"mods_progress", kInline, kNone, mods::do_mods_progress, nullptr},
    {"pick_folder", kTask, kTitleStart, do_pick_folder, nullptr},
    {"pick_nup", kTask, kStart, do_pick_nup, nullptr},
    {"mods_pick_archive", kTask, kNone, do_mods_pick_archive, nullptr},
    {"mods_pick_folder", kTask, kNone, do_mods_pick_folder, nullptr},
    {"import_nup", kTask, kPath, play::do_import_nup, nullptr},
    {"check_update", kTask, kNone, update::do_check_update, nullptr},
    {"steam_status", kTask, kNone, play::do_steam_status, nullptr},
    {"add_to_steam", kTask, kNone, play::do_add_to_steam, nullptr},
    {"mods_list", kTask, kNone, mods::do_mods_list, nullptr},
    {"mods_set_parts", kTask, kSetParts, mods::do_mods_set_parts, nullptr},
    {"mods_reorder", kTask, kOrder, mods::do_mods_reorder, nullptr},
    {"mods_delete", kTask, kFolder, mods::do_mods_delete, nullptr},
    {"mods_inspect", kTask, kPath, mods::do_mods_inspect, nullptr},
    {"mods_install", kTask, kInstall, mods::do_mods_install, nullptr},
    {"mods_browse", kTask, kBrowse, browse::do_mods_browse, nullptr},
    {"mods_browse_detail", kTask, kBrowseDetail, browse::do_mods_browse_detail, nullptr},
    {"mods_download", kTask, kDownload, browse::do_mods_download, nullptr},
}};

// Arguments are read before the body is looked at, so a call with bad arguments hears about those
// even when the command has no body.
void run(App& app, const CommandInfo& command, const ojson& args, const Reply& reply) {
    auto read = read_command_args(command.name, command.args, args);
    if (!read) return reply(Answer::error(read.error()));
    if (!command.body) return reply(Answer::error(not_in_build(command.area)));
    // Exceptions derived from std::exception, such as a JSON value read as the wrong type, become
    // an error answer here. A posted task has no caller left to catch them.
    try {
        reply(command.body(app, read.value()));
    } catch (const std::exception& e) {
        reply(Answer::error(std::string("The launcher failed unexpectedly: ") + e.what()));
    }
}

} // namespace

// The span views a constant table that lives as long as the program, so callers may keep it.
std::span<const CommandInfo> command_table() {
    return kCommands;
}

const CommandInfo* find_command(std::string_view name) {
    // The limits are the lengths of the shortest and longest names, "play" with 4 and
    // "mods_cancel_install" with 19. A new command outside this range is not found until they are
    // widened.
    if (name.size() < 4 || name.size() > 19) return nullptr;
    // The comparison is exact, including case, and the first match wins, so a repeated name would
    // hide the later row.
    for (const CommandInfo& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

std::string command_not_found(std::string_view name) {
    return format_message("Command {} not found", {std::string(name)});
}

std::string not_in_build(std::string_view area) {
    return format_message("The {} is not part of this build of the launcher yet.", {std::string(area)});
}

bool invoke_handler(App& app, const std::string& name, ojson args, Reply reply) {
    const CommandInfo* command = find_command(name);
    if (!command) return false;
    if (!command->task) {
        run(app, *command, args, reply);
        return true;
    }
    // The task can outlive this call, so it takes over args and reply. The command pointer stays
    // valid because it points into the constant table, but app is held by reference and must live
    // until the task has run.
    app.tasks.post([&app, command, args = std::move(args), reply = std::move(reply)] {
        run(app, *command, args, reply);
    });
    return true;
}

} // namespace tervalis
