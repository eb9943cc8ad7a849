// The configuration store: the INI grammar, the environment -> INI -> default order, every
// accept and refuse rule of the typed getters, and the used-key records.
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "platform/process.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace zelk;

namespace {

// Runs the body in a forked child (so environment changes stay there) and returns what it
// produced; "<child failed>" when the child did not exit normally.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    // Failures come back as bracketed text instead of being asserted here, so the caller's string
    // comparison fails and prints the reason.
    if (pipe(fds) != 0) return "<pipe failed>";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // A gtest assertion that fails inside the body is recorded only in the child's copy of the
        // test state. The body must therefore put everything it wants checked into the string it
        // returns.
        std::string out = body();
        ssize_t ignored = write(fds[1], out.data(), out.size());
        (void)ignored;
        // _exit skips static destructors, exit handlers and the flush of stdio buffers copied from
        // the parent, and keeps the child from going on to run the remaining tests.
        _exit(0);
    }
    // The parent has to drop its own write end: while any write end is open, the read loop below
    // never gets the 0 that marks the end.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // The pipe is drained before waitpid. A child whose text exceeds the pipe's capacity blocks in
    // write, and a parent already waiting for its exit would then wait for ever.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Text that arrived before a crash or a non-zero exit is thrown away, so a partial result
    // cannot pass for a complete one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
    return out;
}

fs::path scratch_dir() {
    return qorn_test::scratch_dir("config_");
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// path is returned and can be loaded at once. Binary mode keeps line endings as given.
std::string write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// Finds a record by its normalised key, so the spelling used by the reader does not matter. The
// pointer refers into the caller's vector: it is valid only while that vector lives and is not
// assigned again, and it is null when the setting has no record.
const SettingUse* find_use(const std::vector<std::pair<std::string, SettingUse>>& uses, const char* section,
                           const char* key) {
    for (const auto& [k, u] : uses)
        if (k == setting_key(section, key)) return &u;
    return nullptr;
}

// The order matters: case_name uses the enumerator's value as an index into its list of names.
enum class Getter { Int, Bool, Double, String };

struct GetterCase {
    Getter getter;
    const char* text; // the value as the environment or the INI store holds it
    const char* want; // the result, in the form the used-key record shows it
};

// Calls the getter on [t] k with a recognisable default and returns "result|recorded|source".
std::string read_case(const GetterCase& c) {
    std::string result;
    switch (c.getter) {
    case Getter::Int:
        result = std::to_string(get_int("t", "k", 7));
        break;
    case Getter::Bool:
        result = get_bool("t", "k", true) ? "true" : "false";
        break;
    case Getter::Double: {
        char buf[64];
        // %g drops trailing zeros, which is why the table expects "-1000" for "-1e3" and "16" for
        // "0x10".
        std::snprintf(buf, sizeof buf, "%g", get_double("t", "k", 2.5));
        result = buf;
        break;
    }
    case Getter::String:
        result = get_string("t", "k", "dflt");
        break;
    }
    // The snapshot is taken after the getter ran, because that read makes the record. It stays in
    // a local since u points into it.
    auto uses = snapshot_setting_uses();
    const SettingUse* u = find_use(uses, "t", "k");
    return result + "|" + (u ? u->value : "<none>") + "|" + (u ? u->source : "<none>");
}

// Defaults: int 7, bool true, double 2.5, string "dflt".
const GetterCase kGetterCases[] = {
    {Getter::Int, " 42 ", "42"},
    {Getter::Int, "-0x10", "-16"},
    {Getter::Int, "0xFF", "255"},
    {Getter::Int, "0Xff", "255"},
    {Getter::Int, "-9223372036854775808", "-9223372036854775808"},
    {Getter::Int, "9223372036854775807", "9223372036854775807"},
    {Getter::Int, "-0x8000000000000000", "-9223372036854775808"},
    {Getter::Int, "007", "7"},
    {Getter::Int, "9223372036854775808", "7"},
    {Getter::Int, "0x8000000000000000", "7"},
    {Getter::Int, "-9223372036854775809", "7"},
    {Getter::Int, "99999999999999999999", "7"},
    {Getter::Int, "+5", "7"},
    {Getter::Int, "0x", "7"},
    {Getter::Int, "-", "7"},
    {Getter::Int, "1 2", "7"},
    {Getter::Int, "12abc", "7"},
    {Getter::Int, "0x1g", "7"},
    {Getter::Int, "--1", "7"},
    {Getter::Int, "", "7"},
    {Getter::Bool, " Yes ", "true"},
    {Getter::Bool, "on", "true"},
    {Getter::Bool, "1", "true"},
    {Getter::Bool, "OFF", "false"},
    {Getter::Bool, "no", "false"},
    {Getter::Bool, "FALSE", "false"},
    {Getter::Bool, "0", "false"},
    {Getter::Bool, "2", "true"},
    {Getter::Bool, "enabled", "true"},
    {Getter::Bool, "", "true"},
    {Getter::Double, " .5 ", "0.5"},
    {Getter::Double, "-1e3", "-1000"},
    {Getter::Double, "0x10", "16"},
    {Getter::Double, "0.5s", "2.5"},
    {Getter::Double, "", "2.5"},
    {Getter::Double, "   ", "2.5"},
    {Getter::String, "  spaced ; kept  ", "  spaced ; kept  "},
    {Getter::String, "", ""},
};

std::string case_name(const GetterCase& c) {
    static const char* names[] = {"int", "bool", "double", "string"};
    return std::string(names[int(c.getter)]) + " '" + c.text + "'";
}

// Each case gets its own child, so the variable set for one is gone before the next, and the
// parent never has ZELK_T_K set by this test. That name is what [t] k maps to.
TEST(ConfigGetters, EveryRuleFromTheEnvironment) {
    for (const GetterCase& c : kGetterCases) {
        std::string got = in_child([&] {
            setenv("ZELK_T_K", c.text, 1);
            return read_case(c);
        });
        // The expected text appears twice because the returned value and the recorded one must
        // agree. A refused text still names its source: "12abc" as an int gives "7|7|env", the
        // default value with the environment as origin.
        EXPECT_EQ(got, std::string(c.want) + "|" + c.want + "|env") << case_name(c);
    }
}

// The same table goes through a file, rewritten for each case and loaded only in the child. The
// file spells the setting [T] K while read_case asks for [t] k, so a match also depends on names
// being compared without case.
TEST(ConfigGetters, EveryRuleFromTheIniFile) {
    fs::path dir = scratch_dir();
    for (const GetterCase& c : kGetterCases) {
        // Quoted, so that the spaces around the text reach the getter as they stand.
        std::string ini = write_file(dir / "case.ini", std::string("[T]\nK = \"") + c.text + "\"\n");
        std::string got = in_child([&] {
            // The result of the load needs no check: if it failed, the source part of the returned
            // text would not be "ini".
            load_ini(ini.c_str());
            return read_case(c);
        });
        EXPECT_EQ(got, std::string(c.want) + "|" + c.want + "|ini") << case_name(c);
    }
}

TEST(ConfigGetters, NothingSetGivesTheDefaultWithSourceDefault) {
    // Only the getter kind matters here, as read_case looks at neither text. This runs in the test
    // process itself and relies on the earlier cases having set [t] k only in their children.
    EXPECT_EQ(read_case({Getter::Int, "", ""}), "7|7|default");
    EXPECT_EQ(get_string("t", "none"), "");
    EXPECT_EQ(get_string("t", "none", "x"), "x");
    EXPECT_FALSE(has_setting("t", "none"));
    EXPECT_STREQ(setting_source("t", "none"), "default");
    const SettingUse* u = nullptr;
    auto uses = snapshot_setting_uses();
    u = find_use(uses, "t", "none");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->value, "");
    EXPECT_EQ(u->source, "default");
}

TEST(ConfigGetters, EnvironmentBeatsIniAndEmptyEnvironmentStillOverrides) {
    fs::path dir = scratch_dir();
    std::string ini = write_file(dir / "a.ini", "[log]\nrepeat_limit = 12\nname = file\n");
    std::string got = in_child([&] {
        load_ini(ini.c_str());
        std::string before = std::to_string(get_int("log", "repeat_limit", 30));
        zelk::platform::set_env("ZELK_LOG_REPEAT_LIMIT", "44");
        zelk::platform::set_env("ZELK_LOG_NAME", "");
        // This key was already read as 12 from the file, so 44 shows that a variable set later
        // reaches a setting that has been read before.
        std::string after = std::to_string(get_int("log", "repeat_limit", 30));
        std::string name = get_string("log", "name", "dflt");
        // An empty variable counts as set. The string getter returns it as it stands, the int
        // getter cannot parse it and falls back to 5, and the source remains "env".
        int64_t empty_int = get_int("log", "name", 5);
        return before + " " + after + " '" + name + "' " + std::to_string(empty_int) + " " +
               setting_source("log", "name") + " " + (has_setting("log", "name") ? "has" : "none");
    });
    EXPECT_EQ(got, "12 44 '' 5 env has");
}

TEST(ConfigGetters, SetSettingIsSeenAsIniButTheEnvironmentStillWins) {
    std::string got = in_child([] {
        // The section and key are given in another case and with spaces around the key, and the
        // read below must still find them. The source is reported as "ini" although no file
        // supplied the value.
        set_setting("Boot", " Press ", "a");
        std::string r = get_string("boot", "press") + " " + setting_source("boot", "press");
        zelk::platform::set_env("ZELK_BOOT_PRESS", "b");
        return r + " " + get_string("boot", "press");
    });
    EXPECT_EQ(got, "a ini b");
}

TEST(ConfigGetters, UseRecordKeepsTheLastReadAndTheReaderSpelling) {
    set_setting("gfx", "width", "abc");
    EXPECT_EQ(get_int("Gfx", "Width", 1280), 1280);
    auto uses = snapshot_setting_uses();
    const SettingUse* u = find_use(uses, "gfx", "width");
    ASSERT_NE(u, nullptr);
    // The text did not parse: the default is recorded, the source still names the INI.
    EXPECT_EQ(u->section, "Gfx");
    // The spelling is that of the get_int call, not the lower-case one passed to set_setting.
    EXPECT_EQ(u->key, "Width");
    EXPECT_EQ(u->value, "1280");
    EXPECT_EQ(u->source, "ini");
    get_string("gfx", "width");
    // Assigning the new snapshot invalidates u, so the record is looked up again. It now holds the
    // raw text "abc" from the string read in place of the int getter's 1280.
    uses = snapshot_setting_uses();
    EXPECT_EQ(find_use(uses, "gfx", "width")->value, "abc");
}

TEST(ConfigGetters, EnvironmentVariableNames) {
    struct Case {
        const char* section;
        const char* key;
        const char* want;
    } cases[] = {
        {"nvn", "staging_ring_mb", "ZELK_NVN_STAGING_RING_MB"},
        {"log", "repeat_limit", "ZELK_LOG_REPEAT_LIMIT"},
        {"", "x", "ZELK_X"},
        {nullptr, "x", "ZELK_X"},
        {"qorn", "fps60", "ZELK_QORN_FPS60"},
        {"a.b-c", "d e", "ZELK_A_B_C_D_E"},
        {" Gfx", "w\xC3\xA9", "ZELK__GFX_W__"},
    };
    // Letters become upper case and each byte that is neither an ASCII letter nor a digit becomes
    // one underscore. Nothing is trimmed: " Gfx" gives "_GFX", and the two bytes of the accented
    // letter give two underscores, hence "ZELK__GFX_W__". A null or empty section drops out
    // together with its separator.
    for (const Case& c : cases)
        EXPECT_EQ(env_name_for(c.section, c.key), c.want) << c.want;
}

TEST(ConfigGetters, SettingKeysOrderBySectionFirst) {
    // Unlike the environment names, keys are trimmed, here of spaces, a tab and a carriage return.
    // The separator 0x1F sorts below every printable character, so "a", 0x1F, "zzz" comes before
    // "ab", 0x1F, "a": the comparison is decided at 0x1F against 'b'.
    EXPECT_EQ(setting_key(" Gfx ", "\tWidth\r"), std::string("gfx\x1fwidth"));
    EXPECT_EQ(setting_key(nullptr, nullptr), std::string("\x1f"));
    // "a" is a prefix of "ab": all of [a] sorts before any key of [ab].
    EXPECT_LT(setting_key("a", "zzz"), setting_key("ab", "a"));
    EXPECT_LT(setting_key("", "zzz"), setting_key("a", "a"));
}

// Threads answer from their own caches; a reload of the file reaches every one of them.
TEST(ConfigGetters, EveryThreadSeesAReloadAfterCachedReads) {
    fs::path dir = qorn_test::scratch_dir("config-cache");
    fs::path ini = dir / "a.ini";
    // The temporary stream closes before load_ini opens the file. ASSERT_TRUE leaves only this
    // lambda, so a failed load is reported but does not stop the test at the call.
    auto write = [&](const char* value) {
        std::ofstream(ini) << "[cache]\nvalue = " << value << "\n";
        ASSERT_TRUE(load_ini(ini.string().c_str()));
    };
    write("1");
    // These two form a handshake: readers_done tells the main thread that the first round of reads
    // is over, and phase tells the readers that the new value is loaded.
    std::atomic<int> phase{0}, readers_done{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                if (get_int("cache", "value", 0) != 1) ++wrong;
            ++readers_done;
            while (phase.load() == 0)
                std::this_thread::yield();
            for (int i = 0; i < 1000; ++i)
                if (get_int("cache", "value", 0) != 2 || get_string("cache", "value") != "2") ++wrong;
        });
    }
    // The file must not change before all four readers have finished expecting 1. A slow one would
    // otherwise read 2 in its first round and count it as wrong.
    while (readers_done.load() != 4)
        std::this_thread::yield();
    write("2");
    // Raised only after load_ini has returned, so from here a reader that still gets 1 is
    // answering from a stale cache.
    phase = 1;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // A single stored value has to replace what this thread has cached just as a reload does.
    set_setting("cache", "value", "3");
    EXPECT_EQ(get_int("cache", "value", 0), 3);
}

// A start-up's settings reads on other threads (the RomFS prescan's) while the GPU bring-up sets
// variables that were not there: adding one moves the C library's array of variables, and a read
// that walks the old array meanwhile crashed. Every read sees the value it should, and none
// touches a freed array.
TEST(ConfigGetters, SettingsReadWhileVariablesAreAddedReadWhatIsSet) {
    // The child keeps the thousands of added variables out of the other tests, and a crash in a
    // reader comes back as "<child failed>" instead of ending the whole run.
    const std::string out = in_child([] {
        platform::set_env("ZELK_FS_MODS", "mine");
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t)
            readers.emplace_back([&] {
                // The fallback "mods" differs from the value set, so a read that misses the
                // variable is counted. The second read asks for a name that is never set, so a
                // search for it finds no match to stop at.
                while (!stop.load())
                    if (get_string("fs", "mods", "mods") != "mine" || get_bool("zz", "absent", true) != true)
                        ++wrong;
            });
        // Every name is new, so each call adds a variable where reusing one name would only
        // replace its value.
        for (int i = 0; i < 4000; ++i)
            platform::set_env(("QORN_TEST_ADDED_" + std::to_string(i)).c_str(), "1");
        stop = true;
        for (std::thread& t : readers)
            t.join();
        return "wrong " + std::to_string(wrong.load());
    });
    EXPECT_EQ(out, "wrong 0");
}

// One file that uses every rule of the grammar; each key's expected value sits in the table.
TEST(ConfigGrammar, GrammarFixture) {
    std::string path = std::string(QORN_TEST_DIR) + "/ini_corpus/grammar.ini";
    ASSERT_TRUE(load_ini(path.c_str()));
    EXPECT_EQ(ini_path_in_use(), path);
    struct Case {
        const char* section;
        const char* key;
        const char* value; // nullptr: absent
    } cases[] = {
        {"", "top", "unnamed"},
        {"gfx", "width", "1280"},
        {"gfx", "path", "C:\\games\\a;b"},
        {"gfx", "semi", ";x"},
        {"gfx", "hash", "a#b"},
        {"gfx", "empty", ""},
        {"gfx", "blank_comment", ""},
        {"gfx", "quoted", "  a ; b "},
        {"gfx", "unclosed", "open ; still # here"},
        {"gfx", "spaced key", "yes"},
        {"gfx", "twice", "second"},
        {"gfx", "merged", "from the second [Gfx]"},
        {"gfx", "after_broken_header", "stays in gfx"},
        {"broken", "after_broken_header", nullptr},
        {"audio", "volume", "80"},
        {"audio", "tail", "after"},
        {"", "unnamed_again", "via []"},
        {"", "no_equals_line", nullptr},
        {"", "", nullptr},
        {"gfx", "comment", nullptr},
        {"last", "final", "no line feed"},
    };
    // The store is checked directly, because a getter could hide a missing key behind its default
    // or an environment variable. It also separates an absent key from one present with an empty
    // value, such as [gfx] empty.
    IniStore store = snapshot_ini_store();
    for (const Case& c : cases) {
        auto it = store.find(setting_key(c.section, c.key));
        if (!c.value) {
            EXPECT_EQ(it, store.end()) << c.section << "/" << c.key;
            continue;
        }
        ASSERT_NE(it, store.end()) << c.section << "/" << c.key;
        EXPECT_EQ(it->second, c.value) << c.section << "/" << c.key;
    }
}

TEST(ConfigGrammar, CrlfAndByteOrderMarkReadLikeLf) {
    // The last line has no line feed, so the end of the text must complete it as well.
    const std::string lf = "[gfx]\nwidth = 1280 ; c\nname = \"a b\"\n[audio]\nvolume=80";
    std::string crlf;
    for (char c : lf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    IniStore want = parse_ini_text(lf);
    // The count, for width, name and volume, keeps the comparisons below from passing on stores
    // that are equal only because they are empty.
    EXPECT_EQ(want.size(), 3u);
    EXPECT_EQ(parse_ini_text(crlf), want);
    // Editors on Windows start files with a byte-order mark: the first header must still count.
    EXPECT_EQ(parse_ini_text("\xEF\xBB\xBF" + lf), want);
    EXPECT_EQ(parse_ini_text("\xEF\xBB\xBF" + crlf), want);
}

TEST(ConfigGrammar, MissingFileEmptiesTheStoreAndKeepsThePath) {
    fs::path dir = scratch_dir();
    std::string good = write_file(dir / "good.ini", "[a]\nb = 1\n");
    ASSERT_TRUE(load_ini(good.c_str()));
    EXPECT_EQ(get_int("a", "b", 0), 1);
    std::string missing = (dir / "missing.ini").string();
    EXPECT_FALSE(load_ini(missing.c_str()));
    // The path is kept even though the load failed, while a null path clears it, as checked
    // further down.
    EXPECT_EQ(ini_path_in_use(), missing);
    EXPECT_TRUE(snapshot_ini_store().empty());
    EXPECT_FALSE(load_ini(nullptr));
    EXPECT_EQ(ini_path_in_use(), "");
    // A directory opens on this platform but cannot be read: treated like a missing file.
    ASSERT_TRUE(load_ini(good.c_str()));
    // The store holds b = 1 again at this point, so finding it empty afterwards shows that the
    // failed load cleared it.
    EXPECT_FALSE(load_ini(dir.string().c_str()));
    EXPECT_TRUE(snapshot_ini_store().empty());
}

TEST(ConfigGrammar, OverlongLinesAndBinaryBytesAreTakenWhole) {
    std::string big(1 << 20, 'v');
    std::string text =
        "[s]\nbig = " + big + "\nbin = \x01\x80\xFF\n" + std::string(100000, 'x') + "\nafter = 1\n";
    // The long run of x has no equals sign and so yields no key. The setting after it shows that
    // parsing goes on past such a line.
    IniStore store = parse_ini_text(text);
    // operator[] inserts an empty string for a key that is not there, so a lost setting shows up
    // as a mismatch with "".
    EXPECT_EQ(store[setting_key("s", "big")], big);
    EXPECT_EQ(store[setting_key("s", "bin")], "\x01\x80\xFF");
    EXPECT_EQ(store[setting_key("s", "after")], "1");
}

TEST(ConfigText, SwitchAndNumberNormalisation) {
    struct Case {
        int kind;
        const char* text;
        const char* want;
    } cases[] = {
        {1, "1", "1"},   {1, "TRUE", "1"},    {1, "Yes", "1"},       {1, "on", "1"},
        {1, " on", "0"}, {1, "2", "0"},       {1, "", "0"},          {2, "1.50", "1.5"},
        {2, "abc", "0"}, {2, "1e6", "1e+06"}, {0, "MiXeD", "mixed"}, {7, "Off", "off"},
    };
    // Kind 1 turns 1, true, yes and on, in any case, into "1" and the other texts here into "0";
    // it does not trim, so " on" is "0". Kind 2 prints a number in its short form, with "0" for
    // text that is none. Kinds 0 and 7 only lower the case.
    for (const Case& c : cases)
        EXPECT_EQ(normalize_setting_value(c.kind, c.text), c.want) << c.kind << " '" << c.text << "'";
    set_setting("qorn", "fps60", "Yes");
    // The third argument stands in when the setting is absent and is normalised in the same way:
    // fps60 is stored as "Yes" and ignores its "0", while fps120 is not set here and follows "0"
    // and then "on".
    EXPECT_TRUE(setting_is_on("qorn", "fps60", "0", 1));
    EXPECT_FALSE(setting_is_on("qorn", "fps120", "0", 1));
    EXPECT_TRUE(setting_is_on("qorn", "fps120", "on", 1));
}

TEST(ConfigText, CaseHelpersTouchOnlyAsciiLetters) {
    const std::string mixed = "AbZ-09_\xC3\x89\xFF";
    // The bytes above 0x7F must pass through unchanged, since altering one would corrupt a UTF-8
    // character.
    EXPECT_EQ(lowercase_copy(mixed), "abz-09_\xC3\x89\xFF");
    EXPECT_EQ(to_lower_ascii(mixed), lowercase_copy(mixed));
    EXPECT_EQ(to_upper_ascii("abz-09_\xC3\xA9"), "ABZ-09_\xC3\xA9");
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"abc", "ABD", true},
        {"ABD", "abc", false},
        {"Abc", "aBC", false},
        {"ab", "abc", true},
        // Letters compare as lower case, so "_" (0x5F) sorts before every letter.
        {"abc", "ab", false},
        {"_", "a", true},
        {"Z", "_", false},
        {"_", "Z", true},
        {"\xC3", "a", false},
        {nullptr, "a", true},
        {"", nullptr, false},
    };
    // A null pointer compares like an empty string, and texts that differ only in case are not
    // less than each other. Bytes compare as unsigned: 0xC3 sorts after 'a', whereas as a signed
    // char it would be negative and sort before it.
    for (const Case& c : cases)
        EXPECT_EQ(less_ignoring_case(c.a, c.b), c.less)
            << (c.a ? c.a : "null") << " < " << (c.b ? c.b : "null");
}

} // namespace
