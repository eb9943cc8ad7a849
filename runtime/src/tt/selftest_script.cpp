/*
 * Turns a self-test description into a list of steps held in one process-wide run. The loader
 * reads its value as a file if one opens under that name, otherwise as the step text itself, then
 * parses into the shared run. Steps are split at commas or newlines, each a verb with up to two
 * colon-separated arguments.
 */
#include "tt/selftest_script.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zelk::tt {
namespace {

// Parsing checks only the verb, against this list; arguments are stored as written, so a missing
// one raises no error there.
constexpr const char* kVerbs[] = {"key",         "cap",         "set",         "gate",          "mode",
                                  "size",        "pass",        "wait",        "close",         "report",
                                  "measure",     "altenter",    "expect_fps",  "expect_cap",    "expect_ini",
                                  "expect_mode", "expect_size", "expect_late", "expect_present"};

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

} // namespace

SelfTestRun& selftest_run() {
    static auto* run = new SelfTestRun(); // never destroyed: the process may end inside a step
    return *run;
}

bool parse_selftest(const std::string& text, std::vector<SelfTestStep>& steps, std::string& error) {
    steps.clear();
    std::string flat = text;
    std::replace(flat.begin(), flat.end(), '\n', ',');
    std::istringstream in(flat);
    for (std::string piece; std::getline(in, piece, ',');) {
        piece = trim(piece);
        if (piece.empty()) continue;
        SelfTestStep step;
        size_t a = piece.find(':');
        step.verb = piece.substr(0, a);
        if (a != std::string::npos) {
            size_t b = piece.find(':', a + 1);
            step.first = piece.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
            // The second argument keeps any further colons: set:a:b:c gives first a and second
            // b:c.
            if (b != std::string::npos) step.second = piece.substr(b + 1);
        }
        if (std::find_if(std::begin(kVerbs), std::end(kVerbs),
                         [&](const char* v) { return step.verb == v; }) == std::end(kVerbs)) {
            // Steps parsed before the bad one stay in the list, so only the return value tells
            // success.
            error = "unknown selftest step '" + step.verb + "'";
            return false;
        }
        steps.push_back(step);
    }
    if (steps.empty()) {
        error = "no steps";
        return false;
    }
    return true;
}

bool load_selftest(const std::string& value, std::string& error) {
    std::string text = value;
    if (std::ifstream file{value}; file) {
        std::ostringstream all;
        all << file.rdbuf();
        text = all.str();
    }
    SelfTestRun& run = selftest_run();
    // Reset before parsing, so a failed load also drops the previous run's state.
    run = SelfTestRun{};
    return parse_selftest(text, run.steps, error);
}

} // namespace zelk::tt
