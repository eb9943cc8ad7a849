// The command line: options, values, overrides in order, and the pre-build log choice.
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zelk;

namespace {

// Adds the program name as the first argument, so the tests list only what a user would type. The
// vector is gone once this returns, but the literals its pointers refer to live for the whole run.
CommandLineParse parse(std::vector<const char*> args) {
    args.insert(args.begin(), "Tervalis.exe");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

using Overrides = std::vector<std::pair<std::string, std::string>>;

} // namespace

// The overrides are compared as an ordered list of pairs: --headless followed by --window keeps
// both gfx entries in that order. Flags without a value get a fixed one, such as nvn = 0 for
// --no-nvn.
TEST(CommandLine, OptionsAndOverrides) {
    struct Case {
        const char* name;
        std::vector<const char*> args;
        Overrides overrides;
    };
    // In the last case --link takes the next argument whatever it is, so --window becomes its
    // value and adds no gfx entry.
    const Case cases[] = {
        {"no arguments", {}, {}},
        {"every override",
         {"--max-seconds", "30", "--link", "host", "--no-nvn", "--headless", "--window", "--build-pipelines",
          "--force", "--threads", "4", "--status", "s.txt"},
         {{"max_seconds", "30"},
          {"link", "host"},
          {"nvn", "0"},
          {"gfx", "headless"},
          {"gfx", "window"},
          {"build_pipelines", "1"},
          {"build_pipelines_force", "1"},
          {"build_pipelines_threads", "4"},
          {"build_pipelines_status", "s.txt"}}},
        {"a trailing flag is fine", {"--headless"}, {{"gfx", "headless"}}},
        {"values are taken unchanged", {"--link", "--window"}, {{"link", "--window"}}},
    };
    for (const Case& c : cases) {
        CommandLineParse r = parse(c.args);
        // Stops at the first list that fails to parse and prints the argument it was refused for.
        ASSERT_TRUE(r.ok) << c.name << ": " << r.bad_argument;
        EXPECT_EQ(r.line.overrides, c.overrides) << c.name;
    }
}

// The path options fill fields of their own instead of the override list. When one is repeated the
// later value wins, so romfs ends up as "r2".
TEST(CommandLine, PathOptionsKeepTheirLastValue) {
    CommandLineParse r = parse({"--exefs", "--window", "--main", "m", "--romfs", "r1", "--romfs", "r2",
                                "--ini", "a.ini", "--log", "x.log"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.line.exefs, "--window"); // the value after a path option is a path, whatever it looks like
    EXPECT_EQ(r.line.main, "m");
    EXPECT_EQ(r.line.romfs, "r2");
    EXPECT_EQ(r.line.ini, "a.ini");
    EXPECT_EQ(r.line.log, "x.log");
    // Also proves that the "--window" taken as the exefs path was not read a second time as an
    // option.
    EXPECT_TRUE(r.line.overrides.empty());
    // Without the options these fields hold no value at all, which a caller can tell apart from an
    // empty path.
    CommandLineParse none = parse({});
    EXPECT_FALSE(none.line.ini.has_value());
    EXPECT_FALSE(none.line.log.has_value());
}

// An option whose value is missing is reported under its own name; anything else is reported as
// written. Case and the number of dashes both count.
TEST(CommandLine, UnknownArguments) {
    struct Case {
        std::vector<const char*> args;
        const char* bad;
    };
    // In the last list --no-nvn takes no value, so "x" stands alone and is the one reported,
    // although a valid option follows.
    const Case cases[] = {
        {{"--log"}, "--log"},
        {{"--headless", "--ini"}, "--ini"},
        {{"--Headless"}, "--Headless"},
        {{"-headless"}, "-headless"},
        {{"game.nsp"}, "game.nsp"},
        {{"--threads"}, "--threads"},
        {{"--no-nvn", "x", "--force"}, "x"},
    };
    for (const Case& c : cases) {
        CommandLineParse r = parse(c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.bad_argument, c.bad);
    }
}

// Checks the order of precedence for a pre-build: a ZELK_LOG that is already set, then --log, then
// the default name. Without --build-pipelines the variable is left alone, even when --log is
// given.
TEST(CommandLine, PrebuildLogGoesToItsOwnFile) {
    struct Case {
        const char* name;
        std::vector<const char*> args;
        const char* preset; // ZELK_LOG before, null when unset
        const char* expect; // ZELK_LOG after, null when unset
    };
    const Case cases[] = {
        {"pre-build without --log", {"--build-pipelines"}, nullptr, "pipeline_build.log"},
        {"pre-build with --log", {"--log", "pb.log", "--build-pipelines"}, nullptr, "pb.log"},
        {"ZELK_LOG already set", {"--build-pipelines"}, "mine.log", "mine.log"},
        {"no pre-build", {"--log", "x.log"}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // The environment outlives each case, so every case first sets or clears the variable;
        // otherwise the result of one would look like a preset to the next.
        if (c.preset)
            setenv("ZELK_LOG", c.preset, 1);
        else
            unsetenv("ZELK_LOG");
        choose_prebuild_log(parse(c.args).line);
        const char* now = std::getenv("ZELK_LOG");
        // An expected null needs its own check, since EXPECT_STREQ is for comparing text.
        if (c.expect)
            EXPECT_STREQ(now, c.expect) << c.name;
        else
            EXPECT_EQ(now, nullptr) << c.name;
    }
    // Leaves the variable unset for later tests in this process, even after a failed case.
    unsetenv("ZELK_LOG");
}

// Arguments are read from left to right and the first one that settles the matter wins: --help
// before --bogus answers with help, --bogus before --help is an error.
TEST(CommandLine, HelpAndVersionAnswerWhateverElseIsThere) {
    struct Case {
        std::vector<const char*> args;
        bool ok, help, version;
    };
    const Case cases[] = {
        {{"--help"}, true, true, false},
        {{"-h"}, true, true, false},
        {{"--version"}, true, false, true},
        {{"--headless", "--help", "--bogus"}, true, true, false}, // answered before the bad one is met
        {{"--bogus", "--help"}, false, false, false},
        {{"--log", "--help"}, true, false, false}, // a value, not the option
        {{"--HELP"}, false, false, false},
        {{"-help"}, false, false, false},
    };
    for (const Case& c : cases) {
        const CommandLineParse r = parse(c.args);
        // The last argument labels a failure, so no list in the table may be empty.
        EXPECT_EQ(r.ok, c.ok) << c.args.back();
        EXPECT_EQ(r.help, c.help) << c.args.back();
        EXPECT_EQ(r.version, c.version) << c.args.back();
    }
    const std::string usage = usage_text("Tervalis", "Tervalis 1.2.3 (git abc)");
    // The version text has to be the first line of the usage, passed through unchanged.
    EXPECT_TRUE(usage.starts_with("Tervalis 1.2.3 (git abc)\n")) << usage;
    // A new option should be added to this list as well, or its absence from the help text goes
    // unnoticed.
    for (const char* option : {"--exefs", "--main", "--romfs", "--ini", "--log", "--max-seconds", "--link",
                               "--no-nvn", "--headless", "--window", "--build-pipelines", "--force",
                               "--threads", "--status", "--help", "--version", "usage: Tervalis [options]"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
}
