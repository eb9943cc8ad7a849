#pragma once
// Shared helpers of the file-service tests: scratch folders, small files, shell tools, logs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/log_capture.h"
#include "support/run_command.h"

namespace fstest {
namespace sfs = std::filesystem;

// The host's shell tools (find, xargs, sha256sum, zstd) are not there for the Windows build,
// whose tests run under Wine: those checks take a plain form there or are left out.
#ifdef _WIN32
inline constexpr bool kHostTools = false;
#else
inline constexpr bool kHostTools = true;
#endif

// Scratch folders live until the test process ends (each test case is its own process).
inline std::vector<sfs::path>& scratch_folders() {
    static std::vector<sfs::path>* folders = [] {
        auto* v = new std::vector<sfs::path>();
        std::atexit([] {
            std::error_code ec;
            for (const auto& p : scratch_folders())
                sfs::remove_all(p, ec);
        });
        return v;
    }();
    return *folders;
}

inline sfs::path scratch(const std::string& name) {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    sfs::path p =
        sfs::temp_directory_path() / ("qorn_fs_" + std::to_string(::getpid()) + "_" + t->name() + "_" + name);
    sfs::remove_all(p);
    sfs::create_directories(p);
    scratch_folders().push_back(p);
    return p;
}

inline void write_file(const sfs::path& p, const std::string& bytes) {
    sfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const sfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using qorn_test::run;

inline std::string quote(const sfs::path& p) {
    std::string s = "'";
    for (char c : p.string())
        s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

// The log of the test, in its folder at debug level.
struct TestLog : qorn_test::LogCapture {
    explicit TestLog(const sfs::path& dir) : qorn_test::LogCapture(dir / "test.log", zelk::LOG_DEBUG) {}
};

} // namespace fstest
