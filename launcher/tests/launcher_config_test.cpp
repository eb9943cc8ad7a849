/*
 * Fixes the stored form of the launcher settings and the rules for loading and saving them. The
 * format tests work on strings alone: the exact written layout, keys that are skipped and values
 * that are refused. The folder tests go through load_config and save_config in a scratch folder.
 * They cover defaults for a missing file, the ".bad" copy of a refused one, a save that fails, and
 * several threads saving and loading at once.
 */
#include "launcher_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "test_support.h"
#include "version.h"

namespace tervalis {
namespace {

using testing::TempDir;

// Every test case runs in its own process, so pointing the settings folder at
// a scratch folder affects this case only.
class SettingsFolder : public ::testing::Test {
  protected:
    void SetUp() override { setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1); }
    std::filesystem::path folder() const { return home_ / kApplicationId; }
    std::filesystem::path file() const { return folder() / "launcher.json"; }
    // A member, so the folder exists before SetUp passes its path on and stays until the test body
    // is done.
    TempDir home_;
};

LauncherConfig sample() {
    LauncherConfig c;
    c.repo_dir = "C:\\src\\tervalis";
    c.dump_dir = "/games/dump \"1\"";
    c.game_dir = "";
    c.jobs = 12;
    c.minimize_on_play = true;
    c.skip_update_check = false;
    c.runner = "wine";
    c.lang = "zh-CN";
    c.game_art = true;
    c.build_pipelines = true;
    c.pipelines_driver = "551.23";
    // The largest unsigned 64-bit number. Passed through a double it would be rounded to
    // 18446744073709551616, so the comparison notices a reader that does so.
    c.pipelines_cold_log = 18446744073709551615ull;
    c.mods_browse = false;
    c.mods_registry = "https://example.org/mods.json";
    return c;
}

// Keys stand in a fixed order, indented by two blanks, with no line break after the closing brace.
// A new setting has to be added here, in sample() and in the key list that jq is checked against.
const char* const kSampleText = "{\n"
                                "  \"repo_dir\": \"C:\\\\src\\\\tervalis\",\n"
                                "  \"dump_dir\": \"/games/dump \\\"1\\\"\",\n"
                                "  \"game_dir\": \"\",\n"
                                "  \"jobs\": 12,\n"
                                "  \"minimize_on_play\": true,\n"
                                "  \"skip_update_check\": false,\n"
                                "  \"runner\": \"wine\",\n"
                                "  \"lang\": \"zh-CN\",\n"
                                "  \"game_art\": true,\n"
                                "  \"build_pipelines\": true,\n"
                                "  \"pipelines_driver\": \"551.23\",\n"
                                "  \"pipelines_cold_log\": 18446744073709551615,\n"
                                "  \"mods_browse\": false,\n"
                                "  \"mods_registry\": \"https://example.org/mods.json\"\n"
                                "}";

TEST(LauncherConfigFormat, WrittenLayoutIsByteExactAndReadsBack) {
    EXPECT_EQ(write_launcher_config(sample()), kSampleText);
    const auto back = parse_launcher_config(kSampleText);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), sample());
}

// Case counts, so "Jobs" is just another unknown key: it neither overrides jobs nor is a duplicate
// of it. The repeated "a" sits inside a skipped value and is tolerated, while a repeated known key
// is refused.
TEST(LauncherConfigFormat, UnknownAndMiscasedKeysAreIgnored) {
    const auto c = parse_launcher_config(
        " \n{\"jobs\": 4, \"theme\": {\"a\": [1, {\"a\": 2, \"a\": 3}]}, \"Jobs\": 7}\t\n");
    ASSERT_TRUE(c.ok()) << c.error();
    LauncherConfig want;
    want.jobs = 4;
    EXPECT_EQ(c.value(), want);
}

// One bad value fails the whole text; the field does not quietly fall back to its default. Numbers
// must be plain digits, so 4.0 and 4e0 are refused although they equal 4. The limit of jobs is
// that of 32 bits: 4294967295 passes, 4294967296 does not.
TEST(LauncherConfigFormat, StrictReaderRefusesBadValues) {
    const char* const bad[] = {
        "{\"jobs\": \"4\"}",
        "{\"jobs\": -1}",
        "{\"jobs\": null}",
        "{\"jobs\": 4.0}",
        "{\"jobs\": 4e0}",
        "{\"jobs\": 4294967296}",
        "{\"pipelines_cold_log\": 18446744073709551616}",
        "{\"game_art\": 1}",
        "{\"lang\": null}",
        "{\"jobs\": 1, \"jobs\": 1}",
        "{\"jobs\": 1,}",
        "{} {}",
        "[]",
        "",
        "{\"dump_dir\": \"x\"} // note",
    };
    for (const char* text : bad)
        EXPECT_FALSE(parse_launcher_config(text).ok()) << text;
    // The length keeps the zero byte in the string: 10 bytes of JSON, the zero and 4 bytes of junk
    // make 15. A reader that stopped at the zero would accept it.
    EXPECT_FALSE(parse_launcher_config(std::string("{\"jobs\":3}\0junk", 15)).ok());
    // The brackets match and the key is unknown, so only the depth can be the reason to refuse.
    // Skipping a value therefore needs a limit too, or deep nesting could exhaust the stack.
    EXPECT_FALSE(
        parse_launcher_config("{\"theme\":" + std::string(100000, '[') + std::string(100000, ']') + "}")
            .ok());
    EXPECT_TRUE(parse_launcher_config("{\"jobs\": 4294967295}").ok());
}

TEST_F(SettingsFolder, MissingFileGivesDefaultsAndCreatesTheFolder) {
    EXPECT_EQ(load_config(), LauncherConfig{});
    EXPECT_TRUE(std::filesystem::is_directory(folder()));
    // A load does not write the defaults back; the file appears with the first save.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SettingsFolder, SaveWritesAllKeysAndJqAcceptsIt) {
    testing::write_file(file(), "{\"jobs\": 4, \"theme\": \"dark\"}");
    LauncherConfig c = load_config();
    EXPECT_EQ(c.jobs, 4u);
    c.lang = "de";
    ASSERT_TRUE(save_config(c).ok());
    const std::string text = testing::slurp(file());
    // The save writes the struct alone, so a key the launcher does not know is lost, although
    // loading accepted it.
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_EQ(text.rfind("{\n  \"repo_dir\": \"\",\n", 0), 0u);
    EXPECT_EQ(text.back(), '}');
    EXPECT_FALSE(std::filesystem::exists(folder() / "launcher.json.tmp"));
    EXPECT_FALSE(std::filesystem::exists(folder() / "launcher.json.bad"));

    int status = -1;
    // jq acts as a second, independent JSON reader. keys_unsorted gives the keys in file order,
    // where keys would sort them.
    const std::string keys =
        testing::run_command("jq -c 'keys_unsorted' " + testing::shell_quote(file().string()), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(
        keys,
        "[\"repo_dir\",\"dump_dir\",\"game_dir\",\"jobs\",\"minimize_on_play\",\"skip_update_check\","
        "\"runner\",\"lang\",\"game_art\",\"build_pipelines\",\"pipelines_driver\",\"pipelines_cold_log\","
        "\"mods_browse\",\"mods_registry\"]\n");
    EXPECT_EQ(testing::run_command("jq -r .lang " + testing::shell_quote(file().string())), "de\n");
}

TEST_F(SettingsFolder, RefusedFileIsKeptAsBadBeforeAnythingIsWritten) {
    // The last text holds a byte that is not valid UTF-8. Settings are refused for that, while the
    // INI reader puts a replacement character in its place.
    const char* const refused[] = {
        "{\"dump_dir\": \"/d\", \"dump_dir\": \"/e\"}",
        "{\"dump_dir\": \"/d\", \"jobs\": 2,}",
        "{\"dump_dir\": \"/d\", \"jobs\": \"4\"}",
        "{\"dump_dir\": \"/d\", \"jobs\": null}",
        "{\"dump_dir\": \"/d\xff\"}",
    };
    for (const char* text : refused) {
        // Removed in each round, so the copy made for the previous text cannot satisfy the check
        // below.
        std::filesystem::remove(folder() / "launcher.json.bad");
        testing::write_file(file(), text);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(load_config(), LauncherConfig{}) << text;
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[config] " + file().string() + " was refused: "), std::string::npos) << log;
        EXPECT_EQ(testing::slurp(folder() / "launcher.json.bad"), text);
        EXPECT_EQ(testing::slurp(file()), text) << "loading leaves the file alone";
    }
    // A save straight away (no load first) still keeps the refused file.
    std::filesystem::remove(folder() / "launcher.json.bad");
    testing::write_file(file(), refused[0]);
    ::testing::internal::CaptureStderr();
    // The save has to look at the file it is about to replace and copy it aside first, or the
    // refused text would be gone for good.
    ASSERT_TRUE(save_config(LauncherConfig{}).ok());
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::slurp(folder() / "launcher.json.bad"), refused[0]);
    EXPECT_EQ(load_config(), LauncherConfig{});
}

TEST_F(SettingsFolder, FailedSaveNamesTheWriterAndKeepsTheOldFile) {
    ASSERT_TRUE(save_config(sample()).ok());
    // A folder under the temporary name makes the write fail before the rename, so the stored
    // settings are never touched.
    std::filesystem::create_directory(folder() / "launcher.json.tmp");
    const Status s = save_config(LauncherConfig{});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("cannot save launcher settings: cannot write ", 0), 0u) << s.error();
    EXPECT_EQ(load_config(), sample());
}

// Threads 1 and 3 save a and b in turn while 0 and 2 load, 50 rounds each. Every load must give
// one whole configuration.
TEST_F(SettingsFolder, ConcurrentSavesAndLoadsNeverSeeAMixture) {
    LauncherConfig a = sample(), b;
    b.jobs = 3;
    // Makes b much longer than a, so a file overwritten in place would show up as a torn text.
    b.dump_dir = std::string(4096, 'x');
    std::vector<std::thread> threads;
    std::atomic<int> odd{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t % 2) {
                    // A failed ASSERT leaves only this lambda, and with it this thread; the others
                    // run on.
                    ASSERT_TRUE(save_config(i % 2 ? a : b).ok());
                } else {
                    const LauncherConfig c = load_config();
                    // Defaults are allowed because a load may come before the first save.
                    if (!(c == a || c == b || c == LauncherConfig{})) ++odd;
                }
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(odd.load(), 0);
    // Closes the gap left by allowing defaults: a load that met half a file would also return
    // them, but it would leave a ".bad" copy behind.
    EXPECT_FALSE(std::filesystem::exists(folder() / "launcher.json.bad"));
}

} // namespace
} // namespace tervalis
