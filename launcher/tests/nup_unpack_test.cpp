// Unpacking ".nup" packages written by the runtime's test writer: whole trees
// (stored, and compressed by the zstd command) compared with diff -r, and
// crafted tables that must fail with their own sentence.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "dump_check.h"
#include "fs/nup_builder.h"
#include "nup/nup_unpack.h"
#include "small_disk.h"
#include "test_support.h"
#include "text.h"

namespace tervalis {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::slurp;
using testing::TempDir;
using testing::write_file;

// Builds packages in a temporary folder with nupb, unpacks them through nup::nup_open and checks
// the result from outside: the files on disk, the ".nup_done" marker, the progress calls and the
// exact error sentence. Whole trees come from TreePacker and are compared with their source
// folders. Crafted ones start as a nupb::Toc from base_toc, one_file or chain, are bent by the
// test and go through open_crafted, which clears the output folder first. A refused or cancelled
// package must leave no output folder behind.
struct Call {
    uint64_t done, total;
    std::string file;
};

// The callback holds a pointer to this Recorder, so the Recorder must stay in place for as long as
// nup_open may report. Calls add up over several runs.
struct Recorder {
    std::vector<Call> calls;
    nup::ProgressCallback callback() {
        return [this](uint64_t d, uint64_t t, const std::string& f) { calls.push_back({d, t, f}); };
    }
};

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Values run from 0
// to 6, so NUL bytes occur too.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(gen() % 7); // compressible, not trivially
    return s;
}

// SetUp writes the source folders once per test; pack() turns them into pkg.nup, and the test
// compares the unpacked output with those same sources.
class NupTree : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(dir / "src/base/exefs/main", random_bytes(3 << 20, 1)); // past the 1 MiB buffers
        write_file(dir / "src/base/exefs/main.npdm", "npdm");
        // An entry without data must still appear as a file, or diff reports it as missing.
        write_file(dir / "src/base/romfs/empty.bin", "");
        // "..." is an ordinary folder name and must pass where "." and ".." are refused.
        write_file(dir / "src/base/romfs/a b/.../deep.txt", "three dots and a space");
        write_file(dir / "src/update/exefs/main", "update main");
        write_file(dir / "src/dlc/romfs/extra.dat", random_bytes(4096, 2));
    }
    // Packs three titles: kind 0 is the base game, kind 1 an update with version 65536, kind 2 a
    // DLC with id 0xABC. An empty path means the title has no such tree. The version and the id
    // come back as folder names, updates/65536 and dlc/0000000000000ABC, the id padded to 16 hex
    // digits.
    std::string pack(bool zstd) {
        nupb::TreePacker p(zstd);
        const std::string bytes = p.pack({{0, dir / "src/base/exefs", dir / "src/base/romfs"},
                                          {1, dir / "src/update/exefs", {}, 65536},
                                          {2, {}, dir / "src/dlc/romfs", 0, 0xABC}});
        write_file(dir / "pkg.nup", bytes);
        return bytes;
    }
    TempDir dir;
};

TEST_F(NupTree, StoredAndZstdTreesUnpackExactlyAndOnlyOnce) {
    for (bool zstd : {false, true}) {
        SCOPED_TRACE(zstd ? "zstd" : "stored");
        pack(zstd);
        const fs::path out = dir / "out";
        Recorder rec;
        const auto r = nup::nup_open(dir / "pkg.nup", out, rec.callback(), [] { return false; });
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r.value(), out);
        int status = 0;
        // Each text holds the source folder and the unpacked folder, split at the first space.
        for (const char* pair :
             {"base/exefs base/exefs", "base/romfs base/romfs", "update/exefs updates/65536/exefs",
              "dlc/romfs dlc/0000000000000ABC/romfs"}) {
            const std::string p(pair);
            const std::string cmd = "diff -r '" + (dir / "src").string() + "/" + p.substr(0, p.find(' ')) +
                                    "' '" + out.string() + "/" + p.substr(p.find(' ') + 1) + "' 2>&1";
            // The 2>&1 puts diff's own errors into the compared text, so a folder that is missing
            // shows up in the failure message.
            EXPECT_EQ(run_command(cmd, &status), "") << cmd;
            EXPECT_EQ(status, 0);
        }
        const std::string size = run_command("stat -c %s '" + (dir / "pkg.nup").string() + "'");
        // The marker is 32 hex digits, the package's size in bytes and "dlc", joined by colons.
        // stat ends its output with a line break, hence the trim.
        EXPECT_EQ(slurp(out / ".nup_done"),
                  "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf:" + std::string(trim(size)) + ":dlc");
        ASSERT_FALSE(rec.calls.empty());
        // The closing report has done equal to total and no file name; the first one starts at 0,
        // and done may stand still but not fall in between.
        EXPECT_EQ(rec.calls.back().done, rec.calls.back().total);
        EXPECT_EQ(rec.calls.back().file, "");
        EXPECT_EQ(rec.calls.front().done, 0u);
        for (size_t i = 1; i < rec.calls.size(); ++i)
            EXPECT_GE(rec.calls[i].done, rec.calls[i - 1].done);

        // The same package again: no call, no file touched.
        const auto before = fs::last_write_time(out / "base/exefs/main");
        // This extra file shows which path was taken: it survives when the unpack is skipped and
        // is gone when the tree is written afresh.
        write_file(out / "base/romfs/added-by-player", "x");
        Recorder again;
        ASSERT_TRUE(nup::nup_open(dir / "pkg.nup", out, again.callback(), [] { return false; }));
        EXPECT_TRUE(again.calls.empty());
        EXPECT_EQ(fs::last_write_time(out / "base/exefs/main"), before);
        EXPECT_TRUE(fs::exists(out / "base/romfs/added-by-player"));

        // A marker with a line break still matches; another length unpacks afresh.
        write_file(out / ".nup_done", slurp(out / ".nup_done") + "\n");
        ASSERT_TRUE(nup::nup_open(dir / "pkg.nup", out, again.callback(), [] { return false; }));
        EXPECT_TRUE(again.calls.empty());
        // This marker does not match the package. The recorder was still empty up to here, so
        // calls found in it below come from this third run.
        write_file(out / ".nup_done", "00:1");
        ASSERT_TRUE(nup::nup_open(dir / "pkg.nup", out, again.callback(), [] { return false; }));
        EXPECT_FALSE(again.calls.empty());
        EXPECT_FALSE(fs::exists(out / "base/romfs/added-by-player"));
        // The zstd pass must start without the stored pass's marker and files.
        fs::remove_all(out);
    }
}

// Folder 0 is the root, folder 1 the ExeFS tree.
nupb::Toc base_toc(const std::string& strings) {
    nupb::Toc t;
    t.strings = strings;
    // The defaults make this a base game without RomFS, its files landing in base/exefs. Tests
    // change kind, root or romfs to break it.
    t.titles.push_back({});
    t.titles[0].root = 0;
    t.titles[0].exefs = 1;
    t.folders.push_back({});
    t.folders.push_back({});
    return t;
}

Result<fs::path> open_crafted(
    const TempDir& dir, const nupb::Toc& toc, const std::string& data = "",
    const nup::CancelCallback& cancel = [] { return false; }) {
    // The table may be nonsense, as package() only has to write it down. In these packages the
    // first byte of data is at offset 128, which the file entries below rely on.
    write_file(dir / "c.nup", nupb::package(toc.bytes(), data));
    // Without this, a marker or files from the case before could decide the outcome.
    fs::remove_all(dir / "out");
    return nup::nup_open(dir / "c.nup", dir / "out", {}, cancel);
}

// One file named by strings[0, len) in the ExeFS folder.
nupb::Toc one_file(const std::string& strings, uint32_t len, nupb::File f) {
    nupb::Toc t = base_toc(strings);
    // A folder's children are listing[first, first + count). A value below the folder count is a
    // folder index; from there on it is a file index plus the folder count, so with two folders 2
    // means file 0.
    t.folders[1].first = 0;
    t.folders[1].count = 1;
    f.name_offset = 0;
    f.name_length = len;
    t.files.push_back(f);
    t.listing = {2}; // folder_count + 0
    return t;
}

// A chain of `levels` folders below the ExeFS folder, each named "d".
nupb::Toc chain(uint32_t levels) {
    nupb::Toc t = base_toc("d");
    for (uint32_t i = 0; i < levels; ++i) {
        // The parent must be filled in before the push, since back() then is the new folder. One
        // listing entry is added per pass, so the child's slot is i: folder 1 gets slot 0, which
        // holds 2, and folder 2 gets slot 1, which holds 3.
        t.folders.back().first = i;
        t.folders.back().count = 1;
        t.folders.push_back({0, 1, 0, 0});
        t.listing.push_back(uint32_t(t.folders.size() - 1));
    }
    return t;
}

TEST(NupCrafted, RefusalsSayWhatIsWrong) {
    TempDir dir;
    struct Case {
        const char* what;
        nupb::Toc toc;
        std::string data;
        std::string message;
    };
    nupb::Toc only_dlc = base_toc("");
    only_dlc.titles[0].kind = 2;
    nupb::Toc bad_root = base_toc("");
    bad_root.titles[0].root = 9;
    nupb::Toc bad_romfs = base_toc("");
    bad_romfs.titles[0].romfs = 7;
    nupb::Toc listed_twice = base_toc("d"); // ExeFS lists folder 2 twice
    listed_twice.folders[1] = {0, 0, 0, 2};
    listed_twice.folders.push_back({0, 1, 0, 0});
    listed_twice.listing = {2, 2};
    nupb::Toc past_listing = base_toc("");
    // Asks for three children while the listing is empty.
    past_listing.folders[1] = {0, 0, 0, 3};
    nupb::Toc no_file = base_toc("");
    no_file.folders[1] = {0, 0, 0, 1};
    // With two folders, 5 means file 3, and the table has no files.
    no_file.listing = {5};
    nupb::File f7;
    // The size is not zero on purpose: an empty file with the same compression value unpacks, as
    // EdgesThatUnpack shows.
    f7.size = 4, f7.data_offset = 128, f7.stored_size = 4, f7.compression = 7;
    nupb::File wide;
    // Stored without compression, so 4 stored bytes cannot give a file of 2.
    wide.size = 2, wide.data_offset = 128, wide.stored_size = 4;
    nupb::File outside;
    // The stored range of 1 MiB runs past the end of the small package. It also differs from the
    // size, so the expected sentence shows that the bounds are reported first.
    outside.size = 4, outside.data_offset = 128, outside.stored_size = 1 << 20;
    // Names are escaped in the message: a backslash is doubled and a NUL byte becomes \x00. The
    // NUL name needs its explicit length of 3, or the string would end after "a".
    const Case cases[] = {
        {"only DLC", only_dlc, "", "This .nup has no base game or update in it."},
        {"root folder missing", bad_root, "", "The .nup package tree is invalid."},
        {"romfs folder missing", bad_romfs, "", "The .nup package tree is invalid."},
        {"a folder listed twice", listed_twice, "", "The .nup package tree is invalid."},
        {"listing too short", past_listing, "", "The .nup folder listing is out of bounds."},
        {"file index missing", no_file, "", "The .nup refers to a file that does not exist."},
        {"65 levels", chain(65), "", "The .nup folder tree is too deep."},
        {"compression 7", one_file("seven", 5, f7), "data", "seven uses an unknown compression (7)."},
        {"stored larger than size", one_file("wide", 4, wide), "data",
         "wide has the wrong size after unpacking."},
        {"outside", one_file("far", 3, outside), "data", "far points outside the .nup file."},
        {"dot", one_file(".", 1, {}), "", "The .nup contains an unsafe file name: \".\""},
        {"dot dot", one_file("..", 2, {}), "", "The .nup contains an unsafe file name: \"..\""},
        {"empty", one_file("", 0, {}), "", "The .nup contains an unsafe file name: \"\""},
        {"slash", one_file("a/b", 3, {}), "", "The .nup contains an unsafe file name: \"a/b\""},
        {"backslash", one_file("a\\b", 3, {}), "", "The .nup contains an unsafe file name: \"a\\\\b\""},
        {"colon", one_file("c:x", 3, {}), "", "The .nup contains an unsafe file name: \"c:x\""},
        {"nul", one_file(std::string("a\0b", 3), 3, {}), "",
         "The .nup contains an unsafe file name: \"a\\x00b\""},
    };
    for (const Case& c : cases) {
        const auto r = open_crafted(dir, c.toc, c.data);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.message) << c.what;
        EXPECT_FALSE(fs::exists(dir / "out/.nup_done")) << c.what;
    }
    EXPECT_FALSE(fs::exists(dir / "out")) << "a failed unpack removes what it wrote";
}

TEST(NupCrafted, EdgesThatUnpack) {
    TempDir dir;
    // 64 levels below the ExeFS folder are the most that pass; 65 are refused above. The folders
    // hold no files, yet each must be created.
    ASSERT_TRUE(open_crafted(dir, chain(64)));
    fs::path deepest = dir / "out/base/exefs";
    for (int i = 0; i < 64; ++i)
        deepest /= "d";
    EXPECT_TRUE(fs::is_directory(deepest));

    nupb::File empty7;
    // For a file of size 0 neither the unknown compression nor an offset of 1 GiB, far past the
    // end, matters.
    empty7.compression = 7, empty7.data_offset = 1u << 30;
    ASSERT_TRUE(open_crafted(dir, one_file("e", 1, empty7)));
    EXPECT_EQ(fs::file_size(dir / "out/base/exefs/e"), 0u);

    // Two files of one name: the later one wins.
    nupb::Toc twice = base_toc("n");
    // Fields of a folder are name offset, name length, first and count; those of a file are name
    // offset, name length, size, data offset, stored size and compression. Both files are called
    // "n" and hold "A" at 128 and "B" at 129, in listing order.
    twice.folders[1] = {0, 0, 0, 2};
    twice.files.push_back({0, 1, 1, 128, 1, 0});
    twice.files.push_back({0, 1, 1, 129, 1, 0});
    twice.listing = {2, 3};
    ASSERT_TRUE(open_crafted(dir, twice, "AB"));
    EXPECT_EQ(slurp(dir / "out/base/exefs/n"), "B");

    // A cancel at once: nothing is left.
    nupb::File one;
    one.size = 1, one.data_offset = 128, one.stored_size = 1;
    // The callback says yes the first time it is asked.
    const auto r = open_crafted(dir, one_file("f", 1, one), "x", [] { return true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// Tables that declare far more than they hold are refused before a byte is
// written, with what they would need; nothing stays behind.
TEST(NupCrafted, PackagesThatWouldFillTheDiskAreRefusedFirst) {
    TempDir dir;
    const std::string block = run_command("head -c 65536 /dev/zero | zstd -q -c --no-progress");
    ASSERT_FALSE(block.empty());
    nupb::File shared;
    // Each entry claims 64 MiB although the block holds 64 KiB. 2,000 of them claim 125 GiB for
    // one small stored block.
    shared.size = 64u << 20, shared.data_offset = 128, shared.stored_size = block.size(),
    shared.compression = 1;
    // 2,000 entries with their own names, all on one stored block.
    nupb::Toc one_block = base_toc("");
    std::string names;
    for (uint32_t i = 0; i < 2000; ++i) {
        const std::string n = "f" + std::to_string(i);
        nupb::File f = shared;
        // The offset must be taken before the name is appended: "f0" starts at 0 and "f1" at 2.
        f.name_offset = uint32_t(names.size()), f.name_length = uint32_t(n.size());
        names += n;
        one_block.files.push_back(f);
        one_block.listing.push_back(2 + i);
    }
    one_block.strings = names;
    one_block.folders[1] = {0, 0, 0, 2000};
    // One entry listed 2,000 times.
    nupb::Toc repeated = one_file("r", 1, shared);
    repeated.folders[1].count = 2000;
    repeated.listing.assign(2000, 2);
    // Honest, but larger than any disk here.
    nupb::File huge = shared;
    // 2^60 bytes are 2^30 GiB, the 1073741824.0 GiB in the expected sentence.
    huge.size = uint64_t(1) << 60;
    // Two entries whose stored ranges overlap by a byte.
    nupb::Toc overlap = base_toc("ab");
    overlap.folders[1] = {0, 0, 0, 2};
    // The first range covers bytes 128 to 131, the second 131 to 134, so they share byte 131. The
    // seven data bytes end at 134, which keeps both inside the file.
    overlap.files.push_back({0, 1, 4, 128, 4, 0});
    overlap.files.push_back({1, 1, 4, 131, 4, 0});
    overlap.listing = {2, 3};
    struct Case {
        const char* what;
        nupb::Toc toc;
        std::string data, message;
    };
    const Case cases[] = {
        {"entries on one block", one_block, block,
         "Files in the .nup share their stored data: it is damaged or made to fill the disk."},
        {"one entry many times", repeated, block,
         "The .nup lists the file r more than once: it is damaged or made to fill the disk."},
        {"overlapping by a byte", overlap, "abcdefg",
         "Files in the .nup share their stored data: it is damaged or made to fill the disk."},
        {"larger than the disk", one_file("big", 3, huge), block, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = open_crafted(dir, c.toc, c.data);
        ASSERT_FALSE(r);
        // An empty message marks the case whose sentence contains the free space of the machine
        // running the test; only the text around that number can be compared.
        if (!c.message.empty()) {
            EXPECT_EQ(r.error(), c.message);
        } else {
            EXPECT_TRUE(r.error().starts_with("There is not enough space to unpack the .nup: it needs "
                                              "1073741824.0 GiB and "))
                << "[" << r.error() << "]";
            EXPECT_TRUE(r.error().ends_with(" are free at " + slash_path(dir / "out") + ".")) << r.error();
        }
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    EXPECT_EQ(space_text(400u << 20), "400 MiB");
    // Rounded up to whole MiB, so a need of one byte does not read as 0 MiB.
    EXPECT_EQ(space_text(1), "1 MiB");
    EXPECT_EQ(space_text(uint64_t(125) << 30), "125.0 GiB");
}

// A package of many small files onto a small disk: refused on the blocks its
// files take, before a byte is written, where their bytes alone would fit.
TEST(NupTreeOnASmallDisk, FilesCountAsTheBlocksTheyTake) {
    TempDir dir;
    // 2,600 files of 2,000 bytes are about 5 MiB and would fit on the 8 MiB disk. In blocks of 4
    // KiB they take about 10.2 MiB, which the message rounds up to 11.
    for (int i = 0; i < 2600; ++i)
        write_file(dir / "src/romfs" / ("d" + std::to_string(i % 8)) / std::to_string(i),
                   std::string(2000, 'n'));
    write_file(dir / "src/exefs/main", "main");
    nupb::TreePacker packer(false);
    write_file(dir / "pkg.nup", packer.pack({{0, dir / "src/exefs", dir / "src/romfs"}}));
    fs::create_directories(dir / "disk");
    const fs::path out = dir / "disk/nup_dump";
    // The result travels back as text, so the three outcomes, unpacked, a part left behind or the
    // refusal, are told apart by one comparison. The package itself lies outside the small disk
    // and takes none of its space.
    const auto run = testing::on_small_disk(dir / "disk", 8u << 20, std::nullopt, [&] {
        const auto r = nup::nup_open(dir / "pkg.nup", out, {}, [] { return false; });
        if (r) return std::string("unpacked");
        return fs::exists(out) ? "left a part behind" : r.error();
    });
    if (!run.ran) GTEST_SKIP() << "no disk of a set size can be made here: " << run.text;
    EXPECT_EQ(run.text,
              "There is not enough space to unpack the .nup: it needs 11 MiB and 8 MiB are free at " +
                  slash_path(out) + ".");
}

// Each of 64 levels lists the next folder twice: 2^64 paths through 65 folders.
TEST(NupCrafted, FanOutEndsAtOnceAndCountsEachFolderOnce) {
    TempDir dir;
    nupb::Toc t = base_toc("d");
    t.folders[1] = {0, 1, 0, 2};
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t next = uint32_t(t.folders.size());
        t.listing.push_back(next);
        t.listing.push_back(next);
        // The new folder's children start at the current end of the listing, where the next pass
        // puts its two entries: folder 2 gets slots 2 and 3. The last folder has none, as nothing
        // is added after it.
        t.folders.push_back({0, 1, uint32_t(t.listing.size()), i + 1 < 64 ? 2u : 0u});
    }
    write_file(dir / "fan.nup", nupb::package(t.bytes()));
    zelk::services::fs::NupPackage pkg;
    ASSERT_TRUE(zelk::services::fs::nup_read((dir / "fan.nup").string(), pkg, nullptr));
    // The count starts at folder 1 and finds no files. Following each path instead of each folder
    // would not come to an end.
    EXPECT_EQ(nup::nup_tree_bytes(pkg, 1), 0u);
    // Both callbacks are empty here, so nup_open has to work without them.
    const auto r = nup::nup_open(dir / "fan.nup", dir / "out", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The .nup package tree is invalid.");
}

// A zstd entry that would unpack to 64 MiB while its table says 10 bytes stops
// after 11 bytes.
TEST(NupCrafted, ZstdOutputIsBoundedBySize) {
    TempDir dir;
    write_file(dir / "zeros", std::string(64u << 20, '\0'));
    const std::string packed = run_command("zstd -q -c --no-progress '" + (dir / "zeros").string() + "'");
    ASSERT_FALSE(packed.empty());
    nupb::File bomb;
    // The stored size is the true one, so the range check passes and the wrong size only shows
    // while decompressing.
    bomb.size = 10, bomb.data_offset = 128, bomb.stored_size = packed.size(), bomb.compression = 1;
    const auto r = open_crafted(dir, one_file("bomb", 4, bomb), packed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bomb has the wrong size after unpacking.");
    EXPECT_FALSE(fs::exists(dir / "out"));

    nupb::File cut = bomb;
    // Here the declared size is right but the frame stops halfway. The table matches the shortened
    // data, so the failure comes from the decoder, whose own text follows the prefix.
    cut.size = 64u << 20;
    cut.stored_size = packed.size() / 2;
    const auto b = open_crafted(dir, one_file("cut", 3, cut), packed.substr(0, packed.size() / 2));
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().starts_with("cut could not be decompressed: ")) << b.error();
}

} // namespace
} // namespace tervalis
