#include "dump_commands.h"

#include "dump_check.h"
#include "launcher_config.h"
#include "layout.h"
#include "text.h"

namespace tervalis {

using ojson = nlohmann::ordered_json;

Result<ojson> validate_dump(std::string_view path) {
    const LauncherConfig config = load_config();
    auto repo = find_repo(config);
    if (!repo) return Result<ojson>::failure(repo.error());
    return dump_check_json(dump_check(path, supported_builds(repo.value())));
}

Result<ojson> save_dump(std::string_view path) {
    LauncherConfig config = load_config();
    auto repo = find_repo(config);
    if (!repo) return Result<ojson>::failure(repo.error());
    const DumpCheck check = dump_check(path, supported_builds(repo.value()));
    if (!check.chosen) return Result<ojson>::failure(join(check.errors, " "));
    config.dump_dir = check.path;
    if (Status s = save_config(config); !s) return Result<ojson>::failure(s.error());
    return dump_check_json(check);
}

} // namespace tervalis
