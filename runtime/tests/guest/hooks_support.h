#pragma once
// Helpers of the hook, watch and unmapped-access tests: a log captured into a file with the
// repeat limiter off, and settings set for one test.
#include "core/config.h"
#include "core/log.h"
#include "support/log_capture.h"
#include "support/os_maps.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace hooktest {

// The hook tests count lines, so none may be held back or dropped by the repeat limiter.
struct LogCapture : qorn_test::LogCapture {
    LogCapture()
        : qorn_test::LogCapture(zelk::LOG_DEBUG,
                                qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT,
                                "hooklog") {}
};

using qorn_test::maps_perms;

} // namespace hooktest
