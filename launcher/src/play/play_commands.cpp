/*
 * Carries out the page's commands: playing, building pipelines, importing a package and opening
 * files, folders or web pages, each answered with a value, null or an error sentence. Playing and
 * building both pass through ready_layout, and playing then asks pipelines_stale whether a build
 * must come first. start_pipeline_build claims the run folder and the game status, then posts
 * run_pipeline_build as a task. When that ends, record_pipeline_build saves the driver and log
 * time that the next pipelines_stale call compares.
 */
#include "play/play_commands.h"

#include <fstream>

#include "dump_check.h"
#include "file_io.h"
#include "game_ini.h"
#include "ini.h"
#include "layout.h"
#include "mods/mod_arrange.h"
#include "nup/nup_unpack.h"
#include "play/game_watch.h"
#include "setup/steps.h"
#include "setup_paths.h"
#include "text.h"

namespace tervalis::play {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kKeysHeader = 17; // a keys file this short holds no key
constexpr size_t kLogScan = 8u << 20;

bool setup_running(App& app) {
    return app.setup->get_status().state == "running";
}

Answer done(const Status& s) {
    return s ? Answer::json(nullptr) : Answer::error(s.error());
}

// Keeps the file clock's own precision, so two files' times can be compared directly; log_mtime
// gives whole seconds for storing in the settings.
std::optional<fs::file_time_type> mtime(const fs::path& p) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return t;
}

// One line of the log's first 8 MiB names a cold driver cache.
bool log_says_cache_cold(const fs::path& log) {
    std::ifstream in(log, std::ios::binary);
    if (!in) return false;
    std::string bytes(kLogScan, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A log shorter than 8 MiB leaves zero bytes at the end of the buffer; gcount tells how many
    // were really read.
    bytes.resize(static_cast<size_t>(in.gcount()));
    // The cut at 8 MiB can fall inside a UTF-8 character, so the text is cleaned before it is
    // searched.
    const std::string text = sanitize_utf8(bytes);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (line.find("the driver's cache is cold") != std::string_view::npos) return true;
        // The reason must stand on the same line as "pipeline cache"; either phrase elsewhere in
        // the log does not count.
        if (line.find("pipeline cache") != std::string_view::npos &&
            (line.find("made by another driver build") != std::string_view::npos ||
             line.find("made on another GPU") != std::string_view::npos))
            return true;
    }
    return false;
}

// A missing ini, a missing key and a blank value all lead to pipeline_keys.bin in the game folder.
// Backslashes become "/", so "cache\keys.bin" is found at cache/keys.bin under that folder, while
// an absolute path is used as it stands.
fs::path keys_file(const fs::path& game_dir) {
    std::string value;
    if (const auto text = read_file(game_ini_path(game_dir)))
        value = ini_get(ini_parse(text.value()), "nvn", "pipeline_keys").value_or("");
    value = std::string(trim(replace_all(value, "\\", "/")));
    if (value.empty()) value = "pipeline_keys.bin";
    const fs::path p(value);
    return p.is_absolute() ? p : game_dir / p;
}

// The finishing step of every pre-build: remembers the driver the run was made
// under (not for a stopped run) and the game-log time taken at its start.
void record_pipeline_build(const std::optional<std::string>& driver, uint64_t cold_log,
                           const PipelineStatus& s) {
    // Loaded afresh because the settings may have changed while the build ran; saving an older
    // copy would undo that.
    LauncherConfig config = load_config();
    const LauncherConfig before = config;
    if (driver && s.state != "stopped") config.pipelines_driver = *driver;
    config.pipelines_cold_log = cold_log;
    if (config == before) return;
    (void)save_config(config);
}

// Steps shared by play and build_pipelines: the set-up's state, the folders,
// every step done, Tervalis.ini brought up to date.
Result<Layout> ready_layout(App& app, LauncherConfig& config) {
    if (setup_running(app)) return Result<Layout>::failure(kSetupRunningPlay);
    // Also fills the caller's config, from which do_play takes build_pipelines and
    // minimize_on_play.
    config = load_config();
    auto layout = load_layout(config);
    if (!layout) return layout;
    // Checked before the ini is written, so an unfinished set-up leaves the game's ini alone.
    if (!setup::setup_done(layout.value())) return Result<Layout>::failure(kSetupNotFinished);
    if (Status s = write_game_ini(layout->game_dir, layout.value()); !s)
        return Result<Layout>::failure(s.error());
    // The game cannot start without the runtime the launcher ships beside itself.
    if (const auto problem = runtime_problem()) return Result<Layout>::failure(*problem);
    return layout;
}

// Needs the repo and not a finished set-up, so the folder and report openers work without
// ready_layout's checks.
Result<fs::path> game_folder() {
    const LauncherConfig config = load_config();
    const auto repo = find_repo(config);
    if (!repo) return Result<fs::path>::failure(repo.error());
    return game_dir_for(config.game_dir, repo.value());
}

Answer open_created(const fs::path& dir) {
    std::error_code ec;
    // A folder that already exists is no error here.
    fs::create_directories(dir, ec);
    if (ec) return Answer::error(ec.message());
    return done(open_in_explorer(dir.string()));
}

// Letters, digits and URL punctuation pass; spaces, double quotes, angle brackets, backslashes,
// control characters and non-ASCII bytes do not.
bool page_char(char c) {
    static constexpr std::string_view kExtra = "-._~:/?#[]@!$&'()*+;=%";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
}

} // namespace

// The checks run from cheap to costly, and the log is scanned last. False lets do_play start the
// game at once.
bool pipelines_stale(const fs::path& game_dir, const fs::path& exe, const std::optional<std::string>& driver,
                     const LauncherConfig& config) {
    std::error_code ec;
    const uintmax_t keys = fs::file_size(keys_file(game_dir), ec);
    // Without a keys file there is nothing to build from, so no build is due.
    if (ec || keys < kKeysHeader) return false;
    const auto status = read_pipeline_status(game_dir);
    const auto status_time = mtime(game_dir / kStatusFile);
    if (!status || !status_time) return true;
    // "error" is not in this list: a recorded failure does not by itself bring a new build at each
    // play. A newer executable, another driver or a cold-cache log still can.
    if (status->state == "stopped" || status->state == "running" || status->state == "starting") return true;
    if (const auto exe_time = mtime(exe); exe_time && *exe_time > *status_time) return true;
    if (driver && *driver != config.pipelines_driver) return true;
    const fs::path log = game_dir / "Tervalis.log";
    const auto log_time = mtime(log);
    // A log whose time equals pipelines_cold_log was there when the last build started, so that
    // build has already answered it. With 100 recorded, a log still at 100 is ignored, while one
    // written at 500, after the status file, is scanned.
    return status->state != "ready" && log_mtime(game_dir) != config.pipelines_cold_log && log_time &&
           *log_time > *status_time && log_says_cache_cold(log);
}

Status start_pipeline_build(App& app, const Layout& layout, const std::optional<std::string>& driver,
                            bool force, std::optional<bool> then_play) {
    // Taken before the build starts, so a game log written later differs from it and counts as
    // new.
    const uint64_t cold_log = log_mtime(layout.game_dir);
    const fs::path exe = game_exe_path(layout);
    // Held from the busy check until the status is claimed, so two starts cannot both find the
    // game idle. Unlocking earlier would open that gap.
    auto starting = app.play.hold_start();
    if (game_busy(app.play)) return Status::failure(kGameBusy);
    if (!is_plain_file(exe)) return Status::failure(exe_missing(exe));
    auto run_lock = claim_run_folder(layout.game_dir);
    if (!run_lock) return Status::failure(run_lock.error());
    // Cleared before the task is posted; a stop left over from an earlier run would otherwise end
    // this one at its first poll.
    app.pipeline_stop.store(false);
    GameStatus first;
    first.state = "building";
    first.message = "Building pipelines...";
    if (!claim_game_status(app.play, app.events, std::move(first))) return Status::failure(kGameBusy);
    starting.unlock();
    PipelineBuildJob job;
    job.game_dir = layout.game_dir;
    job.exe = exe;
    job.launcher_dir = launcher_dir();
    job.force = force;
    job.then_play = then_play;
    job.run_lock = std::move(run_lock.value());
    // Captured by value, because the callback runs on the task after this function has returned.
    job.on_finished = [driver, cold_log](const PipelineStatus& s) {
        record_pipeline_build(driver, cold_log, s);
    };
    try {
        // mutable lets the task move the job, and the folder lock in it, into the run. app is held
        // by reference and must outlive the task.
        app.tasks.post([&app, job = std::move(job)]() mutable { run_pipeline_build(app, std::move(job)); });
    } catch (const std::exception& e) {
        // The "building" record is already out, so a failed post has to replace it or the page
        // would go on showing a build.
        GameStatus idle;
        idle.message = std::string("The pipeline build failed: ") + e.what();
        emit_game_status(app.play, app.events, idle);
        return Status::failure(idle.message);
    }
    return {};
}

Answer do_play(App& app, const CommandArgs&) {
    LauncherConfig config;
    const auto layout = ready_layout(app, config);
    if (!layout) return Answer::error(layout.error());
    const fs::path exe = game_exe_path(layout.value());
    // The driver query runs an outside tool, so it is skipped when building before play is turned
    // off.
    if (config.build_pipelines) {
        const auto driver = gpu_driver_version();
        // Answers as soon as the build is posted; run_pipeline_build starts the game afterwards
        // because then_play holds a value, be it true or false.
        if (pipelines_stale(layout->game_dir, exe, driver, config))
            return done(start_pipeline_build(app, layout.value(), driver, false, config.minimize_on_play));
    }
    return done(start_game(app, exe, layout->game_dir, launcher_dir(), config.minimize_on_play));
}

Answer do_build_pipelines(App& app, const CommandArgs& a) {
    // A missing argument or one that is not a boolean counts as false.
    const bool force = !a.empty() && a[0].is_boolean() && a[0].get<bool>();
    LauncherConfig config;
    const auto layout = ready_layout(app, config);
    if (!layout) return Answer::error(layout.error());
    return done(start_pipeline_build(app, layout.value(), gpu_driver_version(), force, std::nullopt));
}

// Blocks until the package is unpacked; the cancel callback answers false each time, so an import
// cannot be cancelled through it.
Answer do_import_nup(App& app, const CommandArgs& a) {
    if (setup_running(app)) return Answer::error(kSetupRunningImport);
    const auto target = nup_dump_dir(load_config());
    if (!target) return Answer::error(target.error());
    const std::string path(trim(a[0].get<std::string>()));
    uint64_t last = 0;
    const auto out = nup::nup_open(
        path, target.value(),
        [&](uint64_t done, uint64_t total, const std::string& file) {
            emit_nup_progress(app.events, last, done, total, file);
        },
        [] { return false; });
    return out ? Answer::json(slash_path(out.value())) : Answer::error(out.error());
}

Answer do_steam_status(App&, const CommandArgs&) {
    ojson s;
    s["available"] = false;
    s["running"] = false;
    s["added"] = false;
    return Answer::json(s);
}

// No path here adds anything: an unusable layout or a missing executable is named first, otherwise
// the fixed refusal is given.
Answer do_add_to_steam(App&, const CommandArgs&) {
    const auto layout = load_layout(load_config());
    if (!layout) return Answer::error(layout.error());
    if (!is_plain_file(game_exe_path(layout.value())))
        return Answer::error(game_name() + " is not built yet. Run Set up first.");
    return Answer::error(kAddToSteamRefusal);
}

Answer do_open_setup_log(App&, const CommandArgs&) {
    const LauncherConfig config = load_config();
    const auto repo = find_repo(config);
    if (!repo) return Answer::error(repo.error());
    // With packaged tools the log lies in the game folder, otherwise in the repo's work folder.
    const fs::path log = package_tools_dir() ? game_dir_for(config.game_dir, repo.value()) / "setup.log"
                                             : repo.value() / "work" / "setup.log";
    std::error_code ec;
    if (!fs::exists(log, ec)) return Answer::error("There is no setup log yet.");
    return done(open_in_explorer(log.string()));
}

Answer do_open_game_file(App&, const CommandArgs& a) {
    const std::string name = a[0].get<std::string>();
    bool known = false;
    // The name must equal an entry of kReportNames exactly, so what is joined to the game folder
    // is a listed name and not a path of the page's choosing.
    for (const char* n : kReportNames)
        known = known || name == n;
    if (!known) return Answer::error("That file cannot be opened from here.");
    const auto game = game_folder();
    if (!game) return Answer::error(game.error());
    std::error_code ec;
    if (!fs::exists(game.value() / name, ec)) return Answer::error(name + " does not exist.");
    return done(open_in_explorer((game.value() / name).string()));
}

Answer do_open_game_dir(App&, const CommandArgs&) {
    const auto game = game_folder();
    return game ? open_created(game.value()) : Answer::error(game.error());
}

Answer do_open_mods_dir(App&, const CommandArgs&) {
    const auto game = game_folder();
    return game ? open_created(game.value() / "mods") : Answer::error(game.error());
}

Answer do_mods_open(App&, const CommandArgs& a) {
    const auto game = current_game_dir();
    if (!game) return Answer::error(game.error());
    const auto folder = mods::resolve_mod_folder(game.value(), a[0].get<std::string>());
    if (!folder) return Answer::error(folder.error());
    return done(open_in_explorer(folder.value().string()));
}

Answer do_mods_open_page(App&, const CommandArgs& a) {
    const std::string url = a[0].get<std::string>();
    bool ok = url.size() >= 9 && url.size() <= 2048 && url.starts_with("https://");
    for (char c : url)
        ok = ok && page_char(c);
    if (!ok) return Answer::error("Only https pages can be opened.");
    return done(open_in_explorer(url));
}

} // namespace tervalis::play
