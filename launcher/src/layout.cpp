#include "layout.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "file_io.h"
#include "json_read.h"
#include "platform/host_dirs.h"
#include "platform/tool_names.h"
#include "text.h"

#ifndef TERVALIS_INSTALL_BINDIR
#define TERVALIS_INSTALL_BINDIR "bin"
#endif
#ifndef TERVALIS_INSTALL_LIBDIR
#define TERVALIS_INSTALL_LIBDIR "lib"
#endif
#ifndef TERVALIS_INSTALL_INCLUDEDIR
#define TERVALIS_INSTALL_INCLUDEDIR "include"
#endif

namespace tervalis {
namespace {

namespace fs = std::filesystem;

std::mutex exe_mutex;
std::optional<fs::path> exe_override;

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool is_hex40(std::string_view s) {
    if (s.size() != 40) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// A setting folder as typed by the player, with either separator.
fs::path setting_path(std::string_view text) {
    std::string native(trim(text));
#ifndef _WIN32
    std::replace(native.begin(), native.end(), '\\', '/');
#endif
    return fs::path(native);
}

std::vector<SupportedBuild> builds_from_config_py(const fs::path& file) {
    auto bytes = read_file(file);
    const std::string text = bytes ? bytes.value() : std::string();
    std::vector<SupportedBuild> builds;
    const size_t start = text.find("BUILDS");
    if (start == std::string::npos) return builds;
    const size_t end = text.find('}', start);
    const std::string_view table =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t pos = 0;
    while (pos <= table.size()) {
        size_t lf = table.find('\n', pos);
        if (lf == std::string_view::npos) lf = table.size();
        const std::string_view line = table.substr(pos, lf - pos);
        std::vector<std::string_view> pieces;
        size_t from = 0;
        for (;;) {
            const size_t q = line.find('\'', from);
            pieces.push_back(
                line.substr(from, q == std::string_view::npos ? std::string_view::npos : q - from));
            if (q == std::string_view::npos) break;
            from = q + 1;
        }
        if (pieces.size() >= 4 && is_hex40(pieces[1]))
            builds.push_back({upper(std::string(pieces[1])), std::string(pieces[3])});
        pos = lf + 1;
    }
    return builds;
}

std::vector<SupportedBuild> builds_from_dump_hashes(const fs::path& file) {
    auto bytes = read_file(file);
    if (!bytes || !check_json_text(bytes.value())) return {};
    const auto doc = nlohmann::json::parse(bytes.value(), nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return {};
    const auto id = doc.find("main_build_id");
    const auto version = doc.find("version");
    if (id == doc.end() || version == doc.end() || !id->is_string() || !version->is_string()) return {};
    return {{upper(id->get<std::string>()), version->get<std::string>()}};
}

} // namespace

void set_launcher_exe_path(std::optional<fs::path> exe) {
    std::lock_guard lock(exe_mutex);
    exe_override = std::move(exe);
}

std::optional<fs::path> launcher_exe_path() {
    {
        std::lock_guard lock(exe_mutex);
        if (exe_override) return exe_override;
    }
    return platform::executable_path();
}

fs::path launcher_dir() {
    const auto exe = launcher_exe_path();
    if (!exe || !exe->has_parent_path()) return ".";
    return exe->parent_path();
}

std::optional<fs::path> package_tools_dir() {
    const fs::path dir = launcher_dir();
    if (is_plain_file(dir / "tools" / "build" / "qorn_build.py")) return dir / "tools";
    return std::nullopt;
}

namespace {

fs::path runtime_file() {
    return fs::path(std::string(platform::kToolNames.runtime_lib));
}

// What a release package holds beside its launcher (tools/build/qorn_build.py, the file package
// mode keys on, first), as make_package.py lays it out.
std::vector<fs::path> package_files() {
    const auto& names = platform::kToolNames;
    return {fs::path("tools") / "build" / "qorn_build.py",
            fs::path("tools") / "build" / "dump_hashes.json",
            fs::path("tools") / std::string(names.package_python),
            fs::path("tools") / std::string(names.package_harness),
            fs::path("tools") / "shaders" / "extract_corpus.py",
            fs::path("tools") / "shaders" / "lighting_edit.py",
            runtime_file()};
}

// PREFIX for a launcher in PREFIX/<bindir>; the lib and include folders are the install's.
std::optional<fs::path> prefix_of(const fs::path& launcher_folder) {
    const fs::path bindir = fs::path(TERVALIS_INSTALL_BINDIR).lexically_normal();
    if (bindir.is_absolute() || bindir.empty()) return std::nullopt;
    fs::path prefix = launcher_folder;
    for (auto it = bindir.begin(); it != bindir.end(); ++it) {
        if (prefix.empty() || !prefix.has_parent_path() || prefix == prefix.root_path()) return std::nullopt;
        prefix = prefix.parent_path();
    }
    if ((prefix / bindir).lexically_normal() != launcher_folder.lexically_normal()) return std::nullopt;
    if (!is_plain_file(prefix / TERVALIS_INSTALL_LIBDIR / runtime_file()) &&
        !is_plain_file(prefix / TERVALIS_INSTALL_INCLUDEDIR / "qorn" / "entry.h"))
        return std::nullopt;
    return prefix;
}

} // namespace

std::optional<std::string> incomplete_package() {
    if (package_tools_dir()) return std::nullopt;
    const fs::path dir = launcher_dir();
    std::vector<std::string> missing;
    bool any = false;
    for (const fs::path& rel : package_files()) {
        if (is_plain_file(dir / rel))
            any = true;
        else
            missing.push_back(slash_path(rel));
    }
    // An install keeps its runtime in PREFIX/lib, a build in its runtime folder: a runtime or a
    // package tool beside the launcher is a package's.
    if (!any) return std::nullopt;
    return format_message(
        "This release package is incomplete: {} lacks {}. Extract the release zip again so it "
        "is complete.",
        {slash_path(dir), join(missing, ", ")});
}

std::optional<fs::path> install_prefix() {
    if (package_tools_dir() || incomplete_package()) return std::nullopt;
    return prefix_of(launcher_dir());
}

std::string install_kind() {
    if (package_tools_dir()) return "release package";
    if (incomplete_package()) return "release package (incomplete)";
    if (const auto prefix = install_prefix()) return "installed in " + slash_path(*prefix);
    return "checkout";
}

std::optional<fs::path> runtime_library_path() {
    if (package_tools_dir()) return launcher_dir() / runtime_file();
    if (const auto prefix = install_prefix()) return *prefix / TERVALIS_INSTALL_LIBDIR / runtime_file();
    return std::nullopt;
}

std::optional<fs::path> runtime_library_dir(const fs::path& launcher_folder) {
    if (is_plain_file(launcher_folder / runtime_file())) return launcher_folder;
    if (const auto prefix = prefix_of(launcher_folder))
        if (is_plain_file(*prefix / TERVALIS_INSTALL_LIBDIR / runtime_file()))
            return *prefix / TERVALIS_INSTALL_LIBDIR;
    return std::nullopt;
}

std::optional<std::string> runtime_problem() {
    const auto lib = runtime_library_path();
    if (!lib || is_plain_file(*lib)) return std::nullopt;
    const std::string how = package_tools_dir() ? "Extract the release zip again so it is complete."
                                                : "Install Tervalis again (cmake --install).";
    return format_message("The game's runtime {} is missing from {}: the game cannot start without it. {}",
                          {slash_path(lib->filename()), slash_path(lib->parent_path()), how});
}

bool is_repo(const fs::path& folder) {
    return is_plain_file(folder / "recomp" / "games" / "qorn" / "config.py") &&
           is_plain_file(folder / "runtime" / "CMakeLists.txt");
}

std::optional<fs::path> find_repo_dir(const LauncherConfig& config) {
    if (package_tools_dir()) {
        if (!trim(config.game_dir).empty()) return setting_path(config.game_dir);
        return launcher_dir();
    }
    if (incomplete_package()) return std::nullopt;
    if (!trim(config.repo_dir).empty()) {
        const fs::path repo = setting_path(config.repo_dir);
        if (is_repo(repo)) return repo;
        return std::nullopt;
    }
    const auto exe = launcher_exe_path();
    if (!exe) return std::nullopt;
    fs::path folder = exe->parent_path();
    for (int i = 0; i < 8 && !folder.empty(); ++i) {
        if (is_repo(folder)) return folder;
        if (folder == folder.root_path() || !folder.has_parent_path()) break;
        folder = folder.parent_path();
    }
    return std::nullopt;
}

Result<fs::path> find_repo(const LauncherConfig& config) {
    if (auto repo = find_repo_dir(config)) return *repo;
    return Result<fs::path>::failure(repo_problem(config));
}

std::string repo_problem(const LauncherConfig& config) {
    if (auto problem = incomplete_package()) return *problem;
    const fs::path setup_file = fs::path("recomp") / "games" / "qorn" / "config.py";
    const fs::path runtime_file = fs::path("runtime") / "CMakeLists.txt";
    fs::path folder;
    if (!trim(config.repo_dir).empty()) {
        folder = setting_path(config.repo_dir);
    } else {
        // The nearest checkout of this project (it has the runtime) on the walk find_repo_dir makes.
        folder = launcher_dir();
        fs::path at = folder;
        for (int i = 0; i < 8 && !at.empty(); ++i) {
            if (is_plain_file(at / runtime_file)) {
                folder = at;
                break;
            }
            if (at == at.root_path() || !at.has_parent_path()) break;
            at = at.parent_path();
        }
    }
    std::vector<std::string> missing;
    for (const fs::path& rel : {setup_file, runtime_file})
        if (!is_plain_file(folder / rel)) missing.push_back(slash_path(rel));
    if (missing.empty()) missing.push_back(slash_path(setup_file)); // changed while we looked
    return format_message("The game cannot be built here: {} has no {} (the game's recompilation set-up). "
                          "Choose the repository folder that has it, or use a release package.",
                          {slash_path(folder), join(missing, " and ")});
}

fs::path game_dir_for(const std::string& game_dir_setting, const fs::path& repo) {
    if (!trim(game_dir_setting).empty()) return setting_path(game_dir_setting);
    if (!package_tools_dir()) return repo / "work" / "play";
    return launcher_dir();
}

Result<fs::path> current_game_dir() {
    const LauncherConfig config = load_config();
    auto repo = find_repo(config);
    if (!repo) return repo;
    return game_dir_for(config.game_dir, repo.value());
}

Result<fs::path> nup_dump_dir(const LauncherConfig& config) {
    auto repo = find_repo(config);
    if (!repo) return repo;
    if (!package_tools_dir()) return repo.value() / "game" / "nup_dump";
    return game_dir_for(config.game_dir, repo.value()) / "nup_dump";
}

uint32_t build_jobs(uint32_t jobs, unsigned logical) {
    if (jobs != 0) return jobs;
    const uint32_t n = logical == 0 ? 2 : logical - 1;
    return n == 0 ? 1 : n;
}

uint32_t build_jobs(uint32_t jobs) {
    return build_jobs(jobs, platform::logical_processors());
}

std::vector<SupportedBuild> supported_builds(const fs::path& repo) {
    if (auto tools = package_tools_dir())
        return builds_from_dump_hashes(*tools / "build" / "dump_hashes.json");
    return builds_from_config_py(repo / "recomp" / "games" / "qorn" / "config.py");
}

Result<Layout> load_layout(const LauncherConfig& config) {
    auto repo = find_repo(config);
    if (!repo) return Result<Layout>::failure(repo.error());
    const DumpCheck check = dump_check(config.dump_dir, supported_builds(repo.value()));
    if (!check.chosen) {
        if (trim(config.dump_dir).empty()) return Result<Layout>::failure("Choose your game files first.");
        return Result<Layout>::failure(format_message("The game files at {} are not usable: {}",
                                                      {config.dump_dir, join(check.errors, " ")}));
    }
    Layout layout;
    layout.repo = repo.value();
    layout.exefs = fs::path(check.chosen->exefs);
    layout.romfs = fs::path(check.chosen->romfs);
    layout.game_dir = game_dir_for(config.game_dir, repo.value());
    if (check.dlc_dir) layout.dlc = fs::path(*check.dlc_dir);
    layout.package_tools = package_tools_dir();
    return layout;
}

Status mods_guard(const PlayState& play, setup::Shared& setup) {
    if (game_busy(play)) return Status::failure("The game is running: close it first, then change the mods.");
    if (setup.get_status().state == "running")
        return Status::failure("Set up is running: wait for it, then change the mods.");
    return {};
}

Result<LauncherConfig> mods_browse_guard() {
    LauncherConfig config = load_config();
    if (!config.mods_browse)
        return Result<LauncherConfig>::failure("Browsing mods is off: turn it on in Settings, Launcher.");
    return config;
}

} // namespace tervalis
