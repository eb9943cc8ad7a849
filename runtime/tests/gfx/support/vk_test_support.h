#pragma once
// Shared pieces of the graphics tests: a log file per test, a headless device on lavapipe with
// the validation layer on, and reading the gauges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/gfx_clients.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/process.h"
#include "support/gauges.h"
#include "support/text_count.h"

namespace vktest {

// Named after the build folder too, so that two build folders running one test at once do not
// share its log; the same in a death test's child (a fresh run of the program), so it is kept.
inline std::filesystem::path test_dir_for(const ::testing::TestInfo* info) {
    return std::filesystem::temp_directory_path() /
           ("zelk_vk_" + std::string(info ? info->test_suite_name() : "x") + "_" +
            std::string(info ? info->name() : "x") + "_" +
            std::to_string(std::hash<std::string>{}(QORN_BINARY_DIR) % 100000));
}

namespace detail {

// Removes the folders test_dir made for a test when the test ends, unless the framework says it
// failed: then the folder (its log and outputs) is kept and named on standard error. Only the
// process that made a folder removes it: a forked child or a child run of one case ends before
// the parent has read what it left there.
class TestDirCleaner : public ::testing::EmptyTestEventListener {
  public:
    static TestDirCleaner& get() {
        // The framework owns and deletes its listeners.
        static TestDirCleaner* cleaner = [] {
            auto* c = new TestDirCleaner;
            ::testing::UnitTest::GetInstance()->listeners().Append(c);
            return c;
        }();
        return *cleaner;
    }
    void add(const std::filesystem::path& dir) {
        std::lock_guard<std::mutex> hold(lock_);
        if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(dir);
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        std::vector<std::filesystem::path> dirs;
        {
            std::lock_guard<std::mutex> hold(lock_);
            dirs.swap(dirs_);
        }
        // Also one that only a death test's child made (the parent never asked for it).
        std::error_code missing;
        const std::filesystem::path own = test_dir_for(&info);
        if (std::find(dirs.begin(), dirs.end(), own) == dirs.end() && std::filesystem::exists(own, missing))
            dirs.push_back(own);
        if (zelk::platform::process_id() != owner_ || std::getenv("QORN_CHILD_CASE")) return;
        const bool failed = info.result() && info.result()->Failed();
        for (const auto& dir : dirs) {
            if (failed) {
                std::fprintf(stderr, "kept %s: the test failed (its log and outputs are there)\n",
                             dir.string().c_str());
                continue;
            }
            // The test's log is still open in the folder: closed first, or Windows keeps the file.
            const std::string log = zelk::log_file_path();
            if (!log.empty() && std::filesystem::path(log).parent_path() == dir) {
                zelk::LogOptions none;
                none.path.clear();
                none.level = uint32_t(zelk::log_level());
                zelk::open_log_file(none, false);
            }
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

  private:
    int owner_ = zelk::platform::process_id();
    std::mutex lock_;
    std::vector<std::filesystem::path> dirs_;
};

// Installed before any test runs, so that a test whose folder only a death test's child made
// has it removed too.
inline const bool kTestDirCleanerInstalled = (TestDirCleaner::get(), true);

} // namespace detail

// The running test's folder, made when missing; removed when the test ends, unless it failed.
inline std::filesystem::path test_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir = test_dir_for(info);
    std::filesystem::create_directories(dir);
    if (info) detail::TestDirCleaner::get().add(dir);
    return dir;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int64_t gauge(const char* name) {
    return qorn_test::gauge(name, 0);
}

// Opens the log into the test's folder and returns its path.
inline std::filesystem::path open_test_log(int level = zelk::LOG_INFO) {
    auto path = test_dir() / "zelk.log";
    zelk::open_log(path.c_str(), level, 1, 0, 0);
    return path;
}

inline std::string log_text(const std::filesystem::path& path) {
    zelk::flush_log_now();
    return read_file(path);
}

// A device made as the runtime makes one: with the clients the start-up registers (the pipeline
// cache, the upscalers).
inline std::unique_ptr<zelk::gfx::Device> create_device(const zelk::gfx::DeviceOptions& options,
                                                        std::string* error = nullptr) {
    const zelk::Status clients = zelk::register_gfx_clients();
    EXPECT_TRUE(clients.ok()) << clients.error();
    return zelk::gfx::create_device(options, error);
}

// A headless device with validation on; the test fails when it cannot be made.
inline std::unique_ptr<zelk::gfx::Device> make_device(std::string* error = nullptr) {
    zelk::gfx::DeviceOptions options;
    options.validation = 1;
    options.headless = 1;
    std::string reason;
    auto device = vktest::create_device(options, &reason);
    if (error) *error = reason;
    EXPECT_TRUE(device) << reason;
    return device;
}

using qorn_test::count_of;

// Shuts the device down and frees it.
inline void release(std::unique_ptr<zelk::gfx::Device>& device) {
    if (!device) return;
    zelk::gfx::shut_down_device(*device);
    device.reset();
}

// The Vulkan object gauges a fixture expects back at their start values when it ends.
class ObjectGauges {
  public:
    static constexpr const char* kNames[] = {
        "vk.samplers",  "vk.descriptor_pools", "vk.descriptor_sets", "vk.pipeline_layouts",
        "vk.pipelines", "vk.shader_modules",   "vk.images",          "vk.buffers"};
    void take() {
        for (size_t i = 0; i < std::size(kNames); ++i)
            before_[i] = gauge(kNames[i]);
    }
    void expect_back() const {
        for (size_t i = 0; i < std::size(kNames); ++i)
            EXPECT_EQ(gauge(kNames[i]), before_[i]) << kNames[i];
    }

  private:
    int64_t before_[std::size(kNames)] = {};
};

} // namespace vktest
