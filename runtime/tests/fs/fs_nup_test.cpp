// The .nup reader: each check on a crafted file with its exact message, and a well-formed
// package read back field by field.
#include <gtest/gtest.h>

#include "fs_test_support.h"
#include "nup_builder.h"
#include "services/fs/nup_reader.h"
#include "services/fs/romfs_image.h"
#include "services/fs/romfs_tree.h"
#include "support/log_capture.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zstd.h>

#include <cstring>
#include <fstream>

namespace fs = zelk::services::fs;
namespace sfs = std::filesystem;

namespace {

// The expected texts are spelled out here and compared whole, so a change of wording in the reader
// has to be made in this list too.
const char kTruncated[] = "The .nup file is truncated.";
const char kTooSmall[] = "This file is too small to be a .nup package.";
const char kWrongHeader[] = "This is not a .nup package (wrong header).";
const char kFeatures[] = "This .nup uses features this launcher does not know.";
const char kSizeMismatch[] = "The .nup file is damaged or incomplete (size mismatch).";
const char kTocInvalid[] = "The .nup table of contents is invalid.";
const char kStringsOut[] = "The .nup string table is out of bounds.";
const char kNameOut[] = "A name in the .nup is out of bounds.";
const char kFileOut[] = "A file's data in the .nup lies outside the package.";
const char kPackedTooLarge[] = "A packed file in the .nup is larger than 4 GiB.";

// Reads bytes written to a file; the message, or "" on success.
std::string read_message(const std::string& bytes, fs::NupPackage* out = nullptr) {
    sfs::path p = fstest::scratch("pkg") / "game.nup";
    fstest::write_file(p, bytes);
    fs::NupPackage pkg;
    std::string error;
    bool ok = fs::nup_read(p.string(), pkg, &error);
    // The in-memory form runs the same checks.
    fs::NupPackage mem;
    std::string mem_error;
    // Both readers get the same bytes and must agree on the outcome and on the message. A check
    // added to one of them alone fails in the tests that reach it.
    bool mem_ok =
        fs::nup_read_memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), mem, &mem_error);
    EXPECT_EQ(ok, mem_ok);
    EXPECT_EQ(error, mem_error);
    // Handed over on failure as well, so a caller should look at the returned message before using
    // the package.
    if (out) *out = std::move(pkg);
    return ok ? std::string() : error;
}

// A table with a string area and one folder whose name is given by offset and length, so a row can
// place the name exactly at the edge of the area or beyond it.
nupb::Toc one_named_folder(const std::string& strings, uint32_t off, uint32_t len) {
    nupb::Toc t;
    t.strings = strings;
    t.folders.push_back({off, len, 0, 0});
    return t;
}

// The file has no name (offset and length 0), so the name check passes and the outcome depends on
// its sizes and offset.
nupb::Toc one_file(const nupb::File& f) {
    nupb::Toc t;
    t.files.push_back(f);
    return t;
}

} // namespace

TEST(FsNupReader, HeaderChecksInOrder) {
    using nupb::header;
    std::string good_toc = nupb::Toc{}.bytes();
    // The rows follow the order of the checks, and some break a later rule too. The flags row also
    // has a package size of 0, yet must report the features. In the overflow row the offset 2^64 -
    // 5 plus 48 wraps to 43, which would look in range if the sum were trusted.
    struct Case {
        const char* what;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"127 bytes", std::string(127, 'N'), kTooSmall},
        {"empty file", "", kTooSmall},
        {"wrong magic", std::string("NUP\x02", 4) + std::string(124, '\0'), kWrongHeader},
        {"package_size 0", header(0, 0, 0), kSizeMismatch},
        {"feature flags before the size check", header(0, 0, 0, 0x100), kFeatures},
        {"package_size larger", header(128, good_toc.size(), 129 + good_toc.size()) + good_toc,
         kSizeMismatch},
        {"toc past the end", header(130, good_toc.size(), 128 + good_toc.size()) + good_toc, kSizeMismatch},
        {"toc_size over 1 GiB", header(128, 0x40000001, 128 + good_toc.size()) + good_toc, kSizeMismatch},
        {"offset + size overflows", header(~0ull - 4, 48, 128 + good_toc.size()) + good_toc, kSizeMismatch},
        {"toc under 4 bytes", header(128, 3, 131) + "TOC", kTocInvalid},
        {"wrong toc magic", header(128, 48, 176) + std::string(48, '\0'), kTocInvalid},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_message(c.bytes), c.message) << c.what;
}

TEST(FsNupReader, MissingFileNamesThePathAndTheSystemText) {
    // The scratch folder exists and the file does not, which fixes the system's text at the end of
    // the message.
    std::string path = (fstest::scratch("none") / "absent.nup").string();
    fs::NupPackage pkg;
    std::string error;
    EXPECT_FALSE(fs::nup_read(path, pkg, &error));
    EXPECT_EQ(error, "cannot open " + path + ": No such file or directory");
}

TEST(FsNupReader, TableChecks) {
    nupb::Toc counts_only;
    // Cut straight after the two eight-byte fields at 24 and 32, which hold the offset and size of
    // the strings. The string range must be refused before anything after byte 40 is read.
    std::string toc40 = counts_only.bytes().substr(0, 40);
    nupb::put(toc40, 24, 48, 8); // strings at 48, size 0: past the 40-byte table

    nupb::Toc odd;
    odd.strings_offset = 50;
    // The extra bytes keep offset 50 inside the table, so being no multiple of 4 is the one thing
    // wrong with it.
    std::string odd_bytes = odd.bytes() + std::string(8, '\0');

    nupb::Toc early; // strings placed inside the file entries
    early.files.push_back({});
    // The entries begin at 48, so with one file the strings would start on top of it. Their size
    // is 0, which keeps them within the table and leaves the overlap as the fault to find.
    early.strings_offset = 48;
    early.strings_size = 0;

    nupb::Toc huge_titles;
    // More titles than the table could hold: the reader has to compare the count with the bytes
    // present before it makes room for that many.
    huge_titles.title_count = 0xFFFFFFFF;

    nupb::Toc kind_cut; // the table ends just before a title's kind byte
    kind_cut.titles.push_back({});
    std::string kind_cut_bytes = kind_cut.bytes().substr(0, 48 + 24);
    // Points the strings at the new end of the table with size 0. Otherwise the string check would
    // fail first and the cut entry would not be reached.
    nupb::put(kind_cut_bytes, 24, 48 + 24, 8);
    nupb::put(kind_cut_bytes, 32, 0, 8);

    nupb::Toc compression_cut; // ... or before a file's compression byte
    compression_cut.files.push_back({});
    std::string compression_cut_bytes = compression_cut.bytes().substr(0, 48 + 64);
    nupb::put(compression_cut_bytes, 24, 48 + 64, 8);
    nupb::put(compression_cut_bytes, 32, 0, 8);

    nupb::Toc strings_out;
    strings_out.strings = "abcd";
    // Claims five bytes where the table has four.
    strings_out.strings_size = 5;

    // Limits are tested from both sides: in "abcd" a name at 1 of length 3 ends at 4 and passes,
    // while length 4 ends at 5 and fails. A packed file of exactly 4 GiB passes and one byte more
    // does not. A stored file must have equal sizes, a packed one need not.
    struct Case {
        const char* what;
        std::string toc;
        const char* message;
    } cases[] = {
        {"strings beyond a 40-byte table", toc40, kStringsOut},
        {"counts cut short", counts_only.bytes().substr(0, 36), kTruncated},
        {"strings_offset not a multiple of 4", odd_bytes, kTocInvalid},
        {"strings before the end of the entries", early.bytes(), kTocInvalid},
        {"title count 4294967295", huge_titles.bytes(), kTruncated},
        {"kind byte past the table", kind_cut_bytes, kTruncated},
        {"compression byte past the table", compression_cut_bytes, kTruncated},
        {"string table one byte too long", strings_out.bytes(), kStringsOut},
        {"name ends at the table's end", one_named_folder("abcd", 1, 3).bytes(), ""},
        {"name one byte further", one_named_folder("abcd", 1, 4).bytes(), kNameOut},
        {"name offset far out", one_named_folder("abcd", 0xFFFFFFFF, 0xFFFFFFFF).bytes(), kNameOut},
        {"stored bytes past the package", one_file({0, 0, 1ull << 40, 128, 1ull << 40, 1}).bytes(), kFileOut},
        {"stored size that wraps", one_file({0, 0, 0, 128, ~0ull - 0x1FF, 0}).bytes(), kFileOut},
        {"offset past the package", one_file({0, 0, 0, 1ull << 40, 0, 0}).bytes(), kFileOut},
        {"stored file of another size", one_file({0, 0, 1ull << 40, 128, 0, 0}).bytes(), kSizeMismatch},
        {"packed file over 4 GiB", one_file({0, 0, (1ull << 32) + 1, 128, 0, 1}).bytes(), kPackedTooLarge},
        {"packed file of 4 GiB", one_file({0, 0, 1ull << 32, 128, 0, 1}).bytes(), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_message(nupb::package(c.toc)), c.message) << c.what;
}

TEST(FsNupReader, ATableOfExactlyOneGibibyteIsAccepted) {
    // A sparse file: the table is all zero but its magic, counts 0, strings at 48 of size 0.
    sfs::path p = fstest::scratch("big") / "big.nup";
    // The largest table size accepted; the second half of the test goes one byte over it.
    const uint64_t toc_size = 0x40000000;
    std::string toc = nupb::Toc{}.bytes();
    {
        std::string head = nupb::header(128, toc_size, 128 + toc_size) + toc;
        fstest::write_file(p, head);
        // Growing the file this way fills the rest with zeros without building a gigabyte in
        // memory, and many file systems use no disk space for it either.
        sfs::resize_file(p, 128 + toc_size);
    }
    fs::NupPackage pkg;
    std::string error;
    EXPECT_TRUE(fs::nup_read(p.string(), pkg, &error)) << error;
    // The listing runs from the end of the (empty) entries to the strings: none here.
    EXPECT_TRUE(pkg.listing.empty());
    // The header and the file both grow by the one byte, so all the sizes still agree and the
    // mismatch message can come from nothing but the 1 GiB limit.
    fstest::write_file(p, nupb::header(128, toc_size + 1, 128 + toc_size + 1) + toc);
    sfs::resize_file(p, 128 + toc_size + 1);
    EXPECT_FALSE(fs::nup_read(p.string(), pkg, &error));
    EXPECT_EQ(error, kSizeMismatch);
}

TEST(FsNupReader, WellFormedPackageReadsBack) {
    nupb::Toc t;
    // Names are slices of this area: "romfs" is 0 to 4, "data.bin" is 5 to 12, and the last five
    // bytes from 13 are the broken name.
    t.strings = "romfsdata.bin\xC3\x28x\xE2\x82";
    // 0xFFFFFFFF in a folder field means that the title has no such folder; here the exefs is
    // absent and the romfs is folder 1.
    t.titles.push_back({0x0100AAAA00000000ull, 0, 0xFFFFFFFF, 1, 0, 0});
    t.titles.push_back({0xABC, 0, 0xFFFFFFFF, 0xFFFFFFFF, 65536, 3}); // an unknown kind stays
    t.folders.push_back({0, 0, 0, 1});                                // root: one child (folder 1)
    t.folders.push_back({0, 5, 1, 2});                                // "romfs": files 0 and 1
    t.files.push_back({5, 8, 4, 128, 4, 0});                          // "data.bin"
    t.files.push_back({13, 5, 0, 0, 0, 1});                           // invalid UTF-8 name
    // Children are numbered with the folders first and the files after them. With two folders, 1
    // is the folder "romfs" and 2 and 3 are files 0 and 1. A folder's last two numbers are the
    // start and length of its run in this list.
    t.listing = {1, 2, 3};
    fs::NupPackage pkg;
    std::string toc = t.bytes();
    ASSERT_EQ(read_message(nupb::package(toc, "DATA"), &pkg), "");
    ASSERT_EQ(pkg.titles.size(), 2u);
    EXPECT_EQ(pkg.titles[0].title_id, 0x0100AAAA00000000ull);
    EXPECT_EQ(pkg.titles[0].romfs_folder, 1u);
    EXPECT_EQ(pkg.titles[0].exefs_folder, 0xFFFFFFFFu);
    EXPECT_EQ(pkg.titles[1].kind, 3);
    EXPECT_EQ(pkg.titles[1].version, 65536u);
    ASSERT_EQ(pkg.folders.size(), 2u);
    EXPECT_EQ(pkg.folders[1].name, "romfs");
    EXPECT_EQ(pkg.folders[1].first, 1u);
    ASSERT_EQ(pkg.files.size(), 2u);
    EXPECT_EQ(pkg.files[0].name, "data.bin");
    EXPECT_EQ(pkg.files[0].data_offset, 128u);
    // C3 is not followed by a continuation byte, so it becomes one replacement and the "(" after
    // it survives. The cut E2 82 at the end becomes one more.
    EXPECT_EQ(pkg.files[1].name, "\xEF\xBF\xBD(x\xEF\xBF\xBD");
    EXPECT_EQ(pkg.files[1].compression, 1);
    EXPECT_EQ(pkg.listing, (std::vector<uint32_t>{1, 2, 3}));
    // The header's 128 bytes, the 4 of "DATA" and the table.
    EXPECT_EQ(pkg.package_size, 128 + 4 + toc.size());
    // The first and last of the sixteen bytes, which shows that the whole identity was copied from
    // its right place.
    EXPECT_EQ(pkg.identity[0], 0xA0);
    EXPECT_EQ(pkg.identity[15], 0xAF);
    ASSERT_TRUE(pkg.stream);
    char buf[4];
    // Offsets count from the start of the package, not of the data: 128 is the first byte after
    // the header. The package keeps its stream open for such later reads.
    EXPECT_TRUE(pkg.stream->read_at(128, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "DATA");
}

TEST(FsNupReader, InvalidUtf8BecomesOneReplacementPerSequence) {
    // EF BF BD is the replacement character in UTF-8. The literal before "A" is split because A is
    // a hex digit and would otherwise be read as part of the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"\xC3\x28", "\xEF\xBF\xBD("},
        {"\xE2\x82", "\xEF\xBF\xBD"}, // a cut sequence is one unit
        {"\xF0\x9F\x98"
         "A",
         "\xEF\xBF\xBD"
         "A"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                 // a surrogate: three units
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                 // an overlong form
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // past U+10FFFF
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(fs::utf8_lossy(in), want);
}

// A packed file's declared size is not an allocation: the output grows with what its stream
// yields, and a stream that yields more or less than declared reads as an error. Run in a
// child whose address space is bounded, so trusting the declared 4 GiB cannot pass.
TEST(FsNupImage, PackedFilesUnpackOnlyWhatTheirStreamYields) {
    const std::string text = "hello, packed world";
    // ZSTD_compressBound gives room enough for any input of this length; the frame is cut to its
    // real size after compression.
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    const size_t packed = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3);
    if (ZSTD_isError(packed)) GTEST_SKIP() << "this build has no zstd (the Windows cross build's stand-in)";
    frame.resize(packed);
    // The text has 19 bytes. "short.bin" therefore declares 20 and "long.bin" 18 around the same
    // valid frame. The two huge entries declare 4 GiB, one over two bytes that are no frame at all
    // and one over the small frame.
    struct Case {
        const char* name;
        uint64_t declared;
        std::string body;
        bool reads;
    } cases[] = {
        {"exact.bin", text.size(), frame, true},      {"short.bin", text.size() + 1, frame, false},
        {"long.bin", text.size() - 1, frame, false},  {"huge.bin", 1ull << 32, "ab", false},
        {"huge_frame.bin", 1ull << 32, frame, false},
    };
    nupb::Toc t;
    t.titles.push_back({0x0100AAAA00000000ull, 0, 0xFFFFFFFF, 1, 0, 0});
    std::string data;
    for (const Case& c : cases) {
        const uint32_t name_offset = uint32_t(t.strings.size());
        t.strings += c.name;
        // The offset is taken before the body is appended below, so it points at where this body
        // will start, after the 128-byte header.
        t.files.push_back(
            {name_offset, uint32_t(std::strlen(c.name)), c.declared, 128 + data.size(), c.body.size(), 1});
        data += c.body;
    }
    t.folders.push_back({0, 0, 0, 1});                          // root: the romfs folder
    t.folders.push_back({0, 0, 1, uint32_t(std::size(cases))}); // romfs: every file
    t.listing = {1};
    // There are two folders, so file i is number 2 + i in the listing.
    for (uint32_t i = 0; i < std::size(cases); ++i)
        t.listing.push_back(2 + i);
    const sfs::path nup = fstest::scratch("packed") / "game.nup";
    fstest::write_file(nup, nupb::package(t.bytes(), data));

    fs::RomfsSources sources;
    sources.game = nup;
    // In place before the image is built, because the messages checked below are logged during the
    // scan.
    qorn_test::LogCapture log(zelk::LOG_INFO,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    auto image = fs::RomfsImage::build(fs::scan_romfs_tree(sources));
    ASSERT_TRUE(image);
    // A declared size that is not the frame's is named at the scan (it was silent until a read).
    for (const Case& c : cases) {
        // "huge.bin" expects no message although it declares the wrong size: its bytes are no
        // frame, so there is no real size to name. The check works both ways, and "exact.bin" must
        // stay silent too.
        const bool differs = c.body == frame && c.declared != text.size();
        EXPECT_EQ(log.has(std::string("the entry ") + c.name + " says " + std::to_string(c.declared) +
                          " bytes, its data unpacks to " + std::to_string(text.size())),
                  differs)
            << c.name << "\n"
            << log.text();
    }
    // 0 when the file reads as the case says, else which check failed.
    auto check = [&](const Case& c) {
        auto e = image->find_file(std::string("/") + c.name);
        if (!e) return 10;
        // The buffer is as long as the text, so even a 4 GiB entry is asked for just 19 bytes.
        // What the child's memory limit tests is what the image allocates by itself to answer
        // that.
        std::string got(text.size(), '\0');
        uint64_t n = 0;
        const bool ok = image->read(e->offset, got.data(), std::min<uint64_t>(got.size(), e->size), &n);
        // A read that was meant to fail and did ends the check here with 0 below, without looking
        // at the buffer.
        if (ok != c.reads) return 11;
        if (ok && got != text) return 12;
        return 0;
    };
    for (const Case& c : cases) {
#ifdef _WIN32
        // No address-space bound here (a job object's limit would need a child of its own):
        // the results are still checked.
        EXPECT_EQ(check(c), 0) << c.name;
#else
        // The child inherits the finished image, so the parent builds it once. The limit is set in
        // the child and leaves the rest of the test run unaffected.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::ifstream status("/proc/self/status");
            uint64_t vm_kb = 0;
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoull(line.substr(7));
            // VmSize is in KiB, and the shift makes it bytes. One GiB on top of what is already
            // mapped leaves room for honest work but not for an allocation of the declared 4 GiB.
            const rlimit bound{(vm_kb << 10) + (1ull << 30), RLIM_INFINITY};
            setrlimit(RLIMIT_AS, &bound);
            // Leaves at once with the check's number as exit status. A plain return or exit would
            // let the child run on into the test framework or flush buffers copied from the
            // parent.
            _exit(check(c));
        }
        int status = 0;
        waitpid(child, &status, 0);
        // A child that dies of a signal, such as an abort after a failed allocation, counts as a
        // failure too. The raw status is printed: with the usual Linux encoding, a check that
        // returned 11 shows as 2816, which is 11 times 256.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " " << status;
#endif
    }
}
