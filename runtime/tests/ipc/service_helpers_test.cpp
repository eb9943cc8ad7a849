// The helpers the service families build their commands from, and the command bodies that
// rest on the title record and on the time shared memory.
#include "session_client.h"

#include "guest/title_info.h"
#include "ipc/service_helpers.h"
#include "kernel/handle_table.h"
#include "services/am/am_commands.h"
#include "services/network/network_commands.h"
#include "services/time/steady_clock_context.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace zelk::ipc;
using namespace zelk::services;
using ipctest::LogCapture;

namespace {

// Calls a handler directly, without a service's dispatch and its command table. The request is
// taken by value, so a caller's copy keeps its own command number.
uint32_t run(const CommandHandler& handler, Response& response, uint32_t command = 0, Request request = {}) {
    request.command = command;
    return handler(request, response);
}

// Packs a short text into a 64-bit value with its first character in the lowest byte and zeros
// after it. The text must be at most 8 characters, or the copy would run past v.
uint64_t packed(const char* text) {
    uint64_t v = 0;
    std::memcpy(&v, text, std::strlen(text));
    return v;
}

} // namespace

TEST(ServiceHelpers, MakeHandleEntersTheObjectOrGivesZero) {
    EXPECT_EQ(make_handle(nullptr), 0u);
    auto event = zelk::kernel::make_event();
    uint32_t h = make_handle(event);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(zelk::kernel::lookup_kobject(h), event);
    // The same event is entered again and again: the loop ends because each call makes a new
    // handle even for an object that already has one. Once the table is at its limit, the helper
    // answers 0 just as it does for a null object.
    while (zelk::kernel::live_handles() < zelk::kernel::kMaxLiveHandles)
        make_handle(event);
    EXPECT_EQ(make_handle(event), 0u);
}

TEST(ServiceHelpers, AcceptingHandlersAnswerZeroBytesAndLogAtDebugLevel) {
    LogCapture log;
    Response r;
    // The second argument is the number of zero bytes put in the reply.
    EXPECT_EQ(run(ignored("SetFocusHandlingMode", 3), r), 0u);
    EXPECT_EQ(r.raw, std::vector<uint8_t>(3, 0));
    // The response is cleared so that the three bytes from the previous handler cannot count
    // against the next one.
    r = {};
    EXPECT_EQ(run(ignore_cmd("ActivateNpad", 0), r), 0u);
    EXPECT_TRUE(r.raw.empty());
    // This form writes the command number into its log line, hence the explicit 42.
    EXPECT_EQ(run(accept("misc", "Initialize"), r, 42), 0u);
    EXPECT_EQ(log.count("am: SetFocusHandlingMode: accepted, nothing done"), 1u);
    EXPECT_EQ(log.count("hid: ActivateNpad: accepted and ignored"), 1u);
    EXPECT_EQ(log.count("misc: Initialize (cmd 42) accepted and ignored"), 1u);
}

TEST(ServiceHelpers, ReturnsObjectPushesANewServiceEachTime) {
    // The factory runs on each call of the handler, so two clients never share one child object.
    CommandHandler h = returns_object([] { return make_service("child", {}); });
    Response a, b;
    run(h, a);
    run(h, b);
    ASSERT_EQ(a.objects.size(), 1u);
    EXPECT_EQ(a.objects[0]->name, "child");
    EXPECT_NE(a.objects[0], b.objects[0]);
}

TEST(NetworkCommands, OfflineNoticeOncePerServiceAndCommand) {
    LogCapture log;
    auto nifm = make_service("nifm", {});
    // A second instance with the same name: the notice is kept per service name and command, not
    // per object.
    auto other = make_service("nifm", {});
    cmd(*nifm, "nifm", 5, "GetCurrentNetworkProfile", [](Request&, Response&) { return 0x1234u; });
    cmd(*other, "nifm", 5, "GetCurrentNetworkProfile", [](Request&, Response&) { return 0u; });
    Request q;
    q.command = 5;
    Response r;
    // The notice is logged once, but the handler behind it still runs on each call. Three
    // dispatches over two instances give three answers and one line.
    EXPECT_EQ(nifm->dispatch(q, r), 0x1234u);
    EXPECT_EQ(nifm->dispatch(q, r), 0x1234u);
    EXPECT_EQ(other->dispatch(q, r), 0u);
    EXPECT_EQ(log.count("nifm cmd 5 GetCurrentNetworkProfile: answered offline (first use)"), 1u);
}

TEST(NetworkCommands, RowsGiveTheirCannedAnswers) {
    uint64_t out = ipctest::guest_alloc(0x1000);
    // Marks twice the length of the output buffer used below, so that a write past its end can be
    // seen.
    std::memset(reinterpret_cast<void*>(out), 0x77, 0x20);
    auto s = make_service("bsd", [](Service& svc) {
        // A row gives command id, name, kind of answer, value and result. The value is cut to the
        // width of its kind, so 0x1FF pushed as a byte becomes 0xFF. For zeros it is the number of
        // bytes to answer.
        rows(svc, "bsd",
             {
                 {1, "Byte", AnswerKind::push_u8, 0x1FF, 0},
                 {2, "Word", AnswerKind::push_u32, 0x11223344, 0},
                 {3, "Long", AnswerKind::push_u64, 0x1122334455667788ull, 0},
                 {4, "Fails", AnswerKind::result, 0, 0xD1},
                 {5, "Zeros", AnswerKind::zeros, 6, 0},
                 {6, "Fill", AnswerKind::fill_out, 0, 0},
             });
    });
    struct Case {
        uint32_t command;
        std::vector<uint8_t> raw;
        uint32_t result;
    };
    const Case cases[] = {
        {1, {0xFF}, 0},
        {2, {0x44, 0x33, 0x22, 0x11}, 0},
        {3, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 0},
        {4, {}, 0xD1},
        {5, std::vector<uint8_t>(6, 0), 0},
        {6, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Request q;
        q.command = c.command;
        q.b = {{out, 0x10}};
        Response r;
        EXPECT_EQ(s->dispatch(q, r), c.result);
        EXPECT_EQ(r.raw, c.raw);
    }
    auto* bytes = reinterpret_cast<const uint8_t*>(out);
    // The fill_out row clears the buffer from its first byte to its last, 0x10 bytes in all.
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[0xF], 0);
    EXPECT_EQ(bytes[0x10], 0x77); // only the buffer's own size
    // An output buffer that is not guest memory is left alone, and the row still answers.
    Request q;
    q.command = 6;
    q.b = {{0x10000, 0x10}};
    Response r;
    EXPECT_EQ(s->dispatch(q, r), 0u);
}

TEST(AppletCommands, DesiredLanguageFallsBackToTheLowestSupportedOne) {
    struct Case {
        int language;
        uint32_t mask;
        int expected;
    };
    // Bit n of the mask stands for language index n. 0x24 has bits 2 and 5, so language 5 is kept
    // although 2 is lower. 0x30 has bits 4 and 5, so language 3 gives way to 4.
    const Case cases[] = {
        {1, 0, 1},        // no mask: the configured language
        {0, 0x2, 1},      // Japanese not supported: en-US
        {5, 0x24, 5},     // supported: kept
        {3, 0x30, 4},     // lowest of the set bits
        {2, 1u << 20, 2}, // none of the 18 languages: kept
    };
    for (const Case& c : cases)
        EXPECT_EQ(desired_language_index(c.language, c.mask), c.expected) << c.mask;
    zelk::TitleInfo title;
    title.language = 0;
    title.supported_languages = 0x2;
    Response r;
    // The reply is the language code as text in a 64-bit value, not the index that was chosen.
    EXPECT_EQ(push_desired_language(title, r), 0u);
    uint64_t value = 0;
    ASSERT_EQ(r.raw.size(), 8u);
    std::memcpy(&value, r.raw.data(), 8);
    EXPECT_EQ(value, packed("en-US"));
    EXPECT_EQ(language_code_value(0), packed("ja"));
}

TEST(AppletCommands, DisplayVersionIsCutToFifteenCharacters) {
    zelk::TitleInfo title;
    title.display_version = "1.2.3-abcdefghijklm"; // 19 characters
    Response r;
    push_display_version(title, r);
    // The field is always 16 bytes: up to 15 characters and a closing NUL. Here 19 characters lose
    // their last four.
    ASSERT_EQ(r.raw.size(), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.raw.data())), "1.2.3-abcdefghi");
    EXPECT_EQ(r.raw[15], 0);
}

TEST(AppletCommands, LaunchParameterNamesTheTitlesUser) {
    zelk::TitleInfo title;
    title.uid_high = 0x0102030405060708ull;
    title.uid_low = 0x1112131415161718ull;
    std::vector<uint8_t> p = user_launch_parameter(title);
    // Two 32-bit words, then the user id with its high half first, fill 24 of the 0x88 bytes. The
    // rest must be zero, which the loop at the end checks.
    ASSERT_EQ(p.size(), 0x88u);
    uint32_t head[2];
    uint64_t user[2];
    std::memcpy(head, p.data(), 8);
    std::memcpy(user, p.data() + 8, 16);
    EXPECT_EQ(head[0], 0xC79497CAu);
    EXPECT_EQ(head[1], 1u);
    EXPECT_EQ(user[0], title.uid_high);
    EXPECT_EQ(user[1], title.uid_low);
    for (size_t i = 24; i < p.size(); ++i)
        ASSERT_EQ(p[i], 0) << i;
}

TEST(SteadyClockContext, WritesTheSlotTheCounterDoesNotSelect) {
    std::vector<uint8_t> memory(0x1000, 0);
    auto counter = [&](uint32_t at) {
        uint32_t v;
        std::memcpy(&v, memory.data() + at, 4);
        return v;
    };
    auto s64 = [&](uint32_t at) {
        int64_t v;
        std::memcpy(&v, memory.data() + at, 8);
        return v;
    };
    uint32_t four = 4, seven = 7;
    std::memcpy(memory.data() + kLocalContextCounter, &four, 4);
    std::memcpy(memory.data() + kNetworkContextCounter, &seven, 4);
    SteadyClockState state;
    state.local_offset = 100;
    state.network_offset = -5;
    // Both times have a fraction of a second, so the order of rounding matters. The difference is
    // taken in nanoseconds and then divided, giving 1699999909 seconds. Dividing each one first
    // would give 1700000000 - 90 = 1699999910.
    const int64_t posix = 1'700'000'000'500'000'000, steady = 90'700'000'000;
    update_steady_clock_context(state, memory.data(), posix, steady);
    // The counter moves from 4 to 5 and so comes to select the slot just written. A reader that
    // picks its slot by the counter's parity keeps the old, complete one until then.
    EXPECT_EQ(counter(kLocalContextCounter), 5u);
    EXPECT_EQ(counter(kNetworkContextCounter), 8u);
    EXPECT_EQ(state.posix_minus_steady_ns, posix - steady);
    // Local: counter 4 (even) selects the first slot, so the one at 96 is written.
    EXPECT_EQ(s64(96), (posix - steady) / 1'000'000'000 + 100);
    // A slot holds the offset, then the steady time in whole seconds (90.7 becomes 90), then a
    // 16-byte clock id. The id has no NUL, so the string above it is built with an explicit
    // length.
    EXPECT_EQ(s64(104), 90);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory.data() + 112), 16), "zelk-steady-clk1");
    // The slot that was current before the update stays as it was.
    EXPECT_EQ(s64(64), 0);
    // Network: counter 7 (odd) selects the second slot, so the one at 136 is written.
    EXPECT_EQ(s64(136), (posix - steady) / 1'000'000'000 - 5);
    EXPECT_EQ(s64(168), 0);
}
