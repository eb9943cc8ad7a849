#pragma once
// Runs a piece of a test in a forked child with the log going to a file of its own, and
// hands back the exit code and the log text.
#include "core/log.h"
#include "support/child_case.h"
#include "support/text_count.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

struct ChildResult {
    int exit_code = -1;
    std::string log;
};

// The n-th child of the running test: the same name in the parent and in the child's run of the
// test program (Windows), so both know the case and its log file.
inline std::string next_child_name() {
    static std::string test;
    static int calls = 0;
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string now = std::string(info->test_suite_name()) + "." + info->name();
    if (now != test) {
        test = now;
        calls = 0;
    }
    return now + "." + std::to_string(++calls);
}

inline ChildResult run_in_child(const std::function<void()>& body) {
    const std::string id = next_child_name();
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("guest_child_" + std::to_string(std::hash<std::string>{}(id + QORN_BINARY_DIR)) + ".log"))
            .string();
    std::remove(path.c_str());
    qorn_test::ChildExit e = qorn_test::run_child_case(id, [&] {
        zelk::open_log(path.c_str(), 2, 0, 0, 0);
        body();
        zelk::flush_log_now();
    });
    ChildResult r;
    r.exit_code = e.signal ? 128 + e.signal : e.code;
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    r.log = ss.str();
    in.close();
    std::remove(path.c_str());
    return r;
}

using qorn_test::count_of;
