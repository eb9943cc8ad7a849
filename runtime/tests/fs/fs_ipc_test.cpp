// The file services through real IPC messages from guest memory: "sm:" -> "fsp-srv" -> command
// 200 -> IStorage reads of the whole RomFS image (tzdata with four mods, from a folder and from
// a zstd-packed .nup), the IFile path over a host folder, and the path refusals and results of
// GetEntryType and CreateDirectory.
#include "../ipc/session_client.h"

#include <gtest/gtest.h>

#include "core/metrics.h"
#include "ipc/service_registry.h"
#include "ipc/session.h"
#include "romfs_fixture.h"
#include "services/fs/fs_read_stats.h"
#include "services/fs/fs_result.h"
#include "services/fs/fsp_service.h"
#include "services/fs/recent_files.h"
#include "services/service_families.h"
#include "support/gauges.h"

namespace fs = zelk::services::fs;
namespace sfs = std::filesystem;
using ipctest::Client;
using ipctest::Extras;
using ipctest::Reply;
using namespace romfsfx;

namespace {

constexpr uint64_t kChunk = 64 * 1024;

// Builds a request payload: eight bytes for each value, lowest byte first, whatever the host's
// byte order. The value 0x0102 becomes 02 01 followed by six zeros.
std::vector<uint8_t> u64s(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> out;
    for (uint64_t v : values)
        for (int i = 0; i < 8; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    return out;
}
// Gives 0 when fewer than eight bytes remain at the offset, so a failed reply with no data reads
// as size 0 and the loops that use it do not run.
uint64_t read64(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, 8);
    return v;
}

// 0 stands for "no handle moved"; most callers assert against it before using the handle as a
// session.
uint32_t moved_handle(const Reply& r) {
    return r.message.move_handles.empty() ? 0 : r.message.move_handles[0];
}

// sm: GetServiceHandle("fsp-srv") on a fresh "sm:" session.
uint32_t open_fsp(Client& c) {
    uint32_t sm = c.connect("sm:");
    EXPECT_NE(sm, 0u);
    // The name goes out as a fixed eight-byte field, so the seven letters are followed by one
    // zero.
    std::vector<uint8_t> name(8, 0);
    std::memcpy(name.data(), "fsp-srv", 7);
    Reply r = c.call(sm, 1, name);
    EXPECT_EQ(r.svc, 0u);
    EXPECT_EQ(r.result, 0u);
    return moved_handle(r);
}

// The whole storage, read in 64 KiB requests into one guest buffer.
std::string read_storage(Client& c, uint32_t storage) {
    Reply size = c.call(storage, 4);
    EXPECT_EQ(size.result, 0u);
    uint64_t total = read64(size.data, 0);
    uint64_t buf = ipctest::guest_alloc(kChunk);
    std::string bytes;
    for (uint64_t at = 0; at < total; at += kChunk) {
        // The last request is shortened to what is left: a storage of 150000 bytes is read as
        // 65536, 65536 and 18928.
        uint64_t n = std::min(kChunk, total - at);
        Extras e;
        // The buffer is declared at its full size even for a short last piece; the size in the
        // payload is what limits that read.
        e.b = {{buf, kChunk, 0}};
        Reply r = c.call(storage, 0, u64s({at, n}), e);
        EXPECT_EQ(r.result, 0u) << at;
        // A guest address is used here directly as a host pointer. The bytes must be copied out
        // now, since the next request writes over the same buffer.
        bytes.append(reinterpret_cast<const char*>(buf), n);
    }
    return bytes;
}

// A path written into guest memory as an X buffer.
Extras path_buffer(const std::string& bytes) {
    uint64_t at = ipctest::guest_alloc(0x1000);
    // The bytes are sent exactly as given and the declared length is their count, so the caller
    // decides whether a terminator is part of the path. They must fit the 0x1000 bytes allocated
    // above.
    std::memcpy(reinterpret_cast<void*>(at), bytes.data(), bytes.size());
    Extras e;
    e.x = {{at, uint32_t(bytes.size()), 0}};
    return e;
}
// The ordinary case: adds the terminator that path_buffer leaves to its caller.
Extras path_of(const std::string& text) {
    return path_buffer(text + std::string(1, '\0'));
}

using qorn_test::gauge;

// Shared by the folder and the .nup test. It reads the image as a guest would, unpacks it and
// compares the files with the winners worked out from the game files and the mods, so a wrong
// choice between mods shows up as a file with the wrong content.
void serve_tzdata_through_ipc(const sfs::path& romfs, const sfs::path& work,
                              std::map<std::string, sfs::path> game, const ModFixture& mods) {
    // The sources are configured before the services are registered and the first session is
    // opened, so the storage opened below is built from this test's folders.
    configure(romfs, mods.mods);
    zelk::services::register_all_services();
    Client c;
    uint32_t fsp = open_fsp(c);
    ASSERT_NE(fsp, 0u);
    Reply opened = c.call(fsp, 200, u64s({0}));
    ASSERT_EQ(opened.result, 0u);
    uint32_t storage = moved_handle(opened);
    ASSERT_NE(storage, 0u);
    // The gauge belongs to the whole process and may already have moved, so the check below
    // compares the difference and not the value.
    int64_t before = gauge("fs.bytes_read");
    std::string image = read_storage(c, storage);
    EXPECT_EQ(gauge("fs.bytes_read") - before, int64_t(image.size()));
    auto served = unpack_image(image, work / "served", [](const std::string&, const romfsr::Entry&) {});
    expect_same_files(expected_winners(std::move(game), mods), served, work);
}

} // namespace

TEST(FsIpc, RomfsFolderWithModsThroughTheStorage) {
    sfs::path work = fstest::scratch("ipc");
    ModFixture mods = make_mods(work);
    serve_tzdata_through_ipc(kTzdata, work, game_files(kTzdata), mods);
}

TEST(FsIpc, RomfsNupThroughTheStorage) {
    if (!fstest::kHostTools) GTEST_SKIP() << "packing needs the zstd command";
    sfs::path work = fstest::scratch("ipcnup");
    ModFixture mods = make_mods(work);
    auto game = game_files(kTzdata);
    sfs::path nup = pack_nup(game, work, "update london");
    write_file(work / "update_london", "update london");
    // The expected map now points at a copy of the update's text. Without this the comparison
    // would want the original London file, while the package serves the updated one.
    game["/Europe/London"] = work / "update_london";
    serve_tzdata_through_ipc(nup, work, game, mods);
}

TEST(FsIpc, EveryFileThroughIFileMatchesItsSource) {
    sfs::path work = fstest::scratch("ifile");
    Client c;
    auto volume = std::make_shared<fs::Volume>(kTzdata);
    // The file system is opened as a session of its own, without going through "sm:" or "fsp-srv",
    // so this test needs no configured RomFS.
    uint32_t fsh = zelk::ipc::open_session(fs::make_host_fs("", volume));
    ASSERT_NE(fsh, 0u);
    uint64_t buf = ipctest::guest_alloc(kChunk);
    auto game = game_files(kTzdata);
    std::map<std::string, sfs::path> served;
    for (const auto& [path, src] : game) {
        // Folded names are found too: the guest may spell a path differently.
        Reply opened = c.call(fsh, 8, ipctest::u32s({1}), path_of(folded(path)));
        ASSERT_EQ(opened.result, 0u) << path;
        uint32_t file = moved_handle(opened);
        uint64_t size = read64(c.call(file, 4).data, 0);
        std::string bytes;
        for (uint64_t at = 0; at < size; at += kChunk) {
            Extras e;
            e.b = {{buf, kChunk, 0}};
            // A full chunk is asked for even at the end of the file; the count in the reply says
            // how much of the buffer is valid. The payload is an option word, the offset and the
            // size.
            Reply r = c.call(file, 0, u64s({0, at, kChunk}), e);
            ASSERT_EQ(r.result, 0u);
            uint64_t got = read64(r.data, 0);
            bytes.append(reinterpret_cast<const char*>(buf), got);
        }
        // The leading slash has to go: joining an absolute path with the / operator of
        // std::filesystem would drop everything to its left and write outside the scratch folder.
        write_file(work / "out" / path.substr(1), bytes);
        served[path] = work / "out" / path.substr(1);
        // Closed inside the loop so that handles do not pile up over the whole set of files.
        EXPECT_EQ(ipctest::svc(c.ctx, 0x16, {file}), 0u); // CloseHandle
    }
    expect_same_files(game, served, work);
    EXPECT_NE(fs::recent_files().back().find(" fs /"), std::string::npos);
}

TEST(FsIpc, IFileReadAndGetSizeBodies) {
    sfs::path work = fstest::scratch("bodies");
    write_file(work / "f.bin", "0123456789");
    Client c;
    uint32_t fsh = zelk::ipc::open_session(fs::make_host_fs("", std::make_shared<fs::Volume>(work)));
    uint32_t file = moved_handle(c.call(fsh, 8, ipctest::u32s({1}), path_of("/f.bin")));
    ASSERT_NE(file, 0u);
    uint64_t buf = ipctest::guest_alloc(0x1000);
    int64_t kb_before = fs::fs_read_stats().bytes.load();
    Extras small;
    small.b = {{buf, 4, 0}}; // the buffer, not the asked size, bounds the read
    // Offset 3 with 100 bytes asked and 4 bytes of room: the reply counts 4, the buffer holds
    // "3456", and the statistics grow by 4, not by 100.
    Reply r = c.call(file, 0, u64s({0, 3, 100}), small);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(read64(r.data, 0), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 4), "3456");
    EXPECT_EQ(fs::fs_read_stats().bytes.load() - kb_before, 4);
    // Size 0 without a buffer reads nothing; a size without a buffer is refused.
    r = c.call(file, 0, u64s({0, 0, 0}));
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(read64(r.data, 0), 0u);
    EXPECT_EQ(c.call(file, 0, u64s({0, 0, 5})).result, fs::kFsInvalidCharacter);
    // A payload shorter than 24 bytes asks for 0 bytes.
    r = c.call(file, 0, u64s({0, 2}));
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(read64(r.data, 0), 0u);
    r = c.call(file, 4);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(read64(r.data, 0), 10u);
    Extras source;
    source.a = {{buf, 4, 0}};
    // The source buffer is valid and the size is one byte, so the refusal can come from nothing
    // but the mode the file was opened with.
    EXPECT_EQ(c.call(file, 1, u64s({0, 0, 1}), source).result, fs::kFsReadOnly); // opened for reading
}

TEST(FsIpc, PathRefusalsAndEntryResults) {
    sfs::path work = fstest::scratch("paths");
    write_file(work / "file", "x");
    sfs::create_directories(work / "dir");
    Client c;
    auto volume = std::make_shared<fs::Volume>(work);
    uint32_t fsh = zelk::ipc::open_session(fs::make_host_fs("", volume));
    // The same folder behind a second volume, created with its flag set, which makes it refuse
    // changes.
    uint32_t locked = zelk::ipc::open_session(fs::make_host_fs("", std::make_shared<fs::Volume>(work, true)));
    const uint32_t F = fs::kFsInvalidPathFormat, C = fs::kFsInvalidCharacter;
    // Terminators are written out in these rows so that "/no-terminator" can go without one. The
    // format result covers how the path is built (empty, relative, too long, unterminated); the
    // character result covers what its parts contain.
    const std::pair<std::string, uint32_t> refusals[] = {
        {std::string(1, '\0'), F},
        {"relative" + std::string(1, '\0'), F},
        {"/" + std::string(768, 'a') + std::string(1, '\0'), F},
        {"/no-terminator", F},
        {"/../etc" + std::string(1, '\0'), C},
        {"/a/./b" + std::string(1, '\0'), C},
        {"/a\\b" + std::string(1, '\0'), C},
        {"/c:" + std::string(1, '\0'), C},
        {"/a\x01" + std::string(1, '\0'), C},
        {"/NUL" + std::string(1, '\0'), C},
    };
    for (const auto& [bytes, want] : refusals) {
        // Both commands get the same bytes, which holds GetEntryType and CreateDirectory to the
        // same path checks.
        EXPECT_EQ(c.call(fsh, 7, {}, path_buffer(bytes)).result, want) << bytes;
        EXPECT_EQ(c.call(fsh, 2, {}, path_buffer(bytes)).result, want) << bytes;
    }
    EXPECT_EQ(c.call(fsh, 7).result, C); // no buffer at all
    EXPECT_EQ(c.call(fsh, 7, {}, path_of("/missing")).result, fs::kFsPathNotFound);
    // The folder on disk is "dir", so this also shows that lookup ignores case. The type that
    // comes back is 0 for a folder and 1 for a file.
    Reply dir = c.call(fsh, 7, {}, path_of("/DIR"));
    EXPECT_EQ(dir.result, 0u);
    EXPECT_EQ(Client::read32(dir.data, 0), 0u);
    EXPECT_EQ(Client::read32(c.call(fsh, 7, {}, path_of("/file")).data, 0), 1u);
    // An existing target, a missing parent and a host refusal have separate results. The
    // 300-character name passes the path checks above but is longer than the 255 that common file
    // systems allow for one name.
    const std::pair<std::string, uint32_t> creates[] = {
        {"/", fs::kFsPathExists},
        {"/dir", fs::kFsPathExists},
        {"/missing/child", fs::kFsPathNotFound},
        {"/" + std::string(300, 'n'), fs::kFsHostFailure},
        {"/dir/new", 0},
    };
    for (const auto& [path, want] : creates)
        EXPECT_EQ(c.call(fsh, 2, {}, path_of(path)).result, want) << path;
    EXPECT_TRUE(sfs::is_directory(work / "dir" / "new"));
    // The parent exists and the name is free, so the volume's own flag is what refuses it.
    EXPECT_EQ(c.call(locked, 2, {}, path_of("/other")).result, fs::kFsReadOnly);
}

TEST(FsIpc, NoRomfsAndUnknownCommands) {
    sfs::path work = fstest::scratch("norom");
    ipctest::LogCapture log;
    // Neither folder has been created. Registering the services and opening "fsp-srv" still work;
    // the missing RomFS is reported when the storage is asked for.
    configure(work / "missing", work / "mods");
    zelk::services::register_all_services();
    Client c;
    uint32_t fsp = open_fsp(c);
    EXPECT_EQ(c.call(fsp, 200, u64s({0})).result, fs::kFsNoRomfs);
    EXPECT_EQ(c.call(fsp, 1, u64s({0})).result, 0xBCBD5u);
    // Repeated on purpose: both calls get the same result, but the log check below expects a
    // single line for the two.
    EXPECT_EQ(c.call(fsp, 1, u64s({0})).result, 0xBCBD5u);
    EXPECT_EQ(log.count("ipc: fsp-srv cmd 1 not implemented (in 8 bytes) -> 0xbcbd5"), 1u);
}
