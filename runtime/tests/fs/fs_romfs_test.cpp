// The RomFS image over a real tree nobody here wrote (Debian's tzdata) with four mod folders,
// served from a folder and from a .nup whose entries the zstd command compressed: every file
// read back through the image's tables equals sha256sum of the file that should win. Then the
// file edits, the prescan, the completeness check and the case rule on small trees.
#include <gtest/gtest.h>

#include "guest/heap.h"
#include "romfs_fixture.h"
#include "services/fs/file_edits.h"
#include "services/fs/romfs_image.h"
#include "services/fs/romfs_prescan.h"
#include "support/log_capture.h"

namespace fs = zelk::services::fs;
namespace sfs = std::filesystem;
using fstest::write_file;

namespace {

using namespace romfsfx;

// Reads the whole image in 1 MiB steps through RomfsImage::read and unpacks it; find_file must
// agree with the tables.
std::map<std::string, sfs::path> serve_all(const fs::RomfsImage& image, const sfs::path& out) {
    std::string bytes(size_t(image.size()), '\0');
    // The last step usually asks for more than is left, and the buffer ends exactly at the image's
    // size. read must therefore clip the request: with 2.5 MiB, the third call asks for 1 MiB and
    // gets half of it.
    for (uint64_t at = 0; at < image.size(); at += 1 << 20) {
        uint64_t got = 0;
        EXPECT_TRUE(image.read(at, bytes.data() + at, 1 << 20, &got));
        EXPECT_EQ(got, std::min<uint64_t>(1 << 20, image.size() - at));
    }
    // unpack_image takes the paths, offsets and sizes from the served bytes themselves. The
    // callback then asks find_file for the same path, so the two ways of locating a file are held
    // against each other.
    return romfsfx::unpack_image(bytes, out, [&](const std::string& path, const romfsr::Entry& e) {
        auto api = image.find_file(path);
        EXPECT_TRUE(api && api->offset == e.data && api->size == e.size) << path;
    });
}

} // namespace

TEST(FsRomfsImage, TzdataFolderWithFourModsServesEveryWinningFile) {
    sfs::path work = fstest::scratch("tz");
    ModFixture mods = make_mods(work);
    configure(kTzdata, mods.mods);
    auto game = game_files(kTzdata);
    // Guards against a missing or nearly empty tree, with which the comparisons below would pass
    // while testing next to nothing.
    ASSERT_GT(game.size(), 1000u);
    auto image = fs::romfs_image();
    ASSERT_TRUE(image);
    // The count covers the game's own files, so it has to equal the tree's size whatever the four
    // mods add or replace.
    EXPECT_EQ(image->game_file_count(), game.size());
    auto want = expected_winners(game, mods);
    expect_same_files(want, serve_all(*image, work / "served"), work);
    // Spot checks of the rules the table encodes.
    EXPECT_TRUE(image->find_file("/Europe/Berlin"));          // the game's spelling kept
    EXPECT_EQ(image->find_file("/Europe/Berlin")->size, 11u); // "case berlin" won
    EXPECT_FALSE(image->find_file("/Disabled/only.txt"));
    EXPECT_FALSE(image->find_file("/leak"));
    // The lookup accepts a path without its leading slash and with a backslash as separator. The
    // size expected is that of the overriding text, 15 bytes.
    EXPECT_EQ(image->find_file("Europe\\Paris")->size, std::string("overrides paris").size());
}

TEST(FsRomfsImage, NupPackedWithZstdServesTheSameFiles) {
    if (!fstest::kHostTools) GTEST_SKIP() << "packing needs the zstd command";
    sfs::path work = fstest::scratch("nup");
    ModFixture mods = make_mods(work);
    auto game = game_files(kTzdata);
    sfs::path nup = pack_nup(game, work, "update london");
    configure(nup, mods.mods);
    auto image = fs::romfs_image();
    ASSERT_TRUE(image);
    // expected_winners works on files on the host, so the text packed as the update is also
    // written out as a file that the map can point to.
    write_file(work / "update_london", "update london");
    // The entry is replaced before expected_winners runs, so the mods are laid over the updated
    // tree and not over the base game.
    game["/Europe/London"] = work / "update_london"; // the update's tree wins over the base game
    auto want = expected_winners(game, mods);
    expect_same_files(want, serve_all(*image, work / "served"), work);
}

TEST(FsRomfsImage, CaseRuleExactKeepsDifferentlySpelledModFilesApart) {
    sfs::path work = fstest::scratch("case");
    write_file(work / "game" / "Data" / "a.bin", "game");
    // The folder and the file both differ from the game's only in case, so the two paths are one
    // file under the loose rule and two under the exact one.
    write_file(work / "mod" / "data" / "A.BIN", "mod!");
    fs::RomfsSources src;
    src.game = work / "game";
    src.mod_romfs = {work / "mod"};
    src.mod_names = {"m"};
    src.exact_case = true;
    auto exact = fs::RomfsImage::build(fs::scan_romfs_tree(src));
    EXPECT_EQ(exact->file_count(), 2u);
    src.exact_case = false;
    auto loose = fs::RomfsImage::build(fs::scan_romfs_tree(src));
    ASSERT_EQ(loose->file_count(), 1u);
    // When the names are merged, the path keeps the game's spelling and not the mod's
    // "data/A.BIN".
    EXPECT_EQ(loose->list_files()[0].path, "/Data/a.bin");
    EXPECT_EQ(loose->list_files()[0].origin, 0);
}

// Links between a mod's folders neither loop nor multiply the tree: each real folder is
// entered once. Eight levels of three links to the next would list 3^7 copies of the bottom.
TEST(FsRomfsScan, LinksBetweenFoldersEnterEachRealFolderOnce) {
    sfs::path work = fstest::scratch("link-fan");
    write_file(work / "game" / "a.bin", "game");
    const sfs::path mod = work / "mod";
    if (!qtest::host_makes_symlinks(work)) GTEST_SKIP() << "this host makes no symbolic links";
    for (int level = 0; level < 8; ++level) {
        const sfs::path here = mod / ("l" + std::to_string(level));
        // Writing the file also creates the folder, which must exist before links to it are made.
        // The folder that receives the links was created in the pass before; level 0 has none
        // before it.
        write_file(here / "f.bin", "x");
        if (level > 0)
            for (int k = 0; k < 3; ++k)
                sfs::create_directory_symlink(here, mod / ("l" + std::to_string(level - 1)) /
                                                        ("to" + std::to_string(k)));
    }
    fs::RomfsSources src;
    src.game = work / "game";
    src.mod_romfs = {mod};
    src.mod_names = {"fan"};
    const fs::RomfsTree tree = fs::scan_romfs_tree(src);
    ASSERT_TRUE(tree.ok);
    // One f.bin for each of the eight folders, which all lie directly below the mod's root and are
    // also reachable through links.
    EXPECT_EQ(tree.mod_files_added, 8u);
    // Seven of the folders hold three links each, 7 * 3 = 21, and all of them lead to folders that
    // are listed anyway.
    EXPECT_EQ(tree.skipped_links, 21u) << "each folder is listed under its own name only";
    ASSERT_TRUE(fs::RomfsImage::build(tree));
    EXPECT_TRUE(fs::RomfsImage::build(tree)->find_file("/l7/f.bin"));
}

// Depth and size are bounded: folders past the depth limit are left out, and a mod over its
// entry limit is left out whole, each with a message.
TEST(FsRomfsScan, DeepFoldersAndOversizedModsAreLeftOutWithAMessage) {
    sfs::path work = fstest::scratch("deep");
    write_file(work / "game" / "a.bin", "game");
    const sfs::path deep = work / "deep";
    sfs::path folder = deep;
    // Folder number n lies n levels down and holds one file named after its level, so the count of
    // files added tells how deep the scan went.
    for (size_t level = 1; level <= fs::kMaxRomfsDepth + 20; ++level) {
        folder /= "d";
        write_file(folder / ("at" + std::to_string(level)), "x");
    }
    const sfs::path wide = work / "wide";
    for (int i = 0; i < 50; ++i)
        write_file(wide / ("f" + std::to_string(i)), "x");
    // The capture has to be in place before the first scan. It stays for both, and the text read
    // at the end holds the messages of the two together.
    qorn_test::LogCapture log(zelk::LOG_WARN, qorn_test::LOG_CAPTURE_SYNC, "romfs_deep");
    fs::RomfsSources src;
    src.game = work / "game";
    src.mod_romfs = {deep, wide};
    src.mod_names = {"deep", "wide"};
    src.max_mod_entries = 40;
    src.threads = 1;
    const fs::RomfsTree capped = fs::scan_romfs_tree(src);
    ASSERT_TRUE(capped.ok);
    EXPECT_EQ(capped.mods_left_out, 2u) << "both mods hold more than 40 entries";
    EXPECT_EQ(capped.mod_files_added, 0u);
    // With the normal entry limit neither mod is dropped as a whole, so this second scan shows the
    // depth limit by itself.
    src.max_mod_entries = fs::kMaxModEntries;
    const fs::RomfsTree tree = fs::scan_romfs_tree(src);
    EXPECT_EQ(tree.mods_left_out, 0u);
    // The depth limit is 64, so the files at1 to at64 are added and at65 to at84 are not: 64 + 50
    // = 114.
    EXPECT_EQ(tree.mod_files_added, fs::kMaxRomfsDepth + 50)
        << "the files of the first 64 folders, and the wide mod";
    const std::string text = log.text();
    EXPECT_NE(text.find("wide: its romfs folder holds more than 40 files and folders: it is left out"),
              std::string::npos)
        << text;
    // The count is 1 although 20 folders lie too deep: the scan stops at the one on level 65 and
    // does not see the 19 below it.
    EXPECT_NE(text.find("deep: 1 folders nested deeper than 64 levels are left out"), std::string::npos)
        << text;
}

namespace {

// The data comes with a size and is copied by it, not as a C string, while user must be
// NUL-terminated. grown is gone once this returns, so replace has to take over the bytes during
// the call.
void append_edit(fs::FileEditContext* ctx, void* user) {
    std::string grown(reinterpret_cast<const char*>(ctx->data), ctx->size);
    grown += static_cast<const char*>(user);
    ctx->replace(ctx, grown.data(), grown.size());
}
// Does not call replace, so the file's content stays as it is and no "edited" line is logged under
// this edit's name.
void look_only(fs::FileEditContext* ctx, void*) {
    (void)ctx->size;
}
bool is_system_msg(const char* path) {
    std::string p(path);
    // The length test comes first because size() - 12 would wrap for a shorter path. The
    // comparison is in lower case, since predicates receive the normalised path and not the game's
    // spelling "/Msg/System.msbt".
    return p.rfind("/msg/", 0) == 0 && p.size() >= 12 && p.compare(p.size() - 12, 12, "/system.msbt") == 0;
}

// Builds three files and an empty mods folder and points the settings at them, so the caller can
// go straight to romfs_image. The incomplete-files test relies on the count of three.
sfs::path small_game(const sfs::path& work) {
    write_file(work / "game" / "Msg" / "System.msbt", "hello");
    write_file(work / "game" / "Msg" / "Other.bin", "x");
    write_file(work / "game" / "Big" / "tail.bin", std::string(100, 't'));
    sfs::create_directories(work / "mods");
    configure(work / "game", work / "mods");
    return work / "game";
}

std::string read_served(const fs::RomfsImage& image, const std::string& path) {
    auto e = image.find_file(path);
    // A missing file becomes a marker text, so the caller's comparison fails with a readable
    // message instead of using an empty entry.
    if (!e) return "<missing>";
    std::string out(size_t(e->size), '\0');
    uint64_t got = 0;
    EXPECT_TRUE(image.read(e->offset, out.data(), e->size, &got));
    // Cut to the bytes really read, so a short read shows up as a shorter string and not as
    // trailing zeros.
    return out.substr(0, size_t(got));
}

} // namespace

TEST(FsFileEdits, EditBeforeFirstLookupAppliesAndResizesTheFile) {
    sfs::path work = fstest::scratch("edits");
    fstest::TestLog log(work);
    small_game(work);
    ASSERT_TRUE(fs::register_file_edit("grow", is_system_msg, append_edit, (void*)" world"));
    // An edit without a name is accepted and appears in the log as "runtime". Edits run in the
    // order of registration: "hello" grows from 5 to 11 bytes with " world", then to 12 with "!".
    ASSERT_TRUE(fs::register_file_edit(nullptr, is_system_msg, append_edit, (void*)"!"));
    ASSERT_TRUE(fs::register_file_edit("reader", is_system_msg, look_only, nullptr));
    // Registration is still open here, so these two are refused for the null predicate and the
    // null edit function, not for being late.
    EXPECT_FALSE(fs::register_file_edit("broken", nullptr, append_edit, nullptr));
    EXPECT_FALSE(fs::register_file_edit("broken", is_system_msg, nullptr, nullptr));
    auto image = fs::romfs_image();
    ASSERT_TRUE(image);
    // Each edit saw the one before; the table and the entry carry the new size.
    EXPECT_EQ(read_served(*image, "/Msg/System.msbt"), "hello world!");
    EXPECT_EQ(image->find_file("/Msg/System.msbt")->size, 12u);
    EXPECT_EQ(read_served(*image, "/Msg/Other.bin"), "x");
    EXPECT_EQ(read_served(*image, "/Big/tail.bin"), std::string(100, 't')); // later data moved, intact
    // Two edits changed the same file, and it counts once.
    EXPECT_EQ(image->edited_file_count(), 1u);
    std::string text = log.text();
    EXPECT_NE(text.find("mods: grow: /msg/system.msbt edited (5 -> 11 bytes)"), std::string::npos) << text;
    EXPECT_NE(text.find("mods: runtime: /msg/system.msbt edited (11 -> 12 bytes)"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("reader:"), std::string::npos);

    // Asking for the image has closed registration. A later edit could not be fitted in, as the
    // sizes and offsets are already laid out.
    EXPECT_FALSE(fs::register_file_edit("late", is_system_msg, append_edit, (void*)"?"));
    EXPECT_NE(log.text().find("W t"), std::string::npos);
    EXPECT_NE(log.text().find(
                  "mods: late: file edit registered too late, the game's file system is already set up"),
              std::string::npos);
}

TEST(FsFileEdits, ThePrescanDoesNotCloseRegistration) {
    sfs::path work = fstest::scratch("prescan");
    small_game(work);
    fs::start_romfs_prescan();
    // Waits for the scan to finish, so the check that follows is made after the whole prescan and
    // not while it may still be running.
    fs::wait_romfs_prescan();
    EXPECT_FALSE(fs::file_edit_lookups_begun());
    ASSERT_TRUE(fs::register_file_edit("after-prescan", is_system_msg, append_edit, (void*)"+"));
    // The edit was registered after the tree had been scanned and still takes effect, so edits are
    // applied when the image is asked for. That request is also what begins the lookups.
    EXPECT_EQ(read_served(*fs::romfs_image(), "/msg/system.msbt"), "hello+");
    EXPECT_TRUE(fs::file_edit_lookups_begun());
}

TEST(FsFileEdits, PathsAreNormalisedForPredicates) {
    // Backslashes become slashes, runs of them shrink to one, a leading slash is added and letters
    // are lowered. A predicate can thus compare plain strings whatever spelling the tree uses.
    const std::pair<const char*, const char*> cases[] = {
        {"Msg\\System.MSBT", "/msg/system.msbt"}, {"//a/B", "/a/b"}, {"", "/"}, {"\\\\x", "/x"}};
    for (auto [in, want] : cases)
        EXPECT_EQ(fs::normalize_edit_path(in), want);
}

TEST(FsRomfsImage, FewerFilesThanTheCompleteRomfsIsReported) {
    sfs::path work = fstest::scratch("count");
    fstest::TestLog log(work);
    small_game(work);
    zelk::set_setting("fs", "romfs_files", "252686");
    // Too few files is reported but not fatal: the image is still built, and the "ready" message
    // follows below.
    ASSERT_TRUE(fs::romfs_image());
    std::string text = log.text();
    EXPECT_NE(text.find(" E t"), std::string::npos);
    EXPECT_NE(text.find("fs: the game's files are incomplete: the RomFS at "), std::string::npos) << text;
    EXPECT_NE(text.find("has 3 of the 252686 files"), std::string::npos) << text;
    // rfind with position 0 tests only the start of the text, so the cause must begin with these
    // words.
    EXPECT_EQ(zelk::mem::likely_cause().rfind("the game's files are incomplete: ", 0), 0u);
    EXPECT_NE(text.find("RomFS ready (with its mods)"), std::string::npos);
}

TEST(FsRomfsImage, NoRomfsGivesNoImage) {
    sfs::path work = fstest::scratch("none");
    configure(work / "missing", work / "mods");
    EXPECT_FALSE(fs::romfs_image());
    // A lookup that found no RomFS closes registration as well. Both functions are given, so
    // lateness is the only ground for refusal, and append_edit does not get to use the null user
    // pointer.
    EXPECT_FALSE(fs::register_file_edit("late", is_system_msg, append_edit, nullptr));
}

TEST(FsRomfsImage, ReadsPastTheEndAndAcrossRegions) {
    sfs::path work = fstest::scratch("regions");
    small_game(work);
    auto image = fs::romfs_image();
    ASSERT_TRUE(image);
    std::string all(size_t(image->size()), '\0');
    uint64_t got = 0;
    // The request runs 100 bytes past the end, while the buffer holds exactly the image. The read
    // has to clip to the image's size and still succeed.
    ASSERT_TRUE(image->read(0, all.data(), image->size() + 100, &got));
    EXPECT_EQ(got, image->size());
    // Starting exactly at the end is a success with 0 bytes, as with the host files of a volume.
    EXPECT_TRUE(image->read(image->size(), all.data(), 10, &got));
    EXPECT_EQ(got, 0u);
    // One read spanning header, data and tables equals the same bytes read in small pieces.
    std::string pieces;
    // Steps of 7 do not line up with power-of-two boundaries, so some pieces can straddle two
    // regions. The last may be short, which is why got and not 7 is appended.
    for (uint64_t at = 0; at < image->size(); at += 7) {
        char buf[7];
        ASSERT_TRUE(image->read(at, buf, 7, &got));
        pieces.append(buf, size_t(got));
    }
    EXPECT_EQ(pieces, all);
    EXPECT_EQ(romfsr::u64(all, 0x48), 0x200u);
}
