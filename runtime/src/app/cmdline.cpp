// Command-line parsing; options are compared exactly and a value is the next argument as it is.
#include "app/cmdline.h"

#include "platform/process.h"

#include <cstring>
#include <string>

namespace zelk {
namespace {

// Turns the argument list into a CommandLine by exact lookup in two tables: options that take the
// next argument as a value, and flags that stand for a fixed key and value. Paths land in their
// own fields, while everything else becomes a [boot] override appended in the order given. Parsing
// stops at the first help or version request, or at the first argument not understood. The other
// functions print the usage text, report the bad argument and pick the log of a pre-build run from
// the parsed result.
enum class Target { exefs, main, romfs, ini, log, boot };

struct ValueOption {
    const char* option;
    Target target;
    const char* boot_key; // for Target::boot
};
struct FlagOption {
    const char* option;
    const char* boot_key;
    const char* value;
};

// The order of the tests matters only in that every option is distinct; it follows the table
// the launcher and players read.
constexpr ValueOption kValueOptions[] = {
    {"--exefs", Target::exefs, nullptr},
    {"--main", Target::main, nullptr},
    {"--romfs", Target::romfs, nullptr},
    {"--ini", Target::ini, nullptr},
    {"--log", Target::log, nullptr},
    {"--max-seconds", Target::boot, "max_seconds"},
    {"--link", Target::boot, "link"},
    {"--threads", Target::boot, "build_pipelines_threads"},
    {"--status", Target::boot, "build_pipelines_status"},
};
// A flag takes no argument and adds one fixed override, so "--headless" adds gfx = headless.
// Giving "--headless --window" adds both pairs in that order; neither replaces the other here.
constexpr FlagOption kFlagOptions[] = {
    {"--no-nvn", "nvn", "0"},
    {"--headless", "gfx", "headless"},
    {"--window", "gfx", "window"},
    {"--build-pipelines", "build_pipelines", "1"},
    {"--force", "build_pipelines_force", "1"},
};

} // namespace

// ok stays false only when an argument was not understood, and callers must test it rather than
// bad_argument, since an empty or null argument fails with an empty bad_argument. With no
// arguments the loop does not run and the result is ok with nothing set.
CommandLineParse parse_command_line(int argc, const char* const* argv) {
    CommandLineParse r;
    CommandLine& c = r.line;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i] ? argv[i] : "";
        // Answers at once: later arguments are not looked at, but an unknown one earlier on has
        // already ended the parse with an error.
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
            std::strcmp(arg, "--version") == 0) {
            r.version = std::strcmp(arg, "--version") == 0;
            r.help = !r.version;
            r.ok = true;
            return r;
        }
        bool matched = false;
        // An option that needs a value is not recognised as the last argument: a final "--romfs"
        // matches neither table and is reported as the bad argument.
        if (i + 1 < argc) {
            for (const ValueOption& o : kValueOptions) {
                if (std::strcmp(arg, o.option) != 0) continue;
                // The value is not inspected, so "--log --headless" names a log file "--headless"
                // and sets no flag. A repeated path option keeps its last value.
                std::string value = argv[i + 1] ? argv[i + 1] : "";
                switch (o.target) {
                case Target::exefs:
                    c.exefs = value;
                    break;
                case Target::main:
                    c.main = value;
                    break;
                case Target::romfs:
                    c.romfs = value;
                    break;
                case Target::ini:
                    c.ini = value;
                    break;
                case Target::log:
                    c.log = value;
                    break;
                case Target::boot:
                    // "--threads 8" is stored as build_pipelines_threads = "8"; the text is not
                    // checked as a number here.
                    c.overrides.emplace_back(o.boot_key, value);
                    break;
                }
                // Steps over the value, which would otherwise be parsed as an option of its own.
                ++i;
                matched = true;
                break;
            }
        }
        if (!matched) {
            for (const FlagOption& o : kFlagOptions) {
                if (std::strcmp(arg, o.option) != 0) continue;
                c.overrides.emplace_back(o.boot_key, o.value);
                matched = true;
                break;
            }
        }
        if (!matched) {
            r.bad_argument = arg;
            return r;
        }
    }
    r.ok = true;
    return r;
}

// The option list is written by hand and not built from the tables above, so an option added there
// must be added here as well.
std::string usage_text(const std::string& program, const std::string& build) {
    return build + "\n" +
           "The game's runtime. The launcher starts the game with no options; these are for\n"
           "testing and diagnosis. A value given here overrides the [boot] key named.\n"
           "\n"
           "usage: " +
           program +
           " [options]\n"
           "  --exefs DIR         the game code folder (default game/dump/exefs)\n"
           "  --main FILE         the main module, when it is not in the game code folder\n"
           "  --romfs DIR         the game's data folder (default game/dump/romfs)\n"
           "  --ini FILE          the settings file (default: the one beside the program)\n"
           "  --log FILE          the log file\n"
           "  --headless          run without a window: no display is needed ([gfx] mode)\n"
           "  --window            run in a window ([gfx] mode)\n"
           "  --no-nvn            leave the game's graphics API unanswered ([boot] nvn)\n"
           "  --max-seconds N     end the run after N seconds with exit code 124\n"
           "  --link rtld|host    link the modules through rtld or on the host\n"
           "  --build-pipelines   build the graphics pipelines ahead of play, then end\n"
           "  --force             with --build-pipelines: build every pipeline again\n"
           "  --threads N         with --build-pipelines: the number of build threads\n"
           "  --status FILE       with --build-pipelines: the progress file\n"
           "  -h, --help          print this text and end\n"
           "  --version           print the version and end\n"
           "\n"
           "exit codes: 0 the game ended normally, 1 a fatal error (see the log), 2 a bad argument\n"
           "or a failed self-test, 3 the program and its runtime library are from different\n"
           "releases, 4 the processor is too old, 124 the --max-seconds limit was reached.\n";
}

void report_unknown_argument(const std::string& argument) {
    std::string text = "qorn: unknown argument " + argument + "\n";
    platform::write_stderr(text.data(), text.size());
}

// Looks only for the key, which "--build-pipelines" adds; without it the environment is left
// alone. It works only if called before ZELK_LOG is read.
void choose_prebuild_log(const CommandLine& line) {
    for (const auto& [key, value] : line.overrides) {
        // A ZELK_LOG already in the environment wins, even over "--log".
        if (key != "build_pipelines" || platform::has_env("ZELK_LOG")) continue;
        platform::set_env("ZELK_LOG", line.log ? line.log->c_str() : "pipeline_build.log");
    }
}

} // namespace zelk
