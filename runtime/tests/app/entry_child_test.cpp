// qorn_rt_main as a game executable meets it: exit codes, fatal texts and report files, each
// checked on a child process running entry_probe.
#include "entry_test_support.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace entry_test;
namespace fs = std::filesystem;

namespace {

// Runs the entry_probe executable in a fresh scratch directory for nearly every test and judges
// the start-up by the exit code, the error output and the files left behind. Exit code 4 means the
// processor check refused, 3 the descriptor check, 2 the command line, and 1 a fatal error later
// on, such as an unreadable RomFS or module file. The processor check comes before the descriptor
// check, and neither the log nor a report may appear before the command line is accepted, apart
// from the report of the processor check itself. The last test starts no game and lists the
// symbols of the runtime library.
const std::string kMismatch =
    "qorn: Tervalis.exe and qorn_rt.dll are from different releases: run Set up again in the launcher.\n";

// desc has the form "size,version,mask" or is "null", as entry_probe parses it. env is taken by
// value, so the added entry does not reach the caller's list. The scratch directory is the child's
// working directory, which is why zelk.log and Tervalis_fatal.txt are looked for there.
ChildResult probe(const ScratchDir& dir, const std::string& desc, const std::vector<std::string>& args,
                  std::vector<std::string> env = {}) {
    env.push_back("QORN_PROBE_DESC=" + desc);
    return run_child(ENTRY_PROBE, args, dir.path.string(), env);
}

// Report files are text files: the platform's own line ends (LF here, CR LF on Windows).
std::string text_file(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += zelk::platform::text_line_ending();
        else
            out += c;
    }
    return out;
}

// Lists the top level only, in whatever order the directory iterator gives, so comparing the
// result with a list is dependable just for zero or one entry.
std::vector<std::string> dir_entries(const ScratchDir& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path))
        out.push_back(e.path().filename().string());
    return out;
}

// The three features of mask 7. A processor without them is refused with exit code 4 under either
// build's mask, so the tests that need a particular missing feature skip themselves there.
bool base_features_present() {
    auto flags = cpuinfo_flags();
    return has_flag(flags, "cx16") && has_flag(flags, "sse4_2") && has_flag(flags, "popcnt");
}

// Arguments that get a child past the start-up to the module step without graphics.
std::vector<std::string> to_module_step(const ScratchDir& dir) {
    // The exefs folder is made but left empty, so unless the test adds a file, the module step
    // stops at rtld, the first module. The scratch directory itself serves as a readable RomFS
    // folder.
    fs::create_directories(dir.path / "exefs");
    return {"--no-nvn", "--romfs", dir.path.string(), "--exefs", dir / "exefs"};
}

} // namespace

TEST(EntryDescriptor, RejectedDescriptorsReturn3BeforeAnythingStarts) {
    // One row for each reason to refuse: no descriptor, a size one byte short of 104, a foreign
    // version, and a size of zero.
    for (const char* desc : {"null", "103,1,27", "104,2,27", "0,1,27"}) {
        SCOPED_TRACE(desc);
        ScratchDir dir;
        // The INI names a log file, so a start-up that read it too early would give itself away by
        // an extra file in the directory.
        write_file(dir / "zelk.ini", "[log]\npath = from_ini.log\n");
        ChildResult r = probe(dir, desc, {"--headless"});
        EXPECT_EQ(r.code, 3);
        EXPECT_EQ(r.err, kMismatch);
        // No log, no report: only the INI we put there.
        EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"zelk.ini"});
    }
}

TEST(EntryDescriptor, ProcessorCheckRunsBeforeTheDescriptorCheck) {
    if (!base_features_present()) GTEST_SKIP() << "processor lacks the base features";
    // A null or foreign descriptor still gets the check with the full mask first.
    for (const char* desc : {"null", "103,1,7", "104,2,7"}) {
        SCOPED_TRACE(desc);
        ScratchDir dir;
        ChildResult r = probe(dir, desc, {}, {"QORN_CPU_FORCE_MISSING=fma"});
        EXPECT_EQ(r.code, 4);
        EXPECT_TRUE(fs::exists(dir.path / "Tervalis_fatal.txt"));
    }
}

TEST(EntryDescriptor, MaskIsReadOnlyFromDescriptorsOf108BytesOrMore) {
    if (!base_features_present()) GTEST_SKIP() << "processor lacks the base features";
    struct Case {
        const char* desc;
        int code;
    };
    // FMA3 simulated missing: the compatible mask (7) passes, the full mask (27) does not.
    // A 104-byte descriptor carries a 7 where the field would be, but the check uses 27.
    const Case cases[] = {{"104,1,7", 4}, {"108,1,7", 1}, {"108,1,27", 4}, {"112,1,7", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desc);
        ScratchDir dir;
        ChildResult r = probe(dir, c.desc, to_module_step(dir), {"QORN_CPU_FORCE_MISSING=fma"});
        EXPECT_EQ(r.code, c.code);
        // The build label in the report comes from the mask in use, so "FMA3" for the 104-byte
        // descriptor confirms 27 rather than the 7 stored in it. In the other branch, the
        // complaint about a module file proves that the child got past the check.
        if (c.code == 4) {
            std::string report = read_file(dir / "Tervalis_fatal.txt");
            EXPECT_NE(report.find("\nTervalis.exe build: FMA3\n"), std::string::npos) << report;
        } else {
            EXPECT_NE(r.err.find("qorn: module file "), std::string::npos) << r.err;
        }
    }
}

TEST(EntryProcessor, MissingFeatureWritesTheFatalReportAndExits4) {
    if (!base_features_present()) GTEST_SKIP() << "processor lacks the base features";
    ScratchDir dir;
    // Naming avx alone removes FMA3 too, so the message below lists both.
    ChildResult r = probe(dir, "108,1,27", {}, {"QORN_CPU_FORCE_MISSING=avx"});
    ASSERT_EQ(r.code, 4);
    // The message leaves out the parenthesis when the processor has no name, and the expected text
    // has to do the same.
    std::string brand = cpuinfo_model_name();
    std::string message =
        "This PC's processor" + (brand.empty() ? std::string() : " (" + brand + ")") +
        " does not support FMA3 (fused multiply-add), AVX, which this build of Tervalis.exe was "
        "made for.\n\nRun Set up again in the launcher: it builds the compatible version of the "
        "game for this processor.\n\n(QORN_CPU_FORCE_MISSING is set: the missing feature is "
        "simulated.)";
    // Text mode here writes LF line ends.
    EXPECT_EQ(
        read_file(dir / "Tervalis_fatal.txt"),
        text_file("qorn cannot start on this processor.\n\n" + message +
                  "\n\nTervalis.exe build: FMA3\nCPU features: FMA3 NO, AVX NO, SSE4.2 yes, POPCNT yes, "
                  "CMPXCHG16B yes\n"));
    // One line, once: the box does not echo the text again.
    EXPECT_EQ(r.err, "qorn: " + message + "\n");
    // The processor check ends the start before the log is opened.
    EXPECT_FALSE(fs::exists(dir.path / "zelk.log"));
}

TEST(EntryProcessor, CompatibleBuildNamesOnlyTheMissingBaseFeature) {
    if (!base_features_present()) GTEST_SKIP() << "processor lacks the base features";
    ScratchDir dir;
    // Leaves 31 - 4 - 8 - 16 = 3. Mask 7 then lacks only bit 4, so the message names POPCNT alone,
    // while the feature line still marks AVX and FMA3 with NO.
    ChildResult r = probe(dir, "108,1,7", {}, {"QORN_CPU_FORCE_MISSING=popcnt,avx"});
    ASSERT_EQ(r.code, 4);
    std::string report = read_file(dir / "Tervalis_fatal.txt");
    EXPECT_NE(report.find(" does not support POPCNT, which the game needs.\n\nVarrowind needs a processor"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\nTervalis.exe build: compatible (no FMA3)\n"), std::string::npos);
    EXPECT_NE(report.find("CPU features: FMA3 NO, AVX NO, SSE4.2 yes, POPCNT NO, CMPXCHG16B yes\n"),
              std::string::npos);
}

TEST(EntryCommandLine, UnknownArgumentsReturn2WithTheExactMessage) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The rows cover an unknown name, an unknown name after a good one, a name in the wrong case
    // after an option with its value, and an option whose value is missing, which is reported as
    // unknown as well.
    const Case cases[] = {
        {{"--bogus"}, "qorn: unknown argument --bogus\n"},
        {{"--headless", "--log"}, "qorn: unknown argument --log\n"},
        {{"--exefs", "x", "--HEADLESS"}, "qorn: unknown argument --HEADLESS\n"},
        {{"--max-seconds"}, "qorn: unknown argument --max-seconds\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScratchDir dir;
        // Mask 7 lets the child pass the processor check on a machine without AVX or FMA3, so that
        // the command line decides the exit code.
        ChildResult r = probe(dir, "112,1,7", c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, c.message);
        EXPECT_TRUE(dir_entries(dir).empty()) << "nothing may start before the command line is read";
    }
}

TEST(EntryModules, MissingModuleFileIsFatalWithExit1) {
    ScratchDir dir;
    // The player's program id is replaced (the game's own id always rules), and the log says so.
    write_file(dir / "zelk.ini", "[process]\nprogram_id = 0x0100000000001000\n");
    std::vector<std::string> args = to_module_step(dir);
    ChildResult r = probe(dir, "112,1,7", args);
    EXPECT_EQ(r.code, 1);
    // The same text is expected twice: after "qorn: " in the error output and after "boot: " in
    // the log.
    std::string text = "module file " + (dir / "exefs") +
                       "/rtld not found (set [fs] exefs, and [fs] main for the "
                       "uncompressed main)";
    EXPECT_NE(r.err.find("qorn: " + text + "\n"), std::string::npos) << r.err;
    std::string log = read_file(dir / "zelk.log");
    EXPECT_NE(log.find("starting (ABI "), std::string::npos);
    EXPECT_NE(log.find("boot: " + text), std::string::npos) << log;
    EXPECT_NE(log.find("boot: [process] program_id 0x0100000000001000 is replaced by 0x04005A5A3C3CE000"),
              std::string::npos)
        << log;
}

TEST(EntryModules, ModuleFileProblemsAreNamedBeforeTheLoaderRuns) {
    struct Case {
        std::string bytes;
        std::string message; // after the path
    };
    // An NSO header start: the magic in bytes 0 to 3, eight zero bytes, then the flags at byte 12
    // in little-endian order with bit 7 set. The explicit length 4 keeps the zero bytes, where a
    // plain string literal would end after the first byte.
    std::string compressed = "NSO0" + std::string(8, '\0') + std::string("\x80\0\0\0", 4);
    const Case cases[] = {
        {compressed,
         " is DWIX-compressed, which the NSO loader cannot read: set [fs] main to the uncompressed NSO"},
        {"", " has an unreasonable size (0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScratchDir dir;
        std::vector<std::string> args = to_module_step(dir);
        // The fatal text begins with this path, so the rows hold just what follows it.
        std::string rtld = dir / "exefs/rtld";
        write_file(rtld, c.bytes);
        ChildResult r = probe(dir, "112,1,7", args);
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find(rtld + c.message), std::string::npos) << r.err;
    }
}

TEST(EntryModules, NullModuleRecordIsFatalNotACrash) {
    ScratchDir dir;
    std::vector<std::string> args = to_module_step(dir);
    // The file exists and is not empty, so neither the "not found" nor the zero size message can
    // take the place of the one expected here.
    write_file(dir / "exefs/rtld", "NSO0");
    // Position 0 is rtld in the descriptor, so entry_probe passes a null pointer for that module.
    ChildResult r = probe(dir, "112,1,7", args, {"QORN_PROBE_DROP=0"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("qorn: module rtld is missing from the executable's descriptor\n"),
              std::string::npos)
        << r.err;
}

TEST(EntryRomfs, UnreadableRomfsIsReportedWithExit1) {
    ScratchDir dir;
    std::string missing = dir / "dump/romfs";
    // No exefs folder exists here either, yet the RomFS is what gets reported: it is checked
    // before the module files.
    ChildResult r = probe(dir, "112,1,7", {"--no-nvn", "--romfs", missing});
    EXPECT_EQ(r.code, 1);
    std::string message =
        "The game's files (the RomFS folder of your dump) cannot be read:\n  " + missing +
        "\n\nTervalis.ini ([fs] romfs) points there. If the dump was moved or deleted, run Set up "
        "again in the launcher with its new place, or set [fs] romfs to the dump's romfs folder.";
    EXPECT_EQ(read_file(dir / "Tervalis_fatal.txt"),
              text_file("qorn cannot find the game's files.\n\n" + message + "\n"));
    EXPECT_NE(r.err.find("qorn: " + message + "\n"), std::string::npos) << r.err;
    // First and last occurrence are the same place, so the message appears once. The check above
    // rules out that both searches simply found nothing.
    EXPECT_EQ(r.err.find(message), r.err.rfind(message)) << "the message is printed more than once:\n"
                                                         << r.err;
    EXPECT_NE(read_file(dir / "zelk.log").find("RomFS folder '" + missing + "' cannot be read (wine: no)"),
              std::string::npos);
}

#ifndef _WIN32
// A Tervalis.ini that is there but not a file was passed over for zelk.ini, and the RomFS
// message blamed the INI's [fs] romfs, which was never read: the real start names the file and
// why it was refused.
TEST(EntryRomfs, ATervalisIniThatIsNotAFileIsNamedWithWhyItWasNotRead) {
    const struct {
        const char* kind;
        const char* why;
    } cases[] = {
        {"folder", "is a folder"},
        {"fifo", "is a pipe"},
        {"dangling link", "is a link to nothing"},
        {"link to /dev/zero", "is a device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ScratchDir dir;
        const fs::path ini = dir / "Tervalis.ini";
        const std::string kind = c.kind;
        if (kind == "folder") fs::create_directory(ini);
        if (kind == "fifo") {
            // Opening a FIFO for reading normally waits for a writer, so a child that tried to
            // read it as a settings file would hang instead of exiting with 1.
            ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
        }
        // The target is never created. A test that follows links would report that nothing is
        // there, so the link itself has to be looked at to give this reason.
        if (kind == "dangling link") fs::create_symlink(dir / "nothing", ini);
        // Reading /dev/zero never reaches an end, so this too has to be refused by its kind and
        // not by its content.
        if (kind == "link to /dev/zero") fs::create_symlink("/dev/zero", ini);
        // No --romfs is given, so the default folder applies, which is absent from the scratch
        // directory. That brings up the RomFS message in which the INI's problem must be
        // explained.
        ChildResult r = probe(dir, "112,1,7", {"--no-nvn"});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("\n\nTervalis.ini " + std::string(c.why) +
                             ", so it was not read and [fs] romfs has its default. Run Set up again in the "
                             "launcher to write Tervalis.ini anew."),
                  std::string::npos)
            << r.err;
        EXPECT_NE(read_file(dir / "zelk.log")
                      .find("Tervalis.ini: cannot read the settings file (it " + std::string(c.why) +
                            "): every setting keeps its default"),
                  std::string::npos)
            << read_file(dir / "zelk.log");
    }
}
#endif

TEST(EntryLibrary, ExportsTheExternalInterface) {
    // -D with --defined-only lists the dynamic symbols that the library itself provides and leaves
    // out those it imports.
    std::string cmd = std::string("nm -D --defined-only ") + QORN_RT_LIBRARY;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        size_t sp = s.find_last_of(' ');
        // Takes the name after the last space and drops the line end. For "0000000000001130 T
        // guest_svc" the last space is at 18 and the last character at 27, which gives the 9
        // characters from 19 on.
        names.insert(s.substr(sp + 1, s.find_last_not_of("\n") - sp));
    }
    // popen succeeds as soon as the shell starts, so a missing or failing nm shows up only in this
    // exit status.
    ASSERT_EQ(pclose(p), 0);
    // Further exports are allowed; only the absence of one of these names fails the test.
    for (const char* name :
         {"qorn_rt_main", "guest_svc", "guest_mrs", "guest_msr", "guest_trap", "guest_unimpl", "stx_diag",
          "host_import", "call_indirect", "nx_catch_call", "nx_hook_entry", "nx_site_inline",
          "nx_site_midhook", "nx_fn_flat", "nx_fn_flat_n", "nx_fn_flat_host"})
        EXPECT_TRUE(names.count(name)) << name;
}
