// Runs the Tervalis-launcher program itself in child processes.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tervalis {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string nlohmann_quote(const std::string& s) { return nlohmann::json(s).dump(); }

std::string run(const fs::path& exe, const std::string& args, const fs::path& config_home, int* status) {
  return testing::run_command("env XDG_CONFIG_HOME=" + testing::shell_quote(config_home.string()) +
                                  " QORN_BUILD_CPU=compat " + testing::shell_quote(exe.string()) + " " + args +
                                  " 2>&1",
                              status);
}

TEST(LauncherProgram, VersionAndPrepareWithoutGame) {
  TempDir home;
  int status = -1;
  EXPECT_EQ(run(TERVALIS_LAUNCHER_EXE, "--version", home.path(), &status), "Tervalis-launcher 0.3.4\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run(TERVALIS_LAUNCHER_EXE, "--window --prepare", home.path(), &status),
            "No game files were given: --prepare needs --game <your dump folder or .nup file>.\n");
  EXPECT_EQ(status, 1);
}

TEST(LauncherProgram, ReportsTheLayoutItResolves) {
  TempDir dir;
  const fs::path repo = dir / "repo";
  testing::write_file(repo / "recomp/games/qorn/config.py", "");
  testing::write_file(repo / "runtime/CMakeLists.txt", "");
  for (const char* m : {"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"})
    testing::write_file(dir / "dump/exefs" / m, std::string("NSO0") + std::string(80, '\0'));
  fs::create_directories(dir / "dump/romfs");
  testing::write_file(dir / "home/com.tervalis.launcher/launcher.json",
                      "{\"dump_dir\": " + nlohmann_quote((dir / "dump").string()) + "}");
  fs::create_directories(repo / "build");
  fs::copy_file(TERVALIS_LAUNCHER_EXE, repo / "build/Tervalis-launcher");
  int status = -1;
  const std::string out = run(repo / "build/Tervalis-launcher", "--report", dir / "home", &status);
  EXPECT_EQ(status, 0) << out;
  for (const std::string& want :
       {"repository     " + repo.string() + "\n", "game folder    " + (repo / "work/play").string() + "\n",
        std::string("build flavour  compat\n"), "exefs          " + (dir / "dump/exefs").string() + "\n",
        std::string("dlc            none\n")})
    EXPECT_NE(out.find(want), std::string::npos) << want << "\nin:\n" << out;
}

// The clean-up after a self-update runs at the start of the windowed mode, only
// from a release package, and never in the headless set-up.
TEST(LauncherProgram, ReleaseModeCleansUpdateLeftoversOnlyInWindowedMode) {
  TempDir dir;
  auto fixture = [&](const fs::path& folder) {
    testing::write_file(folder / "update/old/Tervalis-launcher", "x");
    testing::write_file(folder / "update/stage/a", "x");
    testing::write_file(folder / "update/launcher.zip.part", "x");
    fs::create_directories(folder);
    fs::copy_file(TERVALIS_LAUNCHER_EXE, folder / "Tervalis-launcher");
  };
  const fs::path package = dir / "package";
  const fs::path checkout = dir / "checkout";
  fixture(package);
  fixture(checkout);
  testing::write_file(package / "tools/build/qorn_build.py", "");
  int status = -1;
  // Three arguments with "--prepare" last: still the headless set-up, no clean-up.
  EXPECT_EQ(run(package / "Tervalis-launcher", "--game x --prepare", dir / "home", &status),
            "The set-up without a window is not part of this build of the launcher yet.\n");
  EXPECT_EQ(status, 1);
  run(package / "Tervalis-launcher", "--window --prepare", dir / "home", &status);
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(fs::exists(package / "update/old"));
  // "--no-window" without the bridge ends right after the clean-up.
  run(package / "Tervalis-launcher", "--no-window", dir / "home", &status);
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(fs::exists(package / "update"));
  run(checkout / "Tervalis-launcher", "--no-window", dir / "home", &status);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(fs::exists(checkout / "update/old/Tervalis-launcher"));
  EXPECT_TRUE(fs::exists(checkout / "update/launcher.zip.part"));
}

}  // namespace
}  // namespace tervalis
