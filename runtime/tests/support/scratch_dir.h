#pragma once
// An empty folder for the running test case: <gtest temp dir>/<prefix><test name>_<pid>, removed
// when the test process ends normally (children that end with _exit leave the parent's alone).
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace qorn_test {

// Removes path when this process (not a forked copy of it) exits.
inline void remove_at_exit(const std::filesystem::path& path) {
    struct Folders {
        pid_t owner = getpid();
        std::mutex lock;
        std::vector<std::filesystem::path> paths;
        ~Folders() {
            if (getpid() != owner) return;
            std::error_code ec;
            for (const auto& p : paths)
                std::filesystem::remove_all(p, ec);
        }
    };
    static Folders folders;
    std::lock_guard<std::mutex> hold(folders.lock);
    folders.paths.push_back(path);
}

inline std::filesystem::path scratch_dir(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                (prefix + std::string(info->name()) + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    remove_at_exit(dir);
    return dir;
}

} // namespace qorn_test
