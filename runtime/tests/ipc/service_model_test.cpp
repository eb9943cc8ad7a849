// The service model and the registry, called directly: command tables, the unknown-command and
// stub answers with their one-time warnings, the registry's stub fallback, the port table of
// the start-up registration, "sm:" and the request's buffer accessors.
#include "ipc/pending_service.h"
#include "session_client.h"

#include "ipc/service.h"
#include "ipc/service_manager.h"
#include "ipc/service_registry.h"
#include "platform/process.h"
#include "services/service_families.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace zelk::ipc;
using ipctest::LogCapture;

namespace {

// Sends one command through the service's dispatch, so that unknown commands and stub answers take
// their normal path. The request points into the caller's payload without copying it, which is
// enough because it does not outlive this call. The response is dropped unless the caller asks for
// it.
uint32_t call(Service& s, uint32_t command, const std::vector<uint8_t>& payload, Response* out = nullptr) {
    Request request;
    request.command = command;
    request.payload = payload.data();
    request.payload_size = payload.size();
    Response response;
    uint32_t r = s.dispatch(request, response);
    if (out) *out = response;
    return r;
}

} // namespace

TEST(ServiceModel, AddReplacesTheNameAndHandlerOfAnExistingId) {
    ServicePtr s = make_service("test", [](Service& svc) {
        svc.add(5, "First", [](Request&, Response&) { return 1u; });
        svc.add(5, "Second", [](Request&, Response&) { return 2u; });
    });
    // Commands are keyed by id, so the second add leaves one entry with both its name and its
    // handler replaced.
    ASSERT_EQ(s->commands.size(), 1u);
    EXPECT_STREQ(s->commands.at(5).name, "Second");
    EXPECT_EQ(call(*s, 5, {}), 2u);
}

TEST(ServiceModel, UnknownCommandAnswersTheStubResultAndWarnsOncePerServiceName) {
    LogCapture log;
    ServicePtr a = make_service("test:a", {});
    ServicePtr b = make_service("test:a", {});
    EXPECT_EQ(call(*a, 9, {1, 2, 3}), kDefaultStubResult);
    EXPECT_EQ(call(*b, 9, {}), kDefaultStubResult); // another instance of the same name: silent
    EXPECT_EQ(call(*a, 10, {}), kDefaultStubResult);
    // The text gives the size of the first call, 3 bytes. The call on the second instance had no
    // payload and added no line of its own.
    EXPECT_EQ(log.count("test:a cmd 9 not implemented (in 3 bytes) -> 0xbcbd5"), 1u);
    EXPECT_EQ(log.count("test:a cmd 10 not implemented"), 1u);
    EXPECT_FALSE(a->is_stub());
    // Each instance counts its own unknown commands, including those that did not warn. The
    // statistics add them up by service name, which gives 2 for command 9.
    EXPECT_EQ(a->unimplemented.at(9), 1u);
    EXPECT_EQ(b->unimplemented.at(9), 1u);
    ServiceStats stats = snapshot_service_stats().at(0);
    EXPECT_EQ(stats.name, "test:a");
    EXPECT_EQ(stats.unhandled.at(9), 2u);
    EXPECT_FALSE(stats.is_stub);
}

TEST(ServiceModel, AnEmptyHandlerRaisesBadFunctionCall) {
    // A null handler is accepted when it is added and fails when the command is dispatched.
    ServicePtr s = make_service("test", [](Service& svc) { svc.add(1, "Empty", nullptr); });
    EXPECT_THROW(call(*s, 1, {}), std::bad_function_call);
}

TEST(StubService, LogsOneLineWithThePayloadInHexAndAnswersEveryTime) {
    LogCapture log;
    StubService stub("foo:u");
    EXPECT_TRUE(stub.is_stub());
    // The answer comes back on all three calls, while the log line is written for the first one
    // alone.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(call(stub, 3, {0x01, 0x02, 0xff}), 0xBCBD5u);
    EXPECT_EQ(
        log.count("STUB SERVICE foo:u cmd 3 (in 3 bytes [0102ff], 0 copy, 0 move handles, buffers a0 b0 x0 "
                  "c0 w0) -> 0xbcbd5"),
        1u);
    EXPECT_TRUE(snapshot_service_stats().at(0).is_stub);
}

TEST(StubService, ShowsOnlyTheFirst32PayloadBytesAndCountsHandlesAndBuffers) {
    LogCapture log;
    StubService stub("foo:u");
    // 40 bytes are 8 more than the log shows. The line still reports the full size but ends its
    // hex at 0xdf, the 32nd byte.
    std::vector<uint8_t> payload(40);
    std::string hex;
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(0xc0 + i);
        char two[3];
        std::snprintf(two, sizeof two, "%02x", payload[i]);
        if (i < 32) hex += two;
    }
    Request request;
    request.command = 7;
    request.payload = payload.data();
    request.payload_size = payload.size();
    // Each kind of buffer gets a different count from 1 to 5, and copy and move handles differ
    // too, so swapped counters would show in the line.
    request.copy_handles = {1};
    request.move_handles = {2, 3};
    request.a.resize(1);
    request.b.resize(2);
    request.x.resize(3);
    request.c.resize(4);
    request.w.resize(5);
    Response response;
    stub.dispatch(request, response);
    EXPECT_EQ(log.count("STUB SERVICE foo:u cmd 7 (in 40 bytes [" + hex +
                        "], 1 copy, 2 move handles, buffers a1 b2 x3 c4 w5) -> 0xbcbd5"),
              1u);
}

TEST(StubService, ConfiguredResultZeroSucceedsSilentlyAfterTheFirstWarning) {
    // The variable replaces the default stub result, both for stub services and for unknown
    // commands of an ordinary service. The one-time warnings still appear and show the configured
    // result.
    zelk::platform::set_env("ZELK_IPC_STUB_RESULT", "0");
    LogCapture log;
    StubService stub("foo:u");
    ServicePtr plain = make_service("bar", {});
    EXPECT_EQ(call(stub, 1, {}), 0u);
    EXPECT_EQ(call(stub, 1, {}), 0u);
    EXPECT_EQ(call(*plain, 1, {}), 0u);
    EXPECT_EQ(log.count("STUB SERVICE foo:u cmd 1"), 1u);
    EXPECT_EQ(log.count("bar cmd 1 not implemented (in 0 bytes) -> 0x0"), 1u);
    // The service manager's refusal is its own constant.
    EXPECT_EQ(call(*make_sm(), 2, {}), 0xBCBD5u);
}

TEST(Registry, UnknownPortGivesAFreshStubEachTimeAndOneWarning) {
    LogCapture log;
    ServicePtr first = open_service("foo:u");
    ServicePtr second = open_service("foo:u");
    ASSERT_TRUE(first && second);
    // Two clients of the same unknown port get separate objects, while the warning is given once
    // for the port name.
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->is_stub());
    EXPECT_EQ(first->name, "foo:u");
    EXPECT_EQ(log.count("ipc: no implementation for service 'foo:u': using a stub"), 1u);
}

TEST(Registry, ALaterRegistrationReplacesTheFactoryAndAnEmptyServiceFallsBackToAStub) {
    LogCapture log;
    register_service("test:r", [] { return make_service("one", {}); });
    register_service("test:r", [] { return make_service("two", {}); });
    EXPECT_EQ(open_service("test:r")->name, "two");
    // A factory may return null. The registry then treats the port like one without an
    // implementation, so open_service still gives the client a stub.
    register_service("test:null", [] { return ServicePtr{}; });
    ServicePtr s = open_service("test:null");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->is_stub());
    EXPECT_EQ(log.count("no implementation for service 'test:null'"), 1u);
}

TEST(Registry, TheServiceManagerIsThereBeforeAnyRegistration) {
    // Nothing is registered in this test, so the port must come from the registry itself. Its five
    // commands are ids 0 to 4.
    ServicePtr sm = open_service("sm:");
    EXPECT_EQ(sm->name, "sm:");
    EXPECT_FALSE(sm->is_stub());
    EXPECT_EQ(sm->commands.size(), 5u);
}

// Every port the start-up registration binds: opening one goes through its family's factory,
// never through the registry's unknown-port fallback.
TEST(Registry, StartUpRegistersEveryPortOfTheFamilies) {
    static const char* const kPorts[] = {
        "set",      "set:sys",  "time:u",   "time:a",   "time:s",  "time:r",  "apm",      "apm:am",
        "apm:p",    "apm:sys",  "psm",      "lm",       "fatal:u", "fatal:p", "appletOE", "appletAE",
        "acc:u0",   "acc:u1",   "hid",      "pl:u",     "pl:s",    "nifm:u",  "nifm:a",   "nifm:s",
        "bsd:u",    "bsd:a",    "bsd:s",    "bsdcfg",   "ssl",     "ssl:s",   "nim:eca",  "friend:u",
        "friend:v", "friend:m", "friend:s", "friend:a", "prepo:u", "prepo:a", "prepo:a2", "pctl",
        "pctl:s",   "pctl:r",   "pctl:a",   "bcat:u",   "bcat:a",  "ldn:u",   "nsd:u",    "nsd:a",
        "sfdnsres", "ntc",      "ngct:u",   "ngc:u",    "notif:a", "stpl:u",  "csrng",    "ldr:ro",
        "mm:u",     "hwopus",   "aoc:u",    "caps:u",   "caps:su", "mii:u",   "irs",      "nfc:user",
        "nfc:mf:u", "nfp:user", "ectx:aw",  "pcm",      "banana",  "htc",     "htc:tenv", "htcs",
        "olsc:u",   "audren:u", "aud:u",    "audout:u", "audin:u", "vi:u",    "vi:s",     "vi:m",
        "nvdrv",    "nvdrv:a",  "nvdrv:s",  "nvdrv:t"};
    LogCapture log;
    // The second call must change nothing; the single "service ports registered" line below
    // confirms that.
    zelk::services::register_all_services();
    zelk::services::register_all_services(); // once only
    for (const char* port : kPorts) {
        SCOPED_TRACE(port);
        // Opening alone would prove little, because an unknown port gets a stub and not a null
        // pointer. The table is therefore checked as well.
        EXPECT_TRUE(reg().ports.count(port));
        EXPECT_TRUE(open_service(port));
    }
    EXPECT_TRUE(reg().ports.count("fsp-srv")); // the files' registrar, which runs first
    EXPECT_EQ(log.count("no implementation for service"), 0u);
    EXPECT_EQ(log.count("service ports registered"), 1u);
    // A family that has not landed warns once per service it makes, however often it is made.
    zelk::ipc::pending_service("nn::test::IPendingService", "test");
    zelk::ipc::pending_service("nn::test::IPendingService", "test");
    EXPECT_EQ(log.count("nn::test::IPendingService: the test services are not built yet"), 1u);
}

TEST(ServiceManager, GetServiceHandleReadsUpToEightBytesOfName) {
    struct Case {
        std::vector<uint8_t> payload;
        uint32_t result;
        const char* opened;
    };
    // The name ends at the first NUL, at eight bytes or at the end of the payload, whichever comes
    // first, so ten letters give "abcdefgh" and a three-byte payload is accepted. A leading NUL
    // makes the name empty even when letters follow it.
    const Case cases[] = {
        {{'f', 's', 'p', '-', 's', 'r', 'v', 0}, 0, "fsp-srv"},
        {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}, 0, "abcdefgh"},
        {{'x', 'y', 'z'}, 0, "xyz"},
        {{0, 'x', 0, 0, 0, 0, 0, 0}, kSmEmptyName, nullptr},
        {{}, kSmEmptyName, nullptr},
    };
    ServicePtr sm = make_sm();
    for (const Case& c : cases) {
        Response response;
        EXPECT_EQ(call(*sm, 1, c.payload, &response), c.result);
        // A refused name must not leave an object in the response.
        if (!c.opened) {
            EXPECT_TRUE(response.objects.empty());
            continue;
        }
        ASSERT_EQ(response.objects.size(), 1u);
        EXPECT_EQ(response.objects[0]->name, c.opened);
    }
}

TEST(ServiceManager, ClientCommandsSucceedAndGuestServicesAreRefused) {
    LogCapture log;
    ServicePtr sm = make_sm();
    EXPECT_EQ(call(*sm, 0, {}), 0u);
    // Registering and unregistering a service from the guest are both refused, and each refusal
    // leaves its own log line.
    EXPECT_EQ(call(*sm, 2, {}), kSmRefused);
    EXPECT_EQ(call(*sm, 3, {}), kSmRefused);
    EXPECT_EQ(call(*sm, 4, {}), 0u);
    EXPECT_EQ(log.count("sm: RegisterService: guest-provided services are not supported"), 1u);
    EXPECT_EQ(log.count("sm: UnregisterService: guest-provided services are not supported"), 1u);
}

TEST(RequestBuffers, InAndOutBuffersPreferANonNullSendOrReceiveBuffer) {
    Request r;
    // With no buffers at all the answer is a null buffer, not an error, so a caller has to check
    // the address.
    EXPECT_EQ(r.in_buffer(0), (IpcBuffer{0, 0}));
    r.a = {{0, 5}, {0x2000, 6}};
    r.x = {{0x3000, 7}};
    r.b = {{0x4000, 8}};
    r.c = {{0x5000, 9}, {0x6000, 10}};
    // Both lists are read at the same index. The send buffer is passed over for its null address,
    // even though its size is 5.
    EXPECT_EQ(r.in_buffer(0), (IpcBuffer{0x3000, 7})); // a[0] is null: the pointer buffer
    // There is no second pointer buffer, so the second send buffer is the one candidate.
    EXPECT_EQ(r.in_buffer(1), (IpcBuffer{0x2000, 6}));
    EXPECT_EQ(r.in_buffer(2), (IpcBuffer{0, 0}));
    EXPECT_EQ(r.out_buffer(0), (IpcBuffer{0x4000, 8}));
    // The receive buffers end at index 0, so index 1 falls through to the second entry of the
    // other list.
    EXPECT_EQ(r.out_buffer(1), (IpcBuffer{0x6000, 10}));
    EXPECT_EQ(r.out_buffer(2), (IpcBuffer{0, 0}));
}

TEST(RequestBuffers, ReadPathNormalisesTheInputBufferAndRefusesAMissingOne) {
    Request r;
    std::string path;
    uint32_t result = 0;
    EXPECT_FALSE(r.read_path(0, path, result));
    EXPECT_EQ(result, 0x2EE202u);
    // A path longer than the buffer says is cut at the buffer's size: no NUL inside, refused.
    char text[1024] = "/save//data/./x";
    // The path sits in a pointer buffer with no send buffer present, so the input buffer rule
    // above finds it there.
    r.x = {{reinterpret_cast<uint64_t>(text), sizeof text}};
    // The array is zero after the text, so a NUL does lie inside the buffer. What this path has
    // and the accepted one below does not is a "." segment.
    EXPECT_FALSE(r.read_path(0, path, result));
    std::strcpy(text, "/save//data/x.bin");
    // The doubled slash is reduced to one, and the result is set back to 0 after the earlier
    // refusals.
    EXPECT_TRUE(r.read_path(0, path, result));
    EXPECT_EQ(path, "/save/data/x.bin");
    EXPECT_EQ(result, 0u);
    // Four bytes cover just "/sav", with no NUL among them.
    r.x = {{reinterpret_cast<uint64_t>(text), 4}};
    EXPECT_FALSE(r.read_path(0, path, result));
}

TEST(Request, ReadsLittleEndianPayloadFieldsOnlyInsideThePayload) {
    const uint8_t bytes[12] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    Request r;
    r.payload = bytes;
    r.payload_size = sizeof bytes;
    // Two neighbouring words are read as one value with the first in the low half: 1 + (2 << 32) =
    // 0x200000001.
    EXPECT_EQ(r.read<uint64_t>(0), 0x200000001ull);
    EXPECT_EQ(r.read<uint32_t>(8), 3u);
    // Bytes 9 to 12 would be needed and the payload ends at byte 11, so the given default is
    // returned. Without one, as in the next read, the value is 0.
    EXPECT_EQ(r.read<uint32_t>(9, 77), 77u);
    EXPECT_EQ(r.read<uint64_t>(8), 0u);
}

TEST(ServiceEventState, StartsWithTheGivenFlag) {
    // The flag is the event's state from the start, so a waiter need not see a separate signal
    // first.
    EXPECT_EQ(make_service_event(true)->state->signalled.load(), 1);
    EXPECT_EQ(make_service_event(false)->state->signalled.load(), 0);
}
