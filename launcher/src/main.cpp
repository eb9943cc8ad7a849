// Tervalis-launcher. The window comes later; for now the program reports its
// version, its settings file and the folders it resolved, which is what every
// later command stands on.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cpu_flavour.h"
#include "dump_check.h"
#include "launcher_config.h"
#include "layout.h"
#include "setup_paths.h"
#include "version.h"

using namespace tervalis;

namespace {

void line(std::string_view name, const std::string& value) {
  std::printf("%-14.*s %s\n", static_cast<int>(name.size()), name.data(), value.c_str());
}

int report() {
  std::printf("%s %s\n", kLauncherExeName, kLauncherVersion);
  const auto settings = config_path();
  line("settings", settings ? slash_path(settings.value()) : settings.error());
  const LauncherConfig config = load_config();
  line("mode", package_tools_dir() ? "release package" : "checkout");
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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& a : args) {
    if (a == "--version") {
      std::printf("%s %s\n", kLauncherExeName, kLauncherVersion);
      return 0;
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--prepare") continue;
    bool has_game = false;
    for (size_t j = 0; j + 1 < args.size(); ++j) has_game = has_game || args[j] == "--game";
    if (!has_game) {
      std::printf("No game files were given: --prepare needs --game <your dump folder or .nup file>.\n");
      return 1;
    }
    std::printf("The set-up without a window is not part of this build yet.\n");
    return 1;
  }
  return report();
}
