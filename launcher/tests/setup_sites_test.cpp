// Hook-site lists against the demo title's real main module (packed by
// tools/nso_pack); the merged list is read back by the runtime's own reader.
#include <gtest/gtest.h>

#include "guest/site_list.h"
#include "setup/hook_sites.h"
#include "setup_paths.h"
#include "test_support.h"

namespace tervalis::setup {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Sixteen hex digits of a build ID. Lists under this ID are merged with the demo's main, and the
// merged list must read back with exactly these digits.
const std::string kZeros16 = "0000000000000000";

// Every test gets its own repo, game folder and dump under one temp folder, with the demo's main
// copied to where read_main_facts and the merge look for it.
class Sites : public ::testing::Test {
  protected:
    void SetUp() override {
        // This has to come before the copy, which would throw on a missing source. GTEST_SKIP
        // leaves SetUp and the test body does not run.
        if (!fs::exists(fs::path(TERVALIS_DEMO_EXEFS) / "main"))
            GTEST_SKIP() << "the demo's modules are not built (clang and ld.lld)";
        layout.repo = t / "repo";
        layout.game_dir = t / "game";
        layout.exefs = t / "dump" / "exefs";
        layout.romfs = t / "dump" / "romfs";
        fs::create_directories(exefs_dir(layout));
        fs::copy_file(fs::path(TERVALIS_DEMO_EXEFS) / "main", exefs_dir(layout) / "main");
        // The trailing spaces and blank lines are input too: the readers must cope with them. The
        // golden file depends on this text.
        write_file(repo_main_sites(layout.repo), "# game sites\n@nsobid " + kZeros16 +
                                                     "\ninline 0x7100000100\nmidhook 0x7100000200  \n\n\n");
    }
    // The path starts with the mod's folder name. Calling it again with the same path replaces the
    // list.
    void mod_file(const std::string& rel, const std::string& text) {
        write_file(layout.game_dir / "mods" / rel, text);
    }
    // An empty string means the merge succeeded, so tests can compare success and failure in one
    // line.
    std::string merge_error() {
        const auto r = merge_mod_sites(layout);
        return r ? "" : r.error();
    }

    TempDir t;
    Layout layout;
};

// The range is in guest addresses, not file offsets. The build ID is kept at its full 64
// characters, while lists may name it with 16 or 40.
TEST_F(Sites, DemoMainHeaderGivesTheCodeRange) {
    const auto facts = read_main_facts(exefs_dir(layout) / "main");
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->code_begin, kMainBase);
    EXPECT_GT(facts->code_end, kMainBase + 0x100);
    EXPECT_EQ(facts->build_id.size(), 64u);
}

TEST_F(Sites, MergedListMatchesTheGoldenAndTheRuntimeReadsIt) {
    // One list with a byte order mark, an upper-case directive, a longer build ID, a doubled 0x
    // and a CRLF, all of which are accepted. "Inline" is not the kind "inline", so that line is
    // dropped.
    mod_file("a-mod/exefs/hooks.sites",
             "\xEF\xBB\xBF@NSOBID " + std::string(40, '0') +
                 "\n# comment\ninline 0x7100000100\nmidhook 0x7100000400\nInline 0x7100000800\n"
                 "entryhook 0x0x7100000ffc\r\n");
    mod_file("b-mod/exefs/more.SITES",
             "@nsobid " + kZeros16 + "\nmidhook 0x7100000400\ninline 0X7100000010 # late\n");
    mod_file("c-mod/exefs/other.sites", "@nsobid 1234567890ABCDEF\ninline 0x7100000020\n");
    mod_file("d-mod/exefs/short.sites", "@nsobid 000000000000000\ninline 0x7100000024\n"); // 15 digits
    mod_file("e-mod/romfs/x.sites", "not read\n");
    const auto sites = merge_mod_sites(layout);
    ASSERT_TRUE(sites) << sites.error();
    // Three sites from a-mod and two from b-mod. The other ID, the 15-digit ID and the file
    // outside exefs add none, and the midhook both mods share is still counted twice.
    ASSERT_EQ(sites->size(), 5u);
    EXPECT_EQ(sites->at(0), (ModSite{"a-mod/exefs/hooks.sites:3", "inline", 0x7100000100}));
    EXPECT_EQ(mods_with_new_sites(layout), (std::vector<std::string>{"a-mod", "b-mod"}));

    const auto path = prepare_lift_sites(layout, sites.value());
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path.value(), lift_build_dir(layout.repo) / "main_with_mods.sites");
    // Compared byte for byte, so a change to the output format or to the lists above needs a new
    // golden file.
    EXPECT_EQ(testing::slurp(path.value()),
              testing::slurp(fs::path(TERVALIS_GOLDEN) / "main_with_mods.sites"));

    zelk::SitesList main_list, merged;
    ASSERT_TRUE(zelk::read_sites_file(repo_main_sites(layout.repo), main_list));
    ASSERT_TRUE(zelk::read_sites_file(path.value(), merged));
    // The game's two sites plus three new ones: a-mod's inline at 0x7100000100 is already there,
    // and the shared midhook collapses to one entry.
    auto want = main_list.sites;
    want.insert({{"midhook", 0x7100000400}, {"entryhook", 0x7100000ffc}, {"inline", 0x7100000010}});
    EXPECT_EQ(merged.sites, want);
    EXPECT_EQ(merged.build_id, kZeros16);

    // Unchanged mods: the file is not written again.
    const auto before = modified_time(path.value());
    // Moved back an hour so that a rewrite would show even with coarse file times. The time is
    // then read back, since the file system may round it.
    fs::last_write_time(path.value(), *before - std::chrono::hours(1));
    const auto older = modified_time(path.value());
    ASSERT_TRUE(prepare_lift_sites(layout, sites.value()));
    EXPECT_EQ(modified_time(path.value()), older);

    // No mod sites: the game's own list, nothing written.
    EXPECT_EQ(prepare_lift_sites(layout, {}).value(), repo_main_sites(layout.repo));
    // Keep this last: nothing after it could merge, because the game's own list is gone.
    fs::remove(repo_main_sites(layout.repo));
    EXPECT_EQ(prepare_lift_sites(layout, sites.value()).error(),
              "cannot read " + repo_main_sites(layout.repo).string() + ": No such file or directory");
}

TEST_F(Sites, EachProblemHasItsMessage) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string id = "@nsobid " + kZeros16 + "\n";
    const Case cases[] = {
        {"@nsobid 00 11\n", "m/exefs/x.sites:1: @nsobid takes one build ID"},
        {"@nsobid\n", "m/exefs/x.sites:1: @nsobid takes one build ID"},
        {id + "\nmidhook 0x7100000100 extra\n",
         "m/exefs/x.sites:3: expected \"<kind> <guest address in hex>\""},
        {id + "midhook\n", "m/exefs/x.sites:2: expected \"<kind> <guest address in hex>\""},
        {id + "inline 0x71000001g0\n", "m/exefs/x.sites:2: expected \"<kind> <guest address in hex>\""},
        {id + "inline 0x10000000000000000\n",
         "m/exefs/x.sites:2: expected \"<kind> <guest address in hex>\""},
        {"inline 0x7100000100\n",
         "m/exefs/x.sites has no @nsobid line (the build ID of the main its sites are for)"},
        {"", "m/exefs/x.sites has no @nsobid line (the build ID of the main its sites are for)"},
        {id + "inline 0x7100000102\n",
         "m/exefs/x.sites:2: 0x7100000102 is not an instruction address in main (main is at 0x7100000000)"},
        {id + "inline 0x7500000000\n",
         "m/exefs/x.sites:2: 0x7500000000 is not an instruction address in main (main is at 0x7100000000)"},
        {id + "inline 0x7200000000\n", "m/exefs/x.sites:2: 0x7200000000 is outside main's code"},
        {id + "Inline 0x7100000102\nunknown words here\n", ""},
    };
    for (const Case& c : cases) {
        mod_file("m/exefs/x.sites", c.text);
        EXPECT_EQ(merge_error(), c.error) << c.text;
        // The check without a merge must give the same sentence; no value stands for no problem.
        EXPECT_EQ(mod_sites_error(layout).value_or(""), c.error);
    }
    // Without main, build IDs are not compared and only the 16 GiB window counts.
    fs::remove(exefs_dir(layout) / "main");
    // Both lines would fail with main present: the short ID would not match, and this address was
    // outside the code above.
    mod_file("m/exefs/x.sites", "@nsobid 1234\ninline 0x7200000000\n");
    EXPECT_EQ(merge_error(), "");
}

TEST_F(Sites, ExecutableIsDoneWhenItCarriesEveryModSite) {
    EXPECT_FALSE(exe_done(layout)) << "no executable";
    const fs::path exe = game_exe_path(layout);
    write_file(exe, "exe");
    EXPECT_TRUE(exe_done(layout)) << "no list beside it";
    mod_file("m/exefs/x.sites", "@nsobid " + kZeros16 + "\nmidhook 0x7100000400\n");
    fs::path beside = exe;
    beside.replace_extension("sites");
    write_file(beside, "inline 0x7100000100\n");
    EXPECT_FALSE(exe_done(layout));
    write_file(beside, "midhook 0x7100000400\n");
    // The game's own two sites are missing from this list, yet it passes: just the mods' sites are
    // looked for.
    EXPECT_TRUE(exe_done(layout));
    write_file(lift_build_dir(layout.repo) / lifted_lib_name("sdk"), "lib");
    // Set relative to the library's own time, so the order does not hang on how fast the two files
    // were written.
    fs::last_write_time(exe, *modified_time(lift_build_dir(layout.repo) / lifted_lib_name("sdk")) -
                                 std::chrono::seconds(5));
    EXPECT_FALSE(exe_done(layout)) << "a library newer than the executable";
}

TEST(SiteAddress, PrefixesAndLimits) {
    // Both "0x" go, then one "0X", leaving 1f. In the next case "0X" goes last and leaves "0x1f",
    // whose x is no digit.
    EXPECT_EQ(parse_site_address("0x0x0X1f"), 0x1fu);
    EXPECT_EQ(parse_site_address("0X0x1f"), std::nullopt); // "0x" prefixes go first
    EXPECT_EQ(parse_site_address("+ff"), 0xffu);
    EXPECT_EQ(parse_site_address("0x"), std::nullopt);
    EXPECT_EQ(parse_site_address("+"), std::nullopt);
    EXPECT_EQ(parse_site_address("ffffffffffffffff"), UINT64_MAX);
    // The limit is on the value, not the length: 17 digits with leading zeros give 1, while 2^64
    // is refused.
    EXPECT_EQ(parse_site_address("00000000000000001"), 1u);
    EXPECT_EQ(parse_site_address("10000000000000000"), std::nullopt);
}

} // namespace
} // namespace tervalis::setup
