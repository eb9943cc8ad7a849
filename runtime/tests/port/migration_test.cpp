// The legacy INI migration in a scratch working folder: the title INI from "qorn.ini" with its
// log names replaced (compared with the expected file by diff), the cases that copy nothing,
// and a rename that fails leaving no title INI and no ".tmp" behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "port/title_profile.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path kData = fs::path(MIGRATION_DATA);

struct InFolder {
    fs::path dir, previous = fs::current_path();
    explicit InFolder(const char* name) : dir(qorn_test::scratch_dir(name)) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(previous); }
};

TEST(Migration, TheTitleIniCarriesTheLegacySettingsWithTheNewLogName) {
    InFolder f("migrate_");
    fs::copy_file(kData / "qorn.ini", "qorn.ini");
    zelk::migrate_legacy_ini("Tervalis.ini");
    int status = 0;
    const std::string diff =
        qorn_test::run("diff -u '" + (kData / "expected.ini").string() + "' Tervalis.ini", &status);
    EXPECT_EQ(status, 0) << diff;
    EXPECT_TRUE(fs::exists("qorn.ini")); // left in place
    EXPECT_FALSE(fs::exists("Tervalis.ini.tmp"));
}

TEST(Migration, NothingIsCopiedWhenTheTitleIniExistsOrNoLegacyIni) {
    InFolder f("nomigrate_");
    zelk::migrate_legacy_ini("Tervalis.ini"); // neither file
    EXPECT_FALSE(fs::exists("Tervalis.ini"));
    fs::copy_file(kData / "qorn.ini", "qorn.ini");
    std::ofstream("Tervalis.ini") << "[qorn]\n";
    zelk::migrate_legacy_ini("Tervalis.ini");
    std::ifstream in("Tervalis.ini");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[qorn]\n");
    zelk::migrate_legacy_ini(""); // no name: nothing
    zelk::migrate_legacy_ini(nullptr);
}

TEST(Migration, AFailedRenameLeavesNoTitleIni) {
    InFolder f("failrename_");
    fs::copy_file(kData / "qorn.ini", "qorn.ini");
    fs::create_directories("Tervalis.ini/busy"); // a folder of that name: the rename onto it fails
    zelk::migrate_legacy_ini("Tervalis.ini");
    EXPECT_TRUE(fs::is_directory("Tervalis.ini"));
    EXPECT_FALSE(fs::exists("Tervalis.ini.tmp"));
}

} // namespace
