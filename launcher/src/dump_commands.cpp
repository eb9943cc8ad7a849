/*
 * Runs the page's check and save commands on a dump folder. Both load the settings, find the
 * repository and go through check_for_setup, so a folder is judged by the same rules when it is
 * shown and when it is saved. That function takes the result of dump_check and adds a count of the
 * RomFS files, which can still withdraw the choice.
 */
#include "dump_commands.h"

#include "dump_check.h"
#include "launcher_config.h"
#include "layout.h"
#include "platform/env.h"
#include "setup/runner.h"
#include "text.h"

#include <algorithm>

namespace tervalis {

using ojson = nlohmann::ordered_json;

namespace {

// The dump check plus what the set-up checks first: the chosen RomFS holds (nearly) all the
// game's files. So a folder that set-up would refuse is refused before "Use these files".
DumpCheck check_for_setup(std::string_view path, const LauncherConfig& config,
                          const std::filesystem::path& repo) {
    DumpCheck check = dump_check(path, supported_builds(repo));
    if (!check.chosen) return check;
    const auto expected = setup::expected_romfs_files(platform::get_env("ZELK_FS_ROMFS_FILES"),
                                                      game_dir_for(config.game_dir, repo));
    // Without an expected number there is nothing to compare, so the plain check stands.
    if (!expected) return check;
    const uint64_t files = setup::count_romfs_files(check.chosen->romfs).files;
    const bool complete = setup::romfs_complete(files, *expected);
    const CheckItem item{format_message("romfs/ is complete ({} of {} files)",
                                        {std::to_string(files), std::to_string(*expected)}),
                         complete};
    DumpCandidate& chosen = *check.chosen;
    // The new line goes right after the "romfs/" check, or at the end if that label is not found.
    auto at = std::find_if(chosen.checks.begin(), chosen.checks.end(),
                           [](const CheckItem& i) { return i.label == "romfs/"; });
    chosen.checks.insert(at == chosen.checks.end() ? at : at + 1, item);
    chosen.ok = chosen.ok && complete;
    // The list holds its own copy of the chosen candidate, so the extra check must be copied back.
    // This has to happen before the reset below empties chosen.
    for (DumpCandidate& c : check.candidates)
        if (c.path == check.chosen->path && c.kind == check.chosen->kind) c = *check.chosen;
    if (!complete) {
        check.errors.push_back(setup::romfs_incomplete_message(check.chosen->romfs, files, *expected,
                                                               game_dir_for(config.game_dir, repo)));
        // save_dump takes an empty choice as a refusal. No later candidate is tried instead.
        check.chosen.reset();
    }
    return check;
}

} // namespace

Result<ojson> validate_dump(std::string_view path) {
    const LauncherConfig config = load_config();
    auto repo = find_repo(config);
    if (!repo) return Result<ojson>::failure(repo.error());
    return dump_check_json(check_for_setup(path, config, repo.value()));
}

Result<ojson> save_dump(std::string_view path) {
    LauncherConfig config = load_config();
    auto repo = find_repo(config);
    if (!repo) return Result<ojson>::failure(repo.error());
    const DumpCheck check = check_for_setup(path, config, repo.value());
    // Nothing is stored for an unusable folder; the collected errors become one message.
    if (!check.chosen) return Result<ojson>::failure(join(check.errors, " "));
    // This is the folder the player gave, not the update or base folder chosen inside it.
    config.dump_dir = check.path;
    if (Status s = save_config(config); !s) return Result<ojson>::failure(s.error());
    return dump_check_json(check);
}

} // namespace tervalis
