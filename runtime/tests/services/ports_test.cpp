// The console service ports through real IPC: every port of the registry opens by both ways,
// the commands whose bytes are fixed answer exactly those bytes, unknown commands answer the
// stub result with one warning, and a guest fatal error ends a child process with code 5.
#include "../ipc/session_client.h"

#include "ipc/service_registry.h"
#include "services/am/applet_state.h"
#include "services/logfault/fatal_report.h"
#include "services/logfault/lm_service.h"
#include "services/pl/shared_font.h"
#include "services/service_families.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>

namespace {

const char* const kPorts[] = {
    "set",      "set:sys",  "time:u",   "time:a",  "time:s",  "time:r",   "apm",      "apm:am",
    "apm:p",    "apm:sys",  "psm",      "lm",      "fatal:u", "fatal:p",  "appletOE", "appletAE",
    "acc:u0",   "acc:u1",   "pl:u",     "pl:s",    "nifm:u",  "nifm:a",   "nifm:s",   "bsd:u",
    "bsd:a",    "bsd:s",    "bsdcfg",   "ssl",     "ssl:s",   "nim:eca",  "friend:u", "friend:v",
    "friend:m", "friend:s", "friend:a", "prepo:u", "prepo:a", "prepo:a2", "pctl",     "pctl:s",
    "pctl:r",   "pctl:a",   "bcat:u",   "bcat:a",  "ldn:u",   "nsd:u",    "nsd:a",    "sfdnsres",
    "ntc",      "ngct:u",   "ngc:u",    "notif:a", "stpl:u",  "csrng",    "ldr:ro",   "mm:u",
    "hwopus",   "aoc:u",    "caps:u",   "caps:su", "mii:u",   "irs",      "nfc:user", "nfc:mf:u",
    "nfp:user", "ectx:aw",  "pcm",      "banana",  "htc",     "htc:tenv", "htcs",     "olsc:u",
    "nvdrv",    "nvdrv:a",  "nvdrv:s",  "nvdrv:t"};

// The manager takes a port name as exactly eight bytes, padded with zeros: "set" becomes three
// letters and five zeros, while "appletOE" fills all eight and has no terminator. Anything after
// the eighth character is cut off.
std::vector<uint8_t> name8(const std::string& name) {
    std::vector<uint8_t> out(8, 0);
    std::memcpy(out.data(), name.data(), std::min<size_t>(8, name.size()));
    return out;
}

// Shifting writes the low byte first whatever the host's byte order: the value 1 becomes 01 and
// seven zero bytes.
std::vector<uint8_t> u64s(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> out;
    for (uint64_t v : values)
        for (int i = 0; i < 8; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

// A new session arrives as the first moved handle. Zero stands for a reply without one, which is
// why the tests compare against 0.
uint32_t session_of(const ipctest::Reply& r) {
    return r.message.move_handles.empty() ? 0 : r.message.move_handles[0];
}

// Registration runs again before each test of the fixture, and each test has its own client.
// open() makes a new manager session on every call and asks it for the port with command 1, so two
// calls with one name use separate requests; it returns 0 when the reply moves no handle.
struct Ports : ::testing::Test {
    void SetUp() override { zelk::services::register_all_services(); }
    uint32_t open(const std::string& port) {
        const uint32_t sm = client.connect("sm:");
        return session_of(client.call(sm, 1, name8(port)));
    }
    ipctest::Client client;
};

} // namespace

TEST_F(Ports, EveryPortOpensThroughTheManagerAndByName) {
    ipctest::LogCapture log;
    const uint32_t sm = client.connect("sm:");
    ASSERT_NE(sm, 0u);
    for (const char* port : kPorts) {
        // name8 would cut a longer name to its first eight characters and so ask for a different
        // port. Such a name is tried only by direct connection.
        if (std::strlen(port) <= 8) {
            ipctest::Reply r = client.call(sm, 1, name8(port));
            EXPECT_EQ(r.result, 0u) << port;
            EXPECT_NE(session_of(r), 0u) << port;
        }
        EXPECT_NE(client.connect(port), 0u) << port;
    }
    EXPECT_EQ(log.count("no implementation for service"), 0u);
}

TEST_F(Ports, FixedAnswersByteForByte) {
    struct Case {
        const char* port;
        uint32_t command;
        std::vector<uint8_t> payload;
        uint32_t result;
        std::vector<uint8_t> answer;
    };
    // The order of the rows matters. Command 8 of set:sys stores a flag that command 7 reads back:
    // 0 at first, 1 after the payload {1}, and 0 again after an empty payload, which counts as
    // zero. Every row opens its own session, so the flag has to outlive the session that set it.
    const std::vector<Case> cases = {
        {"set:sys", 7, {}, 0, {0}},
        {"set:sys", 8, {1}, 0, {}},
        {"set:sys", 7, {}, 0, {1}},
        {"set:sys", 8, {}, 0, {}},
        {"set:sys", 7, {}, 0, {0}},
        {"set", 0, {}, 0, {'e', 'n', '-', 'U', 'S', 0, 0, 0}},
        {"set", 3, {}, 0, ipctest::u32s({15})},
        {"set", 6, {}, 0, ipctest::u32s({18})},
        {"acc:u0", 0, {}, 0, ipctest::u32s({1})},
        {"acc:u0", 4, {}, 0, u64s({1, 0x7A656C6B75736572ull})},
        {"acc:u0", 1, u64s({1, 0x7A656C6B75736572ull}), 0, {1}},
        {"acc:u0", 1, u64s({2, 3}), 0, {0}},
        {"acc:u0", 5, u64s({2, 3}), 0x27C, {}},
        {"apm", 1, {}, 0, ipctest::u32s({1})},
        {"psm", 0, {}, 0, ipctest::u32s({100})},
        {"hwopus", 1, {}, 0, ipctest::u32s({0x8000})},
        {"hwopus", 9, {}, 0, ipctest::u32s({0x8000})},
        {"aoc:u", 2, {}, 0, ipctest::u32s({0})},
        {"pl:u", 1, {}, 0, ipctest::u32s({1})},
    };
    ipctest::LogCapture log;
    for (const Case& c : cases) {
        const uint32_t session = open(c.port);
        ipctest::Reply r = client.call(session, c.command, c.payload);
        EXPECT_EQ(r.result, c.result) << c.port << " " << c.command;
        // A reply may hold more data than the row lists; only the listed bytes are compared. This
        // check must stop the test first, or the range below would run past the end of a short
        // reply. Rows with an empty answer check the result alone.
        ASSERT_GE(r.data.size(), c.answer.size()) << c.port << " " << c.command;
        EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + c.answer.size()), c.answer)
            << c.port << " " << c.command;
    }
    // Commands 1 and 9 of hwopus both answer 0x8000, which is 32768, but this line names command 9
    // and must appear once.
    EXPECT_EQ(log.count("game asked for the Opus work buffer size (cmd 9); reporting 32768"), 1u);
}

TEST_F(Ports, UnknownCommandsAnswerTheStubResultWithOneWarning) {
    ipctest::LogCapture log;
    for (const char* port : {"set:sys", "acc:u0", "time:u", "csrng"}) {
        const uint32_t session = open(port);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(client.call(session, 9999).result, 0xBCBD5u) << port;
        // Three calls went out, so a count of 1 proves that repeats stay quiet. The port's name is
        // part of the line, which keeps the four ports apart in one capture.
        EXPECT_EQ(log.count(std::string(port) + " cmd 9999 not implemented"), 1u) << port;
    }
}

TEST_F(Ports, FirmwareVersionRecordNamesOnlyTheVersion) {
    for (uint32_t command : {3u, 4u}) {
        const uint64_t out = ipctest::guest_alloc(0x100);
        ipctest::Extras e;
        e.b.push_back({out, 0x100, 0});
        ASSERT_EQ(client.call(open("set:sys"), command, {}, e).result, 0u) << command;
        const auto* record = reinterpret_cast<const uint8_t*>(out);
        // The first three bytes are the version's numbers, and both texts in the record must agree
        // with them: bytes 1, 2, 3 would need "1.2.3" at 0x68 and "Firmware 1.2.3" at 0x80. The
        // texts are read up to their zero byte, so stray characters after the version fail too.
        const std::string version =
            std::to_string(record[0]) + "." + std::to_string(record[1]) + "." + std::to_string(record[2]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 0x68)), version) << command;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(record + 0x80)), "Firmware " + version)
            << command;
    }
}

TEST_F(Ports, CsrngAndSharedFontsFillTheirBuffers) {
    const uint64_t out = ipctest::guest_alloc(0x1000);
    ipctest::Extras e;
    e.b.push_back({out, 64, 0});
    ASSERT_EQ(client.call(open("csrng"), 0, {}, e).result, 0u);
    // Random output could be all zeros by chance, but for 64 bytes the odds are 1 in 2^512, so a
    // failure here means the buffer was not filled.
    const std::vector<uint8_t> zero(64, 0);
    EXPECT_NE(std::memcmp(reinterpret_cast<void*>(out), zero.data(), 64), 0);

    // Every font slot: its header decodes to the magic and the slot's size.
    const uint32_t pl = open("pl:u");
    ipctest::Reply handle = client.call(pl, 4);
    ASSERT_EQ(handle.result, 0u);
    ASSERT_EQ(handle.message.copy_handles.size(), 1u);
    const auto& fonts = zelk::services::shared_fonts();
    // The handle is only checked for being there; the bytes are read straight from the runtime's
    // own font memory, to which the offsets from command 3 apply.
    auto* base = reinterpret_cast<const uint8_t*>(fonts.memory->address);
    for (uint32_t type = 0; type < 6; ++type) {
        ipctest::Reply offset = client.call(pl, 3, ipctest::u32s({type}));
        ipctest::Reply size = client.call(pl, 2, ipctest::u32s({type}));
        const uint32_t at = ipctest::Client::read32(offset.data, 0);
        // Header words are stored with the high byte first: the bytes 12 34 56 78 read as
        // 0x12345678.
        auto be = [&](uint32_t p) {
            return uint32_t(base[p]) << 24 | base[p + 1] << 16 | base[p + 2] << 8 | base[p + 3];
        };
        // The offset points at the font data, past an eight-byte header: the magic is 8 bytes
        // before it and the size 4 bytes before it, both XORed with the key. The decoded size has
        // to equal what command 2 reports.
        EXPECT_EQ(be(at - 8) ^ zelk::services::kSharedFontKey, zelk::services::kSharedFontMagic);
        EXPECT_EQ(be(at - 4) ^ zelk::services::kSharedFontKey, ipctest::Client::read32(size.data, 0));
        EXPECT_EQ(at % 8, 0u);
    }
}

TEST(GuestLog, PacketsDecodeAndHostileFieldsStop) {
    struct Case {
        const char* what;
        std::vector<uint8_t> fields;
        std::string message;
        std::string file;
        uint32_t line;
    };
    // A field is a key, a size and that many bytes. Key 2 carries the message, 3 the line as four
    // bytes with the low one first, and 4 the file. Byte 0x1B turns into "?" and the closing
    // newline is dropped. The size 0x7F claims 127 bytes where one is left, and in the run of 0xFF
    // every byte says that the size goes on; both give an empty message. An unknown key is passed
    // over by its size, so the message after it is still found.
    const std::vector<Case> cases = {
        {"message", {2, 5, 'h', 'e', 'l', 'l', 'o'}, "hello", "", 0},
        {"file and line", {2, 2, 'h', 'i', 4, 3, 'a', '.', 'c', 3, 4, 7, 0, 0, 0}, "hi", "a.c", 7},
        {"control bytes", {2, 4, 'a', 0x1B, 'b', '\n'}, "a?b", "", 0},
        {"size past the end", {2, 0x7F, 'x'}, "", "", 0},
        {"endless size", {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "", "", 0},
        {"unknown key skipped", {9, 1, 'z', 2, 1, 'k'}, "k", "", 0},
    };
    for (const Case& c : cases) {
        // The fields start after a header of 0x18 bytes. It stays zero here, so the decoder must
        // work without any value from it.
        std::vector<uint8_t> packet(0x18, 0);
        packet.insert(packet.end(), c.fields.begin(), c.fields.end());
        const auto line = zelk::services::decode_log_packet(packet.data(), packet.size());
        EXPECT_EQ(line.message, c.message) << c.what;
        EXPECT_EQ(line.file, c.file) << c.what;
        EXPECT_EQ(line.line, c.line) << c.what;
    }
    EXPECT_EQ(zelk::services::decode_log_packet(nullptr, 0).message, "");
}

TEST_F(Ports, FatalErrorEndsAChildWithCodeFiveAndAReport) {
    // The process number in the name keeps test runs that overlap from sharing a report folder.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("fatal_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const uint32_t fatal = open("fatal:u");
    ASSERT_NE(fatal, 0u);
    // The session was opened before the fork, so the child can use its handle at once. Only the
    // child changes its working folder, which sends the report into dir and leaves the parent's
    // folder as it was.
    const pid_t child = fork();
    if (child == 0) {
        std::filesystem::current_path(dir);
        client.call(fatal, 1, ipctest::u32s({0x4A2, 2}));
        // 99 differs from the expected 5, so a call that returns shows up as a wrong exit code.
        // _Exit also keeps the child from running on into the rest of the test program.
        std::_Exit(99); // the call must not return
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so this has to hold before the code is
    // compared.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
    std::ifstream in(dir / "fatal_report.txt");
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The low nine bits of a result are the module and the bits above are the description: 0x4A2
    // is 1186, which is 2 × 512 + 162.
    EXPECT_NE(report.find("result: 0x4A2 (module 162, description 2)"), std::string::npos) << report;
    EXPECT_NE(report.find("command: ThrowFatalWithPolicy"), std::string::npos) << report;
    std::filesystem::remove_all(dir);
}

TEST(AppletState, StartsDockedWithFocusMessageAndClearsTheEventWhenEmpty) {
    zelk::services::AppletSharedState fresh;
    zelk::services::construct_applet_shared_state(fresh);
    // In a new state only events 2 and 3 start out signalled.
    const bool expected[5] = {false, false, true, true, false};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fresh.events[i]->signalled.load() != 0, expected[i]) << i;
    EXPECT_EQ(fresh.operation_mode, 1);
    EXPECT_EQ(fresh.performance_mode, 1);
    EXPECT_EQ(fresh.focus_state, 1u);

    using namespace zelk::services;
    // From here on the calls use the process's shared state, not the local one above. It must
    // still hold its first message, so nothing may pop from it earlier in the same process.
    EXPECT_EQ(operation_mode(), 1); // the title record's default is docked
    auto event = applet_message_event();
    EXPECT_EQ(event->signalled.load(), 1);
    uint32_t message = 0;
    ASSERT_TRUE(pop_applet_message(message));
    EXPECT_EQ(message, 15u);
    EXPECT_EQ(event->signalled.load(), 0); // empty queue: no more wake-ups
    EXPECT_FALSE(pop_applet_message(message));
    push_applet_message(30);
    push_applet_message(31);
    EXPECT_EQ(event->signalled.load(), 1);
    // The first pop returns 30 and leaves 31 waiting, so the event stays signalled; it clears with
    // the pop that empties the queue. Messages come out in the order they were pushed.
    ASSERT_TRUE(pop_applet_message(message));
    EXPECT_EQ(event->signalled.load(), 1); // one still waits
    ASSERT_TRUE(pop_applet_message(message));
    EXPECT_EQ(message, 31u);
    EXPECT_EQ(event->signalled.load(), 0);
}
