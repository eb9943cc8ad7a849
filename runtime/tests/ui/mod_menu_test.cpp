// The mod menu inside the game over a real mods folder: its rows on the RomFS and ExeFS tabs,
// their texts, and A switching a part in the mod's "mod.ini", read back by Python's configparser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"
#include "platform/process.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "ui/mod_menu.h"

namespace fs = std::filesystem;
using namespace zelk;

namespace {

// Owned strings, so the texts outlive the stack buffers that the row callbacks write into.
struct Texts {
    std::string text, value, help;
};
// Calls the request's three row callbacks and copies what they wrote. The help buffer is the
// largest because help texts run past 64 characters, as the exefs hint checked below does.
Texts texts_of(const QornPickListRequest& r, int32_t row) {
    char a[64], b[64], c[160];
    r.row_text(row, a, sizeof a);
    r.row_value(row, b, sizeof b);
    r.row_help(row, c, sizeof c);
    return {a, b, c};
}
// Sets the folder through the environment, so it must run before build_mod_menu(). The variable
// stays set for the process, which is why both tests set their own folder.
void use_mods_folder(const fs::path& dir) {
    platform::set_env(env_name_for("fs", "mods").c_str(), dir.string().c_str());
}
// Python's reading of a mod.ini: "romfs exefs".
std::string python_parts(const fs::path& mod) {
    // configparser refuses keys that stand before any section header, so "[m]" is put in front of
    // the file's text. The empty end keeps a newline out of the compared string.
    return qorn_test::run("python3 -c \"import configparser,sys; c=configparser.ConfigParser(); "
                          "c.read_string('[m]\\n'+open(sys.argv[1]).read()); print(c['m']['romfs'], "
                          "c['m']['exefs'], end='')\" '" +
                          (mod / "mod.ini").string() + "'");
}

} // namespace

TEST(ModMenu, WithoutModsEachTabHasItsPlaceholder) {
    const fs::path dir = qorn_test::scratch_dir("modmenu_none");
    use_mods_folder(dir);
    ui::build_mod_menu();
    const QornPickListRequest r = ui::mod_menu_request();
    ASSERT_EQ(r.row_count, 2);
    EXPECT_EQ(r.tab_count, 2);
    EXPECT_STREQ(r.tab_labels[0], "RomFS");
    EXPECT_STREQ(r.tab_labels[1], "ExeFS");
    EXPECT_EQ(r.tab_of_row(0), 0);
    EXPECT_EQ(r.tab_of_row(1), 1);
    const Texts romfs = texts_of(r, 0), exefs = texts_of(r, 1);
    EXPECT_EQ(romfs.text, "No mods found");
    EXPECT_EQ(romfs.value, "");
    EXPECT_EQ(romfs.help, "File mods go in mods/<name>/romfs, next to the game.");
    EXPECT_EQ(
        exefs.help,
        "Code mods go in mods/<name>/exefs: DLLs made for this port, or .ips / .ips32 / .pchtxt patches.");
    // A placeholder has nothing to switch and returns 0, where a mod's row returns 13 in the next
    // test.
    EXPECT_EQ(r.activate(nullptr, 0), 0u);
}

TEST(ModMenu, ASwitchesOnePartInModIniAndKeepsTheOther) {
    const fs::path dir = qorn_test::scratch_dir("modmenu_mods");
    fs::create_directories(dir / "alpha" / "romfs");
    fs::create_directories(dir / "alpha" / "exefs");
    // An IPS file of just its header and end mark, with no records between. It is enough to give
    // alpha an ExeFS row.
    std::ofstream(dir / "alpha" / "exefs" / "fix.ips") << "PATCHEOF";
    fs::create_directories(dir / "beta" / "romfs");
    use_mods_folder(dir);
    ui::build_mod_menu();
    const QornPickListRequest r = ui::mod_menu_request();
    ASSERT_EQ(r.row_count, 3); // alpha and beta on RomFS, alpha on ExeFS
    EXPECT_EQ(r.tab_of_row(0), 0);
    EXPECT_EQ(r.tab_of_row(1), 0);
    EXPECT_EQ(r.tab_of_row(2), 1);
    EXPECT_EQ(texts_of(r, 0).text, "alpha");
    EXPECT_EQ(texts_of(r, 1).text, "beta");
    // No mod.ini exists yet, so a part without a stored switch counts as on.
    EXPECT_EQ(texts_of(r, 2).value, "On");
    EXPECT_EQ(texts_of(r, 2).help,
              "A: on / off. Its exefs patches need Set up to change; DLLs change at the next start.");
    EXPECT_EQ(texts_of(r, 1).help,
              "A: on / off. The mod's files replace the game's. Applies at the next start.");

    // Row 0 is alpha's romfs part. The file written for it names both parts, so exefs is stored as
    // "on" although it was not touched.
    EXPECT_EQ(r.activate(nullptr, 0), 13u);
    EXPECT_EQ(python_parts(dir / "alpha"), "off on");
    // The request taken before the switch already gives the new text, without a rebuild.
    EXPECT_EQ(texts_of(r, 0).value, "Off");
    EXPECT_EQ(r.activate(nullptr, 2), 13u);
    EXPECT_EQ(python_parts(dir / "alpha"), "off off");
    EXPECT_FALSE(fs::exists(dir / "beta" / "mod.ini"));
    // The next opening reads the switches back from mod.ini.
    ui::build_mod_menu();
    EXPECT_EQ(texts_of(ui::mod_menu_request(), 0).value, "Off");
}
