// Menu text lookup and locale files. glibc's own reading of printf formats
// (parse_printf_format) is the oracle: every translation the loader accepts must make printf
// read exactly the argument types of its English key.
#include <gtest/gtest.h>

#include <printf.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/scratch_dir.h"
#include "support/text_count.h"
#include "ui/menu_text.h"
#include "ui/menu_translations.h"

using namespace zelk::ui;

namespace {

// The first call has no room for results and only counts the arguments; the second fills in their
// types. A star counts as an argument of its own, so "%*d" gives two ints. The spare element keeps
// the buffer non-empty for a format without arguments and is cut off again at the end.
std::vector<int> glibc_types(const std::string& format) {
    const size_t n = parse_printf_format(format.c_str(), 0, nullptr);
    std::vector<int> types(n + 1);
    parse_printf_format(format.c_str(), n, types.data());
    types.resize(n);
    return types;
}

struct LocaleFixture : ::testing::Test {
    std::filesystem::path dir = qorn_test::scratch_dir("locale_");
    std::filesystem::path log_path = dir / "zelk.log";
    void SetUp() override {
        zelk::open_log(log_path.c_str(), zelk::LOG_INFO, 1, 0, 0);
        // The table outlives a single test, so entries left by an earlier one must go first.
        clear_menu_text_table();
    }
    // Writes the body as a locale file, loads it and returns the whole log as it stands, not just
    // the lines of this load. The flush has to come before the read, or messages still waiting to
    // be written would be missed.
    std::string load(const std::string& body) {
        const auto path = dir / "xx.ini";
        std::ofstream(path, std::ios::binary) << body;
        load_translations(path.string());
        zelk::flush_log_now();
        std::ifstream in(log_path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST(MenuText, LookupReturnsTheTextItselfTrimmedFormsAndNull) {
    clear_menu_text_table();
    const char* text = "Frame rate";
    // EXPECT_EQ on two char pointers compares addresses: without a translation the caller gets its
    // own pointer back, not a copy. The EXPECT_STREQ lines compare contents.
    EXPECT_EQ(menu_text(text), text);
    EXPECT_EQ(menu_text(nullptr), nullptr);
    const char* empty = "";
    EXPECT_EQ(menu_text(empty), empty);
    set_menu_text("settings", "Einstellungen");
    EXPECT_STREQ(menu_text("settings"), "Einstellungen");
    EXPECT_STREQ(menu_text(" settings\t"), "Einstellungen");
    EXPECT_EQ(menu_text(text), text);
    EXPECT_EQ(trim_text(" \t\r\n"), "");
    // Only space, tab, carriage return and newline are trimmed; vertical tab and form feed stay.
    EXPECT_EQ(trim_text("\v a \f"), "\v a \f");
}

TEST_F(LocaleFixture, LineRulesBomTabAndEquals) {
    const std::string log = load("\xEF\xBB\xBF"
                                 "Quit = Beenden\r\n"
                                 "# comment = no\n"
                                 "; also = no\n"
                                 "no separator here\n"
                                 "a=b\tc\n"
                                 "x = y = z\n"
                                 "empty =\n"
                                 "Saved to %s and %s\tGespeichert in %s und %s\n"
                                 "Saved to %s and %s\tin %d und %s\n"
                                 "Use %n\tNutze %n\n"
                                 "Quit=Verlassen");
    EXPECT_STREQ(menu_text("Quit"), "Verlassen"); // a later line replaces, the BOM line counted
    EXPECT_EQ(std::string(menu_text("# comment")), "# comment");
    EXPECT_STREQ(menu_text("a=b"), "c");   // the tab goes first
    EXPECT_STREQ(menu_text("x"), "y = z"); // else the first "="
    // The second line for this key is dropped for its %d, and the accepted value before it stays
    // in place.
    EXPECT_STREQ(menu_text("Saved to %s and %s"), "Gespeichert in %s und %s");
    EXPECT_EQ(std::string(menu_text("Use %n")), "Use %n");
    EXPECT_NE(
        log.find(
            "dropping the translation of \"Saved to %s and %s\": its format specifiers differ from the key"),
        std::string::npos);
    EXPECT_NE(log.find("dropping the translation of \"Use %n\": it uses %n, which writes to memory"),
              std::string::npos);
    EXPECT_NE(log.find("loaded 5 translations from "), std::string::npos) << log;
    // The two are the %d line for "Saved to %s and %s" and the %n line.
    EXPECT_NE(log.find("dropped 2 translations whose format specifiers did not match"), std::string::npos);
}

TEST_F(LocaleFixture, AMissingFileChangesNothingAndLogsNothing) {
    load_translations((dir / "none.ini").string());
    zelk::flush_log_now();
    std::ifstream in(log_path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find("menu-i18n"), std::string::npos);
}

// Two formats match when printf would take the same arguments in the same order. Flags, width and
// precision do not count, so "%5.2f" equals "%f", but a length does ("%llu" against "%lu"), and so
// does a star, which takes an int of its own. "%%" and a lone "%" at the end take nothing.
TEST(FormatSignature, FlagsStarsAndLengthsAsPrintfReadsThem) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"%5.2f", "%f", true},     {"%.0f%%", "%f", true},      {"%llu", "%lu", false}, {"%*d", "%d", false},
        {"%.*f", "%f", false},     {"%% and %%", "none", true}, {"% d", "%d", true},    {"%'d", "%d", true},
        {"%s %d", "%d %s", false}, {"100%", "100", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_signature(c.a).entries == format_signature(c.b).entries, c.equal)
            << c.a << " / " << c.b;
    // These are marked unsafe in themselves, whatever they would be compared with: among them a
    // positional argument ("%1$s") and a conversion cut short ("%5").
    for (const char* bad : {"%1$s", "%S", "%C", "%m", "%q", "%5", "%Zd"})
        EXPECT_TRUE(format_signature(bad).unsafe) << bad;
    EXPECT_TRUE(format_signature("a %n b").uses_n);
}

// English keys of the menus' kind, and values made from them by swapping, adding and removing
// conversions, flags and modifiers.
TEST_F(LocaleFixture, EveryAcceptedValueReadsTheKeysArgumentTypes) {
    // Each of the 17 keys gets 40 values, tried in 40 rounds of one value a key.
    const std::vector<std::string> keys = {"Saved to %s and %s",
                                           "Applies on restart (running: %s)",
                                           "%.0f%%",
                                           "%s (set by %s)",
                                           "Frame rate: %d fps",
                                           "%llu frames",
                                           "%5.1f%% of a thread",
                                           "tid %-6u",
                                           "%d x %d",
                                           "Scale %.2f",
                                           "Could not save [%s] %s",
                                           "%c%c",
                                           "%zu files",
                                           "Preparing shaders (%d left)",
                                           "%p",
                                           "%lld ms",
                                           "plain text"};
    const std::vector<std::string> tokens = {"%s",  "%d",   "% d", "%'d",  "%Id", "%1$s", "%S", "%C",
                                             "%ld", "%lld", "%f",  "%.2f", "%*d", "%.*s", "%%", "%",
                                             "%n",  "%zu",  "%c",  "%hhd", "%Lf", "%m",   "%x", "%5"};
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::string body;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t k = 0; k < keys.size(); ++k)
        for (int m = 0; m < 40; ++m) {
            // The leading T sets a value apart from its key; a lookup that falls back to the key
            // is then not taken for an accepted value.
            std::string value = "T" + std::to_string(m) + " " + keys[k];
            const int edits = 1 + int(rng() % 3);
            for (int e = 0; e < edits; ++e) {
                const std::string& tok = tokens[rng() % tokens.size()];
                const size_t at = value.find('%');
                // Replaces two characters at the first "%", which need not be a whole conversion:
                // putting "%s" into "%.0f%%" leaves "%s0f%%". With no "%" in the value, or on the
                // other half of the draws, the token goes in at a random place, even inside a
                // conversion.
                if (rng() % 2 && at != std::string::npos)
                    value.replace(at, 2, tok);
                else
                    value.insert(rng() % (value.size() + 1), tok);
            }
            if (m == 0) value = "T " + keys[k]; // one faithful translation a key
            // Each key once per load: the table holds one value a key.
            pairs.emplace_back(keys[k], value);
        }
    size_t accepted = 0;
    for (size_t round = 0; round < 40; ++round) {
        clear_menu_text_table();
        std::string file;
        // The pairs lie key by key in blocks of 40, so key 2 in round 3 is pair 83. The 40 here,
        // in the round loop and in the loop that makes the values must stay equal.
        for (size_t k = 0; k < keys.size(); ++k)
            file += pairs[k * 40 + round].first + "\t" + pairs[k * 40 + round].second + "\n";
        load(file);
        for (size_t k = 0; k < keys.size(); ++k) {
            const auto& [key, value] = pairs[k * 40 + round];
            // A dropped value leaves the lookup returning the key, and is skipped. Refusing a
            // value is no failure here; accepting one with other argument types is.
            if (std::string(menu_text(key.c_str())) != value) continue;
            ++accepted;
            EXPECT_EQ(glibc_types(value), glibc_types(key)) << key << " -> " << value;
        }
        if (round == 0) { // every faithful translation loads
            for (const auto& key : keys)
                EXPECT_STREQ(menu_text(key.c_str()), ("T " + key).c_str());
        }
    }
    // Round 0 alone accepts one value a key, 17 in all, so passing takes at least one edited value
    // as well. A loader that refused every edited value would fail here.
    EXPECT_GT(accepted, keys.size());
}

} // namespace
