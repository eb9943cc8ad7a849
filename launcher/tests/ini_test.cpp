/*
 * Checks how INI text is parsed, read, edited and written back, with one table of documents and
 * several narrower tests. Every table row takes the same path: parse, render unchanged, look up
 * values, apply the sets in order, render again, read the sets back and flatten to a map. Rendered
 * texts are compared whole, so a lost blank, comment or line ending fails the row. The remaining
 * tests cover values that get quoted or refused, refused names, lenient reading of bytes, and
 * replacing a file through a temporary one.
 */
#include "ini.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace tervalis {
namespace {

using testing::TempDir;

// An expected lookup. nullopt means the key must be reported as absent, which is not the same as
// present but empty: the line "k=" reads as "".
struct Get {
    const char* section;
    const char* key;
    std::optional<std::string> value;
};

struct Set {
    const char* section;
    const char* key;
    const char* value;
};

struct DocCase {
    const char* name;
    std::string text;
    std::string unchanged_render; // what parse + render gives back
    std::vector<Get> gets;        // read before any set
    // Applied in order to one document. A row must not set the same key twice, because the values
    // are read back only after the last set.
    std::vector<Set> sets;
    std::string render_after_sets;
    // Keys are "section.key" in lower case, so [New] with x gives "new.x". Keys of the section
    // with the empty name are left out, and of repeated sections the last one counts.
    std::map<std::string, std::string> map_after_sets;
};

// The rows fix where a new key lands. It goes behind the last line of its section that is not
// blank, so b follows "; comment" in [fs]; a section of blank lines gets it right under the
// header. A missing section is appended after one blank line, or with none if the text was empty.
// Keys above the first header belong to section "", yet a new key there does not go to the top: it
// gets a "[]" header at the end.
const std::vector<DocCase>& doc_cases() {
    // A comment marker counts only behind a blank inside the value: "a;b" is read whole, "a ;b"
    // reads as a, and ";lead" right at the start is a value. Hence "p ;q" must be written in
    // quotes while "c#d" stays bare, and the old ";b" comment survives the edit.
    static const std::vector<DocCase> cases = {
        {"crlf_mixed_with_lf_becomes_crlf",
         "[Boot]\r\ngfx = window\nlog=1\n",
         "[Boot]\r\ngfx = window\r\nlog=1\r\n",
         {{"boot", "GFX", "window"}, {"boot", "log", "1"}},
         {{"BOOT", "gfx", "headless"}},
         "[Boot]\r\ngfx = headless\r\nlog=1\r\n",
         {{"boot.gfx", "headless"}, {"boot.log", "1"}}},
        {"lone_cr_stays_in_last_line",
         "[s]\nk = v\r",
         "[s]\nk = v\r",
         {{"s", "k", "v"}},
         {{"s", "k", "w"}},
         "[s]\nk = w\r",
         {{"s.k", "w"}}},
        {"repeated_sections_use_last_occurrence",
         "[a]\nk = 1\n[b]\nk = 2\n[A]\nK = 3\n",
         "[a]\nk = 1\n[b]\nk = 2\n[A]\nK = 3\n",
         {{"a", "k", "3"}, {"b", "k", "2"}},
         {{"a", "k", "9"}},
         "[a]\nk = 1\n[b]\nk = 2\n[A]\nK = 9\n",
         {{"a.k", "9"}, {"b.k", "2"}}},
        {"quoted_value_with_inner_spaces_keeps_comment",
         "[fs]\npath = \"  C:/My Games \"   ; where\n",
         "[fs]\npath = \"  C:/My Games \"   ; where\n",
         {{"fs", "path", "  C:/My Games "}},
         {{"fs", "path", "D:/x"}},
         "[fs]\npath = D:/x   ; where\n",
         {{"fs.path", "D:/x"}}},
        {"comment_marker_needs_blank_before_it",
         "[s]\nx = a;b\ny = a ;b\nz = a\t#c\nw = ;lead\n",
         "[s]\nx = a;b\ny = a ;b\nz = a\t#c\nw = ;lead\n",
         {{"s", "x", "a;b"}, {"s", "y", "a"}, {"s", "z", "a"}, {"s", "w", ";lead"}},
         {{"s", "y", "p ;q"}, {"s", "x", "c#d"}},
         "[s]\nx = c#d\ny = \"p ;q\" ;b\nz = a\t#c\nw = ;lead\n",
         {{"s.x", "c#d"}, {"s.y", "p ;q"}, {"s.z", "a"}, {"s.w", ";lead"}}},
        {"empty_named_section_is_read_but_not_mapped",
         "top = 1\n[fs]\nexefs = x\n",
         "top = 1\n[fs]\nexefs = x\n",
         {{"", "top", "1"}, {"fs", "top", std::nullopt}},
         {{"", "top", "2"}, {"", "new", "3"}},
         "top = 2\n[fs]\nexefs = x\n\n[]\nnew = 3\n",
         {{"fs.exefs", "x"}}},
        {"insertion_lands_after_trailing_comment",
         "[fs]\na = 1\n\n; comment\n[gfx]\n",
         "[fs]\na = 1\n\n; comment\n[gfx]\n",
         {{"fs", "b", std::nullopt}},
         {{"fs", "b", "1"}},
         "[fs]\na = 1\n\n; comment\nb = 1\n[gfx]\n",
         {{"fs.a", "1"}, {"fs.b", "1"}}},
        {"insertion_under_header_of_blank_block",
         "[fs]\n\n\n[gfx]\nx = 1\n",
         "[fs]\n\n\n[gfx]\nx = 1\n",
         {},
         {{"fs", "k", "v"}},
         "[fs]\nk = v\n\n\n[gfx]\nx = 1\n",
         {{"fs.k", "v"}, {"gfx.x", "1"}}},
        {"missing_section_is_appended_after_one_blank_line",
         "[a]\nk = 1",
         "[a]\nk = 1",
         {},
         {{"New", "x", "y"}},
         "[a]\nk = 1\n\n[New]\nx = y",
         {{"a.k", "1"}, {"new.x", "y"}}},
        {"empty_text_gets_header_and_key_only",
         "",
         "",
         {{"s", "k", std::nullopt}},
         {{"s", "k", "v"}},
         "[s]\nk = v",
         {{"s.k", "v"}}},
        {"value_goes_behind_existing_spacing",
         "[s]\nk=\nj =   \n",
         "[s]\nk=\nj =   \n",
         {{"s", "k", ""}, {"s", "j", ""}},
         {{"s", "k", "v"}, {"s", "j", "w"}},
         "[s]\nk=v\nj =   w\n",
         {{"s.k", "v"}, {"s.j", "w"}}},
        {"lines_that_are_never_keys",
         "[fs\nk = 1\n# c = 2\n[s] = x\n",
         "[fs\nk = 1\n# c = 2\n[s] = x\n",
         {{"", "k", "1"}, {"fs", "k", std::nullopt}, {"", "# c", std::nullopt}, {"s", "k", std::nullopt}},
         {},
         "[fs\nk = 1\n# c = 2\n[s] = x\n",
         {}},
        {"unicode_blanks_and_spaced_header",
         "[ fs ]\nk =\u00a0v\u3000\n",
         "[ fs ]\nk =\u00a0v\u3000\n",
         {{"fs", "k", "v"}},
         {{"fs", "k", "w"}},
         "[ fs ]\nk =\u00a0w\u3000\n",
         {{"fs.k", "w"}}},
    };
    return cases;
}

// GoogleTest finds this through the namespace of DocCase, so it has to stay beside the type;
// failures then print the row's name instead of its raw bytes.
void PrintTo(const DocCase& c, std::ostream* os) {
    *os << c.name;
}

class IniDocCase : public ::testing::TestWithParam<DocCase> {};

TEST_P(IniDocCase, ReadSetRenderAndMap) {
    const DocCase& c = GetParam();
    IniDoc doc = ini_parse(c.text);
    // Compared before any set, so a failure here lies in parsing or rendering and not in editing.
    EXPECT_EQ(ini_render(doc), c.unchanged_render);
    for (const Get& g : c.gets)
        EXPECT_EQ(ini_get(doc, g.section, g.key), g.value) << g.section << "." << g.key;
    for (const Set& s : c.sets)
        ASSERT_TRUE(ini_set(doc, s.section, s.key, s.value).ok()) << s.key;
    EXPECT_EQ(ini_render(doc), c.render_after_sets);
    // Read back after all sets, so an edit that spoils an earlier one is noticed.
    for (const Set& s : c.sets)
        EXPECT_EQ(ini_get(doc, s.section, s.key), s.value) << s.key;
    EXPECT_EQ(ini_to_map(doc), c.map_after_sets);
}

// The row's name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, IniDocCase, ::testing::ValuesIn(doc_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ValueCase {
    const char* value;
    std::optional<std::string> line; // none: refused
    // Among accepted values it differs from the input only where line breaks are dropped:
    // "line1\r\nline2\n" comes back as "line1line2". Refused rows do not use it.
    std::string reads_back;
};

// Quotes are added only where the bare text would read back changed: a blank at either end, or a
// marker behind a blank. A value that needs quotes and also holds one, such as " a\"b", has no
// faithful form and is refused. So is "\"x\"", whose own quotes would be taken for quoting. A
// quote further in, as in say "hi", does no harm and stays bare.
TEST(IniSet, ValuesAreQuotedOrRefusedSoTheyReadBackEqual) {
    const std::vector<ValueCase> cases = {
        {" lead", "k = \" lead\"", " lead"},
        {"trail\t", "k = \"trail\t\"", "trail\t"},
        {"a ;b", "k = \"a ;b\"", "a ;b"},
        {"a\t#b", "k = \"a\t#b\"", "a\t#b"},
        {"a\tb", "k = a\tb", "a\tb"},
        {"say \"hi\"", "k = say \"hi\"", "say \"hi\""},
        {"#x", "k = #x", "#x"},
        {"", "k = ", ""},
        {"line1\r\nline2\n", "k = line1line2", "line1line2"},
        {"\"x\"", std::nullopt, ""},
        {" a\"b", std::nullopt, ""},
        {"a\" ;b", std::nullopt, ""},
    };
    for (const ValueCase& c : cases) {
        IniDoc doc = ini_parse("[s]\n");
        const Status s = ini_set(doc, "s", "k", c.value);
        if (!c.line) {
            EXPECT_FALSE(s.ok()) << c.value;
            EXPECT_EQ(ini_render(doc), "[s]\n") << "a refused value changes nothing";
            continue;
        }
        ASSERT_TRUE(s.ok()) << c.value;
        // The new key is the last line of the only section, and the final line break adds no empty
        // entry to lines, so back() is the key's line.
        EXPECT_EQ(doc.lines.back(), *c.line);
        // Parses the rendered text again, so the quoting is proven by a full round trip and not by
        // what is still in memory.
        EXPECT_EQ(ini_get(ini_parse(ini_render(doc)), "s", "k"), c.reads_back);
    }
}

TEST(IniSet, ReplacementKeepsAQuotedValueReadableBehindOddRest) {
    // The old value was quoted with text after the closing quote; a bare new
    // value would merge with that text, so the quoted form is used.
    IniDoc doc = ini_parse("[s]\nk = \"a\"x ; c\n");
    ASSERT_TRUE(ini_set(doc, "s", "k", "new").ok());
    EXPECT_EQ(doc.lines[1], "k = \"new\"x ; c");
    // The reader takes what stands between the quotes and ignores the x behind them. Written bare,
    // the line would be "newx ; c" and read as newx.
    EXPECT_EQ(ini_get(doc, "s", "k"), "new");
}

// Each name would change the meaning of the text it is written into: the key "x\ny = 1" would add
// a second key y, "a=b" would be read as key a, and "#k" as a comment. A name with a leading blank
// would be trimmed on reading and not be found again. An empty key is refused, whereas an empty
// section name is allowed, as a table row above shows.
TEST(IniSet, NamesThatWouldInjectLinesAreRefused) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"a]\n[b", "k"}, {"fs]", "k"}, {" fs", "k"}, {"fs", "x\ny = 1"}, {"fs", "a=b"},
        {"fs", "#k"},    {"fs", ";k"}, {"fs", "[k"}, {"fs", " k"},       {"fs", ""},
    };
    for (const auto& [section, key] : bad) {
        IniDoc doc = ini_parse("[fs]\nk = 1\n");
        EXPECT_FALSE(ini_set(doc, section, key, "v").ok()) << section << "/" << key;
        EXPECT_EQ(ini_render(doc), "[fs]\nk = 1\n");
    }
}

TEST(IniFile, ReadsBytesLeniently) {
    TempDir dir;
    EXPECT_FALSE(ini_read_file(dir / "missing.ini").has_value());
    EXPECT_FALSE(ini_read_file(dir.path()).has_value());
    // The literal is split because a hex escape takes every hex digit that follows it, and b is
    // one.
    testing::write_file(dir / "bad.ini", "[s]\nk = a\xff"
                                         "b\n");
    const auto doc = ini_read_file(dir / "bad.ini");
    ASSERT_TRUE(doc);
    // The invalid byte FF comes back as U+FFFD, which is EF BF BD in UTF-8; the bytes around it
    // are kept.
    EXPECT_EQ(ini_get(*doc, "s", "k"), "a\xEF\xBF\xBD"
                                       "b");
}

TEST(IniFile, WriteGoesThroughTmpAndRename) {
    TempDir dir;
    // Neither deep nor er exists yet, so the first write has to create them; the second has to
    // replace an existing file.
    const auto target = dir / "deep" / "er" / "Tervalis.ini";
    ASSERT_TRUE(ini_write_text(target, "one").ok());
    ASSERT_TRUE(ini_write_text(target, "two").ok());
    EXPECT_EQ(testing::slurp(target), "two");
    EXPECT_FALSE(std::filesystem::exists(dir / "deep" / "er" / "Tervalis.ini.tmp"));
}

// The three failures follow the steps of a write: create the parent folder, write the temporary
// file, rename it over the target.
TEST(IniFile, WriteFailuresNameThePathAndKeepTheOldFile) {
    TempDir dir;
    // Parent is a file.
    testing::write_file(dir / "file", "x");
    Status s = ini_write_text(dir / "file" / "a.ini", "x");
    ASSERT_FALSE(s.ok());
    // rfind with position 0 matches only at the very start, so the system's own error text behind
    // the colon is not compared.
    EXPECT_EQ(s.error().rfind("cannot create " + (dir / "file").string() + ": ", 0), 0u) << s.error();

    // The temporary name is taken by a folder.
    testing::write_file(dir / "b.ini", "old");
    std::filesystem::create_directory(dir / "b.ini.tmp");
    s = ini_write_text(dir / "b.ini", "new");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("cannot write " + (dir / "b.ini.tmp").string() + ": ", 0), 0u) << s.error();
    EXPECT_EQ(testing::slurp(dir / "b.ini"), "old");

    // The target is a folder that cannot be replaced; the temporary file goes.
    testing::write_file(dir / "c.ini" / "inside", "keep");
    s = ini_write_text(dir / "c.ini", "new");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("cannot replace " + (dir / "c.ini").string() + ": ", 0), 0u) << s.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "c.ini.tmp"));
    EXPECT_EQ(testing::slurp(dir / "c.ini" / "inside"), "keep");
}

// ini_read_file gives nullopt for a file it cannot read, so its result can be passed straight to
// ini_to_map.
TEST(IniMap, MissingDocumentIsEmpty) {
    EXPECT_TRUE(ini_to_map(std::nullopt).empty());
}

} // namespace
} // namespace tervalis
