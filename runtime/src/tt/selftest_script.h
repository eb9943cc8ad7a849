#pragma once
// The play self-test's step list: "verb[:first[:second]]" steps separated by commas, from the
// [play] selftest value or the file it names.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::tt {

struct SelfTestStep {
    std::string verb, first, second;
};

struct SelfTestRun {
    std::vector<SelfTestStep> steps;
    uint64_t next = 0;
    int32_t wait_frames = 0;
    bool measuring = false;
    uint64_t measure_start = 0, frames_at_start = 0, measure_ns = 0;
    double measured_fps = 0;
};

SelfTestRun& selftest_run();
// Parses a step list; false with the reason for an unknown verb or an empty list.
bool parse_selftest(const std::string& text, std::vector<SelfTestStep>& steps, std::string& error);
inline bool parse_selftest_plan(const std::string& text, std::vector<SelfTestStep>& steps,
                                std::string& error) {
    return parse_selftest(text, steps, error);
}
// Loads [play] selftest (text, or a file holding it) into the run.
bool load_selftest(const std::string& value, std::string& error);

} // namespace zelk::tt
