// The commit record and what a commit answers. A commit is cut at every point of itself and of
// the reopen that finishes it: each reopen holds the last commit or the one before, whole. The
// record damaged as a power cut or a bad disk leaves it (and each of its bytes changed in turn)
// refuses the open and leaves every file as it was. The record and the staged files reach the
// disk before the first step (seen by strace), and a commit answers what the disk holds when a
// step or the ".meta" write is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>

#include "platform/folder_handle.h"
#include "save_test_support.h"
#include "services/save/save_journal.h"
#include "services/save/save_meta.h"
#include "services/save/save_volume.h"
#include "support/log_capture.h"

#ifndef _WIN32
#include <dlfcn.h>

#include <cerrno>

#include "support/run_command.h"
#endif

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
using Tree = std::map<std::string, std::string>;

#ifndef _WIN32
// The host refusing renames: armed, the renames after the record's own (the commit point) fail
// with EIO, as many as asked. The volume reaches the OS through the C library like any program.
namespace {
std::atomic<int> g_refused_renames{0};
std::atomic<bool> g_past_commit_point{false};

template <typename Call> int refusable_rename(const char* to, Call call) {
    if (g_past_commit_point.load() && g_refused_renames.load() > 0) {
        g_refused_renames.fetch_sub(1);
        errno = EIO;
        return -1;
    }
    const int r = call();
    const std::string name = fs::path(to).filename().string();
    if (r == 0 && g_refused_renames.load() > 0 && name.size() > 8 &&
        name.compare(name.size() - 8, 8, ".journal") == 0)
        g_past_commit_point.store(true);
    return r;
}
} // namespace
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    using Real = int (*)(int, const char*, int, const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat"));
    return refusable_rename(to, [&] { return real(from_dir, from, to_dir, to); });
}
extern "C" int rename(const char* from, const char* to) {
    using Real = int (*)(const char*, const char*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    return refusable_rename(to, [&] { return real(from, to); });
}
#endif

namespace {

SaveMeta test_meta() {
    SaveMeta meta;
    meta.size = 0x100000;
    meta.journal_size = 0x10000;
    return meta;
}

void commit_1(SaveVolume& v) {
    put(v, "/keep.sav", "kept");
    put(v, "/main.sav", "main 1");
    put(v, "/del_1.tmp", "d1");
    put(v, "/del_2.tmp", "d2");
    ASSERT_EQ(v.create_directory("/moved_from"), 0u);
    put(v, "/moved_from/a", "A");
    put(v, "/moved_from/b", "B");
    put(v, "/was_file", "file");
    ASSERT_EQ(v.create_directory("/dir"), 0u);
    put(v, "/dir/old", "old");
    ASSERT_EQ(v.commit(), 0u);
}

// Commit 2: a folder only moved, files deleted, one changed, one new two folders down, a file
// turned into a folder, a folder removed with its files, one file left alone.
void stage_commit_2(SaveVolume& v) {
    put(v, "/main.sav", "main 2");
    ASSERT_EQ(v.delete_file("/del_1.tmp"), 0u);
    ASSERT_EQ(v.delete_file("/del_2.tmp"), 0u);
    ASSERT_EQ(v.rename_directory("/moved_from", "/moved_to"), 0u);
    ASSERT_EQ(v.delete_file("/was_file"), 0u);
    ASSERT_EQ(v.create_directory("/was_file"), 0u);
    put(v, "/was_file/in", "inside");
    ASSERT_EQ(v.delete_directory_recursively("/dir"), 0u);
    ASSERT_EQ(v.create_directory("/new"), 0u);
    ASSERT_EQ(v.create_directory("/new/deep"), 0u);
    put(v, "/new/deep/x", "new");
}

// Everything beside and in the save but the lock file, which the open itself holds.
Tree everything(const fs::path& root) {
    Tree out = read_tree(root);
    for (auto it = out.begin(); it != out.end();)
        it = it->first.size() > 5 && it->first.compare(it->first.size() - 5, 5, ".lock") == 0 ? out.erase(it)
                                                                                              : std::next(it);
    return out;
}

// Where a commit of commit 2 (or the open that finishes it) was cut.
enum class Stage {
    WritingRecord, // the record only half written as its temporary: before the commit point
    Steps,         // the record published and `steps` of its steps applied
    Counted,       // every step applied and the .meta counting commit 2; the record still there
    RecordRemoved, // the record removed too; the staging copy not yet dropped
};

struct Cut {
    Stage stage;
    size_t steps = 0;
    std::string name() const {
        switch (stage) {
        case Stage::WritingRecord:
            return "while the record is written";
        case Stage::Steps:
            return "after " + std::to_string(steps) + " steps";
        case Stage::Counted:
            return "after the .meta counts the commit";
        case Stage::RecordRemoved:
            return "after the record is removed";
        }
        return {};
    }
};

// The save at commit 1 and what commits 1 and 2 hold; each cut starts from a copy of it.
struct Saves {
    qorn_test::LogCapture log{zelk::LOG_INFO, qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "save_record"};
    ScratchDir dir{"record"};
    fs::path pristine = dir.path / "pristine";
    Tree one, two;
    JournalRecord record;
    int copies = 0;

    Saves() {
        const fs::path folder = pristine / "vol";
        const SaveMeta meta = test_meta();
        {
            auto v = SaveVolume::open(folder, &meta);
            commit_1(*v);
        }
        one = read_tree(folder);
        fs::path scratch = dir.path / "plan";
        fs::copy(pristine, scratch, fs::copy_options::recursive);
        {
            auto v = SaveVolume::open(scratch / "vol", &meta);
            stage_commit_2(*v);
            EXPECT_EQ(v->commit(), 0u);
        }
        two = read_tree(scratch / "vol");
        leave(Cut{Stage::Steps, 0}, &record);
    }

    // A copy of the save as a kill at `cut` leaves it: the staging copy of commit 2 and, from the
    // commit point on, its record (generation 2). Returns the folder that holds them.
    fs::path leave(const Cut& cut, JournalRecord* out = nullptr) {
        const fs::path root = dir.path / ("cut" + std::to_string(copies++));
        fs::copy(pristine, root, fs::copy_options::recursive);
        const fs::path folder = root / "vol", staging = SaveVolume::staging_path(folder);
        const SaveMeta meta = test_meta();
        {
            auto v = SaveVolume::open(folder, &meta);
            stage_commit_2(*v);
            fs::copy(staging, root / "kept", fs::copy_options::recursive); // links are not needed here
        } // drops the staging copy: put the copy back as the kill left it
        fs::rename(root / "kept", staging);
        JournalRecord record;
        std::string why;
        const auto base = zelk::platform::FolderHandle::open(root);
        EXPECT_TRUE(plan_commit(base, "vol", "vol.staging", &record, &why)) << why;
        record.generation = 2;
        if (out) *out = record;
        if (cut.stage == Stage::WritingRecord) {
            write_bytes(SaveVolume::journal_path(folder).string() + ".tmp",
                        format_journal(record).substr(0, 30));
            return root;
        }
        write_bytes(SaveVolume::journal_path(folder), format_journal(record));
        JournalRecord part = record;
        if (cut.stage == Stage::Steps) part.ops.resize(cut.steps);
        EXPECT_TRUE(apply_journal(part, base, "vol", "vol.staging", &why)) << why;
        if (cut.stage == Stage::Steps) return root;
        SaveMeta counted;
        EXPECT_TRUE(read_save_meta(SaveVolume::meta_path(folder).string(), &counted));
        counted.generation = 2;
        write_bytes(SaveVolume::meta_path(folder), format_save_meta(counted));
        if (cut.stage == Stage::RecordRemoved) fs::remove(SaveVolume::journal_path(folder));
        return root;
    }

    std::vector<Cut> every_cut() const {
        std::vector<Cut> cuts{{Stage::WritingRecord}};
        for (size_t k = 0; k <= record.ops.size(); ++k)
            cuts.push_back({Stage::Steps, k});
        cuts.push_back({Stage::Counted});
        cuts.push_back({Stage::RecordRemoved});
        return cuts;
    }
};

// The record as an older build wrote it: the same lines, version 1, no checksum.
std::string older_build_record(const JournalRecord& record) {
    std::string text = format_journal(record);
    text = "QORNJRNL 1" + text.substr(text.find('\n'));
    return text.substr(0, text.rfind("check "));
}

struct Damage {
    const char* name;
    std::string (*of)(const std::string& record);
};

const Damage kDamages[] = {
    {"zero bytes", [](const std::string&) { return std::string(); }},
    {"its first half", [](const std::string& r) { return r.substr(0, r.size() / 2); }},
    {"no end line", [](const std::string& r) { return r.substr(0, r.find("\nend ") + 1); }},
    {"random bytes",
     [](const std::string& r) {
         std::mt19937 rng(static_cast<unsigned>(r.size()));
         std::string out(r.size(), '\0');
         for (char& c : out)
             c = static_cast<char>(rng());
         return out;
     }},
    {"a torn tail of zeros",
     [](const std::string& r) { return r.substr(0, r.size() - 12) + std::string(12, '\0'); }},
    {"its tail cut", [](const std::string& r) { return r.substr(0, r.size() - 5); }},
};

// Opens the save at root, expecting a refusal that changes nothing; false (with a failure)
// otherwise.
bool refused_keeping_everything(const fs::path& root, const std::string& what) {
    const fs::path folder = root / "vol";
    const Tree before = everything(root);
    std::string why;
    SaveRecovery rec;
    auto v = SaveVolume::open(folder, nullptr, &why, &rec);
    const bool refused = v == nullptr;
    v.reset();
    EXPECT_TRUE(refused) << what << ": the damaged record was replayed";
    EXPECT_TRUE(rec.untrusted_record) << what;
    EXPECT_NE(why.find(folder.string()), std::string::npos) << what << ": " << why;
    const bool kept = everything(root) == before;
    EXPECT_TRUE(kept) << what << ": files changed or deleted";
    return refused && kept;
}

} // namespace

// A commit cut anywhere (in itself, or in the open that finishes it) and opened again: the save
// is commit 1 or commit 2, whole, and counted as such, with no companion left.
TEST(SaveCommitRecord, EveryCutOfACommitAndOfTheReopenThatFinishesItOpensOneCommitWhole) {
    Saves saves;
    ASSERT_GE(saves.record.ops.size(), 12u);
    int whole_one = 0, whole_two = 0;
    for (const Cut& cut : saves.every_cut()) {
        SCOPED_TRACE(cut.name());
        const fs::path root = saves.leave(cut), folder = root / "vol";
        const SaveMeta meta = test_meta();
        SaveRecovery rec;
        std::string why;
        auto v = SaveVolume::open(folder, &meta, &why, &rec);
        ASSERT_TRUE(v) << why;
        const bool before_point = cut.stage == Stage::WritingRecord;
        EXPECT_EQ(rec.finished_commit, cut.stage == Stage::Steps);
        EXPECT_EQ(read_tree(folder), before_point ? saves.one : saves.two);
        EXPECT_EQ(v->generation(), before_point ? 1u : 2u);
        v.reset();
        whole_one += read_tree(folder) == saves.one;
        whole_two += read_tree(folder) == saves.two;
        SaveMeta back;
        ASSERT_TRUE(read_save_meta(SaveVolume::meta_path(folder).string(), &back));
        EXPECT_EQ(back.generation, before_point ? 1u : 2u);
        for (const fs::path& companion : {SaveVolume::staging_path(folder), SaveVolume::journal_path(folder),
                                          fs::path(SaveVolume::journal_path(folder).string() + ".tmp")})
            EXPECT_FALSE(fs::exists(companion)) << companion;
    }
    std::cout << "cuts: " << saves.every_cut().size() << ", commit 1 whole: " << whole_one
              << ", commit 2 whole: " << whole_two << "\n";
}

// The record damaged the ways a power cut or a bad disk leaves it, at every cut that leaves a
// record: the open is refused with the save's folder named, and every file stays as it was (the
// staging copy that holds the moved folder's files included). Damaged records used to be set
// aside with "the save is left as it was" and the staging copy deleted.
TEST(SaveCommitRecord, ADamagedRecordRefusesTheOpenAndEveryFileIsKept) {
    Saves saves;
    int opens = 0, refused = 0;
    for (const Cut& cut : saves.every_cut()) {
        if (cut.stage == Stage::WritingRecord || cut.stage == Stage::RecordRemoved) continue;
        const fs::path root = saves.leave(cut);
        const fs::path journal = SaveVolume::journal_path(root / "vol");
        const std::string intact = read_bytes(journal);
        std::vector<std::pair<std::string, std::string>> damaged;
        for (const Damage& d : kDamages)
            damaged.emplace_back(d.name, d.of(intact));
        damaged.emplace_back("an older build's record (no checksum)", older_build_record(saves.record));
        for (const auto& [name, text] : damaged) {
            write_bytes(journal, text);
            ++opens;
            refused += refused_keeping_everything(root, name + (", cut " + cut.name()));
        }
    }
    EXPECT_EQ(saves.log.count("restore the save from a backup"), static_cast<size_t>(opens))
        << "each refusal is logged with what the player can do";
    std::cout << "damaged records opened: " << opens << ", refused with every file kept: " << refused << "\n";
}

// Every byte of a published record changed in turn, by its case bit and by its low bit: no
// change is replayed (one used to read "f /del_1.tmp" as "F /del_1.tmp" and mix the commits).
TEST(SaveCommitRecord, EverySingleChangedByteOfARecordIsRefused) {
    Saves saves;
    const fs::path root = saves.leave(Cut{Stage::Steps, saves.record.ops.size() / 2});
    const fs::path journal = SaveVolume::journal_path(root / "vol");
    const std::string intact = read_bytes(journal);
    int runs = 0, refused = 0;
    for (size_t at = 0; at < intact.size(); ++at)
        for (const char bit : {'\x20', '\x01'}) {
            std::string text = intact;
            text[at] = static_cast<char>(text[at] ^ bit);
            write_bytes(journal, text);
            ++runs;
            const bool ok = refused_keeping_everything(root, "byte " + std::to_string(at) + " ^ " +
                                                                 std::to_string(int(bit)));
            refused += ok;
            if (!ok) return; // the save changed: the rest would not start from the same state
        }
    std::cout << "record of " << intact.size() << " bytes; changed-byte runs: " << runs
              << ", refused with every file kept: " << refused << "\n";
    // The intact record still finishes the commit.
    write_bytes(journal, intact);
    auto v = SaveVolume::open(root / "vol");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(read_tree(root / "vol"), saves.two);
}

TEST(SaveCommitRecord, TheRecordTextRoundTripsAndItsChecksumIsXzsCrc64) {
    JournalRecord r;
    r.generation = 7;
    r.ops = {{JournalOp::DeleteDir, "/old dir"}, {JournalOp::MakeDir, "/n"}, {JournalOp::MoveFile, "/n/a b"}};
    const std::string text = format_journal(r);
    EXPECT_EQ(text.substr(0, text.rfind("check ")),
              "QORNJRNL 2\ngeneration 7\nd /old dir\nm /n\nF /n/a b\nend 3\n");
    JournalRecord back;
    std::string why;
    ASSERT_TRUE(parse_journal(text, &back, &why)) << why;
    EXPECT_EQ(back.generation, 7u);
    ASSERT_EQ(back.ops.size(), 3u);
    EXPECT_EQ(back.ops[2].kind, JournalOp::MoveFile);
    EXPECT_EQ(back.ops[2].path, "/n/a b");
    // Well-checked records that are still not records of ours, and checks spelled otherwise.
    const std::string body = text.substr(0, text.rfind("check "));
    std::string upper = text;
    for (size_t i = body.size() + 6; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    const std::string malformed[] = {"QORNJRNL 2\ngeneration x\nend 0\n",
                                     "QORNJRNL 2\ngeneration 1\nF /a\nend 2\n",
                                     "QORNJRNL 2\ngeneration 1\nF /\nend 1\n",
                                     "QORNJRNL 2\ngeneration 1\nF a\nend 1\n",
                                     "QORNJRNL 2\ngeneration 1\nQ /a\nend 1\n",
                                     "QORNJRNL 2\ngeneration 1\nF /a//b\nend 1\n",
                                     "QORNJRNL 2\ngeneration 1\nf /../../escape\nend 1\n",
                                     "QORNJRNL 2\ngeneration 1\nend 0\nF /a\n",
                                     "QORNJRNL 2\ngeneration -1\nend 0\n",
                                     "QORNJRNL 2\ngeneration 2abc\nend 0\n",
                                     "QORNJRNL 2\ngeneration +3\nend 0\n",
                                     "QORNJRNL 2\ngeneration  3\nend 0\n",
                                     "QORNJRNL 2\ngeneration \nend 0\n",
                                     "QORNJRNL 2\ngeneration 18446744073709551616\nend 0\n"};
    for (const std::string& m : malformed)
        EXPECT_FALSE(parse_journal(m + journal_check_line(m), &back, &why)) << m;
    for (const std::string& t :
         {upper, text + "\n", text.substr(0, text.size() - 1), body, older_build_record(r)})
        EXPECT_FALSE(parse_journal(t, &back, &why)) << t;
#ifndef _WIN32
    // The check's digits are the CRC-64 xz lists for the same bytes.
    ScratchDir dir("xz");
    write_bytes(dir.path / "body", body);
    const std::string packed = (dir.path / "body").string();
    const std::string listing = qorn_test::run("xz --check=crc64 -k '" + packed + "' && xz --robot -lvv '" +
                                               packed + ".xz' 2>/dev/null");
    const size_t at = listing.find("CRC64\t", listing.find("\nblock\t"));
    ASSERT_NE(at, std::string::npos) << "xz gave no block check: " << listing;
    EXPECT_EQ(journal_check_line(body), "check " + listing.substr(at + 6, 16) + "\n");
#endif
}

// The commit's answer says what the disk holds. A rename refused once after the record was
// published (a step): the commit used to answer 0x3E802 while the next read finished it.
#ifndef _WIN32
TEST(SaveCommitAnswer, AStepRefusedOnceAfterTheCommitPointIsReportedAsTheCommitItIs) {
    qorn_test::LogCapture log(zelk::LOG_INFO, 0, "save_answer");
    ScratchDir dir("step-refused");
    const fs::path folder = dir.path / "vol";
    const SaveMeta meta = test_meta();
    auto v = SaveVolume::open(folder, &meta);
    ASSERT_NE(v, nullptr);
    commit_1(*v);
    stage_commit_2(*v);
    g_past_commit_point.store(false);
    g_refused_renames.store(1);
    const uint32_t answer = v->commit();
    const bool was_refused = g_past_commit_point.load() && g_refused_renames.load() == 0;
    g_refused_renames.store(0);
    ASSERT_TRUE(was_refused) << "no rename after the commit point";
    EXPECT_EQ(answer, 0u) << "the save lands: the game must not be told it failed";
    EXPECT_EQ(read_all(*v, "/main.sav"), "main 2");
    EXPECT_EQ(v->generation(), 2u);
    v.reset();
    auto again = SaveVolume::open(folder, &meta);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->generation(), 2u);
    EXPECT_EQ(read_all(*again, "/moved_to/a"), "A");
    EXPECT_FALSE(fs::exists(SaveVolume::journal_path(folder)));
}
#endif

// Only the ".meta" write refused (its temporary's name taken by a folder that is not ours): the
// commit used to answer 0 and remove its record, and every later open counted one commit less.
// The record now stays until the count is written; the open that can write it finishes it.
TEST(SaveCommitAnswer, AFailedMetaWriteKeepsTheCommitCountedOnTheNextOpen) {
    qorn_test::LogCapture log(zelk::LOG_INFO, 0, "save_answer");
    ScratchDir dir("meta-refused");
    const fs::path folder = dir.path / "vol";
    const fs::path blocker = fs::path(SaveVolume::meta_path(folder).string() + ".tmp") / "not ours";
    const SaveMeta meta = test_meta();
    {
        auto v = SaveVolume::open(folder, &meta);
        ASSERT_NE(v, nullptr);
        commit_1(*v);
        write_bytes(blocker, "x");
        stage_commit_2(*v);
        EXPECT_EQ(v->commit(), 0u) << "the tree is commit 2 from here on";
        EXPECT_EQ(v->generation(), 2u);
    }
    std::string why;
    EXPECT_EQ(SaveVolume::open(folder, &meta, &why), nullptr) << "the count cannot be written yet";
    EXPECT_NE(why.find("meta.tmp"), std::string::npos) << why;
    fs::remove_all(blocker.parent_path());
    auto v = SaveVolume::open(folder, &meta, &why);
    ASSERT_NE(v, nullptr) << why;
    EXPECT_EQ(v->generation(), 2u);
    SaveMeta back;
    ASSERT_TRUE(read_save_meta(SaveVolume::meta_path(folder).string(), &back));
    EXPECT_EQ(back.generation, 2u);
    EXPECT_EQ(read_all(*v, "/new/deep/x"), "new");
    EXPECT_FALSE(fs::exists(SaveVolume::journal_path(folder)));
}

#ifndef _WIN32
// What reaches the OS, in order, as strace sees a commit: the staged files and the record's
// bytes flushed before the record's rename (the commit point); the folder that holds it flushed
// before the first step; the committed folders and the .meta flushed before the record's
// removal, and that removal flushed before the staging copy goes. Without these a power cut
// could leave a record whose files are empty, or steps without their record.
TEST(SaveCommitRecord, TheRecordReachesTheDiskBeforeTheFirstStep) {
    if (const char* traced = std::getenv("QORN_SAVE_TRACED_COMMIT")) {
        const SaveMeta meta = test_meta();
        auto v = SaveVolume::open(fs::path(traced), &meta);
        if (!v) _exit(3);
        stage_commit_2(*v);
        _exit(v->commit() == 0 ? 0 : 4);
    }
    ScratchDir dir("traced");
    const fs::path root = dir.path, folder = root / "vol";
    const SaveMeta meta = test_meta();
    {
        auto v = SaveVolume::open(folder, &meta);
        commit_1(*v);
    }
    const fs::path trace = root / "trace.txt";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    int status = -1;
    qorn_test::run(
        "QORN_SAVE_TRACED_COMMIT='" + folder.string() + "' strace -f -qq -y -o '" + trace.string() +
            "' -e trace=fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat '" + self +
            "' --gtest_filter=SaveCommitRecord.TheRecordReachesTheDiskBeforeTheFirstStep "
            ">/dev/null 2>&1",
        &status);
    ASSERT_EQ(status, 0) << "the traced commit did not run (is strace installed?)";
    std::vector<std::string> calls; // the calls that succeeded, in order
    {
        std::istringstream in(read_bytes(trace));
        for (std::string line; std::getline(in, line);)
            if (line.size() > 4 && line.compare(line.size() - 4, 4, " = 0") == 0) calls.push_back(line);
    }
    const std::string base = "<" + root.string() + ">", vol = "<" + folder.string();
    auto first = [&](size_t from, auto pred) {
        for (size_t i = from; i < calls.size(); ++i)
            if (pred(calls[i])) return i;
        return calls.size();
    };
    auto has = [](const std::string& s, const std::string& what) {
        return s.find(what) != std::string::npos;
    };
    auto fsync_of = [&](const std::string& fd_path) {
        return [&, fd_path](const std::string& c) { return has(c, "fsync(") && has(c, fd_path + ">)"); };
    };
    auto flushed_between = [&](const std::string& fd_path, size_t from, size_t to) {
        return first(from, fsync_of(fd_path)) < to;
    };
    // A step: a change to the committed tree (its folder or any below it).
    auto is_step = [&](const std::string& c) {
        return !has(c, "fsync(") && (has(c, vol + ">") || has(c, vol + "/"));
    };
    const size_t published = first(
        0, [&](const std::string& c) { return has(c, "\"vol.journal.tmp\"") && has(c, "\"vol.journal\")"); });
    ASSERT_LT(published, calls.size()) << read_bytes(trace);
    const size_t first_step = first(published, is_step);
    size_t last_step = first_step;
    for (size_t i = first_step; i < calls.size(); ++i)
        if (is_step(calls[i])) last_step = i;
    const size_t counted = first(last_step, [&](const std::string& c) {
        return has(c, "\"vol.meta.tmp\"") && has(c, "\"vol.meta\")");
    });
    const size_t removed = first(counted, [&](const std::string& c) {
        return has(c, "unlinkat(") && has(c, base + ", \"vol.journal\"");
    });
    const size_t staging_goes = first(removed, [&](const std::string& c) { return has(c, "vol.staging"); });
    ASSERT_LT(first_step, calls.size());
    ASSERT_LT(removed, calls.size());
    const std::string staged = root.string() + "/vol.staging";
    for (const char* moved : {"/main.sav", "/moved_to/a", "/moved_to/b", "/new/deep/x", "/was_file/in"})
        EXPECT_TRUE(flushed_between("<" + staged + moved, 0, published)) << moved;
    EXPECT_TRUE(flushed_between("<" + staged + "/new/deep", 0, published));
    EXPECT_TRUE(flushed_between("<" + root.string() + "/vol.journal.tmp", 0, published));
    EXPECT_TRUE(flushed_between(base.substr(0, base.size() - 1), published, first_step))
        << "the record's folder is flushed before the first step";
    for (const char* changed : {"", "/moved_to", "/new/deep", "/was_file"})
        EXPECT_TRUE(flushed_between(vol + changed, last_step, counted)) << changed;
    EXPECT_TRUE(flushed_between("<" + root.string() + "/vol.meta.tmp", last_step, counted));
    EXPECT_TRUE(flushed_between(base.substr(0, base.size() - 1), counted, removed));
    EXPECT_TRUE(flushed_between(base.substr(0, base.size() - 1), removed, staging_goes));
}
#endif
