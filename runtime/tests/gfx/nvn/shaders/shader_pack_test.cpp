// The shader pack: written, checked by an outside reader (Python, dd, zstd), opened, read from
// the file and from memory, and refused or partly used when malformed.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "diag/load_samples.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_pack.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

using namespace zelk::nvn;
using qorn_test::LogCapture;
namespace fs = std::filesystem;

namespace {

// Sixteen lower-case hex digits padded with zeros, the form of a shader key: key_of(2) is
// "0000000000abc002". The buffer has one byte more for the terminator.
std::string key_of(int i) {
    char k[17];
    std::snprintf(k, sizeof k, "%016x", 0xabc000 + i);
    return k;
}

std::vector<uint8_t> module_bytes(int i, size_t words) {
    std::vector<uint8_t> b(words * 4);
    for (size_t w = 0; w < words; ++w) {
        uint32_t v = w == 0 ? 0x07230203u : uint32_t(i * 7919 + w % 13);
        std::memcpy(b.data() + 4 * w, &v, 4);
    }
    return b;
}

// A shader folder on disk: one .spv file per key and a results.tsv with a line for each. Tests
// open it several times, and each open gives a new cache, as a new start of the runtime would.
struct Folder {
    fs::path dir;
    std::vector<std::string> keys;
    explicit Folder(const char* name, int count, const char* extra_line = "") {
        dir = qorn_test::scratch_dir(name) / "spirv";
        fs::create_directories(dir);
        std::string tsv = "key\tresources\tnote\n";
        for (int i = 0; i < count; ++i) {
            keys.push_back(key_of(i));
            // The note differs from line to line. A pack entry stores the hash of its line, so
            // each entry's hash belongs to one shader.
            tsv += keys.back() + "\t\tline " + std::to_string(i) + "\n";
            // Lengths differ too: module 0 has 64 words (256 bytes) and module 2 has 96 (384
            // bytes).
            auto b = module_bytes(i, 64 + 16 * i);
            std::ofstream(dir / (keys.back() + ".spv"), std::ios::binary)
                .write(reinterpret_cast<const char*>(b.data()), long(b.size()));
        }
        tsv += extra_line;
        std::ofstream(dir / "results.tsv", std::ios::binary) << tsv;
    }
    std::unique_ptr<ShaderCache> open() const {
        zelk::set_setting("nvn", "shader_order", ""); // the writers here are called by the tests
        auto c = make_shader_cache();
        EXPECT_TRUE(open_shader_cache(*c, dir.string()));
        return c;
    }
    std::string pack() const { return pack_path(dir.string(), ""); }
};

// Runs the Python checker on a pack and its folder and returns what it printed without the
// trailing newlines, so a good pack of five entries gives exactly "ok 5".
std::string check_pack(const std::string& pack, const fs::path& folder) {
    std::string out =
        qorn_test::run("python3 " QORN_TEST_DIR "/pack_check.py " + pack + " " + folder.string());
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A file that cannot be opened reads as empty, so a comparison with real content or a size fails
// instead of passing by chance.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A pack built here, entry by entry, to feed the reader malformed fields.
struct RawEntry {
    // Has to be 16 characters long, because raw_pack copies exactly that many bytes without
    // looking at the length.
    std::string key;
    // The hash is that of the shader's line in results.tsv. The offset counts from the start of
    // the file, so the first blob is at 32, just after the header.
    uint64_t hash, offset;
    // The size of the blob in the file, then the size of the SPIR-V it unpacks to, both in bytes.
    uint32_t stored, spirv;
};
// Lays out a pack as a 32-byte header, the blobs, and a table of 40-byte entries at the end. With
// 100 bytes of data and two entries the table starts at 132 and the file is 212 bytes long. Entry
// fields are written as given, without any check.
std::vector<uint8_t> raw_pack(const std::vector<uint8_t>& data, const std::vector<RawEntry>& entries) {
    std::vector<uint8_t> p(32);
    std::memcpy(p.data(), "NXSPACK1", 8);
    uint32_t version = 2, count = uint32_t(entries.size());
    uint64_t table = 32 + data.size();
    std::memcpy(p.data() + 8, &version, 4);
    std::memcpy(p.data() + 12, &count, 4);
    std::memcpy(p.data() + 16, &table, 8);
    p.resize(32 + data.size() + 40 * entries.size());
    // The data() of an empty vector may be null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (!data.empty()) std::memcpy(p.data() + 32, data.data(), data.size());
    size_t at = 32 + data.size();
    for (const RawEntry& e : entries) {
        uint8_t r[40];
        std::memcpy(r, e.key.data(), 16);
        std::memcpy(r + 16, &e.hash, 8);
        std::memcpy(r + 24, &e.offset, 8);
        std::memcpy(r + 32, &e.stored, 4);
        std::memcpy(r + 36, &e.spirv, 4);
        std::memcpy(p.data() + at, r, 40);
        at += 40;
    }
    return p;
}

// A zstd frame with the content checksum, as the writer makes them.
std::vector<uint8_t> checked_frame(const std::vector<uint8_t>& bytes) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    // Adds a checksum of the unpacked bytes to the end of the frame, so zstd reports an error when
    // changed bytes unpack to something else.
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    std::vector<uint8_t> frame(ZSTD_compressBound(bytes.size()));
    // The buffer starts at the worst-case size. The call returns the real length, and the resize
    // trims the frame to it.
    frame.resize(ZSTD_compress2(c, frame.data(), frame.size(), bytes.data(), bytes.size()));
    ZSTD_freeCCtx(c);
    return frame;
}

void write_file(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
}

} // namespace

TEST(ShaderPack, WrittenPackPassesTheOutsideCheckAndIsReadBack) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    Folder folder("write", 6);
    auto cache = folder.open();
    // Eight names go in: six keys, a repeat and a string that is no key. One of the six then loses
    // its .spv file, which leaves the five entries expected below.
    cache->pack_list = folder.keys;
    cache->pack_list.push_back(folder.keys[0]);         // again: written once
    cache->pack_list.push_back("../../etc/passwd00");   // not a key
    fs::remove(folder.dir / (folder.keys[5] + ".spv")); // unreadable: skipped and listed
    // The writer's own thread lowers its priority; a caller on another thread keeps its own (and
    // so do the programs it starts afterwards, such as the check below).
    const uint64_t self = zelk::platform::current_thread_id();
    const int priority = zelk::platform::thread_priority(self);
    // The count of missing shaders, 8 here, decides whether the writer waits first. It is far
    // below the 500 at which the preload test sees a wait, so this call writes at once.
    ASSERT_TRUE(write_shader_pack(*cache, cache->pack_list.size()));
    EXPECT_EQ(zelk::platform::thread_priority(self), priority);
    std::string fresh = pack_path(folder.dir.string(), ".new");
    EXPECT_EQ(check_pack(fresh, folder.dir), "ok 5");
    // One 16-character key and one byte more: only the key without a readable file is listed, not
    // the string that is no key.
    EXPECT_EQ(file_bytes(pack_path(folder.dir.string(), ".skip")).size(), 17u);
    EXPECT_TRUE(log.has("(0 from preload.pack, 5 compressed, 1 skipped)"));
    EXPECT_FALSE(fs::exists(pack_path(folder.dir.string(), ".tmp")));

    // The next start moves it into place and serves the shaders from it.
    auto next = folder.open();
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(next->pack_index.size(), 5u);
    EXPECT_TRUE(log.has("shader pack: preload.pack has 5 shaders"));
    std::vector<uint8_t> bytes;
    // Starts as the other value, so the check below shows that the read itself set it.
    LoadSource source = kSpvFile;
    ASSERT_TRUE(read_pack_entry(*next, folder.keys[2], bytes, source));
    EXPECT_EQ(source, kPackFile);
    // Module 2 was made with 64 + 16 * 2 words.
    EXPECT_EQ(bytes, module_bytes(2, 64 + 32));
    // The image has to be made before the pack is read into it. From then on the same call is
    // served from memory, as the second read shows.
    make_pack_image(*next);
    read_shader_pack(*next);
    EXPECT_TRUE(log.has(", kept in memory"));
    // The read is a start-up milestone of the boot timeline.
    zelk::diag::log_boot_timeline();
    EXPECT_TRUE(log.has("shader pack read ")) << log.text();
    ASSERT_TRUE(read_pack_entry(*next, folder.keys[2], bytes, source));
    EXPECT_EQ(source, kPackMemory);
    EXPECT_EQ(bytes, module_bytes(2, 64 + 32));
    // One read from the file and one from memory. Reading the whole pack into memory adds nothing
    // to this count.
    EXPECT_EQ(next->pack_reads.load(), 2u);

    // A rewrite copies still-valid blobs unchanged.
    next->pack_list = folder.keys;
    ASSERT_TRUE(write_shader_pack(*next, 1));
    EXPECT_TRUE(log.has("(5 from preload.pack, 0 compressed, 1 skipped)"));
    EXPECT_EQ(check_pack(fresh, folder.dir), "ok 5");
}

TEST(ShaderPack, MalformedPacksAreRefusedOrPartlyUsed) {
    Folder folder("malformed", 3);
    auto probe = folder.open();
    // Computes the hash a valid entry needs, from the line as the cache holds it. The probe is
    // opened for this alone, before there is any pack.
    auto hash = [&](int i) { return fnv1a64(probe->results_line(folder.keys[size_t(i)])); };
    auto spv = module_bytes(0, 64);
    const std::vector<uint8_t> frame = checked_frame(spv);
    uint32_t st = uint32_t(frame.size());
    struct Case {
        const char* what;
        // In "sizes", the unpacked sizes are 0, 6 (not whole words) and 67108868, four bytes over
        // the 64 MiB that "largest" shows is still allowed. In "wrapping offset", the offset 2^64
        // - 9 plus 16 bytes overflows to 7, which would pass a plain comparison with the file
        // size, and the second entry has a stored size of zero.
        std::vector<RawEntry> entries;
        // The table has to end exactly where the file does, so one byte more or less makes the
        // reader refuse the whole pack. A bad entry, by contrast, costs only itself.
        int size_change;
        // Where the text ends in a newline, it also asserts that no "translated again since" part
        // follows, so no entry was dropped. The "largest" case is counted at 64 MiB although its
        // blob unpacks to 256 bytes: opening goes by the table and does not unpack.
        const char* line;
    } cases[] = {
        {"valid", {{folder.keys[0], hash(0), 32, st, 256}}, 0, "has 1 shaders (0 MiB of SPIR-V in 0 MiB)\n"},
        {"one byte longer", {{folder.keys[0], hash(0), 32, st, 256}}, 1, "is not a pack this runtime reads"},
        {"one byte shorter",
         {{folder.keys[0], hash(0), 32, st, 256}},
         -1,
         "is not a pack this runtime reads"},
        {"empty", {}, 0, "has 0 shaders (0 MiB of SPIR-V in 0 MiB)\n"},
        {"sizes",
         {{folder.keys[0], hash(0), 32, st, 0},
          {folder.keys[1], hash(1), 32, st, 6},
          {folder.keys[2], hash(2), 32, st, 67108868}},
         0,
         "has 0 shaders (0 MiB of SPIR-V in 0 MiB), 3 translated again since"},
        {"largest",
         {{folder.keys[0], hash(0), 32, st, 67108864}},
         0,
         "has 1 shaders (64 MiB of SPIR-V in 0 MiB)\n"},
        {"wrapping offset",
         {{folder.keys[0], hash(0), ~0ull - 8, 16, 256}, {folder.keys[1], hash(1), 32, 0, 256}},
         0,
         "has 0 shaders (0 MiB of SPIR-V in 0 MiB), 2 translated again since"},
        {"changed line",
         {{folder.keys[0], hash(0) ^ 1, 32, st, 256}},
         0,
         "has 0 shaders (0 MiB of SPIR-V in 0 MiB), 1 translated"},
        {"duplicate key",
         {{folder.keys[0], hash(0), 32, st, 256}, {folder.keys[0], hash(0), 32, st, 512}},
         0,
         "has 1 shaders (0 MiB of SPIR-V in 0 MiB)\n"},
        {"not a key",
         {{"../../../../x.sp", hash(0), 32, st, 256}},
         0,
         "has 0 shaders (0 MiB of SPIR-V in 0 MiB), 1 translated"},
    };
    for (const Case& c : cases) {
        LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
        std::vector<uint8_t> p = raw_pack(c.entries.empty() ? std::vector<uint8_t>{} : frame, c.entries);
        if (c.size_change > 0) p.push_back(0);
        if (c.size_change < 0) p.pop_back();
        // Written under the final name and not as ".new", so the open below reads it where it is.
        write_file(folder.pack(), p);
        auto cache = folder.open();
        EXPECT_TRUE(log.has(std::string("shader pack: preload.pack ") + c.line)) << c.what << "\n"
                                                                                 << log.text();
        if (std::string(c.what) == "duplicate key") {
            // The first entry of a key wins. The second claims 512 bytes, which the blob would not
            // unpack to, so the read below also depends on this.
            EXPECT_EQ(cache->pack_index.at(folder.keys[0]).spirv_size, 256u);
            std::vector<uint8_t> bytes;
            LoadSource source;
            ASSERT_TRUE(read_pack_entry(*cache, folder.keys[0], bytes, source));
            EXPECT_EQ(bytes, spv);
        }
    }
    // A '\r' before the line end does not change the line's hash.
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    std::ifstream tsv_in(folder.dir / "results.tsv", std::ios::binary);
    std::string tsv((std::istreambuf_iterator<char>(tsv_in)), {});
    std::string crlf;
    for (char ch : tsv)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    // The probe was opened on the text with plain line ends, so the pack made below carries the
    // hash of the line without '\r'. The entry is used only if the reader drops that byte before
    // hashing.
    std::ofstream(folder.dir / "results.tsv", std::ios::binary) << crlf;
    write_file(folder.pack(), raw_pack(frame, {{folder.keys[0], hash(0), 32, st, 256}}));
    folder.open();
    EXPECT_TRUE(log.has("preload.pack has 1 shaders (0 MiB of SPIR-V in 0 MiB)\n"));
}

// Flipped bytes in one entry: the entry fails its checksum, the shader is read from its intact
// .spv file, and the next pack holds the entry made again from the file instead of the damaged
// copy (it used to fail "truncated instruction" at every start). A version 1 pack, whose
// entries carry no checksum, is not read at all: the .spv files are, and a new pack is written.
TEST(ShaderPack, ADamagedEntryIsReadFromItsFileAndMadeAgain) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    Folder folder("damaged", 4);
    auto cache = folder.open();
    cache->pack_list = folder.keys;
    ASSERT_TRUE(write_shader_pack(*cache, folder.keys.size()));
    auto next = folder.open();
    ASSERT_EQ(next->pack_index.size(), 4u);
    // Taken while the pack is intact, to know where the entry's blob lies in the file.
    const PackSlot slot = next->pack_index.at(folder.keys[1]);
    // Closes the cache before the file is changed under it.
    next.reset();
    {
        // Both in and out are needed: with out alone the stream would empty the file.
        std::fstream f(folder.pack(), std::ios::in | std::ios::out | std::ios::binary);
        // The middle of the blob. Two bytes are overwritten in place, so offsets, sizes and the
        // table stay right and only the content is wrong. A blob of 60 bytes at offset 32 would be
        // hit at 62.
        f.seekp(std::streamoff(slot.data_offset + slot.stored_size / 2));
        const char flipped[2] = {'\x5a', '\xa5'};
        f.write(flipped, 2);
    }
    next = folder.open();
    std::vector<uint8_t> bytes;
    LoadSource source = kSpvFile;
    EXPECT_FALSE(read_pack_entry(*next, folder.keys[1], bytes, source));
    EXPECT_TRUE(log.has("shader pack: the entry of " + folder.keys[1] + " is damaged (")) << log.text();
    ASSERT_TRUE(use_edited_shader(*next, folder.keys[1], bytes, &source));
    EXPECT_EQ(source, kSpvFile);
    EXPECT_EQ(bytes, file_bytes((folder.dir / (folder.keys[1] + ".spv")).string()));
    ASSERT_TRUE(read_pack_entry(*next, folder.keys[2], bytes, source)) << "the other entries stay";
    next->pack_list = folder.keys;
    // Three entries are copied as they are. The damaged one must not be, so it is compressed again
    // from its .spv file, which makes the 3 and 1 below.
    ASSERT_TRUE(write_shader_pack(*next, 0));
    EXPECT_TRUE(log.has("(3 from preload.pack, 1 compressed, 0 skipped)")) << log.text();
    EXPECT_EQ(check_pack(pack_path(folder.dir.string(), ".new"), folder.dir), "ok 4");

    auto spv = module_bytes(0, 64);
    std::vector<uint8_t> old = raw_pack(checked_frame(spv), {{folder.keys[0], 0, 32, 0, 256}});
    // The version is a little-endian 32-bit number at byte 8, so changing this one byte turns 2
    // into 1.
    old[8] = 1; // version 1
    // The write above left a ".new" file. Opening the folder would move it over the pack written
    // next, and the old version would never be seen.
    fs::remove(pack_path(folder.dir.string(), ".new"));
    write_file(folder.pack(), old);
    folder.open();
    EXPECT_TRUE(
        log.has("shader pack: preload.pack is not a pack this runtime reads: the .spv files are read (and "
                "a new pack written)"));
}

// Two caches on one folder write to the same file names at the same time. Whichever finishes last,
// the result has to be one complete pack and no ".tmp" file may stay behind. Each thread uses only
// its own cache, so the files are all they share.
TEST(ShaderPack, TwoWritersLeaveOneValidPack) {
    Folder folder("writers", 24);
    auto a = folder.open();
    auto b = folder.open();
    a->pack_list = folder.keys;
    b->pack_list = folder.keys;
    std::thread ta([&] { write_shader_pack(*a, 24); });
    std::thread tb([&] { write_shader_pack(*b, 24); });
    ta.join();
    tb.join();
    EXPECT_EQ(check_pack(pack_path(folder.dir.string(), ".new"), folder.dir), "ok 24");
    EXPECT_FALSE(fs::exists(pack_path(folder.dir.string(), ".tmp")));
}
