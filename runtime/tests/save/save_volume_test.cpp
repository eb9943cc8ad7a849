// The journaled save volume: staging, commit, recovery from a commit cut at every step, the
// result codes of the file operations, the ".meta" record and where the save folder is.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "save_test_support.h"
#include "services/save/save_attribute.h"
#include "services/save/save_folder.h"
#include "services/save/save_journal.h"
#include "services/save/save_meta.h"
#include "services/save/save_volume.h"
#include "support/child_case.h"
#include "support/host_fs.h"

#ifdef MoveFile
#undef MoveFile // the Windows header's macros would rename JournalOp::MoveFile and DeleteFile
#endif
#ifdef DeleteFile
#undef DeleteFile
#endif

using namespace zelk::services;
using savetest::put;
using savetest::read_all;
using savetest::read_bytes;
using savetest::read_tree;
using savetest::ScratchDir;
using savetest::write_bytes;
namespace fs = std::filesystem;

namespace {

// A volume whose folder holds "/kept" as its last commit.
std::shared_ptr<SaveVolume> open_with_kept(const fs::path& folder) {
    auto v = SaveVolume::open(folder);
    put(*v, "/kept", "committed");
    EXPECT_EQ(v->commit(), 0u);
    return v;
}

bool no_companions(const fs::path& folder) {
    return !fs::exists(SaveVolume::staging_path(folder)) && !fs::exists(SaveVolume::journal_path(folder)) &&
           !fs::exists(SaveVolume::copy_temp_path(folder)) &&
           !fs::exists(SaveVolume::journal_path(folder).string() + ".tmp");
}

} // namespace

TEST(SaveVolume, ChangesStayStagedUntilCommitAndThenReachTheFolder) {
    ScratchDir dir("stage");
    const fs::path folder = dir.path / "vol";
    auto v = SaveVolume::open(folder);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->create_directory("/Auto"), 0u);
    put(*v, "/Auto/slot.bin", "first");
    // The game reads back what it wrote; the folder still holds the last commit.
    EXPECT_EQ(read_all(*v, "/Auto/slot.bin"), "first");
    EXPECT_TRUE(read_tree(folder).empty());
    EXPECT_TRUE(v->has_uncommitted_changes());
    ASSERT_EQ(v->commit(), 0u);
    EXPECT_EQ(read_tree(folder),
              (std::map<std::string, std::string>{{"/Auto", "<dir>"}, {"/Auto/slot.bin", "first"}}));
    EXPECT_TRUE(no_companions(folder));
    EXPECT_FALSE(v->has_uncommitted_changes());
    EXPECT_EQ(v->commit(), 0u) << "nothing to commit is not a failure";
}

TEST(SaveVolume, UncommittedChangesAreForgottenByRollbackAndByClosing) {
    ScratchDir dir("drop");
    const fs::path folder = dir.path / "vol";
    {
        auto v = SaveVolume::open(folder);
        put(*v, "/keep", "kept");
        ASSERT_EQ(v->commit(), 0u);
        put(*v, "/keep", "changed");
        v->rollback();
        EXPECT_EQ(read_all(*v, "/keep"), "kept");
        put(*v, "/lost", "never committed");
    }
    EXPECT_EQ(read_tree(folder), (std::map<std::string, std::string>{{"/keep", "kept"}}));
    EXPECT_TRUE(no_companions(folder));
}

TEST(SaveVolume, StagedWritesNeverReachCommittedFilesThroughSharedLinks) {
    // Staged files begin as hard links of the committed ones: a write, a resize or a write to a
    // renamed file must copy first, or the last commit would change under the game.
    ScratchDir dir("cow");
    const fs::path folder = dir.path / "vol";
    auto v = SaveVolume::open(folder);
    put(*v, "/a", "AAAA");
    put(*v, "/b", "BBBB");
    put(*v, "/c", "CCCC");
    ASSERT_EQ(v->commit(), 0u);
    const std::string xx = "xx";
    ASSERT_EQ(v->write_file("/a", 1, xx.data(), 2), 0u);
    ASSERT_EQ(v->set_file_size("/b", 1), 0u);
    ASSERT_EQ(v->rename_file("/c", "/moved"), 0u);
    ASSERT_EQ(v->write_file("/moved", 0, xx.data(), 2), 0u);
    EXPECT_EQ(read_bytes(folder / "a"), "AAAA");
    EXPECT_EQ(read_bytes(folder / "b"), "BBBB");
    EXPECT_EQ(read_bytes(folder / "c"), "CCCC");
    ASSERT_EQ(v->commit(), 0u);
    EXPECT_EQ(read_tree(folder),
              (std::map<std::string, std::string>{{"/a", "AxxA"}, {"/b", "B"}, {"/moved", "xxCC"}}));
}

TEST(SaveVolume, WritesPastTheEndGrowTheFileWithZeros) {
    ScratchDir dir("grow");
    auto v = SaveVolume::open(dir.path / "vol");
    ASSERT_EQ(v->create_file("/f", 2), 0u);
    ASSERT_EQ(v->write_file("/f", 4, "z", 1), 0u);
    EXPECT_EQ(read_all(*v, "/f"), std::string("\0\0\0\0z", 5));
    char buf[8];
    uint64_t got = 9;
    EXPECT_EQ(v->read_file("/f", 100, buf, 8, &got), 0u);
    EXPECT_EQ(got, 0u);
}

// Every way the committed tree can differ from the staged one, committed in one go.
TEST(SaveVolume, CommitTurnsEveryKindOfChangeIntoTheStagedTree) {
    ScratchDir dir("plan");
    const fs::path folder = dir.path / "vol";
    auto v = SaveVolume::open(folder);
    ASSERT_EQ(v->create_directory("/dir"), 0u);
    put(*v, "/dir/old", "1");
    put(*v, "/was_file", "2");
    ASSERT_EQ(v->create_directory("/was_dir"), 0u);
    put(*v, "/was_dir/x", "3");
    ASSERT_EQ(v->create_directory("/gone"), 0u);
    ASSERT_EQ(v->create_directory("/gone/deep"), 0u);
    put(*v, "/gone/deep/y", "4");
    put(*v, "/same", "5");
    ASSERT_EQ(v->commit(), 0u);

    // Folder replaced by a file and the other way round, a folder deleted and made again with
    // new contents, a whole tree deleted, one file left alone.
    ASSERT_EQ(v->delete_file("/was_file"), 0u);
    ASSERT_EQ(v->create_directory("/was_file"), 0u);
    put(*v, "/was_file/inner", "6");
    ASSERT_EQ(v->delete_directory_recursively("/was_dir"), 0u);
    put(*v, "/was_dir", "7");
    ASSERT_EQ(v->delete_directory_recursively("/dir"), 0u);
    ASSERT_EQ(v->create_directory("/dir"), 0u);
    put(*v, "/dir/new", "8");
    ASSERT_EQ(v->delete_directory_recursively("/gone"), 0u);
    ASSERT_EQ(v->create_directory("/empty"), 0u);
    const auto staged = read_tree(SaveVolume::staging_path(folder));
    ASSERT_EQ(v->commit(), 0u);
    EXPECT_EQ(read_tree(folder), staged);
    EXPECT_EQ(read_tree(folder), (std::map<std::string, std::string>{{"/dir", "<dir>"},
                                                                     {"/dir/new", "8"},
                                                                     {"/empty", "<dir>"},
                                                                     {"/same", "5"},
                                                                     {"/was_dir", "7"},
                                                                     {"/was_file", "<dir>"},
                                                                     {"/was_file/inner", "6"}}));
}

// A commit cut after any number of its steps (the record published, then k steps applied) is
// finished by the next open; every replay also runs again the steps that were already done.
// One cut before the record is published leaves the last commit.
TEST(SaveVolume, OpeningFinishesACommitCutAfterAnyStepAndDropsOneCutBefore) {
    ScratchDir dir("cut");
    const fs::path base = dir.path / "base";
    {
        auto v = SaveVolume::open(base);
        ASSERT_EQ(v->create_directory("/d"), 0u);
        put(*v, "/d/a", "old a");
        put(*v, "/f", "old f");
        put(*v, "/t", "file becomes folder");
        ASSERT_EQ(v->commit(), 0u);
    }
    const auto before = read_tree(base);
    auto stage_changes = [](SaveVolume& v) {
        put(v, "/d/a", "new a");
        put(v, "/d/b", "new b");
        EXPECT_EQ(v.delete_file("/f"), 0u);
        EXPECT_EQ(v.delete_file("/t"), 0u);
        EXPECT_EQ(v.create_directory("/t"), 0u);
        put(v, "/t/in", "inside");
    };
    const std::map<std::string, std::string> wanted = {
        {"/d", "<dir>"}, {"/d/a", "new a"}, {"/d/b", "new b"}, {"/t", "<dir>"}, {"/t/in", "inside"}};

    // What a killed process leaves: the staged tree and, from the commit point on, the record.
    auto leave_cut = [&](const fs::path& folder, long cut, JournalRecord* record) {
        fs::copy(base, folder, fs::copy_options::recursive);
        auto v = SaveVolume::open(folder);
        stage_changes(*v);
        const fs::path staging = SaveVolume::staging_path(folder);
        const fs::path kept = folder.string() + ".kept";
        fs::copy(staging, kept, fs::copy_options::recursive); // a plain copy: links not needed here
        std::string why;
        const auto beside = zelk::platform::FolderHandle::open(folder.parent_path());
        const std::string name = folder.filename().string(), staged = staging.filename().string();
        ASSERT_TRUE(plan_commit(beside, name, staged, record, &why)) << why;
        record->generation = 2;
        v.reset(); // drops the staging copy; put the copy back as a kill would have left it
        fs::rename(kept, staging);
        if (cut < 0) {
            std::ofstream(SaveVolume::journal_path(folder).string() + ".tmp") << "QORNJRNL 1\ngenera";
            return;
        }
        std::ofstream(SaveVolume::journal_path(folder), std::ios::binary) << format_journal(*record);
        JournalRecord part = *record;
        part.ops.resize(static_cast<size_t>(cut));
        ASSERT_TRUE(apply_journal(part, beside, name, staged, &why)) << why;
    };

    JournalRecord record;
    leave_cut(dir.path / "plan", 0, &record);
    const long steps = static_cast<long>(record.ops.size());
    ASSERT_GE(steps, 5);
    for (long cut = -1; cut <= steps; ++cut) {
        SCOPED_TRACE("cut after step " + std::to_string(cut));
        const fs::path folder = dir.path / ("vol" + std::to_string(cut + 1));
        leave_cut(folder, cut, &record);
        SaveRecovery rec;
        auto v = SaveVolume::open(folder, nullptr, nullptr, &rec);
        ASSERT_TRUE(v);
        EXPECT_EQ(rec.finished_commit, cut >= 0);
        EXPECT_EQ(rec.discarded_staging, cut < 0);
        EXPECT_EQ(read_tree(folder), cut >= 0 ? wanted : before);
        EXPECT_TRUE(no_companions(folder));
    }
}

// A record that cannot be trusted refuses the open and touches nothing: one whose path would
// leave the volume (well checked all the same), one cut short.
TEST(SaveVolume, AnUntrustedRecordRefusesTheOpenAndTouchesNothing) {
    ScratchDir dir("bad");
    const fs::path folder = dir.path / "vol";
    write_bytes(folder / "keep", "kept");
    write_bytes(dir.path / "escape", "outside");
    const std::string escaping = "QORNJRNL 2\ngeneration 1\nf /../../escape\nend 1\n";
    for (const std::string& text : {escaping + journal_check_line(escaping),
                                    format_journal({1, {{JournalOp::MoveFile, "/keep"}}}).substr(0, 30)}) {
        write_bytes(SaveVolume::journal_path(folder), text);
        SaveRecovery rec;
        EXPECT_EQ(SaveVolume::open(folder, nullptr, nullptr, &rec), nullptr);
        EXPECT_TRUE(rec.untrusted_record);
        EXPECT_EQ(read_bytes(folder / "keep"), "kept");
        EXPECT_EQ(read_bytes(dir.path / "escape"), "outside");
        EXPECT_EQ(read_bytes(SaveVolume::journal_path(folder)), text);
    }
}

struct OpCase {
    const char* name;
    uint32_t (*run)(SaveVolume&);
    uint32_t result;
};

TEST(SaveVolume, OperationsAnswerTheConsoleResultCodes) {
    static const OpCase cases[] = {
        {"create over a file", [](SaveVolume& v) { return v.create_file("/file", 0); }, kFsPathAlreadyExists},
        {"create over a folder", [](SaveVolume& v) { return v.create_file("/dir", 0); },
         kFsPathAlreadyExists},
        {"create without parent", [](SaveVolume& v) { return v.create_file("/none/f", 0); }, kFsPathNotFound},
        {"create under a file", [](SaveVolume& v) { return v.create_file("/file/f", 0); }, kFsPathNotFound},
        {"make folder twice", [](SaveVolume& v) { return v.create_directory("/dir"); }, kFsPathAlreadyExists},
        {"make the root", [](SaveVolume& v) { return v.create_directory("/"); }, kFsPathAlreadyExists},
        {"delete a missing file", [](SaveVolume& v) { return v.delete_file("/nope"); }, kFsPathNotFound},
        {"delete a folder as a file", [](SaveVolume& v) { return v.delete_file("/dir"); }, kFsPathNotFound},
        {"delete a full folder", [](SaveVolume& v) { return v.delete_directory("/dir"); },
         kFsDirectoryNotEmpty},
        {"delete a file as a folder", [](SaveVolume& v) { return v.delete_directory("/file"); },
         kFsPathNotFound},
        {"delete the root", [](SaveVolume& v) { return v.delete_directory_recursively("/"); },
         kFsInvalidPath},
        {"rename onto an entry", [](SaveVolume& v) { return v.rename_file("/file", "/dir"); },
         kFsPathAlreadyExists},
        {"rename a missing file", [](SaveVolume& v) { return v.rename_file("/nope", "/x"); },
         kFsPathNotFound},
        {"rename a folder into itself",
         [](SaveVolume& v) { return v.rename_directory("/dir", "/dir/sub/x"); }, kFsPathNotFound},
        {"rename a folder below itself", [](SaveVolume& v) { return v.rename_directory("/dir", "/dir/x"); },
         kFsInvalidPath},
        {"write a missing file", [](SaveVolume& v) { return v.write_file("/nope", 0, "a", 1); },
         kFsPathNotFound},
        {"dot segment", [](SaveVolume& v) { return v.create_file("/dir/../f", 0); }, kFsInvalidPath},
        {"relative path", [](SaveVolume& v) { return v.create_file("f", 0); }, kFsInvalidPath},
        {"backslash", [](SaveVolume& v) { return v.create_directory("/a\\b"); }, kFsInvalidPath},
        {"clean a file", [](SaveVolume& v) { return v.clean_directory_recursively("/file"); },
         kFsPathNotFound},
        {"link planted in the folder",
         [](SaveVolume& v) {
             SaveEntryType t;
             return v.entry_type("/link/passwd", &t);
         },
         kFsPathNotFound},
    };
    ScratchDir dir("codes");
    const fs::path folder = dir.path / "vol";
    auto v = SaveVolume::open(folder);
    put(*v, "/file", "f");
    ASSERT_EQ(v->create_directory("/dir"), 0u);
    put(*v, "/dir/inner", "i");
    ASSERT_EQ(v->commit(), 0u);
    const bool linked = qtest::try_symlink("/etc", folder / "link", true);
    for (const OpCase& c : cases) {
        if (!linked && c.name == std::string("link planted in the folder")) continue; // no links on this host
        EXPECT_EQ(c.run(*v), c.result) << c.name;
        v->rollback();
    }
    std::vector<SaveEntry> list;
    ASSERT_EQ(v->list_directory("/", &list), 0u);
    ASSERT_EQ(list.size(), 2u) << "the link is not listed";
    EXPECT_EQ(list[0].name, "dir");
    EXPECT_EQ(list[1].name, "file");
    EXPECT_EQ(list[1].size, 1u);
}

TEST(SaveVolume, MetaFileRecordsTheSaveAndCountsCommits) {
    ScratchDir dir("meta");
    uint8_t raw[64] = {};
    const uint64_t pid = 0x0100ABCD00010000ull;
    std::memcpy(raw, &pid, 8);
    raw[8] = 0x11;
    raw[16] = 0x22;
    raw[32] = 1;
    raw[34] = 3;
    SaveMeta meta;
    meta.attribute = parse_save_attribute(raw);
    meta.owner_id = pid;
    meta.size = 0x400000;
    meta.journal_size = 0x100000;
    EXPECT_EQ(save_volume_relative_path(meta.attribute).generic_string(),
              "0100abcd00010000/account-00000000000000110000000000000022-3");
    const fs::path folder = dir.path / save_volume_relative_path(meta.attribute);
    {
        auto v = SaveVolume::open(folder, &meta);
        put(*v, "/a", "1");
        ASSERT_EQ(v->commit(), 0u);
        put(*v, "/a", "2");
        ASSERT_EQ(v->commit(), 0u);
    }
    SaveMeta back;
    ASSERT_TRUE(read_save_meta(SaveVolume::meta_path(folder).string(), &back));
    EXPECT_EQ(back.generation, 2u);
    EXPECT_GT(back.committed_unix, 1700000000);
    EXPECT_EQ(back.attribute.program_id, pid);
    EXPECT_EQ(back.attribute.user_id[0], 0x11u);
    EXPECT_EQ(back.attribute.user_id[1], 0x22u);
    EXPECT_EQ(back.attribute.index, 3u);
    EXPECT_EQ(back.size, 0x400000u);
    EXPECT_EQ(back.journal_size, 0x100000u);
    EXPECT_EQ(format_save_meta(back).substr(0, 23), "# Tervalis save data 1\n");
    auto again = SaveVolume::open(folder, &meta);
    EXPECT_EQ(again->generation(), 2u) << "the count survives a reopen";
    EXPECT_FALSE(parse_save_meta("program_id = 1\n", &back));
    EXPECT_FALSE(parse_save_meta("# Tervalis save data 1\nsize = -1\n", &back));
}

// A record whose steps pass through a link planted in the save folder is replayed without
// touching anything outside the save.
TEST(SaveVolume, ReplayNeverFollowsALinkPlantedInTheSave) {
    ScratchDir dir("replay-link");
    const fs::path folder = dir.path / "vol";
    const fs::path outside = dir.path / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside / "dir");
    write_bytes(outside / "victim", "keep me");
    if (!qtest::try_symlink(outside, folder / "link", true))
        GTEST_SKIP() << "this host makes no symbolic links";
    write_bytes(SaveVolume::journal_path(folder), format_journal({1,
                                                                  {{JournalOp::DeleteFile, "/link/victim"},
                                                                   {JournalOp::DeleteDir, "/link/dir"},
                                                                   {JournalOp::MakeDir, "/link/made"},
                                                                   {JournalOp::MoveFile, "/link/moved"}}}));
    fs::create_directories(SaveVolume::staging_path(folder) / "link");
    write_bytes(SaveVolume::staging_path(folder) / "link" / "moved", "x");
    ASSERT_NE(SaveVolume::open(folder), nullptr);
    EXPECT_EQ(read_bytes(outside / "victim"), "keep me");
    EXPECT_TRUE(fs::is_directory(outside / "dir"));
    EXPECT_FALSE(fs::exists(outside / "made"));
    EXPECT_FALSE(fs::exists(outside / "moved"));
}

// Links planted beside the save, as each companion the save code opens or renames: the outside
// file or folder they point at is never read into the save, written or moved.
TEST(SaveVolume, LinksPlantedBesideTheSaveAreNeverFollowed) {
    ScratchDir probe("probe");
    if (!qtest::host_makes_symlinks(probe.path)) GTEST_SKIP() << "this host makes no symbolic links";
    struct Row {
        const char* name;
        fs::path (*companion)(const fs::path&);
        bool folder; // the link points at an outside folder holding "moved"
    };
    const Row rows[] = {
        {"staging", SaveVolume::staging_path, true},
        {"journal.tmp",
         [](const fs::path& f) { return fs::path(SaveVolume::journal_path(f).string() + ".tmp"); }, false},
        {"meta", SaveVolume::meta_path, false},
        {"meta.tmp", [](const fs::path& f) { return fs::path(SaveVolume::meta_path(f).string() + ".tmp"); },
         false},
        {"copy", SaveVolume::copy_temp_path, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir("beside-link");
        const fs::path folder = dir.path / "vol";
        const fs::path outside = dir.path / "outside";
        fs::create_directories(folder);
        write_bytes(folder / "kept", "committed");
        fs::create_directories(outside);
        write_bytes(outside / "moved", "outside file");
        ASSERT_TRUE(
            qtest::try_symlink(row.folder ? outside : outside / "moved", row.companion(folder), row.folder));
        if (row.folder) // a record naming the file the link would bring in
            write_bytes(SaveVolume::journal_path(folder),
                        format_journal({1, {{JournalOp::MoveFile, "/moved"}}}));
        SaveMeta meta;
        meta.size = 0x100000;
        {
            auto v = SaveVolume::open(folder, &meta);
            ASSERT_NE(v, nullptr);
            EXPECT_FALSE(fs::is_symlink(fs::symlink_status(row.companion(folder))));
            if (!row.folder) { // planted again while the save is open, before the commit uses it
                fs::remove(row.companion(folder));
                ASSERT_TRUE(qtest::try_symlink(outside / "moved", row.companion(folder)));
            }
            // The hard-linked staged copy of "kept" is unshared through the copy file.
            ASSERT_EQ(v->write_file("/kept", 0, "C", 1), 0u);
            put(*v, "/new", "staged");
            ASSERT_EQ(v->commit(), 0u);
        }
        EXPECT_EQ(read_bytes(outside / "moved"), "outside file");
        EXPECT_FALSE(fs::exists(folder / "moved"));
        EXPECT_EQ(read_bytes(folder / "kept"), "Committed");
        EXPECT_EQ(read_bytes(folder / "new"), "staged");
    }
}

// Links planted again and again as the temporaries while the save commits: each temporary was
// removed and then opened by name, so a link planted in between was written through (the meta
// text landed in the outside file). A temporary is made new: a link in its place fails it.
TEST(SaveVolume, LinksPlantedWhileTheSaveCommitsAreNeverWrittenThrough) {
    ScratchDir dir("race-link");
    if (!qtest::host_makes_symlinks(dir.path)) GTEST_SKIP() << "this host makes no symbolic links";
    const fs::path folder = dir.path / "vol";
    const fs::path victim = dir.path / "victim";
    write_bytes(victim, "outside file");
    SaveMeta meta;
    meta.size = 0x100000;
    auto v = SaveVolume::open(folder, &meta);
    ASSERT_NE(v, nullptr);
    put(*v, "/kept", "0");
    ASSERT_EQ(v->commit(), 0u);
    const fs::path temporaries[] = {fs::path(SaveVolume::journal_path(folder).string() + ".tmp"),
                                    fs::path(SaveVolume::meta_path(folder).string() + ".tmp"),
                                    SaveVolume::copy_temp_path(folder)};
    std::atomic<bool> stop{false};
    std::thread planter([&] {
        while (!stop.load())
            for (const fs::path& t : temporaries) {
                std::error_code ec;
                fs::create_symlink(victim, t, ec); // fails while one is there
            }
    });
    for (int i = 0; i < 300 && read_bytes(victim) == "outside file"; ++i) {
        v->write_file("/kept", 0, "1", 1); // the staged copy of a committed file is unshared through "copy"
        v->commit();
    }
    stop.store(true);
    planter.join();
    EXPECT_EQ(read_bytes(victim), "outside file");
    // Without the links the save commits again.
    for (const fs::path& t : temporaries)
        fs::remove(t);
    ASSERT_EQ(v->write_file("/kept", 0, "2", 1), 0u);
    EXPECT_EQ(v->commit(), 0u);
    EXPECT_EQ(read_bytes(folder / "kept"), "2");
}

// The save's folders swapped for a link to an outside folder (holding the same names) after
// the open: the staging folder, the committed one, and a folder inside each. A write or a
// commit through the swapped folder answers an error; nothing outside is read into the save,
// written or removed. (The staging folder swapped this way used to take the write, 0x0, into
// the outside folder.)
TEST(SaveVolume, FoldersSwappedForLinksAfterTheOpenAreNeverWrittenThrough) {
    ScratchDir probe("swap-probe");
    if (!qtest::host_makes_symlinks(probe.path)) GTEST_SKIP() << "this host makes no symbolic links";
    struct Row {
        const char* name;
        bool staged;         // a change was staged before the swap
        const char* swapped; // relative to the folder that holds the save
        bool write_fails;
    } rows[] = {
        {"the staging folder", true, "vol.staging", true},
        {"a folder in the staging copy", true, "vol.staging/sub", true},
        {"the committed folder, with changes staged", true, "vol", false},
        {"the committed folder, nothing staged", false, "vol", true},
        {"a folder in the committed save", true, "vol/sub", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir dir("swap-link");
        const fs::path folder = dir.path / "vol";
        const fs::path outside = dir.path / "outside";
        auto v = SaveVolume::open(folder);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->create_directory("/sub"), 0u);
        put(*v, "/sub/file", "committed");
        ASSERT_EQ(v->commit(), 0u);
        if (row.staged) {
            ASSERT_EQ(v->write_file("/sub/file", 0, "C", 1), 0u);
        }
        // The outside folder holds what the swapped one held, so every name still resolves.
        const fs::path swapped = dir.path / row.swapped;
        fs::copy(swapped, outside, fs::copy_options::recursive);
        const auto before = read_tree(outside);
        fs::rename(swapped, dir.path / "moved-away");
        ASSERT_TRUE(qtest::try_symlink(outside, swapped, true));

        // The staging copy stays writable when only the committed side was swapped; with
        // nothing staged, nothing is left to commit.
        const uint32_t wrote = v->write_file("/sub/file", 0, "X", 1);
        const uint32_t made = v->create_file("/sub/new", 4);
        EXPECT_EQ(wrote != 0, row.write_fails) << std::hex << wrote;
        EXPECT_EQ(made != 0, row.write_fails) << std::hex << made;
        EXPECT_EQ(v->commit() != 0, row.staged);
        EXPECT_EQ(read_tree(outside), before);
    }
}

// A thread that keeps swapping the staging folder for a link and back while the game writes
// and commits: the outside folder is never written, whichever moment the swap lands.
TEST(SaveVolume, AStagingFolderSwappedWhileTheGameWritesIsNeverWrittenThrough) {
    ScratchDir dir("swap-race");
    if (!qtest::host_makes_symlinks(dir.path)) GTEST_SKIP() << "this host makes no symbolic links";
    const fs::path folder = dir.path / "vol";
    const fs::path outside = dir.path / "outside";
    fs::create_directories(outside);
    write_bytes(outside / "file", "outside file");
    auto v = SaveVolume::open(folder);
    ASSERT_NE(v, nullptr);
    put(*v, "/file", "0");
    ASSERT_EQ(v->commit(), 0u);
    const fs::path staging = SaveVolume::staging_path(folder), away = dir.path / "away";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            std::error_code ec;
            fs::rename(staging, away, ec);
            if (ec) continue;
            fs::create_symlink(outside, staging, ec);
            std::this_thread::yield();
            fs::remove(staging, ec);
            fs::rename(away, staging, ec);
        }
    });
    for (int i = 0; i < 300 && read_bytes(outside / "file") == "outside file"; ++i) {
        v->write_file("/file", 0, "1", 1);
        v->create_file("/made" + std::to_string(i), 1);
        v->commit();
    }
    stop.store(true);
    swapper.join();
    EXPECT_EQ(read_bytes(outside / "file"), "outside file");
    EXPECT_EQ(read_tree(outside).size(), 1u);
}

// Without its lock a save is opened read-only: a second writer could drop this one's staged
// changes (both used to open "unguarded"). A link planted as the lock is one such lock.
TEST(SaveVolume, WithoutItsLockASaveOpensReadOnly) {
    ScratchDir dir("no-lock");
    const bool links = qtest::host_makes_symlinks(dir.path);
    for (const bool as_link : {false, true}) {
        if (as_link && !links) continue;
        SCOPED_TRACE(as_link ? "lock is a link" : "lock cannot be made");
        const fs::path folder = dir.path / (as_link ? "linked" : "plain");
        fs::create_directories(folder);
        write_bytes(folder / "kept", "committed");
        write_bytes(dir.path / "victim", "keep me");
        if (as_link)
            ASSERT_TRUE(qtest::try_symlink(dir.path / "victim", SaveVolume::lock_path(folder)));
        else
            fs::create_directories(SaveVolume::lock_path(folder)); // a folder where the file goes
        auto v = SaveVolume::open(folder);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(v->read_only());
        EXPECT_EQ(read_all(*v, "/kept"), "committed");
        EXPECT_EQ(v->create_file("/new", 0), kFsWriteProtected);
        EXPECT_EQ(v->write_file("/kept", 0, "x", 1), kFsWriteProtected);
        EXPECT_EQ(v->delete_file("/kept"), kFsWriteProtected);
        EXPECT_EQ(v->commit(), 0u) << "nothing to publish";
        EXPECT_EQ(read_bytes(folder / "kept"), "committed");
        EXPECT_EQ(read_bytes(dir.path / "victim"), "keep me");
        EXPECT_FALSE(fs::exists(SaveVolume::staging_path(folder)));
    }
}

// A save holds at most the data and journal sizes it was created with: growth past them is
// refused with the console's result (a fuzzed save grew to 1.4 TB), growth within them works.
TEST(SaveVolume, FilesGrowOnlyWithinTheDeclaredSize) {
    ScratchDir dir("capacity");
    SaveMeta meta;
    meta.size = 0x10000;
    meta.journal_size = 0x4000;
    auto v = SaveVolume::open(dir.path / "vol", &meta);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->capacity(), 0x14000u);
    EXPECT_EQ(v->create_file("/huge", 0x14001), kFsUsableSpaceNotEnough);
    ASSERT_EQ(v->create_file("/a", 0x10000), 0u);
    EXPECT_EQ(v->create_file("/b", 0x4001), kFsUsableSpaceNotEnough) << "the files count together";
    ASSERT_EQ(v->create_file("/b", 0x1000), 0u);
    EXPECT_EQ(v->set_file_size("/b", 0x4001), kFsUsableSpaceNotEnough);
    EXPECT_EQ(v->write_file("/b", 0x4000, "xy", 2), kFsUsableSpaceNotEnough);
    EXPECT_EQ(v->write_file("/b", 1ull << 40, "x", 1), kFsUsableSpaceNotEnough);
    EXPECT_EQ(v->write_file("/b", 0x3FFF, "x", 1), 0u) << "up to the last byte";
    EXPECT_EQ(v->set_file_size("/a", 0x100), 0u) << "shrinking is always allowed";
    EXPECT_EQ(v->set_file_size("/b", 0x13F00), 0u);
    ASSERT_EQ(v->commit(), 0u);
    SaveMeta none; // no declared size: the default bound
    auto w = SaveVolume::open(dir.path / "other", &none);
    EXPECT_EQ(w->capacity(), kDefaultSaveCapacity);
    EXPECT_EQ(w->create_file("/f", 0), 0u);
    EXPECT_EQ(w->set_file_size("/f", kDefaultSaveCapacity + 1), kFsUsableSpaceNotEnough);
}

// One process at a time: a second opener is refused instead of dropping the first one's
// staged changes, and the first one's commit then publishes them.
TEST(SaveVolume, ASecondProcessCannotOpenAnOpenSave) {
    // Where the child is a new run of this program (Windows), it finds the parent's folder in
    // the environment and goes straight to the second open.
    const char* inherited = std::getenv("QORN_SAVE_TWO_PROCESSES");
    ScratchDir dir("two-processes");
    const fs::path folder = inherited ? fs::path(inherited) : dir.path / "vol";
    std::shared_ptr<SaveVolume> v;
    if (!inherited) {
        v = open_with_kept(folder);
        put(*v, "/new", "staged");
        zelk::platform::set_env("QORN_SAVE_TWO_PROCESSES", folder.string().c_str());
    }
    const qorn_test::ChildExit second_opener = qorn_test::run_child_case("second-opener", [&] {
        std::string why;
        auto second = SaveVolume::open(folder, nullptr, &why);
        _exit(second == nullptr && why.find("is open in another process") != std::string::npos ? 0 : 1);
    });
    zelk::platform::unset_env("QORN_SAVE_TWO_PROCESSES");
    EXPECT_EQ(second_opener.code, 0) << "the second opener should be refused";
    ASSERT_EQ(v->commit(), 0u);
    EXPECT_EQ(read_bytes(folder / "kept"), "committed");
    EXPECT_EQ(read_bytes(folder / "new"), "staged");
    v.reset();
    EXPECT_NE(SaveVolume::open(folder), nullptr) << "closing releases the save";
}

TEST(SaveVolume, ACommitWhoseStagingVanishedFailsAndChangesNothing) {
    ScratchDir dir("staging-gone");
    const fs::path folder = dir.path / "vol";
    auto v = open_with_kept(folder);
    put(*v, "/new", "staged");
    fs::remove_all(SaveVolume::staging_path(folder));
    EXPECT_EQ(v->commit(), kFsHostFailure);
    EXPECT_EQ(read_bytes(folder / "kept"), "committed");
    EXPECT_FALSE(fs::exists(folder / "new"));
}

TEST(SaveVolume, OpenersOfOneFolderShareItsStagedChanges) {
    ScratchDir dir("shared");
    auto a = open_shared_save_volume(dir.path / "vol");
    auto b = open_shared_save_volume(dir.path / "x" / ".." / "vol");
    ASSERT_EQ(a.get(), b.get());
    put(*a, "/f", "from a");
    EXPECT_EQ(read_all(*b, "/f"), "from a");
}

TEST(SaveFolder, SaveDirResolvesAgainstTheGameFolderOrTheUsersDataFolder) {
    struct Case {
        const char* setting;
        std::optional<std::string> xdg, home;
        const char* want;
    } cases[] = {
        {"save", std::nullopt, "/home/p", "/games/t/save"},
        {"  saves\\slot  ", std::nullopt, "/home/p", "/games/t/saves/slot"},
        {"../shared", std::nullopt, "/home/p", "/games/shared"},
        {"/abs/saves", std::nullopt, "/home/p", "/abs/saves"},
        {"", std::string("/xdg"), "/home/p", "/xdg/Tervalis/save"},
        {"  ", std::string("relative/xdg"), "/home/p", "/home/p/.local/share/Tervalis/save"},
        {"", std::string(""), "/home/p", "/home/p/.local/share/Tervalis/save"},
        {"", std::nullopt, std::nullopt, "/games/t/save"},
    };
    for (const Case& c : cases) {
#ifdef _WIN32
        if (c.xdg) continue; // the rows' "/xdg" has no drive, so it is no absolute folder there
#endif
        EXPECT_EQ(resolve_save_dir(c.setting, "/games/t", c.xdg, c.home).generic_string(), c.want)
            << c.setting;
    }
}
