#pragma once
// Helpers of the hook, watch and unmapped-access tests: a log captured into a file with the
// repeat limiter off, and settings set for one test.
#include "core/config.h"
#include "core/log.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace hooktest {

class LogCapture {
public:
    LogCapture() {
        setenv("ZELK_LOG_REPEAT_LIMIT", "0", 1);
        setenv("ZELK_LOG_ASYNC", "0", 1);
        char tmpl[] = "/tmp/qorn_hooklog_XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        path_ = tmpl;
        zelk::open_log(path_.c_str(), zelk::LOG_DEBUG, 0, 0, 0);
    }
    ~LogCapture() { unlink(path_.c_str()); }
    std::string text() {
        zelk::flush_log_now();
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool has(const std::string& needle) { return text().find(needle) != std::string::npos; }
    size_t count(const std::string& needle) {
        std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
        return n;
    }

private:
    std::string path_;
};

} // namespace hooktest
