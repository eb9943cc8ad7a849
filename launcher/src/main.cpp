// Tervalis-launcher: the headless set-up ("--prepare") or the window with the
// launcher's page. "--browser-bridge" also serves the page on the loopback
// interface for browser tests ("--no-window" serves it alone); "--report"
// prints the settings file and the folders the launcher resolves; "--help"
// and "--version" answer without a display.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_flavour.h"
#include "dump_check.h"
#include "launcher_config.h"
#include "layout.h"
#include "main_queue.h"
#include "platform/browser_bridge.h"
#include "platform/desktop_window.h"
#include "platform/stop_signal.h"
#include "prepare/headless_prepare.h"
#include "qorn_revision.h"
#include "setup_paths.h"
#include "startup.h"
#include "system_needs.h"
#include "update/net_settings.h"
#include "version.h"

using namespace tervalis;

namespace {

void line(std::string_view name, const std::string& value) {
    std::printf("%-14.*s %s\n", static_cast<int>(name.size()), name.data(), value.c_str());
}

void version_line() {
    std::printf("%s %s (%s)\n", kLauncherExeName, kLauncherVersion, QORN_REVISION);
}

int usage() {
    version_line();
    std::printf("%s",
                "The launcher of the recompiled game: it sets the game up from your dump, starts it, edits\n"
                "its settings and manages mods. Without options it opens its window (a display is needed).\n"
                "\n"
                "usage: Tervalis-launcher [options]\n"
                "  --prepare --game DUMP  set the game up without a window, from a dump folder or a .nup\n"
                "                         file; ends with 0 when the game is ready to play\n"
                "  --report               print the settings file and the folders the launcher finds\n"
                "  --browser-bridge       also serve the page on the loopback interface, for a browser\n"
                "  --no-window            with --browser-bridge: serve the page alone, without a window\n"
                "  -h, --help             print this text and end\n"
                "  --version              print the version and end\n");
    return 0;
}

int report() {
    version_line();
    const auto settings = config_path();
    line("settings", settings ? slash_path(settings.value()) : settings.error());
    const LauncherConfig config = load_config();
    line("mode", install_kind());
    if (const auto lib = runtime_library_path()) {
        const auto problem = runtime_problem();
        line("runtime", problem ? *problem : slash_path(*lib));
        if (!problem)
            for (const std::string& missing : missing_runtime_libraries(*lib))
                line("missing", missing);
    }
    for (const std::string& missing : missing_programs())
        line("missing", missing);
    const auto repo = find_repo(config);
    line("repository", repo ? slash_path(repo.value()) : repo.error());
    if (repo) line("game folder", slash_path(game_dir_for(config.game_dir, repo.value())));
    const auto flavour = build_cpu();
    line("build flavour", flavour ? *flavour : "none");
    if (const auto problem = cpu_problem()) line("processor", *problem);
    const auto layout = load_layout(config);
    if (!layout) {
        line("game files", layout.error());
        return 0;
    }
    line("exefs", slash_path(layout->exefs));
    line("romfs", slash_path(layout->romfs));
    line("dlc", layout->dlc ? slash_path(*layout->dlc) : "none");
    line("game exe", slash_path(game_exe_path(layout.value())));
    return 0;
}

bool has(const std::vector<std::string>& args, std::string_view flag) {
    for (const std::string& a : args)
        if (a == flag) return true;
    return false;
}

void announce(const BrowserBridge& bridge) {
    // The token is printed here once and nowhere else.
    std::printf("browser bridge: %s\n", bridge.page_url().c_str());
    std::fflush(stdout);
}

int run_without_window(App& app, bool test_hooks) {
    MainQueue main_queue;
    platform::watch_stop_signals([&] {
        stop_running_work(app);
        main_queue.quit();
    });
    app.end_application = [&] { main_queue.quit(); };
    BrowserBridge bridge(
        app, [&](std::function<void()> job) { main_queue.post(std::move(job)); }, test_hooks);
    app.dialogs = &bridge.scripted_dialogs();
    if (const Status started = bridge.start(); !started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    announce(bridge);
    main_queue.run();
    bridge.stop();
    app.end_application = nullptr;
    return 0;
}

int run_window(App& app, const AppContext& context, bool with_bridge) {
    if (!desktop_init()) {
        std::fprintf(stderr, "%s: no display (the window needs one; --help lists what runs without it)\n",
                     kRunFailed);
        return 1;
    }
    app.dialogs = &desktop_dialogs();
    std::unique_ptr<BrowserBridge> bridge;
    if (with_bridge) {
        bridge = std::make_unique<BrowserBridge>(
            app, [](std::function<void()> job) { desktop_post(std::move(job)); });
        if (const Status started = bridge->start(); !started) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            return 1;
        }
        announce(*bridge);
    }
    const Status ran = desktop_run(app, context, [&] { on_window_destroyed(app); });
    if (bridge) bridge->stop();
    if (!ran) {
        std::fprintf(stderr, "%s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (wants_headless_prepare(args)) return prepare::run_headless_prepare(args);
    if (has(args, "--help") || has(args, "-h")) return usage();
    if (has(args, "--version")) {
        version_line();
        return 0;
    }
    if (has(args, "--report")) return report();

    const std::optional<UpdateStatus> recovered = clean_after_self_update();
    net::reload_net_settings();
    App app; // the managed states, before any window
    if (recovered) {
        std::fprintf(stderr, "%s\n", recovered->message.c_str());
        app.update->status = *recovered;
    }
    AppContext context;
    if (!build_app_context(context)) return kContextFailedExit;
    if (has(args, "--no-window")) {
        if (!has(args, "--browser-bridge")) {
            std::fprintf(stderr,
                         "--no-window needs --browser-bridge: without either there is nothing to show.\n");
            return 2;
        }
        // "--test-hooks": the routes only tests use (the scripted pickers).
        return run_without_window(app, has(args, "--test-hooks"));
    }
    return run_window(app, context, has(args, "--browser-bridge"));
}
