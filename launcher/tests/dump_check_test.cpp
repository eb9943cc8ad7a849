/*
 * Judges dumped game folders two ways. dump_check is run directly on folder trees that a Python
 * script builds in a scratch folder, and its records are compared with golden JSON, fixed
 * sentences and an expected candidate order. validate_dump and save_dump are then run against a
 * saved launcher configuration and a small repository, whose config.py supplies the supported
 * builds. That second half depends on two environment variables set before each test:
 * XDG_CONFIG_HOME points the configuration at a scratch folder, and ZELK_FS_ROMFS_FILES gives the
 * number of RomFS files to expect.
 */
#include "dump_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "dump_commands.h"
#include "launcher_config.h"
#include "layout.h"
#include "test_support.h"
#include "text.h"

namespace tervalis {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The first id is the one the repository's config.py in DumpCommands holds in lower case. Update
// 200 of "mixed" is accepted through either list, so the letter case of an id must not matter.
const std::vector<SupportedBuild> kSupported = {
    {"0123456789ABCDEF0123456789ABCDEF01234567", "2.0.0"},
    {"1111111111111111111111111111111111111111", "2.0.1"},
};

// The trees come from a script so they can be rebuilt and looked at by hand.
class DumpTrees : public ::testing::Test {
  protected:
    // Runs once per suite, not per test, so the tests share the trees and must not change them.
    // DumpCommands inherits it and gets a tree of its own.
    static void SetUpTestSuite() {
        root_ = new TempDir();
        int status = -1;
        testing::run_command("python3 " + testing::shell_quote(QORN_TEST_DIR "/make_dump_tree.py") + " " +
                                 testing::shell_quote(root_->path().string()) + " 2>&1",
                             &status);
        ASSERT_EQ(status, 0);
    }
    // Clearing the pointer leaves no stale folder behind for the next suite that uses this static.
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    static std::string tree(const std::string& name) { return (root_->path() / name).string(); }
    static std::string root() { return root_->path().string(); }

    // Compares with golden/<name>.json, in which "$ROOT" stands for the scratch
    // folder. QORN_BLESS=1 rewrites the golden file instead.
    static void expect_golden(const std::string& name, const nlohmann::ordered_json& record) {
        // The scratch path differs from run to run, so it is masked before the comparison. The
        // record is an ordered_json, so the order of its members is compared too.
        const std::string actual = replace_all(record.dump(2), root(), "$ROOT") + "\n";
        const fs::path golden = fs::path(QORN_TEST_DIR) / "golden" / (name + ".json");
        // Any value of the variable counts, even an empty one. The file is rewritten before it is
        // read back, so a blessing run passes whatever the record holds.
        if (std::getenv("QORN_BLESS")) testing::write_file(golden, actual);
        EXPECT_EQ(actual, testing::slurp(golden)) << name;
    }

    static TempDir* root_;
};

TempDir* DumpTrees::root_ = nullptr;

TEST_F(DumpTrees, RecordsMatchGoldenJson) {
    for (const char* name : {"mixed", "wrong_version", "short_main", "no_layout"})
        expect_golden("dump_" + std::string(name), dump_check_json(dump_check(tree(name), kSupported)));
    // Without supported builds there is no version check, so any complete,
    // decrypted candidate passes.
    expect_golden("dump_wrong_version_unchecked", dump_check_json(dump_check(tree("wrong_version"), {})));
}

TEST_F(DumpTrees, EachFixedSentence) {
    struct Case {
        std::string folder;
        const char* error;
    };
    // Text of blanks alone counts as no choice at all. The path to data.arc, below a romfs folder,
    // gets the same answer as an absent folder.
    const std::vector<Case> cases = {
        {"", kNoFolderChosen},
        {" \t ", kNoFolderChosen},
        {tree("absent"), kFolderMissing},
        {tree("mixed") + "/base/romfs/data.arc", kFolderMissing},
        {tree("no_layout"), kNoExefs},
        {tree("wrong_version"), kWrongVersion},
        {tree("short_main"), kNoUsableFiles},
    };
    for (const Case& c : cases) {
        const DumpCheck check = dump_check(c.folder, kSupported);
        // Comparing the whole list means that a second sentence beside the expected one fails the
        // case too.
        EXPECT_EQ(check.errors, std::vector<std::string>{c.error}) << c.folder;
        EXPECT_FALSE(check.chosen.has_value());
    }
}

TEST_F(DumpTrees, FolderTextIsTrimmedAndSlashed) {
    const DumpCheck check = dump_check("  " + tree("mixed") + "\t\n", kSupported);
    EXPECT_EQ(check.path, tree("mixed"));
    EXPECT_TRUE(check.exists);
    ASSERT_TRUE(check.chosen);
    EXPECT_EQ(check.chosen->version, "200");
    EXPECT_EQ(slash_path("C:\\Games\\dump"), "C:/Games/dump");
    EXPECT_EQ(dump_check(" \t", {}).path, "");
}

// Names that read as whole numbers come first, largest first: "+11" is 11, then 10, then 9. The
// rest follow in descending text order, so letters stand before digits. The twenty nines exceed
// what 64 bits hold and are therefore sorted as text, ahead of "1.0.2" because '9' is above '1'.
TEST_F(DumpTrees, UpdateNamesSortNumbersFirstNewestFirst) {
    TempDir dir;
    for (const char* name : {"9", "10", "+11", "1.0.2", "beta", "alpha", "99999999999999999999"})
        fs::create_directories(dir / "updates" / name);
    std::vector<std::string> order;
    for (const DumpCandidate& c : dump_check(dir.path().string(), {}).candidates)
        order.push_back(c.version);
    EXPECT_EQ(order,
              (std::vector<std::string>{"+11", "10", "9", "beta", "alpha", "99999999999999999999", "1.0.2"}));
}

class DumpCommands : public DumpTrees {
  protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", home_.path().c_str(), 1);
        testing::write_file(repo_ / "recomp/games/qorn/config.py",
                            "BUILDS = {\n    '0123456789abcdef0123456789abcdef01234567': '2.0.0',\n}\n");
        testing::write_file(repo_ / "runtime/CMakeLists.txt", "");
        LauncherConfig c;
        c.repo_dir = repo_.path().string();
        // A marker value: a check or a refused save must leave it in the configuration, and the
        // tests look for it afterwards.
        c.dump_dir = "/previous";
        ASSERT_TRUE(save_config(c).ok());
        setenv("ZELK_FS_ROMFS_FILES", "1", 1);
    }
    // The test dumps' RomFS folders hold one file.
    void TearDown() override { unsetenv("ZELK_FS_ROMFS_FILES"); }
    TempDir home_, repo_;
};

TEST_F(DumpCommands, TheChosenRomfsMustHoldWhatSetUpWillAskFor) {
    // "mixed" chooses updates/200, whose romfs holds one file.
    struct Case {
        const char* expected; // ZELK_FS_ROMFS_FILES
        bool usable;
        const char* label;
    } cases[] = {
        {"1", true, "romfs/ is complete (1 of 1 files)"},
        {"5", false, "romfs/ is complete (1 of 5 files)"},
        {"0", true, nullptr}, // the check is off
    };
    // The same folder is judged under three expected counts. With 1 the single file is enough,
    // with 5 the candidate fails and nothing is chosen, and with 0 the count check is absent from
    // the list.
    for (const Case& c : cases) {
        setenv("ZELK_FS_ROMFS_FILES", c.expected, 1);
        const auto record = validate_dump(tree("mixed"));
        ASSERT_TRUE(record.ok()) << record.error();
        EXPECT_EQ((*record)["chosen"].is_null(), !c.usable) << c.expected;
        const auto& candidate = (*record)["candidates"][1];
        ASSERT_EQ(candidate["version"], "200");
        EXPECT_EQ(candidate["ok"], c.usable) << c.expected;
        std::vector<std::string> labels;
        for (const auto& check : candidate["checks"])
            labels.push_back(check["label"]);
        // The count check is expected directly after the "romfs/" check, which is why the next
        // label is the one compared.
        const auto romfs = std::find(labels.begin(), labels.end(), "romfs/");
        ASSERT_NE(romfs, labels.end());
        if (c.label)
            EXPECT_EQ(*(romfs + 1), c.label) << c.expected;
        else
            EXPECT_EQ(std::count_if(labels.begin(), labels.end(),
                                    [](const std::string& l) { return l.starts_with("romfs/ is complete"); }),
                      0);
        // The sentence is compared as a prefix (rfind from position 0), so text may follow it. A
        // save of the same folder must be refused as well and keep the earlier choice.
        if (!c.usable) {
            EXPECT_EQ((*record)["errors"].back().get<std::string>().rfind(
                          "The game's files are incomplete: the RomFS folder " + tree("mixed") +
                              "/updates/200/romfs holds 1 of the 5 files of this version's complete RomFS.",
                          0),
                      0u)
                << (*record)["errors"];
            EXPECT_FALSE(save_dump(tree("mixed")).ok());
            EXPECT_EQ(load_config().dump_dir, "/previous");
        }
    }
}

// The version check is the last in the list, and its label takes "2.0.0" from config.py.
// Validating alone stores nothing.
TEST_F(DumpCommands, ValidateUsesTheRepositoryBuilds) {
    const auto record = validate_dump(tree("mixed"));
    ASSERT_TRUE(record.ok()) << record.error();
    EXPECT_EQ((*record)["chosen"]["version"], "200");
    EXPECT_EQ((*record)["chosen"]["checks"].back()["label"], "supported version (2.0.0)");
    EXPECT_EQ(load_config().dump_dir, "/previous");
}

TEST_F(DumpCommands, SaveStoresOnlyAUsableFolder) {
    const auto refused = save_dump(tree("wrong_version"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kWrongVersion);
    EXPECT_EQ(load_config().dump_dir, "/previous");

    // The trailing blanks are trimmed before the folder is stored, so the configuration holds the
    // plain path.
    const auto saved = save_dump(tree("mixed") + "   ");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(load_config().dump_dir, tree("mixed"));
}

// A subfolder of the repository is not accepted as the repository. The error must equal
// repo_problem's own sentence for that configuration.
TEST_F(DumpCommands, MissingRepositoryIsTheAnswer) {
    LauncherConfig c;
    c.repo_dir = (repo_ / "runtime").string();
    ASSERT_TRUE(save_config(c).ok());
    EXPECT_EQ(validate_dump(tree("mixed")).error(), repo_problem(c));
}

} // namespace
} // namespace tervalis
