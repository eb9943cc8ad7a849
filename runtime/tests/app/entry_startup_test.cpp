// The start-up's own rules, in process: which INI is read, the [fs] paths, module file names,
// the compressed-NSO test, and start_runtime's once-only behaviour.
#include "entry_test_support.h"

#include "app/cmdline.h"
#include "app/startup.h"
#include "core/config.h"
#include "core/log.h"

#include <qorn/entry.h>

#include <gtest/gtest.h>

#include <optional>

using namespace entry_test;
namespace fs = std::filesystem;

namespace {

// Runs the start-up rules inside the test process, with a scratch directory as the current one
// wherever files are involved, since the INI and log names are relative. InScratch enters that
// directory and goes back when the test or loop round ends. Settings, log, build string and module
// table belong to the whole process and outlive a test, and environment variables do too, so the
// tests clear the ones that would change their result.
struct InScratch {
    ScratchDir dir;
    // Initialised before the constructor body changes the directory, so it holds the place to
    // return to. The destructor body goes back first, and dir is destroyed after that, when it is
    // no longer the current directory.
    fs::path old = fs::current_path();
    InScratch() { fs::current_path(dir.path); }
    ~InScratch() { fs::current_path(old); }
};

} // namespace

TEST(IniChoice, EveryRuleOfTheChoice) {
    struct Case {
        const char* name;
        std::optional<std::string> ini_option;
        std::optional<std::string> env;
        int title_ini; // 0 absent, 1 file, 2 folder
        std::string expect;
    };
    // An absent value and an empty one are different choices, hence std::optional: an empty --ini
    // or ZELK_INI selects zelk.ini even though Tervalis.ini exists, while an absent one passes the
    // choice on to the next rule.
    const Case cases[] = {
        {"--ini wins over everything", "custom.ini", "env.ini", 1, "custom.ini"},
        {"--ini empty means zelk.ini", "", std::nullopt, 1, "zelk.ini"},
        {"ZELK_INI set", std::nullopt, "env.ini", 1, "env.ini"},
        {"ZELK_INI empty", std::nullopt, "", 1, "zelk.ini"},
        {"title INI as a file", std::nullopt, std::nullopt, 1, "Tervalis.ini"},
        {"title INI as a folder: chosen, and refused by name", std::nullopt, std::nullopt, 2, "Tervalis.ini"},
        {"nothing at all", std::nullopt, std::nullopt, 0, "zelk.ini"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InScratch scratch;
        if (c.title_ini == 1) write_file("Tervalis.ini", "");
        if (c.title_ini == 2) fs::create_directory("Tervalis.ini");
        if (c.env)
            setenv("ZELK_INI", c.env->c_str(), 1);
        else
            unsetenv("ZELK_INI");
        zelk::CommandLine line;
        line.ini = c.ini_option;
        // The two calls are checked as a pair: the name expected is the one that comes out after
        // resolving.
        EXPECT_EQ(zelk::resolve_ini_path(zelk::choose_ini_file(line, "Tervalis.ini")), c.expect);
        // Keeps this round's value from steering the INI choice of later tests.
        unsetenv("ZELK_INI");
    }
}

TEST(StartRuntime, ReadsTheChosenIniOnceAndOpensTheLog) {
    InScratch scratch;
    write_file("Tervalis.ini", "[boot]\nlink = host\n");
    write_file("zelk.ini", "[boot]\nlink = zelk\n");
    // Either variable, if set outside, could override the INI or the log file that this test
    // expects.
    unsetenv("ZELK_INI");
    unsetenv("ZELK_LOG");
    zelk::CommandLine line;
    zelk::StartupOptions options;
    options.ini_path = zelk::choose_ini_file(line, "Tervalis.ini");
    options.build = "Tervalis 9.9 (abc)";
    // This must be the first start in the process, because later calls change nothing.
    ASSERT_TRUE(zelk::start_runtime(options));
    // The fallback "rtld" differs from the values in both INI files, so the result tells which
    // file was read, or that none was.
    EXPECT_EQ(zelk::get_string("boot", "link", "rtld"), "host");
    // A second start does nothing: it neither reads another INI nor reopens the log.
    options.ini_path = "zelk.ini";
    EXPECT_TRUE(zelk::start_runtime(options));
    EXPECT_EQ(zelk::get_string("boot", "link", "rtld"), "host");
    EXPECT_STREQ(zelk::build_string(), "Tervalis 9.9 (abc)");
    // The log is read back while still open, so pending lines have to reach the file first.
    zelk::flush_log_now();
    std::string log = read_file("zelk.log");
    EXPECT_NE(log.find("runtime: Tervalis 9.9 (abc) starting (ABI "), std::string::npos) << log;
    EXPECT_NE(log.find("timestep: mode real (host clock)"), std::string::npos) << log;
}

TEST(StartupPaths, FsPathsPreferTheCommandLineThenTheIni) {
    InScratch scratch;
    write_file("zelk.ini", "[fs]\nexefs = ini/exefs\n");
    // Loads the INI directly, which works whether or not start_runtime has already run in this
    // process.
    zelk::load_ini("zelk.ini");
    EXPECT_EQ(zelk::set_fs_path("exefs", "", "game/dump/exefs"), "ini/exefs");       // empty value: absent
    EXPECT_EQ(zelk::set_fs_path("romfs", "", "game/dump/romfs"), "game/dump/romfs"); // default written
    EXPECT_TRUE(zelk::has_setting("fs", "romfs"));
    // Follows the lookup that gave ini/exefs, so it shows the command line replacing a value the
    // INI does set.
    EXPECT_EQ(zelk::set_fs_path("exefs", "cli/exefs", "game/dump/exefs"), "cli/exefs");
    setenv("ZELK_FS_MAIN", "env/main", 1);
    EXPECT_EQ(zelk::set_fs_path("main", "", ""), "env/main"); // environment overrides apply
    unsetenv("ZELK_FS_MAIN");
}

TEST(StartupPaths, ModuleFilePaths) {
    // The third argument, the separate path for main, applies to that module alone. The last row
    // shows that a slash at the end of the folder is not doubled.
    EXPECT_EQ(zelk::module_file_path("rtld", "dump/exefs", "plain/main"), "dump/exefs/rtld");
    EXPECT_EQ(zelk::module_file_path("main", "dump/exefs", "plain/main"), "plain/main");
    EXPECT_EQ(zelk::module_file_path("main", "dump/exefs", ""), "dump/exefs/main");
    EXPECT_EQ(zelk::module_file_path("subsdk2", "dump/exefs/", ""), "dump/exefs/subsdk2");
}

TEST(StartupPaths, CompressedNsoNeedsTheMagicAndFlagBit7) {
    InScratch scratch;
    // Builds a 16-byte header start with the flags in byte 12. Explicit lengths are needed because
    // the zero bytes would end an ordinary C string.
    auto nso = [](const char* magic, unsigned char flags) {
        std::string s = std::string(magic, 4) + std::string(8, '\0');
        s += static_cast<char>(flags);
        s += std::string(3, '\0');
        return s;
    };
    struct Case {
        std::string bytes;
        bool compressed;
    };
    // 0x07 sets bits 0 to 2 but not bit 7, so it does not count as compressed. A file of just the
    // magic ends before the flags and gives false, as do an empty and a missing file.
    const Case cases[] = {
        {nso("NSO0", 0x80), true},  {nso("NSO0", 0xFF), true}, {nso("NSO0", 0x07), false},
        {nso("NSO1", 0x80), false}, {"NSO0", false},           {"", false},
    };
    for (const Case& c : cases) {
        write_file("module", c.bytes);
        EXPECT_EQ(zelk::is_compressed_nso("module"), c.compressed) << c.bytes.size();
    }
    EXPECT_FALSE(zelk::is_compressed_nso("no-such-file"));
}

TEST(StartupModules, TableOrderPutsSdkLast) {
    ExeDescriptor d{};
    // The records are zeroed and have no names, so the names checked below come from the table
    // itself.
    LiftedModule m[6]{};
    uint32_t abi[6]{};
    for (int i = 0; i < 6; ++i) {
        d.modules[i] = &m[i];
        d.abi_versions[i] = &abi[i];
    }
    zelk::fill_module_table(d);
    const zelk::ModuleSlot* t = zelk::module_table();
    const char* names[6] = {"rtld", "main", "subsdk0", "subsdk1", "subsdk2", "sdk"};
    // Gives the descriptor position for each table position. The descriptor has sdk at 2, before
    // the subsdk modules, so table position 2 takes descriptor entry 3 and the last position takes
    // entry 2. The ABI pointers must move along with their modules.
    const int from[6] = {0, 1, 3, 4, 5, 2};
    for (int i = 0; i < 6; ++i) {
        EXPECT_STREQ(t[i].name, names[i]);
        EXPECT_EQ(t[i].module, &m[from[i]]) << names[i];
        EXPECT_EQ(t[i].abi, &abi[from[i]]) << names[i];
    }
}
