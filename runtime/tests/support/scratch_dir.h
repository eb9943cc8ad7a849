#pragma once
// An empty folder for the running test case: <gtest temp dir>/<prefix><test name>_<pid>.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

namespace qorn_test {

inline std::filesystem::path scratch_dir(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                (prefix + std::string(info->name()) + "_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace qorn_test
