/*
 * Checks how locale files are read, answered by code and listed, using small JSON files in a
 * scratch folder. The fixture sets the launcher's executable path inside that folder, and
 * read_locale and list_locales then find the locales folder beside it; read_locale_file is handed
 * a full path instead. One table pins the rules for a single file, and the later tests build on
 * them: a file that breaks a rule gives an error when asked for by code, but is left out of the
 * list with a line on stderr.
 */
#include "locales.h"

#include <gtest/gtest.h>

#include "layout.h"
#include "test_support.h"

namespace tervalis {
namespace {

using testing::TempDir;

class Locales : public ::testing::Test {
  protected:
    // Nothing creates this file: the path matters just for the folder it lies in. TearDown clears
    // it so that a later test does not go on looking here.
    void SetUp() override { set_launcher_exe_path(dir_ / "Tervalis-launcher"); }
    void TearDown() override { set_launcher_exe_path(std::nullopt); }
    void put(const std::string& name, const std::string& text) {
        testing::write_file(dir_ / "locales" / name, text);
    }
    TempDir dir_;
};

TEST_F(Locales, ReadFileRules) {
    struct Case {
        const char* file;
        std::string text;
        // A leading '!' marks the start of the expected error; otherwise this is the expected
        // code.
        std::string code_or_error;
        std::string name;
    };
    // The code comes from the file name, and a code in the file must match it apart from case:
    // DE.json with "de" is accepted, "de-" in de.json is not. A name that is not a string falls
    // back to the code, and repeated byte order marks are skipped. Values that are not strings do
    // not count, so {"a": 1, "b": [2]} ends as "no strings".
    const std::vector<Case> cases = {
        {"de.json", R"({"strings": {"a": "A"}})", "de", "de"},
        {"DE.json", R"({"code": "de", "name": "Deutsch", "strings": {"a": "A"}})", "de", "Deutsch"},
        {"bom.json", "\xEF\xBB\xBF\xEF\xBB\xBF{\"strings\": {\"a\": \"A\"}, \"name\": 5}", "bom", "bom"},
        {"de.json", R"({"code": "fr", "strings": {"a": "A"}})",
         "!code \"fr\" does not match the file name \"de.json\"", ""},
        {"de.json", R"({"code": "de-", "strings": {"a": "A"}})",
         "!code \"de-\" does not match the file name \"de.json\"", ""},
        {"nums.json", R"({"strings": {"a": 1, "b": [2]}})", "!no strings", ""},
        {"none.json", R"({"name": "x"})", "!no strings", ""},
        {"arr.json", R"(["x"])", "!no strings", ""},
        {"bad.json", "{\"strings\": ", "!not JSON: ", ""},
        {"utf.json", "{\"strings\": {\"a\": \"\xff\"}}", "!the file is not UTF-8 text", ""},
    };
    for (const Case& c : cases) {
        put(c.file, c.text);
        const auto locale = read_locale_file(dir_ / "locales" / c.file);
        if (c.code_or_error[0] == '!') {
            ASSERT_FALSE(locale.ok()) << c.file << " " << c.text;
            // rfind from position 0 is a prefix test, which leaves the JSON parser's own wording
            // after "not JSON: " open.
            EXPECT_EQ(locale.error().rfind(c.code_or_error.substr(1), 0), 0u) << locale.error();
        } else {
            ASSERT_TRUE(locale.ok()) << locale.error();
            EXPECT_EQ(locale->code, c.code_or_error);
            EXPECT_EQ(locale->name, c.name);
        }
        std::filesystem::remove(dir_ / "locales" / c.file);
    }
    EXPECT_EQ(read_locale_file(dir_ / "locales/missing.json").error(), "No such file or directory");
}

TEST_F(Locales, ReadLocaleAnswer) {
    // Of the two "a" entries the later "3" wins, the null is dropped, and the answer has its keys
    // sorted although "b" stands first here.
    put("zh-CN.json", R"({"name": "中文", "strings": {"b": "2", "a": "1", "a": "3", "n": null}})");
    put("template.json", R"({"strings": {"x": "y"}})");
    const auto answer = read_locale("zh-CN");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"code":"zh-CN","name":"中文","strings":{"a":"3","b":"2"}})");
    // A template can be read by its name, although the list leaves it out.
    EXPECT_TRUE(read_locale("template").ok());
    // These are refused for their form; "fr" below is well formed and gets the system's text for a
    // file that is not there.
    for (const char* bad : {"", "de.json", "../de", "a/b", "d e"})
        EXPECT_EQ(read_locale(bad).error(), std::string("not a language code: ") + bad);
    EXPECT_EQ(read_locale("fr").error(), "No such file or directory");
}

TEST_F(Locales, ListSkipsBadFilesAndTemplates) {
    EXPECT_EQ(list_locales().dump(), "[]") << "no locales folder";
    put("fr.json", R"({"name": "Français", "strings": {"a": "A"}})");
    put("de.json", R"({"strings": {"a": "A"}})");
    put("DE2.json", R"({"code": "de", "name": "second", "strings": {"a": "A"}})");
    put("Template.JSON", R"({"strings": {"a": "A"}})");
    put("TEMPLATE.json", R"({"strings": {"a": "A"}})");
    // A valid locale apart from its extension: the list lacks it, so .json is matched with its
    // case, while templates are recognised in either case.
    put("it.JSON", R"({"strings": {"a": "A"}})");
    put("es.json", R"({"strings": {}})");
    put("notes.txt", "x");
    ::testing::internal::CaptureStderr();
    const std::string listed = list_locales().dump();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // DE2.json's code "de" does not match its name, so only de.json gives "de".
    EXPECT_EQ(listed, R"([{"code":"de","name":"de"},{"code":"fr","name":"Français"}])");
    EXPECT_NE(log.find("[locale] skipping " + (dir_ / "locales/es.json").string() + ": no strings\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DE2.json: code \"de\" does not match"), std::string::npos) << log;
}

TEST_F(Locales, EqualCodesAreListedOnce) {
    put("pt.json", R"({"name": "one", "strings": {"a": "A"}})");
    put("PT.json", R"({"code": "pt", "name": "two", "strings": {"a": "A"}})");
    // Both files are valid for "pt". Which of the two names is listed is left unchecked.
    const auto listed = list_locales();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["code"], "pt");
}

} // namespace
} // namespace tervalis
