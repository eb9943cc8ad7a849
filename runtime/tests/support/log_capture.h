#pragma once
// The runtime's log captured into a temporary file for one test process, read back whole,
// searched, counted, or as the messages of one category.
#include "core/log.h"
#include "platform/process.h"

#include <atomic>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qorn_test {

enum LogCaptureFlags : unsigned {
    LOG_CAPTURE_SYNC = 1,            // every line written before log_message returns
    LOG_CAPTURE_NO_REPEAT_LIMIT = 2, // no line dropped by the repeat limiter
};

class LogCapture {
  public:
    // tag names the temporary file, so a left-over file says which tests wrote it.
    explicit LogCapture(int level = zelk::LOG_DEBUG, unsigned flags = 0, const char* tag = "log") {
        set_environment(flags);
        // A unique name in the system's temporary folder (process id and a counter).
        static std::atomic<unsigned> serial{0};
        path_ = (std::filesystem::temp_directory_path() /
                 ("qorn_" + std::string(tag) + "_" + std::to_string(zelk::platform::process_id()) + "_" +
                  std::to_string(serial.fetch_add(1))))
                    .string();
        owned_ = true;
        zelk::open_log(path_.c_str(), level, 0, 0, 0);
    }
    // A log at a path of the test's choosing (inside its scratch folder), left in place after.
    LogCapture(const std::filesystem::path& file, int level, unsigned flags = 0) : path_(file.string()) {
        set_environment(flags);
        zelk::open_log(path_.c_str(), level, 0, 0, 0);
    }
    ~LogCapture() {
        if (owned_) zelk::platform::remove_file(path_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& path() const { return path_; }

    // Everything written so far.
    std::string text() const {
        zelk::flush_log_now();
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    // Occurrences of needle, overlapping ones included.
    size_t count(const std::string& needle) const {
        std::string t = text();
        size_t n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            ++n;
        return n;
    }
    // The messages (what follows "category: ") of the lines of one category.
    std::vector<std::string> lines(const std::string& category) const {
        std::istringstream in(text());
        std::vector<std::string> out;
        std::string line, marker = "] " + category + ": ";
        while (std::getline(in, line)) {
            size_t at = line.find(marker);
            if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }
    // Whether a message of that category holds needle.
    bool has(const std::string& needle, const std::string& category) const {
        for (const std::string& l : lines(category))
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

  private:
    // The environment is read when the log opens; set it first.
    static void set_environment(unsigned flags) {
        if (flags & LOG_CAPTURE_NO_REPEAT_LIMIT) zelk::platform::set_env("ZELK_LOG_REPEAT_LIMIT", "0");
        if (flags & LOG_CAPTURE_SYNC) zelk::platform::set_env("ZELK_LOG_ASYNC", "0");
    }

    std::string path_;
    bool owned_ = false; // a temporary file of ours, removed at the end
};

} // namespace qorn_test
