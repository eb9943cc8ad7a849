/*
 * Turns a Layout into the folders and programs the set-up works with. A set package_tools selects
 * the package paths, under the game folder and the tools folder; otherwise they lie under the
 * repository. The path functions neither create anything nor check that the result exists, which
 * is left to callers such as the done-checks.
 */
#include "setup_paths.h"

#include <system_error>

#include "platform/env.h"
#include "platform/tool_names.h"

namespace tervalis {
namespace {

namespace fs = std::filesystem;
using platform::kToolNames;

// Table rows use "/" between components.
fs::path rel(std::string_view row) {
    // Normalising also turns "/" into the system's own separator, so "a/b.exe" becomes "a\b.exe"
    // on Windows.
    return fs::path(std::string(row)).lexically_normal();
}

bool package_mode(const Layout& layout) {
    return layout.package_tools.has_value();
}

} // namespace

fs::path exefs_dir(const Layout& l) {
    return package_mode(l) ? l.game_dir / "exefs" : l.repo / "game" / "dump" / "exefs";
}

fs::path game_exe_path(const Layout& l) {
    return package_mode(l) ? l.game_dir / rel(kToolNames.game_exe) : checkout_exe_path(l.repo);
}

fs::path setup_log_path(const Layout& l) {
    return package_mode(l) ? l.game_dir / "setup.log" : l.repo / "work" / "setup.log";
}

fs::path setup_python_path(const Layout& l) {
    // Dereferencing package_tools is valid only in this branch, where package_mode has just found
    // it set.
    return package_mode(l) ? tools_python_path(*l.package_tools)
                           : l.repo / "tools" / ".venv" / rel(kToolNames.venv_python);
}

fs::path harness_path(const Layout& l) {
    return package_mode(l) ? *l.package_tools / rel(kToolNames.package_harness)
                           : l.repo / "tools" / "shaders" / "build" / rel(kToolNames.checkout_harness);
}

fs::path spirv_dir(const Layout& l) {
    return package_mode(l) ? l.game_dir / "shader_cache" / "spirv" : l.repo / "work" / "shaders" / "spirv";
}

fs::path bc7_cache_dir(const Layout& l) {
    return package_mode(l) ? l.game_dir / "shader_cache" / "bc7" : l.repo / "work" / "bc7_cache";
}

// Takes the repository alone, as no package path exists for it. lift_done expects one library per
// module here, named by lifted_lib_name.
fs::path lift_build_dir(const fs::path& repo) {
    return repo / "work" / "build" / "qorn";
}

std::string lifted_lib_name(std::string_view module) {
    return std::string(kToolNames.lifted_lib_prefix) + std::string(module) +
           std::string(kToolNames.lifted_lib_suffix);
}

fs::path checkout_exe_path(const fs::path& repo) {
    return repo / "game-build" / "qorn" / "build" / "release" / rel(kToolNames.game_exe);
}

fs::path tools_python_path(const fs::path& folder) {
    return folder / rel(kToolNames.package_python);
}

fs::path game_path(const Layout& l, std::initializer_list<std::string_view> names) {
    fs::path p = l.game_dir;
    // An absolute name would replace everything joined so far, so names must be relative to stay
    // inside the game folder.
    for (std::string_view n : names)
        p /= fs::path(std::string(n));
    return p;
}

// A missing file and any other failure both give an empty result, never an exception; callers
// choose what that means.
std::optional<fs::file_time_type> modified_time(const fs::path& path) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return t;
}

fs::path local_app_data_path(const fs::path& relative) {
    const auto base = platform::get_env(kToolNames.local_app_data_env);
    // An empty variable counts as missing; the relative path returned then resolves against the
    // working directory.
    if (!base || base->empty()) return relative;
    return fs::path(*base) / relative;
}

fs::path program_files_path(const fs::path& relative) {
    std::optional<std::string> base;
    // The table may have no variable for this system, hence the test before the lookup; the
    // default folder then applies.
    if (kToolNames.program_files_env) base = platform::get_env(kToolNames.program_files_env);
    if (!base || base->empty()) base = std::string(kToolNames.program_files_default);
    return fs::path(*base) / relative;
}

} // namespace tervalis
