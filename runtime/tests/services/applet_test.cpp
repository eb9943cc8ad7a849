// The applet family through real IPC: the proxy chain, the message queue behind its event, and
// the launch parameter storage with its accessor.
#include "../ipc/session_client.h"

#include "core/config.h"
#include "ipc/service_registry.h"
#include "kernel/handle_table.h"
#include "services/am/am_registrar.h"
#include "services/am/swkbd_applet.h"

#include <gtest/gtest.h>

namespace {

// Gives 0 when the reply moved no handle, which the tests take as "no object returned".
uint32_t session_of(const ipctest::Reply& r) {
    return r.message.move_handles.empty() ? 0 : r.message.move_handles[0];
}

// Payload for the accessor's read and write commands (an offset) and for creating a storage (a
// size).
std::vector<uint8_t> u64le(uint64_t v) {
    std::vector<uint8_t> out(8);
    std::memcpy(out.data(), &v, 8);
    return out;
}

// Each test starts from the proxy that command 0 of appletOE hands out, and walks down from it
// with get(), which returns the session of the next object.
struct Applets : ::testing::Test {
    void SetUp() override {
        zelk::services::register_am();
        const uint32_t oe = client.connect("appletOE");
        proxy = session_of(client.call(oe, 0));
        ASSERT_NE(proxy, 0u);
    }
    uint32_t get(uint32_t from, uint32_t command, const std::vector<uint8_t>& payload = {}) {
        return session_of(client.call(from, command, payload));
    }
    ipctest::Client client;
    uint32_t proxy = 0;
};

} // namespace

TEST_F(Applets, MessagesWakeTheEventUntilTheQueueIsEmpty) {
    const uint32_t getter = get(proxy, 0);
    ipctest::Reply handle = client.call(getter, 0);
    ASSERT_EQ(handle.result, 0u);
    ASSERT_EQ(handle.message.copy_handles.size(), 1u);
    // Looking the handle up gives the kernel object itself, so the test can check its signal
    // without waiting on it.
    auto event = zelk::kernel::lookup_kobject(handle.message.copy_handles[0]);
    ASSERT_TRUE(event);
    // Signaled before anything was read, because one message is already queued. Reading it (15)
    // empties the queue and clears the event, and the next read answers 0x680.
    EXPECT_TRUE(event->is_signaled());

    ipctest::Reply first = client.call(getter, 1);
    EXPECT_EQ(first.result, 0u);
    EXPECT_EQ(ipctest::Client::read32(first.data, 0), 15u);
    EXPECT_FALSE(event->is_signaled()); // a guest waiting on it sleeps now
    EXPECT_EQ(client.call(getter, 1).result, 0x680u);

    ipctest::Reply mode = client.call(getter, 5);
    ASSERT_EQ(mode.result, 0u);
    EXPECT_EQ(mode.data[0], 1u); // docked
    ipctest::Reply resolution = client.call(getter, 60);
    EXPECT_EQ(ipctest::Client::read32(resolution.data, 0), 1920u);
    EXPECT_EQ(ipctest::Client::read32(resolution.data, 4), 1080u);
}

TEST_F(Applets, LaunchParameterOfThePreselectedUser) {
    const uint32_t functions = get(proxy, 20);
    // The payload picks the kind of launch parameter: kind 1 is refused with 0x2A2, kind 2 yields
    // a storage of 0x88 bytes.
    EXPECT_EQ(client.call(functions, 1, ipctest::u32s({1})).result, 0x2A2u);
    const uint32_t storage = get(functions, 1, ipctest::u32s({2}));
    ASSERT_NE(storage, 0u);
    const uint32_t accessor = get(storage, 0);
    ipctest::Reply size = client.call(accessor, 0);
    EXPECT_EQ(ipctest::Client::read32(size.data, 0), 0x88u);

    const uint64_t out = ipctest::guest_alloc(0x1000);
    ipctest::Extras e;
    // The buffer is larger than the storage, and the read still succeeds: it need not match the
    // 0x88 bytes available.
    e.b.push_back({out, 0x100, 0});
    ASSERT_EQ(client.call(accessor, 11, u64le(0), e).result, 0u);
    const auto* bytes = reinterpret_cast<const uint8_t*>(out);
    const uint8_t head[24] = {0xCA, 0x97, 0x94, 0xC7, 1,    0,    0,    0,    1,    0,    0,    0,
                              0,    0,    0,    0,    0x72, 0x65, 0x73, 0x75, 0x6B, 0x6C, 0x65, 0x7A};
    EXPECT_EQ(std::memcmp(bytes, head, sizeof head), 0);
    for (int i = 24; i < 0x88; ++i)
        ASSERT_EQ(bytes[i], 0) << i;

    // A write past the end changes nothing.
    ipctest::Extras w;
    w.a.push_back({out, 16, 0});
    // The range counts, not just its start: 0x80 lies inside the storage, but 0x80 + 16 = 0x90
    // passes its end at 0x88. The read below starts beyond the end, at 0x89, and gets the same
    // result.
    EXPECT_EQ(client.call(accessor, 10, u64le(0x80), w).result, 0x1A80u);
    EXPECT_EQ(client.call(accessor, 11, u64le(0x89), e).result, 0x1A80u);

    ipctest::Reply version = client.call(functions, 23);
    ASSERT_EQ(version.result, 0u);
    EXPECT_GE(version.data.size(), 16u);
    EXPECT_EQ(version.data[15], 0u);
    ipctest::Reply language = client.call(functions, 21);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(language.data.data())), "en-US");
}

TEST_F(Applets, PerformanceFunctionsAnswerEveryCommandWithTheStubResult) {
    const uint32_t performance = get(proxy, 40);
    ASSERT_NE(performance, 0u);
    // 77 joins 0 and 1 to show that the answer does not depend on the command number.
    for (uint32_t command : {0u, 1u, 77u})
        EXPECT_EQ(client.call(performance, command).result, zelk::ipc::stub_result()) << command;
}

TEST_F(Applets, CreatedStorageRoundTrips) {
    const uint32_t creator = get(proxy, 11);
    const uint32_t storage = get(creator, 10, u64le(32));
    const uint32_t accessor = get(storage, 0);
    const uint64_t in = ipctest::guest_alloc(0x1000), out = ipctest::guest_alloc(0x1000);
    std::memcpy(reinterpret_cast<void*>(in), "abcdefgh", 8);
    ipctest::Extras w, r;
    w.a.push_back({in, 8, 0});
    r.b.push_back({out, 32, 0});
    // Offset 24 plus 8 bytes ends exactly at the size of 32, the last write that still fits.
    ASSERT_EQ(client.call(accessor, 10, u64le(24), w).result, 0u);
    ASSERT_EQ(client.call(accessor, 11, u64le(0), r).result, 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(out) + 24, "abcdefgh", 8), 0);
    // Byte 0 was never written, so a zero here shows that the text went to its offset and not to
    // the start.
    EXPECT_EQ(reinterpret_cast<const char*>(out)[0], 0);
}

// Checks the order in which a text is chosen: the configured one first, then the player's answer
// if prompting is on, otherwise the initial text. The result is cut to the maximum length.
TEST(SoftwareKeyboard, AnswerRules) {
    using namespace zelk::services;
    KeyboardQuestion q;
    q.initial_text = "Link";
    q.max_length = 3;
    auto yes = [](const KeyboardQuestion&, std::string& text) {
        // The second letter takes two bytes in UTF-8, so this shows that the limit counts
        // characters: three of them keep four bytes.
        text = "h\xC3\xA9llo";
        return true;
    };
    auto no = [](const KeyboardQuestion&, std::string&) { return false; };
    struct Case {
        const char* what;
        bool prompt;
        std::string configured;
        KeyboardAsk ask;
        bool accepted;
        std::string text;
    };
    // A missing ask function counts as a cancel when a prompt is wanted, but is not needed when a
    // text is configured or prompting is off.
    const std::vector<Case> cases = {
        {"configured text wins", true, "Zelda", yes, true, "Zel"},
        {"prompt asks the player", true, "", yes, true, "h\xC3\xA9l"},
        {"player cancels", true, "", no, false, ""},
        {"no keyboard yet", true, "", nullptr, false, ""},
        {"no prompt: initial text", false, "", yes, true, "Lin"},
    };
    for (const Case& c : cases) {
        SwkbdAnswer a = swkbd_answer(q, c.prompt, c.configured, c.ask);
        EXPECT_EQ(a.accepted, c.accepted) << c.what;
        EXPECT_EQ(a.text, c.text) << c.what;
    }
    q.initial_text.clear();
    // A maximum of 0 means no limit: the fallback name "Player" comes back whole.
    q.max_length = 0;
    EXPECT_EQ(swkbd_answer(q, false, "", nullptr).text, "Player");

    // The output has a fixed size, with a 32-bit result (0 accepted, 1 cancelled) before the
    // UTF-16 text. The emoji U+1F600 needs a surrogate pair: 0xF600 remains after subtracting
    // 0x10000, giving 0xD83D and 0xDE00, each stored low byte first.
    const std::vector<uint8_t> out = swkbd_output({true, "a\xF0\x9F\x98\x80"});
    ASSERT_EQ(out.size(), 0x7D8u);
    const uint8_t head[12] = {0, 0, 0, 0, 'a', 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0};
    EXPECT_EQ(std::memcmp(out.data(), head, 12), 0);
    EXPECT_EQ(swkbd_output({false, ""})[0], 1u);
}

TEST_F(Applets, SoftwareKeyboardAnswersWithTheConfiguredText) {
    // Set before the applet starts, so that it has its answer without asking a player.
    zelk::set_setting("applet", "swkbd_text", "Epona");
    const uint32_t creator = get(proxy, 11);
    const uint32_t applet = get(creator, 0, ipctest::u32s({0x11, 0}));
    ASSERT_NE(applet, 0u);
    ipctest::Reply event = client.call(applet, 0);
    ASSERT_EQ(event.message.copy_handles.size(), 1u);
    auto done = zelk::kernel::lookup_kobject(event.message.copy_handles[0]);
    ASSERT_EQ(client.call(applet, 10).result, 0u);
    // The answer may come after the start command has returned, so poll for up to 2000 sleeps of 1
    // ms, about two seconds, before failing.
    for (int i = 0; i < 2000 && !done->is_signaled(); ++i)
        usleep(1000);
    ASSERT_TRUE(done->is_signaled());
    const uint32_t storage = get(applet, 101);
    ASSERT_NE(storage, 0u);
    // The applet hands out its output storage once; a second request finds none and gets 0x680.
    EXPECT_EQ(client.call(applet, 101).result, 0x680u);
    const uint32_t accessor = get(storage, 0);
    const uint64_t out = ipctest::guest_alloc(0x1000);
    ipctest::Extras e;
    // Sixteen bytes cover all that matters: 4 for the result, 10 for the five letters and 2 for
    // the terminating zero.
    e.b.push_back({out, 16, 0});
    ASSERT_EQ(client.call(accessor, 11, u64le(0), e).result, 0u);
    const uint8_t expected[16] = {0, 0, 0, 0, 'E', 0, 'p', 0, 'o', 0, 'n', 0, 'a', 0, 0, 0};
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(out), expected, 16), 0);
}
