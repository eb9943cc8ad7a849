#pragma once
// The runtime's command line: five path options and nine options that override [boot] keys.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk {

struct CommandLine {
    std::string exefs, main, romfs;
    std::optional<std::string> ini, log;
    std::vector<std::pair<std::string, std::string>> overrides; // [boot] key, value; in order
};

struct CommandLineParse {
    bool ok = false;
    // "--help" / "-h" or "--version" seen: answer that and start nothing (ok is true).
    bool help = false, version = false;
    CommandLine line;
    std::string bad_argument; // the first argument not understood, when !ok
};

CommandLineParse parse_command_line(int argc, const char* const* argv);
// The usage text "--help" prints: the build line, every option, the exit codes.
std::string usage_text(const std::string& program, const std::string& build);
// "qorn: unknown argument %s\n" on standard error.
void report_unknown_argument(const std::string& argument);
// A pre-build run logs to its own file: sets ZELK_LOG (unless set) to the "--log" value or
// "pipeline_build.log".
void choose_prebuild_log(const CommandLine& line);

} // namespace zelk
