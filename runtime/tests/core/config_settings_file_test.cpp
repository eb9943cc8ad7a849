// The settings writer (golden corpus, failures, refusals, concurrent saves), the INI editor's
// replaced sections, and the configuration reports written to the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <csignal>
#include <cstdint>
#include <iterator>

#include "core/bounded_file.h"
#include "core/config.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace zelk;

namespace {

// The trailing slash lets a case name be appended directly, as in the corpus folder plus "bom"
// plus ".expected".
const std::string kCorpus = std::string(QORN_TEST_DIR) + "/ini_corpus/";

// Binary mode keeps "\r\n" and a byte-order mark as they are on disk, so comparisons with the
// result are byte for byte. A file that cannot be opened comes back as an empty string, not as an
// error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces any earlier content. The temporary stream is closed at the end of the statement, so the
// text is in the file before the next call reads it.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

fs::path scratch_dir() {
    return qorn_test::scratch_dir("config_");
}

// Splits at "\n" only: a "\r" stays at the end of its line, and "a\n" and "a" both give one line.
// A difference in the final newline therefore has to be tested on the whole text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);)
        out.push_back(line);
    return out;
}

struct Save {
    const char* section;
    const char* key;
    const char* value;
};

struct GoldenCase {
    const char* name; // ini_corpus/<name>.ini (absent: no file) and <name>.expected
    std::vector<Save> saves;
};

// The saves of a case run in order on one file, each on top of the text the one before it left.
// The .expected file describes the result after the last of them.
const GoldenCase kGolden[] = {
    {"lf_rewrite", {{"gfx", "width", "1920"}, {"gfx", "height", "1080"}}},
    {"crlf_insert", {{"gfx", "vsync", "on"}, {"audio", "volume", "80"}}},
    {"bom", {{"gfx", "width", "1920"}}},
    {"repeated", {{"qorn", "save_slot", "3"}, {"qorn", "reflections", "off"}}},
    {"quoted", {{"prompts", "dir", " D:\\p"}, {"prompts", "style", "a ; b"}, {"prompts", "sep", "a;b"}}},
    {"no_final_newline", {{"gfx", "width", "2"}}},
    {"append_after_blank", {{"b", "y", "2"}}},
    {"comment_without_blank", {{"gfx", "mode", "vulkan"}, {"gfx", "semi", "y"}}},
    {"unnamed_section", {{"", "top", "1"}}},
    {"blank_file", {{"boot", "press", "a"}}},
    {"missing", {{"boot", "press", "a"}}},
};

// Checks each save three ways: the value in memory straight after the call, the bytes of the
// finished file, and the values after a fresh load. The last one catches text that looks right but
// that the reader takes differently.
TEST(SettingsWriter, GoldenCorpus) {
    fs::path dir = scratch_dir();
    for (const GoldenCase& c : kGolden) {
        SCOPED_TRACE(c.name);
        fs::path ini = dir / (std::string(c.name) + ".ini");
        fs::path source = kCorpus + c.name + ".ini";
        if (fs::exists(source)) fs::copy_file(source, ini, fs::copy_options::overwrite_existing);
        // The result is not asserted here because a case without a source file has nothing to
        // load. The path must still be given, as the saves that follow write to it.
        load_ini(ini.c_str());
        for (const Save& s : c.saves) {
            std::string err;
            ASSERT_TRUE(save_setting(s.section, s.key, s.value, &err)) << err;
            EXPECT_EQ(get_string(s.section, s.key), s.value) << "in memory after the save";
        }
        EXPECT_EQ(read_file(ini), read_file(kCorpus + c.name + ".expected"));
        // A leftover ".tmp" would mean that the save did not finish by moving its temporary file
        // over the INI file.
        EXPECT_FALSE(fs::exists(ini.string() + ".tmp"));
        // What was written reads back as what was saved.
        ASSERT_TRUE(load_ini(ini.c_str()));
        for (const Save& s : c.saves)
            EXPECT_EQ(get_string(s.section, s.key), s.value) << s.key;
    }
}

TEST(SettingsWriter, InPlaceEditChangesExactlyOneLine) {
    fs::path dir = scratch_dir();
    fs::path ini = dir / "grammar.ini";
    fs::copy_file(kCorpus + "grammar.ini", ini);
    const std::string before = read_file(ini);
    load_ini(ini.c_str());
    const IniStore store_before = snapshot_ini_store();
    // The setting is asked for as "width" while the file spells it "Width". The line expected
    // below keeps the file's spelling and its trailing comment, so only the value may be
    // exchanged.
    ASSERT_TRUE(save_setting("gfx", "width", "1920"));

    std::vector<std::string> a = lines_of(before), b = lines_of(read_file(ini));
    ASSERT_EQ(a.size(), b.size());
    std::vector<size_t> changed;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) changed.push_back(i);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(b[changed[0]], "Width = 1920 ; pixels");

    // Every other setting of the file reads as before.
    ASSERT_TRUE(load_ini(ini.c_str()));
    IniStore store_after = snapshot_ini_store();
    // Puts the old value back into the new snapshot. If the two stores are then equal, this
    // setting was the only difference between them, with no key lost or added.
    store_after[setting_key("gfx", "width")] = "1280";
    EXPECT_EQ(store_after, store_before);
}

// Quotes are written only where a bare value would read back differently: blanks at either end, a
// comment sign at the start or one after a blank. "a;b" stays bare because its ";" follows no
// blank. Refused are line breaks, which would start another line of the file, and values such as
// "a \"b " that need quotes for the trailing blank but already contain one.
TEST(SettingsWriter, ValuesAreQuotedOrRefusedSoTheyReadBackEqual) {
    struct Case {
        const char* value;
        const char* line; // the line written; nullptr: refused
    } cases[] = {
        {"a ; b", "k = \"a ; b\""},
        {"a # b", "k = \"a # b\""},
        {" lead", "k = \" lead\""},
        {"trail ", "k = \"trail \""},
        {"tab\t", "k = \"tab\t\""},
        {";x", "k = \";x\""}, // after " = " a bare leading ";" would start a comment
        {"#x", "k = \"#x\""},
        {"a;b", "k = a;b"},
        {"a#b", "k = a#b"},
        {"say \"hi\"", "k = say \"hi\""},
        {"", "k = "},
        {"\"quoted\"", nullptr},
        {"\"", nullptr},
        {"a \"b ", nullptr},
        {"two\nlines", nullptr},
        {"x\n[boot]\npress = a", nullptr},
    };
    fs::path dir = scratch_dir();
    fs::path ini = dir / "settings.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each case starts from the same two lines and a fresh load, so a value saved by an
        // earlier case cannot make a later one pass.
        write_file(ini, "[s]\nother = 1\n");
        load_ini(ini.c_str());
        std::string err;
        bool ok = save_setting("s", "k", c.value, &err);
        if (!c.line) {
            EXPECT_FALSE(ok);
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // reason after the prefix is left open, apart from the promise about the file checked
            // next.
            EXPECT_EQ(err.rfind("cannot save [s] k: ", 0), 0u) << err;
            EXPECT_NE(err.find("the file is unchanged"), std::string::npos) << err;
            EXPECT_EQ(read_file(ini), "[s]\nother = 1\n");
            // A refusal must leave memory alone too; otherwise the running program would use a
            // value that is gone after the next load.
            EXPECT_FALSE(has_setting("s", "k"));
            continue;
        }
        ASSERT_TRUE(ok) << err;
        EXPECT_EQ(read_file(ini), std::string("[s]\nother = 1\n") + c.line + "\n");
        ASSERT_TRUE(load_ini(ini.c_str()));
        // The default tells an empty value from an absent key: for the "" case a lost line would
        // give "<missing>", not "".
        EXPECT_EQ(get_string("s", "k", "<missing>"), c.value);
    }
}

TEST(SettingsWriter, KeysAndSectionsThatWouldWriteAnotherSettingAreRefused) {
    fs::path dir = scratch_dir();
    fs::path ini = dir / "settings.ini";
    write_file(ini, "[s]\nother = 1\n");
    load_ini(ini.c_str());
    // Written as they are, these names would change meaning in the file: "a=b" would read back as
    // key a, "#k" as a comment, "x]y" would close its header early, and a line break would start a
    // second line.
    Save cases[] = {{"s", "a=b", "1"},  {"s", "", "1"},    {"s", "#k", "1"},
                    {"s", "k\nx", "1"}, {"x]y", "k", "1"}, {"a\n[b", "k", "1"}};
    for (const Save& s : cases) {
        std::string err;
        EXPECT_FALSE(save_setting(s.section, s.key, s.value, &err)) << s.section << "/" << s.key;
        EXPECT_EQ(err.rfind("cannot save ", 0), 0u) << err;
    }
    // Compared once after all the cases, since none of them may have written anything.
    EXPECT_EQ(read_file(ini), "[s]\nother = 1\n");
    // Letter case and blanks around names are not a problem.
    EXPECT_TRUE(save_setting(" S ", "Other", "2"));
    EXPECT_EQ(read_file(ini), "[s]\nother = 2\n");
}

// Runs the body in a forked child and returns its exit code (-1 on a signal).
int in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Goes through the points at which a save can fail: no path, no temporary file, an unreadable
// original and a write cut short. Each part names its own file with load_ini first, because
// save_setting works on the file loaded last.
TEST(SettingsWriter, FailuresLeaveTheOldFileWholeAndNoTmp) {
    fs::path dir = scratch_dir();
    const std::string old_text = "[gfx]\nwidth = 1280 ; the player's value\n";
    fs::path ini = dir / "settings.ini";

    // No file in use.
    load_ini(nullptr);
    std::string err;
    EXPECT_FALSE(save_setting("gfx", "width", "1", &err));
    EXPECT_EQ(err, "no ini file in use");
    EXPECT_FALSE(has_setting("gfx", "width"));

    // The ".tmp" file cannot be created: its folder is missing.
    fs::path nowhere = dir / "missing_folder" / "settings.ini";
    // Loading a missing file still makes its path the one in use, which is why the error below can
    // name it.
    load_ini(nowhere.c_str());
    EXPECT_FALSE(save_setting("gfx", "width", "1", &err));
    EXPECT_EQ(err, "cannot write " + nowhere.string() + ".tmp");

    // A file that is there but cannot be read is never replaced by the one new line.
    fs::path folder = dir / "is_a_folder.ini";
    // The inner folder is a marker: if it is still there afterwards, the folder was neither
    // removed nor replaced.
    fs::create_directories(folder / "inside");
    load_ini(folder.c_str());
    EXPECT_FALSE(save_setting("gfx", "width", "1", &err));
    EXPECT_EQ(err, "cannot read " + folder.string() + ": it is a folder (the file is unchanged)");
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_FALSE(fs::exists(folder.string() + ".tmp"));

    // Writing fails part-way (the file-size limit stops the write): old file whole, no ".tmp",
    // the in-memory value unchanged.
    write_file(ini, old_text);
    int code = in_child([&] {
        // Going over the file-size limit raises SIGXFSZ, which ends the process by default. With
        // the signal ignored the write returns an error instead, and that is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        // Eight bytes are far fewer than the new text, whose value alone has 4096 characters, so
        // the write has to stop part-way. The old file is longer than the limit too but is only
        // read, which the limit does not affect.
        struct rlimit limit = {8, 8};
        setrlimit(RLIMIT_FSIZE, &limit);
        load_ini(ini.c_str());
        std::string e;
        if (save_setting("gfx", "width", std::string(4096, '9'), &e)) return 1;
        if (e != "cannot write " + ini.string() + ".tmp") return 2;
        if (get_string("gfx", "width") != "1280") return 3;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(ini), old_text);
    EXPECT_FALSE(fs::exists(ini.string() + ".tmp"));
}

// The rename itself fails: in a sticky folder another user may create the ".tmp" file but not
// replace the root-owned INI file. Needs root to set up the two owners. The other user works in
// the folder by a relative path: the folders above it (a private temporary folder, say) need not
// let that user in.
TEST(SettingsWriter, FailedRenameLeavesTheOldFileWholeAndNoTmp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file and the saver different owners";
    fs::path dir = scratch_dir() / "sticky";
    fs::create_directories(dir);
    // Set explicitly because the mode given by create_directories depends on the umask. Everyone
    // may create files here, but the sticky bit lets only a file's owner, the folder's owner or
    // root rename over or delete a file.
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit);
    fs::path ini = dir / "settings.ini";
    const std::string old_text = "[gfx]\nwidth = 1280\n";
    write_file(ini, old_text);
    // Other users need read access for load_ini to work in the child. With write access granted as
    // well, the file's own mode cannot be what stops the save.
    fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    int code = in_child([&] {
        // Must come before the change of user, while the process can still pass through the
        // folders above.
        if (chdir(dir.c_str()) != 0) return 11;
        // The group goes first: once setuid has given up root, setgid would no longer be
        // permitted. Codes from 10 up mean that the setup failed, not the check.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
        const std::string name = "settings.ini";
        if (!load_ini(name.c_str())) return 12;
        std::string e;
        if (save_setting("gfx", "width", "1920", &e)) return 1;
        if (e != "cannot replace " + name + ": Operation not permitted") {
            std::fprintf(stderr, "%s\n", e.c_str());
            return 2;
        }
        if (get_string("gfx", "width") != "1280") return 3;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(ini), old_text);
    EXPECT_FALSE(fs::exists(ini.string() + ".tmp"));
}

// Each save reads the whole file and writes it back, so two overlapping saves could drop one
// another's line. Eight threads each add 25 keys of their own, 200 in all, and also fight over one
// shared key.
TEST(SettingsWriter, ConcurrentSavesLoseNoChange) {
    fs::path dir = scratch_dir();
    fs::path ini = dir / "settings.ini";
    write_file(ini, "; shared by menus and save slots\n[qorn]\nsave_slot = 0\n");
    load_ini(ini.c_str());
    constexpr int kThreads = 8, kSaves = 25;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSaves; ++i) {
                // The thread number makes the key unique, for example t3_7, so no other thread can
                // write it and a missing key can only be a lost save.
                std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
                if (!save_setting("menu", key.c_str(), std::to_string(i))) ++failures;
                if (!save_setting("qorn", "save_slot", std::to_string(t))) ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    // Reads the file again so that the checks see what reached the disk and not the values still
    // held in memory.
    ASSERT_TRUE(load_ini(ini.c_str()));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kSaves; ++i) {
            std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(get_string("menu", key.c_str(), "<lost>"), std::to_string(i)) << key;
        }
    // The shared key appears once and holds one of the saved values.
    std::string text = read_file(ini);
    // The first and the last match are the same position only if the name occurs once. The comment
    // in the file does not count, as it says "save slots" without the underscore.
    EXPECT_EQ(text.find("save_slot"), text.rfind("save_slot"));
    EXPECT_EQ(text.rfind("; shared by menus and save slots\n[qorn]\nsave_slot = ", 0), 0u);
}

// A section named in the third argument takes its whole body from the patch: "old comment" and
// fire disappear because the patch lacks them. A repeated [bindings] further down keeps its header
// but loses its keys, so extra cannot survive there. [general] is not named, so only its key a is
// updated, and [pad], new to the file, is appended.
TEST(IniEditor, ReplacedSectionsAreRewrittenWhole) {
    const std::string old_text =
        "[general]\na = 1\n[bindings]\n; old comment\njump = space\n\nfire = mouse1\n[other]\nb = 2\n"
        "[bindings]\nextra = 1\n";
    const std::string patch =
        "[bindings]\njump = w\n; new comment\n\n[pad]\n; only a comment\n[general]\na = 5\n";
    const std::string want =
        "[general]\na = 5\n[bindings]\njump = w\n; new comment\n\n[other]\nb = 2\n[bindings]\n\n[pad]\n"
        "; only a comment\n";
    EXPECT_EQ(merge_ini_text(old_text, patch, {"bindings", "pad"}), want);
}

TEST(IniEditor, CrlfIsKeptOnEveryWrittenLine) {
    // Mixed on purpose: the text starts with CRLF, the [b] line has a bare LF and the last line
    // has no ending at all. The result uses CRLF throughout.
    const std::string old_text = "[a]\r\nx = 1\r\n[b]\ny = 2";
    EXPECT_EQ(merge_ini_text(old_text, "[b]\ny = 3\nz = 4\n[c]\nw = 5\n"),
              "[a]\r\nx = 1\r\n[b]\r\ny = 3\r\nz = 4\r\n\r\n[c]\r\nw = 5\r\n");
    // New keys of the unnamed section go before the first header, behind a byte-order mark.
    EXPECT_EQ(merge_ini_text("\xEF\xBB\xBF[a]\nx = 1\n", "top = 1\n"), "\xEF\xBB\xBFtop = 1\n[a]\nx = 1\n");
    // A later line of the patch for one key replaces its value but keeps its place.
    EXPECT_EQ(merge_ini_text("[a]\nx = 1\n", "[a]\nn = 1\nm = 2\nn = 3\n"), "[a]\nx = 1\nn = 3\nm = 2\n");
}

// Random documents built from the grammar's tricky lines: a save either changes exactly its
// own setting (and nothing else the file says) or is refused and leaves the file as it was.
TEST(SettingsWriter, RandomDocumentsKeepEveryOtherSetting) {
    // Several fragments name the same section or key in different ways, such as "[B]" and "[ b ]
    // tail" or "k" and "K". Random documents thus contain duplicates, broken headers and comment
    // signs next to one another.
    const char* fragments[] = {
        "[a]",
        "[B]",
        "[ b ] tail",
        "[broken",
        "[]",
        "k = 1",
        "K=2 ; c",
        "m = \"q ; x\" # c",
        "n = ;x",
        "n=;y",
        "m = \"open ; z",
        "k",
        "= v",
        "# k = 3",
        "; m = 4",
        "",
        "  ",
        "\xEF\xBB\xBF[a]",
        "k = a#b",
        "m\t=\tv\t# t",
    };
    const char* sections[] = {"a", "b", ""};
    const char* keys[] = {"k", "m", "n"};
    const char alphabet[] = {'x', ' ', ';', '#', '"', '\t', '=', '[', ']', '\r'};
    fs::path dir = scratch_dir();
    fs::path ini = dir / "random.ini";
    // A fixed seed gives the same 400 documents on every run, so a failing round can be repeated.
    // Adding a call to next, or changing the size of a list, changes every document after it.
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        // Unsigned arithmetic wraps, which this generator relies on. The shift drops the lowest
        // bits, which repeat after very few steps: the lowest one merely alternates.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 400; ++round) {
        std::string doc;
        const bool crlf = next(2);
        for (uint32_t i = 0, lines = next(9); i < lines; ++i) {
            doc += fragments[next(std::size(fragments))];
            // Lines inside the document always get their ending; the last one gets it about half
            // the time, so files without a final newline are covered as well.
            if (i + 1 < lines || next(2)) doc += crlf ? "\r\n" : "\n";
        }
        std::string value;
        // Zero to five characters, so an empty value is tried too. The alphabet has "\r" but no
        // "\n".
        for (uint32_t i = 0, len = next(6); i < len; ++i)
            value += alphabet[next(std::size(alphabet))];
        const char* section = sections[next(3)];
        const char* key = keys[next(3)];
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << " [" << section << "] " << key << " = '" << value << "' in:\n"
                     << doc);
        write_file(ini, doc);
        ASSERT_TRUE(load_ini(ini.c_str()));
        IniStore before = snapshot_ini_store();
        std::string err;
        // Either outcome is accepted here, since some random values cannot be written. What
        // matters is that a refusal leaves every byte in place.
        if (!save_setting(section, key, value, &err)) {
            EXPECT_EQ(read_file(ini), doc) << err;
            continue;
        }
        ASSERT_TRUE(load_ini(ini.c_str()));
        IniStore after = snapshot_ini_store();
        EXPECT_EQ(after[setting_key(section, key)], value);
        // Applies the change to the old snapshot by hand; equality then proves that no other
        // setting was altered, added or removed.
        before[setting_key(section, key)] = value;
        EXPECT_EQ(after, before);
    }
}

// Trace level: every configuration report is written.
struct LogFile : qorn_test::LogCapture {
    explicit LogFile(const fs::path& dir) : qorn_test::LogCapture(dir / "run.log", LOG_TRACE) {}
};

TEST(SettingsReports, DumpListsEveryReadWithItsSource) {
    fs::path dir = scratch_dir();
    fs::path ini = dir / "settings.ini";
    write_file(ini, "top = unnamed\n[gfx]\nwidth = 1920\n");
    load_ini(ini.c_str());
    LogFile log(dir);
    // The reads come first because the dump lists what was asked for. This key is not in the file,
    // so its default is shown and marked as such.
    get_int("log", "repeat_limit", 30);
    get_string("", "top");
    // The dump shows the spelling used by this read, "[GFX] Width", although the file has "[gfx]
    // width" and its value is found.
    get_int("GFX", "Width", 1280);
    dump_settings();
    std::string text = log.text();
    EXPECT_NE(text.find("[log] repeat_limit = 30 (default)"), std::string::npos) << text;
    EXPECT_NE(text.find("top = unnamed (ini)"), std::string::npos) << text;
    EXPECT_NE(text.find("[GFX] Width = 1920 (ini)"), std::string::npos) << text;
    // Setting-key order: the unnamed section first, then gfx, then log.
    EXPECT_LT(text.find("top = unnamed"), text.find("Width = 1920"));
    EXPECT_LT(text.find("Width = 1920"), text.find("repeat_limit = 30"));
}

// A line has an effect if its key is known for its section or has been read there. The others get
// one of two messages: the section that does use the key, or, if none does, a hint at a
// misspelling. The return value counts them.
TEST(SettingsReports, CheckNamesLinesWithNoEffect) {
    fs::path dir = scratch_dir();
    fs::path ini = dir / "settings.ini";
    write_file(ini, "level = 2\nstray = 1\n"
                    "[gfx]\nlevel = 3\nwidht = 5\ndir = x\nread_me = 2\nvalidation = 1\n"
                    "[boot]\nheadless_width = 640\n[test]\nrequire_shots = 1\n[mine]\nread_me = 1\n");
    load_ini(ini.c_str());
    LogFile log(dir);
    set_setting("boot", "overr", "1"); // a command-line override is examined like a file line
    // This read alone makes read_me a key of [mine]. The line in [mine] is therefore left out of
    // the report, while the same key under [gfx] is reported and points to [mine].
    get_int("mine", "read_me", 0);
    const std::string p = ini.string();
    // The argument is the time in seconds quoted in the messages as "the first 20 s".
    EXPECT_EQ(check_settings_file(20.0), 7u);
    std::string text = log.text();
    // Listed in setting-key order, not file order: unnamed section, boot, gfx, and by key name
    // within each. So dir comes before level although the file has them the other way round.
    const std::string expected[] = {
        p + ": level = 2 is not a setting before any [section]: the game reads level in [log]. Move the "
            "line there (it has no effect now)",
        p + ": stray = 1 is not a known setting and was not read in the first 20 s: a misspelt key? See "
            "docs/CONFIG.md for the keys (it has no effect now)",
        p + ": [boot] overr = 1 is not a known setting",
        p + ": [gfx] dir = x is not a setting in [gfx]: the game reads dir in [album] or [aoc] or [prompts]",
        p + ": [gfx] level = 3 is not a setting in [gfx]: the game reads level in [log]. Move the line there",
        p + ": [gfx] read_me = 2 is not a setting in [gfx]: the game reads read_me in [mine]",
        p + ": [gfx] widht = 5 is not a known setting and was not read in the first 20 s",
        "7 ini line(s) with no effect (listed above); every other line of " + p + " is a known setting",
    };
    // Each search starts where the last line was found, so the loop checks the order as well as
    // the presence of the messages.
    size_t at = 0;
    for (const std::string& line : expected) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
        at = found;
    }
    // The first three are never read in this test but are known settings. The last includes its
    // section, because read_me alone does appear in the report about [gfx].
    for (const char* quiet : {"validation", "headless_width", "require_shots", "[mine] read_me"})
        EXPECT_EQ(text.find(quiet), std::string::npos) << quiet;
}

// Neither key is read in this test, so being known for its section must be enough to keep a line
// out of the report.
TEST(SettingsReports, CheckOnACleanFileSaysNothing) {
    fs::path dir = scratch_dir();
    fs::path ini = dir / "settings.ini";
    write_file(ini, "[log]\nlevel = 3\n[gfx]\nvalidation = 1\n");
    load_ini(ini.c_str());
    LogFile log(dir);
    EXPECT_EQ(check_settings_file(20.0), 0u);
    EXPECT_EQ(log.text().find("no effect"), std::string::npos);
}

TEST(SettingsReports, MalformedLinesAndUnreadableFilesGetAClearMessage) {
    fs::path dir = scratch_dir();
    fs::path ini = dir / "settings.ini";
    // Far longer than the message may quote: the report is expected to show 120 characters
    // followed by "...".
    const std::string overlong(5000, 'w');
    write_file(ini,
               "[gfx]\nwidth = 1920\nheight 1080\n= 5\n[broken\nname = \"open\n" + overlong + "\nlast = 1\n");
    load_ini(ini.c_str());
    LogFile log(dir);
    EXPECT_EQ(report_ini_problems(), 5u);
    std::string text = log.text();
    const std::string p = ini.string();
    for (const std::string& want : {
             p + " line 3: height 1080: no \"=\" in it: ignored (it has no effect)",
             p + " line 4: = 5: no key before \"=\": ignored (it has no effect)",
             p + " line 5: [broken: a [section] header without its closing \"]\"",
             p + " line 6: name = \"open: a double quote without its closing quote",
             p + " line 7: " + std::string(120, 'w') + "...: no \"=\" in it",
         })
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text.substr(0, 2000);
    // Nothing around the bad lines is lost.
    EXPECT_EQ(get_int("gfx", "width", 0), 1920);
    // The line stands after "[broken", yet it is read from [gfx]: a malformed header does not end
    // the section before it.
    EXPECT_EQ(get_int("gfx", "last", 0), 1);
    // A value with an unclosed quote is reported but still used, without its opening quote.
    EXPECT_EQ(get_string("gfx", "name"), "open");

    fs::path folder = dir / "folder.ini";
    fs::create_directories(folder);
    load_ini(folder.c_str());
    EXPECT_EQ(report_ini_problems(), 1u);
    EXPECT_NE(log.text().find(folder.string() + ": cannot read the settings file (it is a folder): every "
                                                "setting keeps its default"),
              std::string::npos);
    // A missing file is no problem to report, unlike the folder above, which is there but cannot
    // be read.
    load_ini((dir / "missing.ini").c_str());
    EXPECT_EQ(report_ini_problems(), 0u);
}

} // namespace

namespace {

// Settings, caches and key lists that are not regular files, or too large, are refused by name
// with the reason: read as they were, a FIFO blocked the start, /dev/zero was read to 8 GB and a
// dangling link was skipped without a word.
TEST(SettingsReports, FilesThatAreNotRegularOrTooLargeAreRefusedByName) {
    fs::path dir = scratch_dir();
    write_file(dir / "plain.ini", "[gfx]\nwidth = 5\n");
    fs::create_directories(dir / "folder.ini");
    // Opening a pipe for reading normally waits for a writer, and there is none here. If the kind
    // of file were not checked first, this test would hang instead of failing.
    ASSERT_EQ(mkfifo((dir / "fifo.ini").c_str(), 0600), 0);
    fs::create_symlink(dir / "nothing", dir / "dangling.ini");
    fs::create_symlink("/dev/zero", dir / "zero.ini");
    { // sparse: past the limit without the disk
        std::ofstream big(dir / "big.ini", std::ios::binary);
        // Seeks one byte past 16777216 and writes one there, giving a size of 16777218. The block
        // closes the stream, so the full size is in place before the file is read.
        big.seekp((16 << 20) + 1);
        big.put('x');
    }
    const struct {
        const char* name;
        BoundedRead result;
        const char* why;
    } rows[] = {
        {"plain.ini", BoundedRead::ok, ""},
        {"missing.ini", BoundedRead::missing, ""},
        {"folder.ini", BoundedRead::refused, "is a folder"},
        {"fifo.ini", BoundedRead::refused, "is a pipe"},
        {"dangling.ini", BoundedRead::refused, "is a link to nothing"},
        {"zero.ini", BoundedRead::refused, "is a device"},
        {"big.ini", BoundedRead::refused, "is larger than 16777216 bytes"},
    };
    // Puts each file through the reader and through load_ini and expects the same reason from
    // both. Only a refusal is a reported problem: a missing file makes load_ini return false but
    // leaves both the reason and the log empty.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = dir / row.name;
        std::string bytes, why;
        EXPECT_EQ(read_bounded_file(path, 16 << 20, &bytes, &why), row.result);
        EXPECT_EQ(why, row.why);
        EXPECT_EQ(load_ini(path.c_str()), row.result == BoundedRead::ok);
        EXPECT_EQ(ini_refusal(), row.why);
        LogFile log(dir);
        EXPECT_EQ(report_ini_problems(), row.result == BoundedRead::refused ? 1u : 0u);
        if (row.result == BoundedRead::refused) {
            EXPECT_NE(log.text().find(path.string() + ": cannot read the settings file (it " + row.why + ")"),
                      std::string::npos)
                << log.text();
        }
    }
    // A prefix read takes the first bytes of a longer file.
    std::vector<uint8_t> head;
    std::string why;
    // With the last argument true the size is a length to take, not a limit: 5 of the file's 16
    // bytes are returned. The same call without it is refused below, because 16 is more than 5.
    EXPECT_EQ(read_bounded_file(dir / "plain.ini", 5, &head, &why, true), BoundedRead::ok);
    EXPECT_EQ(std::string(head.begin(), head.end()), "[gfx]");
    EXPECT_EQ(read_bounded_file(dir / "plain.ini", 5, &head, &why), BoundedRead::refused);
}

} // namespace

namespace {

// A NUL inside a section header made the whole section unreadable without a word.
TEST(SettingsReports, AControlCharacterInASectionNameIsNamed) {
    fs::path dir = scratch_dir();
    fs::path ini = dir / "nul.ini";
    // The length is given because a string built from the bare literal would end at the NUL. The
    // 34 bytes are 7 for the first header, 10 for width, 6 for [gfx] and 11 for height.
    write_file(ini, std::string("[gf\0x]\nwidth = 5\n[gfx]\nheight = 7\n", 34));
    ASSERT_TRUE(load_ini(ini.c_str()));
    LogFile log(dir);
    EXPECT_EQ(report_ini_problems(), 1u);
    // The NUL is shown as "?", so the message stays readable and is not cut off in the middle of
    // the name.
    EXPECT_NE(log.text().find(ini.string() +
                              " line 1: [gf?x]: a [section] name with a control character in it: "
                              "no setting reads that section, its keys have no effect"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(get_int("gfx", "height", 0), 7) << "the sections around it are read";
}

} // namespace
