// Guest paths and host-folder volumes: what is refused with which code, and that whatever is
// accepted stays inside the volume (links included).
#include <gtest/gtest.h>

#include <fstream>

#include <string>

#include "fs_test_support.h"
#include "services/fs/fs_result.h"
#include "services/fs/guest_path.h"
#include "services/fs/volume.h"
#include "support/host_fs.h"

namespace fs = zelk::services::fs;
using fstest::scratch;
using fstest::write_file;
namespace sfs = std::filesystem;

namespace {

// One row feeds two kinds of test: the normaliser checks compare result for it and normalized only
// when result is 0, so refused rows leave normalized empty. The volume tests skip refused rows and
// use normalized as their guest path.
struct PathCase {
    std::string text;
    uint32_t result; // 0: accepted
    std::string normalized;
};

std::vector<PathCase> adversarial_paths() {
    // The two codes separate a malformed whole from a bad segment. Text that lacks a leading
    // slash, or whose NUL comes too late, gives F; a forbidden character or name after a good
    // leading slash gives C. So ".." and "\\a" expect F, while "/.." and "/a\\b" expect C.
    const uint32_t F = fs::kFsInvalidPathFormat, C = fs::kFsInvalidCharacter;
    std::vector<PathCase> v = {
        {"/", 0, "/"},
        {"///", 0, "/"},
        {"/a//b/", 0, "/a/b"},
        {"/save/data.bin", 0, "/save/data.bin"},
        {"", F, ""},
        {"a/b", F, ""},
        {"..", F, ""},
        {"\\a", F, ""},
        {"/..", C, ""},
        {"/../x", C, ""},
        {"/a/../b", C, ""},
        {"/a/..", C, ""},
        {"/a/../../../etc/passwd", C, ""},
        {"/.", C, ""},
        {"/a/./b", C, ""},
        {"/...", C, ""},
        {"/. .", C, ""},
        {"/.. ", C, ""},
        {"/...a", 0, "/...a"},
        {"/a.", 0, "/a."},
        {"/.hidden", 0, "/.hidden"},
        {"/a\\..\\b", C, ""},
        {"/a\\b", C, ""},
        {"/c:", C, ""},
        {"/C:/Windows", C, ""},
        {"/file.txt:stream", C, ""},
        {"/a\"b", C, ""},
        {"/a*b", C, ""},
        {"/a<b", C, ""},
        {"/a>b", C, ""},
        {"/a?b", C, ""},
        {"/a|b", C, ""},
        {"/a\x01"
         "b",
         C, ""},
        {"/a\nb", C, ""},
        {"/a\tb", C, ""},
        {"/a\x1f", C, ""},
        {"/a\x7f", C, ""},
        {"/CON", C, ""},
        {"/con.txt", C, ""},
        {"/dir/NUL", C, ""},
        {"/nul.tar.gz", C, ""},
        {"/AUX ", C, ""},
        {"/COM1", C, ""},
        {"/lpt9.log", C, ""},
        {"/Com\xC2\xB9", C, ""},
        {"/CONIN$", C, ""},
        {"/CONSOLE", 0, "/CONSOLE"},
        {"/COM10", 0, "/COM10"},
        {"/nul_file", 0, "/nul_file"},
        {"/\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF/\xE3\x83\x95.bin", 0,
         "/\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF/\xE3\x83\x95.bin"},
        {"/caf\xC3\xA9", 0, "/caf\xC3\xA9"},
        {"/bad\xFF"
         "utf8",
         0,
         "/bad\xFF"
         "utf8"},
    };
    // The longest path (its NUL at position 768) and one byte more.
    v.push_back({"/" + std::string(767, 'a'), 0, "/" + std::string(767, 'a')});
    // One slash and 768 letters make 769 bytes, which puts the NUL at position 769, one past the
    // last position allowed. The code is therefore the format one, although each character is
    // acceptable.
    v.push_back({"/" + std::string(768, 'a'), F, ""});
    std::string deep;
    // 200 times "/d" is 400 bytes, well under the length limit, so this row shows that nesting
    // depth alone is no reason for refusal.
    for (int i = 0; i < 200; ++i)
        deep += "/d";
    v.push_back({deep, 0, deep});
    return v;
}

} // namespace

TEST(FsGuestPath, AdversarialPathsAreRefusedWithTheirCodeOrRebuilt) {
    for (const PathCase& c : adversarial_paths()) {
        std::string out = "untouched";
        // Starts at a value no row expects, so an accepted path passes only if normalize_path
        // itself writes 0.
        uint32_t result = 12345;
        // The extra byte is the NUL that std::string keeps behind its text. Without it in the
        // count, even the good rows would be refused as unterminated.
        bool ok = fs::normalize_path(c.text.data(), c.text.size() + 1, out, result);
        EXPECT_EQ(ok, c.result == 0) << c.text;
        EXPECT_EQ(result, c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(out, c.normalized) << c.text;
        }
    }
}

TEST(FsGuestPath, TheTerminatorMustLieWithinTheLimit) {
    std::string text = "/abc";
    std::string out;
    uint32_t result = 0;
    // Without its NUL inside the bytes the path is malformed, whatever follows in memory.
    EXPECT_FALSE(fs::normalize_path(text.data(), text.size(), out, result));
    EXPECT_EQ(result, fs::kFsInvalidPathFormat);
    // No bytes at all counts as a missing terminator: the null pointer must yield the format code
    // and must not be dereferenced.
    EXPECT_FALSE(fs::normalize_path(nullptr, 0, out, result));
    EXPECT_EQ(result, fs::kFsInvalidPathFormat);
    // A buffer longer than 769 bytes is read no further than position 768.
    std::string big = "/" + std::string(900, 'x');
    // The string holds 901 bytes, and the NUL written here ends the path after the slash and 767
    // letters. That is the longest accepted form, hence the size of 768 below.
    big[768] = '\0';
    EXPECT_TRUE(fs::normalize_path(big.data(), big.size(), out, result));
    EXPECT_EQ(out.size(), 768u);
    // Restoring the letter moves the first NUL to 769. It still lies inside the buffer passed in,
    // yet the path is refused, so the limit is separate from the buffer's size.
    big[768] = 'x';
    big[769] = '\0';
    EXPECT_FALSE(fs::normalize_path(big.data(), big.size(), out, result));
    EXPECT_EQ(result, fs::kFsInvalidPathFormat);
}

TEST(FsGuestPath, ParentGuestPath) {
    // The inputs need not be normalised. Everything from the last slash on is cut, so "a/" gives
    // "a", and when nothing would remain the answer is the root: "a", "/a" and "" all give "/".
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c", "a/b"}, {"a/", "a"}, {"/a", "/"}, {"a", "/"}, {"/", "/"}, {"", "/"}, {"/a/b", "/a"}};
    for (auto [in, want] : cases)
        EXPECT_EQ(fs::parent_guest_path(in), want) << in;
}

TEST(FsVolume, EveryAcceptedPathResolvesInsideTheVolume) {
    sfs::path root = scratch("vol");
    sfs::path outside = scratch("outside");
    sfs::create_directories(root / "a");
    qtest::try_symlink(outside, root / "escape"); // where the host has links, one leads out
    fs::Volume vol(root);
    // The paths compared below have their links resolved, so the root must be resolved too.
    // Otherwise a scratch folder that itself sits behind a link would make correct results look as
    // if they were outside.
    sfs::path real_root = sfs::canonical(root);
    for (const PathCase& c : adversarial_paths()) {
        if (c.result) continue;
        // resolve_host_path is called with the volume's mutex held. The guard ends with each pass,
        // so the mutex is free again before the create_directory calls further down, which are
        // made without it.
        std::lock_guard<std::mutex> lock(vol.mutex());
        fs::HostEntry e = vol.resolve_host_path(c.normalized);
        std::error_code ec;
        // Most of the accepted names do not exist on the host. weakly_canonical resolves the
        // existing front part, links included, and appends the rest, where canonical would fail.
        sfs::path real = sfs::weakly_canonical(e.host, ec);
        if (ec) real = e.host.lexically_normal(); // names the host cannot hold stay as built
        EXPECT_TRUE(fs::path_within(real, real_root)) << c.normalized << " -> " << real;
    }
    // Creating every accepted folder leaves nothing outside the volume.
    for (const PathCase& c : adversarial_paths())
        if (!c.result && c.normalized.find('/', 1) == std::string::npos) vol.create_directory(c.normalized);
    EXPECT_TRUE(sfs::is_empty(outside));
    // "/CONSOLE" is one of the single-segment rows the loop creates. Finding it proves that
    // folders really were made, so the empty outside folder is not just the result of every call
    // failing.
    EXPECT_TRUE(sfs::is_directory(root / "CONSOLE"));
}

TEST(FsVolume, NamesAreFoundWithoutRegardToCaseAndExactNamesWin) {
    sfs::path root = scratch("vol");
    write_file(root / "Data" / "Sub" / "File.BIN", "x");
    write_file(root / "pair" / "a.txt", "lower");
    write_file(root / "pair" / "A.TXT", "upper");
    fs::Volume vol(root);
    // 9 is neither of the values expected below, 1 for a file and 0 for a folder, so a successful
    // call that forgot to set the type would be noticed.
    uint32_t type = 9;
    EXPECT_EQ(vol.get_entry_type("/data/sub/file.bin", type), 0u);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(vol.get_entry_type("/DATA/SUB", type), 0u);
    EXPECT_EQ(type, 0u);
    std::lock_guard<std::mutex> lock(vol.mutex());
    // A new entry below a differently spelled folder lands in the existing folder.
    EXPECT_TRUE(sfs::equivalent(vol.resolve_host_path("/DATA/new").host.parent_path(), root / "Data"));
    // Where case is ignored, the second write above replaced the first file's content, so there
    // are no two names left to choose between.
    if (!qtest::host_is_case_sensitive(root)) return; // the host holds one of the pair
    EXPECT_EQ(vol.resolve_host_path("/pair/a.txt").host.filename(), "a.txt");
    EXPECT_EQ(vol.resolve_host_path("/pair/A.TXT").host.filename(), "A.TXT");
    // "A.txt" matches neither name exactly. Both match without regard to case, and "A.TXT" is
    // taken because 'A' (0x41) sorts before 'a' (0x61).
    EXPECT_EQ(vol.resolve_host_path("/pair/A.txt").host.filename(), "A.TXT"); // first in byte order
    // The existing folder comes back in its spelling on disk, "Data", while the missing last
    // segment keeps the caller's spelling.
    EXPECT_EQ(vol.resolve_host_path("/DATA/new").host, sfs::canonical(root) / "Data" / "new");
    EXPECT_EQ(vol.host_path_of("/x/y"), root / "x/y");
}

TEST(FsVolume, LinksAreFollowedOnlyInsideTheVolume) {
    sfs::path root = scratch("vol");
    sfs::path outside = scratch("outside");
    write_file(root / "real" / "f.bin", "in");
    write_file(outside / "secret", "out");
    if (!qtest::host_makes_symlinks(root)) GTEST_SKIP() << "this host makes no symbolic links";
    sfs::create_directory_symlink(root / "real", root / "inner");
    sfs::create_directory_symlink(outside, root / "escape");
    sfs::create_symlink(outside / "secret", root / "secret_link");
    // The target does not exist, so following this link on creation would make a new entry outside
    // the volume.
    sfs::create_symlink(outside / "missing", root / "dangling");
    fs::Volume vol(root);
    uint32_t type = 9;
    EXPECT_EQ(vol.get_entry_type("/inner/f.bin", type), 0u);
    EXPECT_EQ(type, 1u);
    // A link that leads out is reported with the same code as a name that does not exist, whether
    // the path ends at the link or goes on through it.
    EXPECT_EQ(vol.get_entry_type("/escape", type), fs::kFsPathNotFound);
    EXPECT_EQ(vol.get_entry_type("/escape/secret", type), fs::kFsPathNotFound);
    EXPECT_EQ(vol.get_entry_type("/secret_link", type), fs::kFsPathNotFound);
    std::shared_ptr<fs::VFile> file;
    EXPECT_EQ(vol.open_file("/secret_link", fs::kOpenRead, file), fs::kFsPathNotFound);
    EXPECT_EQ(vol.create_directory("/escape/new"), fs::kFsPathNotFound);
    // Here the link itself is the last segment, so its name counts as taken even though its target
    // is missing. In "/escape/new" above the link is the parent, which counts as not found.
    EXPECT_EQ(vol.create_directory("/dangling"), fs::kFsPathExists);
    EXPECT_EQ(vol.create_directory("/inner/made"), 0u);
    EXPECT_TRUE(sfs::is_directory(root / "real" / "made"));
    EXPECT_FALSE(sfs::exists(outside / "new"));
    EXPECT_FALSE(sfs::exists(outside / "missing"));
}

TEST(FsVolume, EntryTypeAndCreateDirectoryResults) {
    sfs::path root = scratch("vol");
    write_file(root / "file", "x");
    sfs::create_directories(root / "dir");
    fs::Volume vol(root);
    // Both volumes share one root, so the only difference between them is the flag. "/dir/other"
    // is a free name below an existing folder, which leaves the flag as the reason for the
    // read-only code.
    fs::Volume locked(root, /*no_create=*/true);
    uint32_t type = 9;
    EXPECT_EQ(vol.get_entry_type("/missing", type), fs::kFsPathNotFound);
    EXPECT_EQ(vol.get_entry_type("/file/below", type), fs::kFsPathNotFound);
    EXPECT_EQ(vol.get_entry_type("/", type), 0u);
    EXPECT_EQ(type, 0u);

    // At 301 bytes the path is within the guest limit of 768, so the error has to come from the
    // host when the folder is made.
    const std::string too_long_segment = "/" + std::string(300, 'n'); // the host refuses names over 255 bytes
    const std::pair<std::string, uint32_t> creates[] = {
        {"/", fs::kFsPathExists},
        {"/dir", fs::kFsPathExists},
        {"/DIR", fs::kFsPathExists},
        {"/file", fs::kFsPathExists},
        {"/no/such/parent", fs::kFsPathNotFound},
        {"/file/child", fs::kFsPathNotFound},
        {too_long_segment, fs::kFsHostFailure},
        {"/dir/new", 0},
    };
    for (const auto& [path, want] : creates)
        EXPECT_EQ(vol.create_directory(path), want) << path;
    EXPECT_TRUE(sfs::is_directory(root / "dir" / "new"));
    EXPECT_EQ(locked.create_directory("/dir/other"), fs::kFsReadOnly);
    EXPECT_FALSE(sfs::exists(root / "dir" / "other"));

    std::lock_guard<std::mutex> lock(vol.mutex());
    // Only the parent decides here: it must exist and be a folder. The calls need the mutex held,
    // as resolve_host_path does in the tests above.
    EXPECT_EQ(vol.check_create_path("/dir/x"), 0u);
    EXPECT_EQ(vol.check_create_path("/x"), 0u);
    EXPECT_EQ(vol.check_create_path("/missing/x"), fs::kFsPathNotFound);
    EXPECT_EQ(vol.check_create_path("/file/x"), fs::kFsPathNotFound);
}

TEST(FsVolume, HostFilesReadAndReportTheirSize) {
    sfs::path root = scratch("vol");
    write_file(root / "f.bin", "0123456789");
    fs::Volume vol(root);
    std::shared_ptr<fs::VFile> f;
    ASSERT_EQ(vol.open_file("/F.BIN", fs::kOpenRead, f), 0u);
    char buf[16] = {};
    uint64_t got = 0, size = 0;
    // The file has 10 bytes, so a request for 16 at offset 4 yields 6. A short read is a success,
    // and the caller has to look at got.
    EXPECT_EQ(f->read(4, buf, 16, &got), 0u);
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(std::string(buf, 6), "456789");
    // Starting beyond the end is no error either; it succeeds with 0 bytes.
    EXPECT_EQ(f->read(20, buf, 4, &got), 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(f->get_size(&size), 0u);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(f->write(0, "x", 1), fs::kFsReadOnly);
    EXPECT_EQ(vol.open_file("/", fs::kOpenRead, f), fs::kFsPathNotFound);
}

// Game archives pass 4 GiB: reads and writes past 2 GiB and 4 GiB land at their offsets (a
// seek through a 32-bit long, as Windows' fseek takes, wrapped them), and the size set past
// them holds. The file is sparse.
TEST(FsVolume, HostFilesReadAndWritePastFourGibibytes) {
    sfs::path root = scratch("vol");
    // 5 GiB + 12345 is 5368721465. Cut to 32 bits it would become 1 GiB + 12345, a valid but wrong
    // place in the file.
    const uint64_t far = (5ull << 30) + 12345;
    write_file(root / "big.bin", "head");
    fs::Volume vol(root);
    std::shared_ptr<fs::VFile> f;
    ASSERT_EQ(vol.open_file("/big.bin", fs::kOpenRead | fs::kOpenWrite, f), 0u);
    ASSERT_EQ(f->set_size(far + 16), 0u);
    uint64_t size = 0;
    EXPECT_EQ(f->get_size(&size), 0u);
    EXPECT_EQ(size, far + 16);
    // The first offset no longer fits a signed 32-bit value. The second would wrap to 3 and
    // overwrite the last letter of "head", which the check after the loop would show.
    for (uint64_t at : {uint64_t(2ull << 30) + 7, uint64_t(4ull << 30) + 3, far}) {
        ASSERT_EQ(f->write(at, "mark", 4), 0u) << at;
        char buf[4] = {};
        uint64_t got = 0;
        ASSERT_EQ(f->read(at, buf, 4, &got), 0u) << at;
        EXPECT_EQ(std::string(buf, got), "mark") << at;
    }
    char head[4] = {};
    uint64_t got = 0;
    ASSERT_EQ(f->read(0, head, 4, &got), 0u);
    EXPECT_EQ(std::string(head, got), "head") << "a wrapped seek would have written over the start";
    // The volume's handle is dropped first, then the tail is read with a plain ifstream. A read
    // and a write that were wrong in the same way would agree with each other above, but not with
    // this one.
    f.reset();
    std::ifstream in(root / "big.bin", std::ios::binary);
    in.seekg(std::streamoff(far));
    std::string tail(4, '\0');
    in.read(tail.data(), 4);
    EXPECT_EQ(tail, "mark");
}
