#pragma once
// Helpers of the hook, watch and unmapped-access tests: a log captured into a file with the
// repeat limiter off, and settings set for one test.
#include "core/config.h"
#include "core/log.h"
#include "support/log_capture.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace hooktest {

// The hook tests count lines, so none may be held back or dropped by the repeat limiter.
struct LogCapture : qorn_test::LogCapture {
    LogCapture()
        : qorn_test::LogCapture(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT,
                                "hooklog") {}
};

// The "rwx" permissions of the mapping holding address in /proc/self/maps; empty if none.
inline std::string maps_perms(uint64_t address) {
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long b = 0, e = 0;
        char perms[8] = {};
        if (sscanf(line.c_str(), "%llx-%llx %7s", &b, &e, perms) == 3 && address >= b && address < e)
            return std::string(perms).substr(0, 3);
    }
    return "";
}

} // namespace hooktest
