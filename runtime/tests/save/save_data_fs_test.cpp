// The save file system as the guest reaches it: fsp-srv command 51's payload rules, then
// IFileSystem and IFile commands creating, writing, reading and committing a save, with the
// save slots' rewrite placing it in the slot in use.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/config.h"
#include "guest/address_space.h"
#include "guest/title_info.h"
#include "ipc/service.h"
#include "save_test_support.h"
#include "services/save/save_data_fs.h"
#include "services/save/save_slots.h"
#include "services/save/save_volume.h"
#include "support/log_capture.h"

using namespace zelk;
using namespace zelk::services;
using savetest::read_bytes;
using savetest::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Bytes copied into guest memory, where a request's buffers always are.
uint64_t in_guest(const void* data, size_t size) {
    // An empty input still asks for one byte, so a caller gets an address even for size 0. The
    // address is used directly as a host pointer, and nothing here frees the block.
    const uint64_t a = mem::alloc_kernel(std::max<size_t>(size, 1), 0x1000);
    std::memcpy(reinterpret_cast<void*>(a), data, size);
    return a;
}

// Keeps one request's storage together. `run` points the request at `payload` and copies each path
// into guest memory just before dispatch, so the Call must stay alive until `run` returns. Tests
// add data buffers to `req.a` or `req.b` beforehand and read the answer from `res`. Use a fresh
// Call per command: `run` appends to `req.x` without clearing it, so a second run would send the
// paths twice.
struct Call {
    std::vector<uint8_t> payload;
    std::vector<std::string> paths;
    ipc::Request req;
    ipc::Response res;
    uint32_t run(ipc::Service& s, uint32_t command) {
        req.command = command;
        req.payload = payload.data();
        req.payload_size = payload.size();
        // The length counts the terminating NUL, so "/Auto" is sent as 6 bytes.
        for (const std::string& p : paths)
            req.x.push_back({in_guest(p.c_str(), p.size() + 1), p.size() + 1});
        return s.dispatch(req, res);
    }
};

Call with_path(const char* path, std::vector<uint8_t> payload = {}) {
    Call c;
    c.paths = {path};
    c.payload = std::move(payload);
    return c;
}

// Packs the values back to back in host byte order, 8 bytes each: {0, 2, 100} becomes a 24-byte
// payload.
std::vector<uint8_t> u64_fields(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> out;
    for (uint64_t v : values) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        out.insert(out.end(), p, p + 8);
    }
    return out;
}

// Sends command 51 to a service built for this one call. The 72-byte payload holds the space at
// byte 0, then from byte 8 the program id, from byte 16 the user id and at byte 40 the save type.
// The result code goes to `result`; the returned file system is null when the answer carried no
// object.
ipc::ServicePtr open_title_save(uint32_t* result) {
    std::vector<uint8_t> payload(72, 0);
    payload[0] = 1;      // user space
    payload[8 + 32] = 1; // account save; program id 0: the title's
    // The high half goes first, at byte 16, and the low half follows at byte 24.
    const uint64_t uid[2] = {title_info().uid_high, title_info().uid_low};
    std::memcpy(payload.data() + 16, uid, 16);
    Call c;
    c.payload = payload;
    *result = c.run(*ipc::make_service("fsp-srv",
                                       [](ipc::Service& s) {
                                           s.add(51, "OpenSaveDataFileSystem", open_save_data_fs_command);
                                       }),
                    51);
    return c.res.objects.empty() ? nullptr : c.res.objects[0];
}

} // namespace

TEST(SaveDataFs, TheGameCreatesWritesAndCommitsASaveInTheSlotInUse) {
    ScratchDir dir("ipc");
    const fs::path ini = dir.path / "Tervalis.ini";
    savetest::write_bytes(
        ini, "[fs]\nsave_dir = saves\n[qorn]\nsave_slot = 004\n[title]\nprogram_id = 0x0100aaaa00bb0000\n");
    ASSERT_TRUE(load_ini(ini.string().c_str()));
    // Must come after the INI is loaded, which names slot 004, and before the save is used: it
    // registers the path rewrite that the slot checks below rely on.
    ASSERT_TRUE(start_save_slots());

    Call short_payload;
    // One byte short of the 72 that `open_title_save` sends, so the length alone gets it refused.
    short_payload.payload.assign(71, 0);
    auto fsp = ipc::make_service(
        "fsp-srv", [](ipc::Service& s) { s.add(51, "OpenSaveDataFileSystem", open_save_data_fs_command); });
    EXPECT_EQ(short_payload.run(*fsp, 51), 0x2EE202u);

    uint32_t r = 1;
    ipc::ServicePtr save = open_title_save(&r);
    ASSERT_EQ(r, 0u);
    ASSERT_TRUE(save);
    const fs::path root = save_slots().save_root();
    EXPECT_EQ(root.parent_path().filename(), "0100aaaa00bb0000") << "program id 0 became the title's";

    EXPECT_EQ(with_path("/Auto").run(*save, 2), 0u);                              // CreateDirectory
    EXPECT_EQ(with_path("/Auto/data.sav", u64_fields({0, 0})).run(*save, 0), 0u); // CreateFile
    // The same directory again answers "exists"; the next line fails because its parent "/none"
    // was never made, and "bad" lacks the leading slash.
    EXPECT_EQ(with_path("/Auto").run(*save, 2), 0x402u);
    EXPECT_EQ(with_path("/none/x", u64_fields({0, 0})).run(*save, 0), 0x202u);
    EXPECT_EQ(with_path("bad").run(*save, 2), 0x2EE602u) << "the normaliser's answer";
    // The one file object opened with mode 3 serves both the write and the reads below.
    Call open = with_path("/Auto/data.sav", u64_fields({3}));
    ASSERT_EQ(open.run(*save, 8), 0u); // OpenFile
    ASSERT_EQ(open.res.objects.size(), 1u);
    ipc::ServicePtr file = open.res.objects[0];

    const std::string text = "progress";
    Call write;
    write.payload = u64_fields({0, 0, text.size()});
    write.req.a.push_back({in_guest(text.data(), text.size()), text.size()});
    EXPECT_EQ(write.run(*file, 1), 0u);
    char* buf = reinterpret_cast<char*>(in_guest("", 0));
    Call read;
    // Offset 2, 100 bytes wanted, into a 16-byte buffer. The file holds 8 bytes, so the read ends
    // at the end of the file with 8 - 2 = 6 bytes, "ogress".
    read.payload = u64_fields({0, 2, 100});
    read.req.b.push_back({reinterpret_cast<uint64_t>(buf), 16});
    ASSERT_EQ(read.run(*file, 0), 0u);
    uint64_t got = 0;
    std::memcpy(&got, read.res.raw.data(), 8);
    EXPECT_EQ(got, 6u);
    EXPECT_EQ(std::string(buf, 6), "ogress");
    Call no_buffer;
    // Asks for 4 bytes but attaches no buffer to receive them.
    no_buffer.payload = u64_fields({0, 0, 4});
    EXPECT_EQ(no_buffer.run(*file, 0), 0x2EE202u);

    Call type = with_path("/Auto/data.sav");
    ASSERT_EQ(type.run(*save, 7), 0u);
    ASSERT_EQ(type.res.raw.size(), 4u);
    EXPECT_EQ(type.res.raw[0], 1u) << "a file";

    // The read above already saw the new bytes through the file object, while the folder on disk
    // gets them only at Commit. The game's path has no slot in it; "004" comes from the rewrite.
    EXPECT_FALSE(fs::exists(root / "004" / "Auto" / "data.sav")) << "not before Commit";
    Call commit;
    EXPECT_EQ(commit.run(*save, 10), 0u);
    EXPECT_EQ(read_bytes(root / "004" / "Auto" / "data.sav"), "progress");
    EXPECT_TRUE(save_slots().slot_has_auto_save("004"));
    SaveMeta meta;
    ASSERT_TRUE(read_save_meta(SaveVolume::meta_path(root).string(), &meta));
    // Creating, writing and reading did not raise the generation; the single commit makes it 1.
    EXPECT_EQ(meta.generation, 1u);
    EXPECT_EQ(meta.attribute.program_id, 0x0100aaaa00bb0000u);
}

// A save whose commit record is damaged (cut while a commit was being published, then cut short
// on the disk): the game's open answers a file-system error, the log says in one sentence which
// save it is and what the player can do, and every file of it stays.
TEST(SaveDataFs, ADamagedCommitRecordRefusesTheGamesOpenInOneSentenceAndKeepsTheSave) {
    ScratchDir dir("ipc-damaged");
    const fs::path ini = dir.path / "Tervalis.ini";
    savetest::write_bytes(ini, "[fs]\nsave_dir = saves\n");
    ASSERT_TRUE(load_ini(ini.string().c_str()));
    uint32_t r = 1;
    ASSERT_TRUE(open_title_save(&r)) << std::hex << r; // made, then closed again
    fs::path folder;                                   // the one beside its ".meta"
    // Dropping the extension from the ".meta" file's name gives the save folder beside it.
    for (const auto& e : fs::recursive_directory_iterator(dir.path / "saves"))
        if (e.path().extension() == ".meta") folder = e.path().parent_path() / e.path().stem();
    ASSERT_FALSE(folder.empty());
    savetest::write_bytes(folder / "old.sav", "last commit");
    savetest::write_bytes(SaveVolume::staging_path(folder) / "new.sav", "staged");
    // The record breaks off after "en" with no line end, while the staged file it lists is
    // present, so the refusal comes from the record itself.
    savetest::write_bytes(SaveVolume::journal_path(folder), "QORNJRNL 2\ngeneration 1\nF /new.sav\nen");
    // Taken after the damage is planted, so the final comparison also covers the staging folder
    // and the commit record.
    const auto before = savetest::read_tree(dir.path / "saves");

    // Capturing starts after the first open, so only the refused open's lines are counted. Without
    // the repeat limit, a message logged twice would show up as two errors.
    qorn_test::LogCapture log(LOG_INFO, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    EXPECT_FALSE(open_title_save(&r));
    EXPECT_EQ(r, kFsHostFailure);
    std::vector<std::string> errors;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
        if (line.find(" E t") != std::string::npos) errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u) << log.text();
    EXPECT_NE(errors[0].find(folder.string()), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("restore the save from a backup"), std::string::npos) << errors[0];
    EXPECT_EQ(savetest::read_tree(dir.path / "saves"), before) << "nothing changed or deleted";
}
