// The mod-folder rules the runtime shares with the launcher, the "mod.ini" reader and writer,
// hook-site checks and their notices, the recent-file ring and the read statistics.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/config.h"
#include "core/metrics.h"
#include "fs_test_support.h"
#include "guest/site_list.h"
#include "services/fs/fs_read_stats.h"
#include "services/fs/mod_folders.h"
#include "services/fs/notices.h"
#include "services/fs/recent_files.h"

namespace fs = zelk::services::fs;
namespace sfs = std::filesystem;
using fstest::write_file;

// A prefix counts when it is exactly two digits and a hyphen with something after it. "01-" stays
// whole because nothing would be left as a name.
TEST(FsMods, OrderPrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"01-A", "A"},   {"01-", "01-"}, {"1-A", "1-A"}, {"AB-C", "AB-C"}, {"99-Long name", "Long name"},
        {"0a-X", "0a-X"}};
    for (auto [in, want] : cases)
        EXPECT_EQ(fs::strip_order_prefix(in), want) << in;
}

// Keys and values are matched without regard to case, and spaces inside a value are dropped, so "o
// f f" is off. An empty or unknown value, an unknown key and a line without "=" leave a part on;
// when a key is repeated the last line wins.
TEST(FsMods, ModIniIsReadLoosely) {
    struct Case {
        const char* text;
        bool romfs, exefs;
    } cases[] = {
        {"RomFS = Off\n", false, true},
        {"romfs = o f f ; followed by a comment\n", false, true},
        {"romfs=yes\n", true, true},
        {"romfs = \n", true, true},
        {"exefs = 0\r\nromfs = FALSE\r\n", false, false},
        {"romfs = off\nromfs = on\n", true, true},
        {"# romfs = off\n", true, true},
        {"romfs off\n", true, true},
        {"  exefs\t=\tno  # trailing\n", true, false},
        {"other = off\n", true, true},
        {"\xFF\nromfs = off\n", true, true}, // not UTF-8: both parts on
        {"", true, true},
    };
    for (const Case& c : cases) {
        fs::ModIniSwitches s = fs::parse_mod_ini(c.text);
        EXPECT_EQ(s.romfs_on, c.romfs) << c.text;
        EXPECT_EQ(s.exefs_on, c.exefs) << c.text;
    }
}

TEST(FsMods, WriteModIniLeavesExactlyThreeLines) {
    sfs::path mod = fstest::scratch("mod");
    std::string error;
    ASSERT_TRUE(fs::write_mod_ini(mod, false, true, &error)) << error;
    // The whole text is compared, so an extra line, a changed order or other line endings would
    // fail.
    EXPECT_EQ(
        fstest::read_file(mod / "mod.ini"),
        "# Written by the launcher's Mods page. on = this part of the mod is used, off = it is left out.\n"
        "romfs = off\nexefs = on\n");
    // No temporary file may stay behind in the mod's folder after a successful write.
    EXPECT_FALSE(sfs::exists(mod / "mod.ini.tmp"));
    fs::ModIniSwitches s = fs::read_mod_ini(mod);
    EXPECT_FALSE(s.romfs_on);
    EXPECT_TRUE(s.exefs_on);
    // The folder is not created on demand: writing into a missing one fails, and the message
    // carries the system's own text.
    EXPECT_FALSE(fs::write_mod_ini(mod / "missing", true, true, &error));
    EXPECT_EQ(error, "Could not write mod.ini: No such file or directory");
}

namespace {

// A mods folder that exercises every walk rule.
sfs::path make_mods_folder() {
    sfs::path m = fstest::scratch("mods");
    // Four levels down (L1 to L4) is found and five (M1 to M5) is not. "Outer/Inner" is not listed
    // apart, because "Outer" is already a mod. The hidden folder is passed over, and of the two
    // names of sixteen hex digits just the first is left out.
    for (const char* dir : {"01-A/romfs", "_Old/Pack/02-X/romfs", "_02-Y/exefs", "L1/L2/L3/L4/romfs",
                            "M1/M2/M3/M4/M5/romfs", ".hidden/romfs", "0100000000001000/romfs",
                            "04005a5a3c3ce000/romfs", "b-last/romfs", "Outer/romfs", "Outer/Inner/romfs"})
        sfs::create_directories(m / dir);
    // The upper-case extension and the subfolder check that patches are found whatever their case
    // and below the top of exefs.
    write_file(m / "Plain" / "exefs" / "sub" / "fix.IPS", "x");
    // A site list makes the folder a mod with an exefs part, but does not count as a patch.
    write_file(m / "Sites" / "exefs" / "hooks.sites", "");
    write_file(m / "Sites" / "exefs" / ".skip" / "x.pchtxt", ""); // hidden folders hold no patches
    write_file(m / "loose.txt", "not a mod");
    return m;
}

// Keeps the order of the scan, so comparing the result checks the sorting as well as which folders
// were found.
std::vector<std::string> folders_of(const std::vector<fs::ModInfo>& mods) {
    std::vector<std::string> out;
    for (const auto& m : mods)
        out.push_back(m.folder);
    return out;
}

// Returns a reference into the caller's vector, which must stay alive and unchanged while the
// result is used.
const fs::ModInfo& by_folder(const std::vector<fs::ModInfo>& mods, const std::string& folder) {
    auto it =
        std::find_if(mods.begin(), mods.end(), [&](const fs::ModInfo& m) { return m.folder == folder; });
    EXPECT_NE(it, mods.end()) << folder;
    return *it;
}

} // namespace

TEST(FsMods, WalkRulesAndPriorityFirst) {
    fs::ModSettings s;
    s.mods_dir = make_mods_folder();
    auto mods = fs::scan_mods(s);
    // Folders are ordered by their byte values: digits, then capitals, then "_" (0x5F), then small
    // letters. That is why "_02-Y" comes after "Sites" and before "b-last".
    EXPECT_EQ(folders_of(mods),
              (std::vector<std::string>{"01-A", "04005a5a3c3ce000", "L1/L2/L3/L4", "Outer", "Plain", "Sites",
                                        "_02-Y", "_Old/Pack/02-X", "b-last"}));
    const fs::ModInfo& x = by_folder(mods, "_Old/Pack/02-X");
    // The underscore is on the parent "_Old", not on the mod's own folder: an ancestor switches
    // off everything below it. The displayed name still loses its "02-" prefix.
    EXPECT_TRUE(x.off_by_name);
    EXPECT_EQ(x.name, "X");
    EXPECT_FALSE(x.romfs_used());
    const fs::ModInfo& y = by_folder(mods, "_02-Y");
    EXPECT_TRUE(y.off_by_name);
    // The underscore is removed first and the order prefix after it, taking "_02-Y" to "Y".
    EXPECT_EQ(y.name, "Y");
    EXPECT_TRUE(y.has_exefs);
    EXPECT_FALSE(y.has_romfs);
    EXPECT_EQ(by_folder(mods, "01-A").name, "A");
    EXPECT_TRUE(by_folder(mods, "01-A").romfs_used());
    EXPECT_TRUE(by_folder(mods, "Plain").exefs_patches);
    EXPECT_FALSE(by_folder(mods, "Sites").exefs_patches);
}

TEST(FsMods, PriorityLastComparesLowerCasedFoldersDescending) {
    fs::ModSettings s;
    s.mods_dir = make_mods_folder();
    // This changes the comparison as well as the direction. "b-last" ends the list in the other
    // order, but lower-cased it falls between "l1/l2/l3/l4" and "_old/pack/02-x" here.
    s.priority_last = true;
    auto mods = fs::scan_mods(s);
    // Lower-cased, "_" (0x5F) sorts below the letters.
    EXPECT_EQ(folders_of(mods),
              (std::vector<std::string>{"Sites", "Plain", "Outer", "L1/L2/L3/L4", "b-last", "_Old/Pack/02-X",
                                        "_02-Y", "04005a5a3c3ce000", "01-A"}));
}

TEST(FsMods, SnapshotReadsTheSettingsAndModIni) {
    sfs::path m = make_mods_folder();
    std::string error;
    ASSERT_TRUE(fs::write_mod_ini(m / "01-A", false, true, &error));
    zelk::set_setting("fs", "mods", m.string());
    zelk::set_setting("fs", "mod_priority", "Last"); // only exactly "last" reverses the order
    auto mods = fs::mods_snapshot();
    ASSERT_FALSE(mods.empty());
    EXPECT_EQ(mods.front().folder, "01-A");
    // The folder is there and its name has no underscore, so mod.ini alone turns the RomFS part
    // off.
    EXPECT_FALSE(mods.front().romfs_on);
    EXPECT_FALSE(mods.front().romfs_used());
    zelk::set_setting("fs", "mod_priority", "last");
    // The setting is read again for each snapshot, so the new order applies without a restart.
    EXPECT_EQ(fs::mods_snapshot().back().folder, "01-A");
    // These values are accepted in any of the spellings used here, unlike "mod_priority" above,
    // where "Last" was not taken as "last".
    zelk::set_setting("fs", "mod_name_case", "EXACT");
    zelk::set_setting("fs", "dll_mods", "Off");
    zelk::set_setting("mods", "exefs_order", "Alternate");
    fs::ModSettings s = fs::read_mod_settings();
    EXPECT_TRUE(s.exact_case);
    EXPECT_FALSE(s.dll_mods);
    EXPECT_TRUE(s.exefs_order_alternate);
}

TEST(FsMods, MissingHookSitesAreCountedLoggedAndNoted) {
    sfs::path m = fstest::scratch("mods");
    // The two files name three different addresses, one of them twice. The build below knows
    // 7100001000, so 7100002000 and 7100003000 are missing and the count is 2. The "@nsobid" and
    // comment lines are not sites.
    write_file(m / "Hooks" / "exefs" / "a.sites",
               "@nsobid abcd\ninline 7100001000\nmidhook 7100002000\n# c\n");
    write_file(m / "Hooks" / "exefs" / "deeper" / "b.SITES", "entryhook 7100003000\ninline 7100001000\n");
    // Set up before the report, since the text checked below is written when the report is made.
    fstest::TestLog log(m);
    fs::ModSettings s;
    s.mods_dir = m;
    auto mods = fs::scan_mods(s);
    ASSERT_EQ(mods.size(), 1u);
    zelk::SitesList build;
    zelk::parse_sites_text("inline 7100001000\n", build);
    int missing = fs::missing_hook_sites(mods[0], build);
    EXPECT_EQ(missing, 2);
    fs::report_missing_hook_sites(mods[0], missing);
    const std::string line = "Hooks: 2 of its hook sites (exefs/*.sites) are not in this build: its hooks "
                             "will not run. Run Set up.";
    EXPECT_NE(log.text().find("mods: " + line), std::string::npos) << log.text();
    EXPECT_EQ(fs::notices_text(), line);
    EXPECT_EQ(fs::mod_notice_text(), "Hooks: run Set up (its hook sites are not in this build)");
    fs::add_notice("second");
    // Notices are kept in the order they were added and joined with a newline, with none at the
    // end.
    EXPECT_EQ(fs::notices_text(), line + "\nsecond");
}

TEST(FsRecentFiles, RingKeepsTheLast32OldestFirst) {
    // The ring is shared by the whole process, so this holds only while nothing has noted a file
    // before this test.
    EXPECT_TRUE(fs::recent_files().empty());
    fs::note_recent_file(nullptr, nullptr);
    auto one = fs::recent_files();
    ASSERT_EQ(one.size(), 1u);
    // Missing arguments are printed as "?" and "(null)". The comparison starts at the closing
    // bracket because what stands inside the brackets is not fixed.
    EXPECT_EQ(one[0].substr(one[0].find(']')), "] ? (null)");
    EXPECT_EQ(one[0][0], '[');
    // With the entry above this makes 41 in all. The ring keeps 32, so nine drop out, the null
    // entry and file0 to file7, and file8 becomes the oldest.
    for (int i = 0; i < 40; ++i)
        fs::note_recent_file("open", ("/file" + std::to_string(i)).c_str());
    auto all = fs::recent_files();
    ASSERT_EQ(all.size(), 32u);
    EXPECT_NE(all.front().find(" open /file8"), std::string::npos);
    EXPECT_NE(all.back().find(" open /file39"), std::string::npos);
    fs::note_recent_file("open", std::string(2000, 'z').c_str());
    // A long path is cut so that the whole entry, bracketed part included, is 599 characters.
    EXPECT_EQ(fs::recent_files().back().size(), 599u);
}

TEST(FsReadStats, ReadsAddToTheCountersAndOnlySuccessesToTheGauge) {
    fs::note_fs_read(4096, 3'000'000, true);
    fs::note_fs_read(2048, 1'000'000, false);
    // 4096 + 2048 bytes make 6 KiB, and 3,000,000 + 1,000,000 nanoseconds make 4 ms: the failed
    // read counts in both. The totals are absolute, so they hold when no other read came before in
    // this process.
    EXPECT_EQ(fs::fs_read_stats().read_kb(), 6);
    EXPECT_EQ(fs::fs_read_stats().read_ms(), 4);
    // Starts at a value the gauge cannot reach here, so a gauge that is not registered fails the
    // check instead of passing as 0.
    int64_t gauge = -1;
    for (const auto& [name, value] : zelk::snapshot_gauges())
        if (name == "fs.bytes_read") gauge = value;
    EXPECT_EQ(gauge, 4096);
}
