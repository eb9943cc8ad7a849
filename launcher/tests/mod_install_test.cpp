// Install sessions and installs: sources made by the real zip tool, the
// session table, leftovers of earlier runs, picks, replacing and ordering;
// and the demo's mod installed as a player would, through the commands.
#include <gtest/gtest.h>

#include "dump_check.h"
#include "install_sessions.h"
#include "mod_install/install.h"
#include "mod_install/progress.h"
#include "mod_install/session.h"
#include "mods/mod_list.h"
#include "platform/process.h"
#include "small_disk.h"
#include "test_support.h"

namespace tervalis::mods {
namespace {
namespace fs = std::filesystem;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// The archive holds the contents of dir, not dir itself, because zip runs inside it on ".". For
// the same reason the archive's path must be absolute. The result is zip's exit status, or -1 if
// none was set.
int zip_dir(const fs::path& dir, const fs::path& archive) {
    int status = -1;
    run_command("cd " + shell_quote(dir.string()) + " && zip -qr " + shell_quote(archive.string()) +
                    " . >/dev/null 2>&1",
                &status);
    return status;
}

// Lists staging folders, mods set aside and new copies alike, since their names share one prefix.
// The error_code forms make a missing mods folder an empty list instead of an exception.
std::vector<std::string> staging_entries(const fs::path& mods) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(mods, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(kInstallPrefix))
            out.push_back(it->path().filename().string());
    return out;
}

// The mods folder is not created here, so tests that put nothing in it also cover opening a
// session without one.
class Sessions : public ::testing::Test {
  protected:
    fs::path mods() const { return game_ / "mods"; }
    TempDir game_, src_;
};

// First in this program: the sequence starts at 1.
TEST_F(Sessions, IdsComeFromOneSequence) {
    write_file(src_ / "Folder Mod/romfs/a.txt", "a");
    const auto folder = open_install_session(mods(), (src_ / "Folder Mod").string());
    ASSERT_TRUE(folder) << folder.error();
    // A folder is used where it lies: it takes one number for the session and none for a staging
    // folder.
    EXPECT_EQ(folder->session, "s1");
    fs::create_directories(src_ / "zipped");
    write_file(src_ / "zipped/romfs/b.txt", "b");
    ASSERT_EQ(zip_dir(src_ / "zipped", src_ / "Cool Mod.zip"), 0);
    const auto archive = open_install_session(mods(), (src_ / "Cool Mod.zip").string());
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->session, "s3"); // the staging folder took 2
    EXPECT_EQ(
        staging_entries(mods()),
        std::vector<std::string>{".tv-install-" + std::to_string(platform::current_process_id()) + "-2"});
    ASSERT_EQ(archive->candidates.size(), 1u);
    // An empty rel means that the source's top is itself the mod. There is no folder name to use
    // then, so the suggestion comes from the archive's name.
    EXPECT_EQ(archive->candidates[0].rel, "");
    EXPECT_EQ(archive->candidates[0].name, "Cool Mod");
    // The path goes through ojson so that it is escaped just as in the answer. The rest is
    // compared as text, which pins the order of the fields.
    EXPECT_EQ(
        inspection_to_json(*archive),
        "{\"session\":\"s3\",\"source\":" + ojson((src_ / "Cool Mod.zip").string()).dump() +
            ",\"candidates\":[{\"rel\":\"\",\"name\":\"Cool Mod\",\"has_romfs\":true,\"has_exefs\":false,"
            "\"patches\":0,\"dlls\":0,\"files\":1,\"bytes\":1,\"exists\":false}]}");
    EXPECT_FALSE(read_progress());
    drop_install_session("s3");
    // Dropping a session a second time is allowed and does nothing.
    drop_install_session("s3");
    EXPECT_TRUE(staging_entries(mods()).empty());
    drop_install_session("s1");
    EXPECT_TRUE(fs::exists(src_ / "Folder Mod/romfs/a.txt")); // a folder source is never removed
}

TEST_F(Sessions, CandidatesAndNames) {
    // Of the two folders under contents, the first alone becomes a candidate.
    write_file(src_ / "pack/cfw/contents/04005A5A3C3CE000/romfs/data/x.bin", "x");
    write_file(src_ / "pack/cfw/contents/0100000000010000/romfs/data/y.bin", "y");
    // Neither this folder nor .git is searched, though both hold what would otherwise be a mod.
    write_file(src_ / "pack/__MACOSX/M/romfs/z", "z");
    write_file(src_ / "pack/.git/G/romfs/z", "z");
    // Five lies five levels below the top and is found; Six, one level deeper, is past the limit
    // of the search.
    write_file(src_ / "pack/1/2/3/4/Five/romfs/f", "f");
    write_file(src_ / "pack/1/2/3/4/5/Six/romfs/f", "f");
    // The search does not go on inside a mod, so beta is one candidate and its inner folder is not
    // a second.
    write_file(src_ / "pack/beta/romfs/inner/romfs/f", "f");
    // Extensions are counted without regard to case: a.IPS is a patch, b.Dll is a DLL, and noext
    // counts just as a file, which makes three files.
    write_file(src_ / "pack/Zeta/exefs/a.IPS", "p");
    write_file(src_ / "pack/Zeta/exefs/b.Dll", "d");
    write_file(src_ / "pack/Zeta/exefs/noext", "n");
    write_file(src_ / "pack/alpha/ROMFS/f", "f");
    // The name is cleaned to "Cool Mod", which matches the installed 03-Cool Mod apart from its
    // order prefix. The suggestion is therefore the existing folder, and the candidate is marked
    // as existing.
    write_file(src_ / "pack/alpha/mod.json", R"({"name":"Cool: Mod?"})");
    write_file(src_ / "pack/named/romfs/f", "f");
    // A blank name is no name: the suggestion falls back to the folder's own.
    write_file(src_ / "pack/named/mod.json", R"({"name":"   "})");
    write_file(mods() / "03-Cool Mod/romfs/f", "f");
    ASSERT_EQ(zip_dir(src_ / "pack", src_ / "Big Pack.ZIP"), 0);
    const auto r = open_install_session(mods(), (src_ / "Big Pack.ZIP").string());
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> rels, names;
    for (const Candidate& c : r->candidates) {
        rels.push_back(c.rel);
        names.push_back(c.name);
    }
    // Byte order: digits first, then capitals, so Zeta comes before alpha.
    EXPECT_EQ(rels, (std::vector<std::string>{"1/2/3/4/Five", "Zeta", "alpha", "beta",
                                              "cfw/contents/04005A5A3C3CE000", "named"}));
    // The mod under contents is called after the archive, Big Pack, since its own folder name is
    // just an id.
    EXPECT_EQ(names, (std::vector<std::string>{"Five", "Zeta", "03-Cool Mod", "beta", "Big Pack", "named"}));
    EXPECT_TRUE(r->candidates[2].exists);
    EXPECT_TRUE(r->candidates[2].has_romfs);
    EXPECT_EQ(r->candidates[1].files, 3u);
    EXPECT_EQ(r->candidates[1].patches, 1u);
    EXPECT_EQ(r->candidates[1].dlls, 1u);
    drop_install_session(r->session);
}

TEST_F(Sessions, RefusedSources) {
    write_file(mods() / "Inside/romfs/f", "f");
    write_file(src_ / "plain/nothing.txt", "n");
    write_file(src_ / "x.zip.part", "p");
    write_file(src_ / "x.rar", "r");
    // The first three are the mods folder, a mod inside it, and the game folder that contains it:
    // source and target may not overlap in either direction. In x.zip.part the last extension
    // counts, not the .zip before it.
    const std::pair<std::string, std::string> cases[] = {
        {mods().string(),
         "Choose a folder outside the mods folder (a mod already in it is already installed)."},
        {(mods() / "Inside").string(),
         "Choose a folder outside the mods folder (a mod already in it is already installed)."},
        {game_.path().string(),
         "Choose a folder outside the mods folder (a mod already in it is already installed)."},
        {(src_ / "plain").string(), "No mod found in it: a mod is a folder holding romfs and/or exefs."},
        {(src_ / "x.zip.part").string(), "Choose a .zip or .7z archive, or a folder."},
        {(src_ / "x.rar").string(),
         "RAR archives are not supported: unpack it with your archive tool and install the folder."},
        {(src_ / "gone.zip").string(), "Could not open the archive: No such file or directory"},
    };
    for (const auto& [source, text] : cases) {
        const auto r = open_install_session(mods(), source);
        ASSERT_FALSE(r) << source;
        EXPECT_EQ(r.error(), text);
        // A refusal must also clean up after itself, whichever step it came from.
        EXPECT_TRUE(staging_entries(mods()).empty()) << source;
    }
}

TEST_F(Sessions, LeftoversOfEarlierRuns) {
    const std::string dead = "4194999"; // above the usual pid_max: no such process
    // Process 1 exists on a running system. If this test is itself process 1, as in a container, 2
    // is used instead, because the entry must not belong to this process.
    const std::string alive = std::to_string(platform::current_process_id() == 1 ? 2 : 1);
    fs::create_directories(mods() / (".tv-install-" + dead + "-3/junk"));
    // A mod set aside by a run that ended before its replacement was in place. Its name follows
    // the second number and may hold hyphens itself: 5-Cool-Mod gives back Cool-Mod.
    write_file(mods() / (".tv-install-old-" + dead + "-5-Cool-Mod/romfs/f"), "set aside");
    // Here the replacement did arrive, so the older copy is thrown away and must not overwrite it.
    write_file(mods() / (".tv-install-old-" + dead + "-6-Kept/romfs/f"), "older");
    write_file(mods() / "Kept/romfs/f", "newer");
    fs::create_directories(mods() / (".tv-install-new-" + alive + "-9"));
    // No process id can be read from this name, and it is removed too.
    fs::create_directories(mods() / ".tv-install-garbage");
    write_file(src_ / "m/romfs/f", "f");
    // Opening a session, even for an unrelated folder, is what triggers the clean-up.
    const auto r = open_install_session(mods(), (src_ / "m").string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testing::slurp(mods() / "Cool-Mod/romfs/f"), "set aside");
    EXPECT_EQ(testing::slurp(mods() / "Kept/romfs/f"), "newer");
    EXPECT_EQ(staging_entries(mods()),
              std::vector<std::string>{".tv-install-new-" + alive + "-9"}); // a live launcher's
    drop_install_session(r->session);
}

// Characters a folder name cannot hold become blanks, runs of blanks shrink to one, and dots and
// blanks at the ends go. Names that Windows reserves for devices get "Mod " in front, with an
// extension or without. The cut to 100 characters is followed by another trim: 99 n's and " .x"
// are cut after the blank, which then goes too, leaving 99.
TEST(SafeFolderName, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Mod"},
        {"...", "Mod"},
        {"con.txt", "Mod con.txt"},
        {"  a \t  b  ", "a b"},
        {".hidden.", "hidden"},
        {"CON", "Mod CON"},
        {"Cool: Mod?", "Cool Mod"},
        {"a/b\\c|d", "a b c d"},
        {std::string(150, 'n'), std::string(100, 'n')},
        {[] {
             // é takes two bytes, so 100 of them are 200 bytes; a cut at 100 bytes would leave 50.
             std::string e;
             for (int i = 0; i < 150; ++i)
                 e += "\xC3\xA9";
             return e;
         }(),
         [] {
             std::string e;
             for (int i = 0; i < 100; ++i)
                 e += "\xC3\xA9";
             return e;
         }()}, // characters, not bytes
        {"a\x7F\xC2\x85"
         "b",
         "a b"},
        {std::string(99, 'n') + " .x", std::string(99, 'n')},
        {"../../../../escape", "escape"},
        {". .. .name", "name"},
        {std::string(100, 'n') + " . .x", std::string(100, 'n')},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(safe_folder_name(in), out) << in;
        // The suggestion, given back, is taken as it is.
        EXPECT_EQ(safe_folder_name(out), out) << in;
    }
}

class Installs : public Sessions {
  protected:
    // Opens a session that is expected to work. ASSERT cannot be used in a function that returns a
    // value, so a failure is recorded and an empty id returned.
    std::string open(const fs::path& source) {
        const auto r = open_install_session(mods(), source.string());
        EXPECT_TRUE(r) << r.error();
        return r ? r->session : std::string();
    }
};

TEST_F(Installs, PicksReplacingAndOrder) {
    write_file(src_ / "pack/One/romfs/a.txt", "1");
    write_file(src_ / "pack/One/mod.ini", "romfs = on\n");
    write_file(src_ / "pack/One/readme.md", "r");
    write_file(src_ / "pack/Two/EXEFS/hooks.sites", "s");
    write_file(src_ / "pack/Two/junk.txt", "j");
    write_file(mods() / "Old/romfs/a.txt", "old");
    write_file(mods() / "One/romfs/a.txt", "replaced");
    write_file(mods() / "One/mod.ini", "romfs = off\n");

    std::string id = open(src_ / "pack");
    // A name is not silently changed: one that cleaning would alter is refused, with the cleaned
    // form as a suggestion.
    auto bad = install_picks(game_.path(), id, {{"One", "a  b"}}, false);
    EXPECT_EQ(bad.error(), "\"a  b\" cannot be a folder name: try \"a b\".");
    // x and X differ only in case and would be one folder on some file systems, so they count as
    // the same name.
    bad = install_picks(game_.path(), id, {{"One", "x"}, {"Two", "X"}}, false);
    EXPECT_EQ(bad.error(), "Two mods would both be named X.");
    // The path leads to a real mod, but a pick must be the rel of a candidate that the inspection
    // found.
    bad = install_picks(game_.path(), id, {{"../pack/One", "x"}}, false);
    EXPECT_EQ(bad.error(), "That mod is not in the source.");
    EXPECT_EQ(install_picks(game_.path(), "s999", {}, false).error(),
              "That install was cancelled or has finished: look into the source again.");

    // The refused attempts left the session open, so the same id still works. Blanks around a name
    // are trimmed without complaint, unlike the double blank inside "a  b".
    const auto done = install_picks(game_.path(), id, {{"One", " One "}, {"Two", "Two"}}, true);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(install_report_json(*done), R"({"names":["One","Two"],"needs_setup":true,"note":null})");
    EXPECT_FALSE(has_install_session(id));
    EXPECT_FALSE(read_progress());
    // Winner first, each with an order prefix; the replaced mod kept its switches.
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(mods()))
        top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"01-One", "02-Two", "03-Old"}));
    // The new mod brought "on", but the switches of the mod it replaced win; its other files are
    // new, as a.txt shows.
    EXPECT_EQ(testing::slurp(mods() / "01-One/mod.ini"), "romfs = off\n");
    EXPECT_EQ(testing::slurp(mods() / "01-One/romfs/a.txt"), "1");
    EXPECT_TRUE(fs::exists(mods() / "01-One/readme.md"));
    // EXEFS is installed under the lower-case name.
    EXPECT_TRUE(fs::exists(mods() / "02-Two/exefs/hooks.sites"));
    // Loose files are not all taken along: the readme is, this one is not.
    EXPECT_FALSE(fs::exists(mods() / "02-Two/junk.txt"));
    EXPECT_TRUE(staging_entries(mods()).empty());
}

TEST_F(Installs, FailureOnTheSecondOfThree) {
    for (const char* m : {"A", "B", "C"})
        write_file(src_ / "pack" / m / "romfs/f", m);
    const std::string id = open(src_ / "pack");
    // The session has already listed B as a candidate, so the install must notice by itself that
    // the source has changed since.
    fs::remove_all(src_ / "pack/B/romfs");
    auto r = install_picks(game_.path(), id, {{"A", "A"}, {"B", "B"}, {"C", "C"}}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "B: that mod is not in the source any more."); // never with the count
    // A file the copy cannot take (a pipe) in the second pick.
    write_file(src_ / "pack/B/romfs/f", "B");
    ASSERT_EQ(system(("mkfifo " + shell_quote((src_ / "pack/B/romfs/pipe").string())).c_str()), 0);
    // Makes sure that A is not in the mods folder, so the count in the next error comes from this
    // attempt alone.
    fs::remove_all(mods() / "A");
    r = install_picks(game_.path(), id, {{"A", "A"}, {"B", "B"}, {"C", "C"}}, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Could not copy a file: ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(" (1 installed before it)")) << r.error();
    // Mods finished before the failure stay. The failing one leaves nothing half-copied, and C
    // after it is not started.
    EXPECT_TRUE(fs::exists(mods() / "A/romfs/f"));
    EXPECT_FALSE(fs::exists(mods() / "B"));
    EXPECT_FALSE(fs::exists(mods() / "C"));
    EXPECT_TRUE(has_install_session(id)); // still open for another try
    EXPECT_TRUE(staging_entries(mods()).empty());
    EXPECT_FALSE(read_progress());
    drop_install_session(id);
}

// An unpacked archive's parts are moved into place (the same file on disk); a
// folder of the player's is copied, and only when the disk has room for it.
TEST_F(Installs, ArchivesAreMovedAndCopiesNeedTheirRoom) {
    write_file(src_ / "z/Mod/romfs/big.bin", std::string(1 << 20, 'b'));
    ASSERT_EQ(zip_dir(src_ / "z", src_ / "mod.zip"), 0);
    const std::string id = open(src_ / "mod.zip");
    const auto staged = staging_entries(mods());
    ASSERT_EQ(staged.size(), 1u);
    // A rename within one file system keeps the inode number while a copy gets a new one, so equal
    // numbers prove a move.
    const auto inode = [](const fs::path& p) { return run_command("stat -c %i " + shell_quote(p.string())); };
    // This has to be read before the install, which empties the staging folder.
    const std::string before = inode(mods() / staged[0] / "Mod/romfs/big.bin");
    const auto done = install_picks(game_.path(), id, {{"Mod", "Mod"}}, false);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(inode(mods() / "Mod/romfs/big.bin"), before);
    EXPECT_EQ(testing::slurp(mods() / "Mod/romfs/big.bin"), std::string(1 << 20, 'b'));
    EXPECT_TRUE(staging_entries(mods()).empty());

    // A sparse 15 TiB file: far more than the disk holds, nothing written.
    write_file(src_ / "pack/Huge/romfs/small.txt", "s");
    // 15 TiB are the 15360 GiB of the message. The sparse file takes almost no blocks here, so the
    // check must go by its length, which is what a plain copy could need.
    ASSERT_EQ(
        system(("truncate -s 15T " + shell_quote((src_ / "pack/Huge/romfs/huge.bin").string())).c_str()), 0);
    const std::string huge = open(src_ / "pack");
    const auto refused = install_picks(game_.path(), huge, {{"Huge", "Huge"}}, false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(
        refused.error().starts_with("There is not enough space to install Huge: it needs 15360.0 GiB and "))
        << refused.error();
    EXPECT_FALSE(fs::exists(mods() / "Huge"));
    EXPECT_TRUE(staging_entries(mods()).empty());
    EXPECT_TRUE(fs::exists(src_ / "pack/Huge/romfs/huge.bin")) << "the player's folder is left as it was";
    drop_install_session(huge);
}

// A folder of the player's onto a small disk: its files count as the blocks
// they take and as entries of the disk's table, so what would run the disk
// dry is refused before a byte is written.
TEST_F(Installs, CopiesCountBlocksAndEntriesOfTheDisk) {
    struct Case {
        const char* what;
        int files;
        size_t size;
        uint64_t disk;
        // No value leaves the number of entries unlimited, so that the size alone decides.
        std::optional<uint64_t> entries;
        std::string answer; // the start of the refusal; empty: installed
    };
    const std::string at = slash_path(mods());
    // With 4 KiB blocks, 2,600 files of 2,000 bytes hold 5,200,000 bytes but take 10,649,600, a
    // little over 10 MiB, so they do not fit 8 MiB although their bytes would. 1,000 such files
    // take 4,096,000 and fit. The 2601 in the second refusal are the 2,600 files and one folder.
    const Case cases[] = {
        {"2,600 files of 2,000 bytes: 5 MB of bytes, 11 MB of blocks", 2600, 2000, 8u << 20, std::nullopt,
         "There is not enough space to install Many: it needs 11 MiB and 8 MiB are free at " + at + "."},
        {"2,600 empty files where 1,000 entries fit", 2600, 0, 64u << 20, 1000,
         "There is not enough space to install Many: it holds 2601 files and folders, and the disk at " + at +
             " has room for "},
        {"1,000 files of 2,000 bytes fit", 1000, 2000, 8u << 20, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir src;
        for (int i = 0; i < c.files; ++i)
            write_file(src / "Many/romfs" / std::to_string(i), std::string(c.size, 'm'));
        // Each case gets an empty game folder, so what an earlier one installed cannot count
        // against this disk.
        fs::remove_all(game_.path());
        fs::create_directories(game_.path());
        // The body reports its outcome as text, which is compared after the small disk is done
        // with.
        const auto run = testing::on_small_disk(game_.path(), c.disk, c.entries, [&] {
            const auto inspected = open_install_session(mods(), (src / "Many").string());
            if (!inspected) return "inspect: " + inspected.error();
            const auto installed = install_picks(game_.path(), inspected->session, {{"", "Many"}}, false);
            if (!installed) {
                // Refused before anything was written: no trace of the copy is left.
                return staging_entries(mods()).empty() && !fs::exists(mods() / "Many") ? installed.error()
                                                                                       : "left a copy behind";
            }
            // Files are counted only at their full size, so a copy cut short by a full disk shows
            // up as "installed in part".
            size_t copied = 0;
            for (const auto& e : fs::directory_iterator(mods() / "Many/romfs"))
                copied += e.file_size() == c.size;
            return std::string(copied == size_t(c.files) ? "installed" : "installed in part");
        });
        // A machine that does not allow such a disk skips the test, since nothing was checked
        // there.
        if (!run.ran) GTEST_SKIP() << "no disk of a set size can be made here: " << run.text;
        if (c.answer.empty()) {
            EXPECT_EQ(run.text, "installed");
        } else {
            EXPECT_TRUE(run.text.starts_with(c.answer)) << run.text;
        }
    }
}

// The demo's mod, zipped by the real tool, through the page's commands.
TEST(ModCommands, DemoModThroughInspectAndInstall) {
    TempDir game, work;
    ASSERT_EQ(zip_dir(TERVALIS_DEMO_MODS "/hello-patch", work / "hello-patch.zip"), 0);
    const auto inspected = open_install_session(game / "mods", (work / "hello-patch.zip").string());
    ASSERT_TRUE(inspected) << inspected.error();
    ASSERT_EQ(inspected->candidates.size(), 1u);
    EXPECT_EQ(inspected->candidates[0].name, "hello-patch");
    // The zip was made from inside hello-patch, so the mod is the top of the archive and its rel
    // is empty.
    const auto installed = install_picks(game.path(), inspected->session, {{"", "hello-patch"}}, false);
    ASSERT_TRUE(installed) << installed.error();
    // diff prints nothing and succeeds when the two trees are equal, so "same" alone means that no
    // file was changed, lost or added on the way.
    const std::string diff = run_command("diff -r " + shell_quote(TERVALIS_DEMO_MODS "/hello-patch") + " " +
                                         shell_quote((game / "mods/hello-patch").string()) + " && echo same");
    EXPECT_EQ(diff, "same\n");
    const ModList list = list_mods(game.path());
    ASSERT_EQ(list.mods.size(), 1u);
    EXPECT_EQ(list.mods[0].folder, "hello-patch");
}

} // namespace
} // namespace tervalis::mods
