// The set-up's outside tools replaced by our stand-in script
// (tools/setup_standin/standin.py), copied under every tool name into a
// scratch folder put first on PATH. The real tools are never run.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tervalis::testing {

class Standins {
  public:
    explicit Standins(std::initializer_list<const char*> names = {"uv", "git", "pwsh", "sh", "dotnet"},
                      const std::filesystem::path& base = std::filesystem::temp_directory_path())
        : dir_(base) {
        std::filesystem::create_directories(bin());
        for (const char* n : names)
            install(bin() / n);
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
        setenv("STANDIN_LOG", log().c_str(), 1);
        setenv("STANDIN_PLAN", plan_path().c_str(), 1);
    }
    ~Standins() {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("STANDIN_LOG");
        unsetenv("STANDIN_PLAN");
    }

    // A copy (not a link: the set-up does not follow links to find its tools).
    void install(const std::filesystem::path& at) const {
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::copy_file(TERVALIS_STANDIN, at, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(at, std::filesystem::perms::owner_all);
    }

    void plan(const nlohmann::json& rules) const {
        std::filesystem::remove(plan_path().string() + ".used");
        write_file(plan_path(), rules.dump());
    }

    // Every run so far: {"tool", "argv", "cwd", "env"}.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line));
        return out;
    }
    void forget_calls() const { std::filesystem::remove(log()); }

    std::filesystem::path bin() const { return dir_ / "bin"; }
    std::filesystem::path log() const { return dir_ / "calls.jsonl"; }
    std::filesystem::path plan_path() const { return dir_ / "plan.json"; }
    const TempDir& dir() const { return dir_; }

  private:
    TempDir dir_;
    std::string old_path_;
};

// A release package's folder: the launcher copied in, the build script, a
// stand-in for the runtime the set-up checks for (nothing loads it here), and
// the stand-in under the package's interpreter and shader translator.
inline void make_release_package(const Standins& tools, const std::filesystem::path& pkg,
                                 const std::filesystem::path& launcher) {
    std::filesystem::create_directories(pkg);
    std::filesystem::copy_file(launcher, pkg / "Tervalis-launcher");
    write_file(pkg / "tools/build/qorn_build.py", "# build\n");
    write_file(pkg / "libqorn_rt.so", "");
    tools.install(pkg / "tools/python/bin/python3");
    tools.install(pkg / "tools/spirv_harness/spirv_harness");
}

// The six code modules of a dump (plain NSO headers) in its exefs folder.
inline void write_dump_exefs(const std::filesystem::path& exefs) {
    std::string nso = "NSO0";
    nso.append(252, '\0');
    for (const char* m : {"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"})
        write_file(exefs / m, nso);
}

// Sets a variable for one scope (none unsets it).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace tervalis::testing
