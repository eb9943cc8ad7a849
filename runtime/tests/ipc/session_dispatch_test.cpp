// Requests on sessions through the real SVC table: message types, the plain, domain and TIPC
// paths, control commands, reply writing with its rollback, session lifetimes and statistics.
#include "session_client.h"

#include "core/metrics.h"
#include "ipc/request_dispatch.h"
#include "ipc/service_registry.h"
#include "ipc/session.h"
#include "kernel/handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zelk::ipc;
using ipctest::Client;
using ipctest::Extras;
using ipctest::LogCapture;
using ipctest::Reply;
using ipctest::u32s;

namespace {

// What the last handler saw.
struct Seen {
    // Default values mean no handler has recorded anything yet, so a test that assigns an empty
    // Seen can tell from calls whether Echo ran.
    uint32_t command = 0;
    uint16_t type = 0;
    bool tipc = false;
    std::vector<uint8_t> payload;
    Request request; // buffers, handles, pid, objects (payload pointer not kept)
    int calls = 0;
};
// Shared by the tests in this process and not reset by the fixture. A test that checks calls, or
// that nothing was recorded, has to clear it first.
Seen g_seen;

// Called from command 0 alone, so g_seen keeps its older content after the other commands. The
// payload bytes are copied into a vector and the pointer in the stored request is nulled, so a
// test cannot read the message through it once the call is over.
uint32_t record(Request& r, Response&) {
    g_seen.command = r.command;
    g_seen.type = r.message_type;
    g_seen.tipc = r.tipc;
    g_seen.payload.assign(r.payload, r.payload + r.payload_size);
    g_seen.request = r;
    g_seen.request.payload = nullptr;
    g_seen.calls++;
    return 0;
}

// Counts on_close calls in a counter that belongs to the test. The counter is held by plain
// pointer, so it must outlive the last holder of the service.
class Closing final : public Service {
  public:
    explicit Closing(std::atomic<int>* closes_) : Service("closing"), closes(closes_) {}
    void on_close() override { ++*closes; }
    std::atomic<int>* closes;
};

// Gives a service the commands that drive the reply paths under test. Children that a test calls
// afterwards get this same setup; those meant to be dropped get an empty one. Children are made
// when a handler runs, not while the commands are added, so the reference to itself does not
// recurse.
void setup_test_service(Service& s) {
    s.add(0, "Echo", [](Request& r, Response& out) {
        record(r, out);
        out.push_bytes(r.payload, r.payload_size);
        return 0u;
    });
    s.add(1, "TwoObjects", [](Request&, Response& out) {
        out.push_u32(0xAABBCCDD);
        out.push_object(make_service("child:a", setup_test_service));
        out.push_object(make_service("child:b", setup_test_service));
        return 0u;
    });
    // Pushes data and a live handle before throwing, so the test can check that neither reaches
    // the reply and that the handle count returns to its old value.
    s.add(2, "Throw", [](Request&, Response& out) -> uint32_t {
        out.push_u64(1);
        out.copy_handles.push_back(zelk::kernel::new_event_handle(zelk::kernel::make_event_state(false)));
        throw std::runtime_error("boom");
    });
    // An int does not derive from std::exception, so a catch for that type alone would let it
    // through.
    s.add(3, "ThrowOther", [](Request&, Response&) -> uint32_t { throw 42; });
    // Fills payload, handle and object and then returns a nonzero result. All three have to be
    // dropped while 0x1234 still reaches the client.
    s.add(4, "Fail", [](Request&, Response& out) {
        out.push_u64(7);
        out.copy_handles.push_back(zelk::kernel::new_event_handle(zelk::kernel::make_event_state(false)));
        out.push_object(make_service("child:never", {}));
        return 0x1234u;
    });
    s.add(5, "Big", [](Request&, Response& out) {
        // The message area is 64 words, 256 bytes, so 300 bytes cannot fit even before the headers
        // are counted.
        out.push_zeros(300);
        out.copy_handles.push_back(zelk::kernel::new_event_handle(zelk::kernel::make_event_state(false)));
        return 0u;
    });
    // Too large like command 5, but with two objects, so session handles on a plain session, or
    // ids on a domain, have to be taken back.
    s.add(6, "BigWithObjects", [](Request&, Response& out) {
        out.push_zeros(300);
        out.push_object(make_service("child:a", {}));
        out.push_object(make_service("child:b", {}));
        return 0u;
    });
    s.add(7, "OneObject", [](Request&, Response& out) {
        out.push_object(make_service("child:one", setup_test_service));
        return 0u;
    });
    // Writes one entry per input object and keeps their order. A null object becomes "-" rather
    // than being skipped, so the position of an unresolved id or handle stays visible.
    s.add(8, "ObjectNames", [](Request& r, Response& out) {
        std::string names;
        for (const ServicePtr& o : r.objects)
            names += (o ? o->name : std::string("-")) + ";";
        out.push_bytes(names.data(), names.size());
        return 0u;
    });
}

class SessionTest : public ::testing::Test {
  protected:
    // Each test starts with a new connection that is not yet a domain. connect returns 0 on
    // failure, and a failed assertion here makes gtest skip the test body.
    void SetUp() override {
        register_service("test:svc", [] { return make_service("test:svc", setup_test_service); });
        handle = client.connect("test:svc");
        ASSERT_NE(handle, 0u);
    }
    Client client;
    uint32_t handle = 0;
};

// Compare this with a value read earlier in the same test, not with a fixed number: the fixture
// does not remove its handle at the end, so entries from earlier tests may still be counted.
int64_t domain_objects() {
    return domain_objects_gauge().load();
}

// The conversion through c_str cuts the text at the first NUL, so it suits names but not binary
// payloads. The temporary string lives until the returned copy has been made.
std::string text_of(const std::vector<uint8_t>& data) {
    return std::string(data.begin(), data.end()).c_str(); // up to the first NUL of the padding
}

} // namespace

// Encodes and sends by hand because Client::send would go on to parse the area as a reply, and a
// close message leaves just a zeroed header there.
TEST_F(SessionTest, CloseMessageZeroesTheHeaderAndKeepsTheHandle) {
    HipcMessage close;
    close.type = 2;
    close.raw = {1, 2, 3, 4};
    std::memset(reinterpret_cast<void*>(client.area), 0, 0x100);
    ASSERT_NE(encode_hipc_message(close, client.words(), 64), 0u);
    // A marker just past the two header words, written after encoding. If it survives, the close
    // cleared words 0 and 1 and nothing of word 2.
    client.words()[2] = 0x55555555;
    EXPECT_EQ(ipctest::svc(client.ctx, kSvcSendSyncRequest, {handle}), 0u);
    EXPECT_EQ(client.words()[0], 0u);
    EXPECT_EQ(client.words()[1], 0u);
    EXPECT_EQ(client.words()[2], 0x55555555u);
    EXPECT_TRUE(lookup_session(handle));
    // An ordinary request still succeeds, so the close message did not end the session behind the
    // handle.
    EXPECT_EQ(client.call(handle, 0, {9}).result, 0u);
}

TEST_F(SessionTest, PlainRequestCarriesPayloadHandlesBuffersAndPid) {
    Extras e;
    e.send_pid = true;
    uint32_t copied = zelk::kernel::new_event_handle(zelk::kernel::make_event_state(false));
    e.copy_handles = {copied};
    e.a = {{0x1000, 0x10, 1}};
    e.b = {{0x2000, 0x20, 0}, {0x2100, 0x21, 0}};
    e.w = {{0x3000, 0x30, 0}};
    e.x = {{0x4000, 0x40, 3}};
    e.receive_flags = 4;
    e.receive_list = {{0x5000, 0x50}, {0x6000, 0x60}};
    HipcMessage m = Client::message(e, ipctest::cat({ipctest::bytes_of(cmif_in_header(0)), {7, 8, 9, 10}}));
    // Extras has no field for the pid value, so it is set on the finished message.
    m.pid = 0x1234; // the kernel fills it on the console; the parser reads what is there
    Reply r = client.send_message(handle, m);
    ASSERT_EQ(r.svc, 0u);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(g_seen.payload, (std::vector<uint8_t>{7, 8, 9, 10}));
    EXPECT_EQ(g_seen.request.copy_handles, (std::vector<uint32_t>{copied}));
    // The handler sees address and size; the third descriptor value, such as the 1 given here or
    // the 3 in x, has no counterpart in these comparisons. The receive list arrives as c.
    EXPECT_EQ(g_seen.request.a, (std::vector<IpcBuffer>{{0x1000, 0x10}}));
    EXPECT_EQ(g_seen.request.b, (std::vector<IpcBuffer>{{0x2000, 0x20}, {0x2100, 0x21}}));
    EXPECT_EQ(g_seen.request.w, (std::vector<IpcBuffer>{{0x3000, 0x30}}));
    EXPECT_EQ(g_seen.request.x, (std::vector<IpcBuffer>{{0x4000, 0x40}}));
    EXPECT_EQ(g_seen.request.c, (std::vector<IpcBuffer>{{0x5000, 0x50}, {0x6000, 0x60}}));
    EXPECT_EQ(g_seen.request.pid, 0x1234u);
    EXPECT_EQ(g_seen.request.context, &client.ctx);
    EXPECT_EQ(g_seen.type, 4);
    EXPECT_EQ(text_of(r.data).substr(0, 0), "");
    // Compares a prefix because r.data may be longer than what the handler pushed.
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 3), (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_TRUE(zelk::kernel::lookup_kobject(copied)); // copy handles stay
}

// The lower limit of an accepted request: the SFCI header alone takes 16 bytes, which leaves a
// payload of size 0. The next test covers shorter messages.
TEST_F(SessionTest, ExactlySixteenRawBytesReachTheHandlerWithAnEmptyPayload) {
    g_seen = {};
    Reply r = client.call(handle, 0);
    EXPECT_EQ(r.svc, 0u);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_TRUE(g_seen.payload.empty());
}

// These messages fail before any service is asked, so the error is the system call's own result in
// x0, and send does not try to parse a reply.
TEST_F(SessionTest, RefusedMessagesGetASystemCallResultAndNoReply) {
    struct Case {
        const char* name;
        uint16_t type;
        std::vector<uint8_t> raw;
        uint32_t svc;
    };
    const Case cases[] = {
        {"CMIF request shorter than 16 raw bytes", 4, {1, 2, 3, 4}, kResultMalformed},
        {"control shorter than 16 raw bytes", 5, {}, kResultMalformed},
        {"unknown message type 8", 8, std::vector<uint8_t>(16), kResultMalformed},
        {"unknown message type 0", 0, std::vector<uint8_t>(16), kResultMalformed},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Extras e;
        e.type = c.type;
        client.send_message(handle, Client::message(e, c.raw));
        // Checks the whole 64-bit register, whereas Reply::svc holds its low 32 bits.
        EXPECT_EQ(client.ctx.x[0], c.svc);
    }
    EXPECT_EQ(log.count("unknown message type 8"), 1u);
    // A bad handle, a handle of another kind, a message that does not parse.
    EXPECT_EQ(ipctest::svc(client.ctx, kSvcSendSyncRequest, {0x7777}), kResultBadHandle);
    // A live handle that is not a session gets the same answer as a handle that does not exist.
    uint32_t event = zelk::kernel::new_event_handle(zelk::kernel::make_event_state(false));
    EXPECT_EQ(ipctest::svc(client.ctx, kSvcSendSyncRequest, {event}), kResultBadHandle);
    // The header is written directly because send_message aborts the test when the encoder cannot
    // fit a message.
    client.words()[0] = 4;
    client.words()[1] = 1000; // raw size beyond the 256-byte area
    EXPECT_EQ(ipctest::svc(client.ctx, kSvcSendSyncRequest, {handle}), kResultMalformed);
    EXPECT_EQ(log.count("malformed message (256 bytes)"), 1u);
}

// Long enough to be accepted, so the system call succeeds and the error travels in the reply's
// result. Sixteen bytes of 0x41 read as the magic 0x41414141.
TEST_F(SessionTest, BadSfciMagicIsAnsweredWithAnErrorReply) {
    LogCapture log;
    Reply r = client.send_message(handle, Client::message({}, std::vector<uint8_t>(16, 0x41)));
    EXPECT_EQ(r.svc, 0u);
    EXPECT_EQ(r.result, kResultBadCmif);
    EXPECT_EQ(log.count("service 'test:svc': bad SFCI magic 0x41414141"), 1u);
}

TEST_F(SessionTest, ControlCommands) {
    LogCapture log;
    EXPECT_EQ(client.control(handle, 3).result, 0u);
    EXPECT_EQ(Client::read32(client.control(handle, 3).data, 0), kPointerBufferSize);
    EXPECT_EQ(client.control(handle, 9).result, kResultNotImplemented);
    EXPECT_EQ(log.count("control command 9 not implemented"), 1u);
    EXPECT_EQ(client.control(handle, 1, u32s({1})).result, kResultInvalidState); // not a domain yet
    // Built by hand because Client::control puts a valid SFCI header in front. Sixteen zero bytes
    // pass the length check and fail on the magic, which is 0.
    Extras e;
    e.type = 5;
    EXPECT_EQ(client.send_message(handle, Client::message(e, std::vector<uint8_t>(16))).result,
              kResultBadCmif);
    EXPECT_EQ(log.count("control message without an SFCI header (magic 0x00000000)"), 1u);
}

// The second conversion must keep the existing domain. The gauge rises by 1 in total, and object 1
// is the session's own service, as the echoed 5 shows.
TEST_F(SessionTest, ConvertingTwiceAnswersObjectOneAndAddsOneEntry) {
    int64_t before = domain_objects();
    EXPECT_EQ(client.convert_to_domain(handle), 1u);
    EXPECT_EQ(client.convert_to_domain(handle), 1u);
    EXPECT_EQ(domain_objects(), before + 1);
    Reply r = client.call_object(handle, 1, 0, {5, 6});
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.domain_count, 0u);
    EXPECT_EQ(r.data[0], 5);
}

// The refusal is itself laid out as a domain reply: read_reply skips 16 bytes of domain header and
// takes the result from byte 24.
TEST_F(SessionTest, DomainObjectSevenIsRefusedWhenOnlyObjectOneExists) {
    LogCapture log;
    client.convert_to_domain(handle);
    Reply r = client.call_object(handle, 7, 0);
    EXPECT_EQ(r.svc, 0u);
    EXPECT_EQ(r.result, kResultBadCmif);
    EXPECT_EQ(log.count("service 'test:svc': domain object 7 not found"), 1u);
}

TEST_F(SessionTest, TwoReturnedObjectsOnADomainGetIdsTwoAndThreeAfterThePayload) {
    int64_t before = domain_objects();
    client.convert_to_domain(handle);
    // Read after the conversion, so the later comparison covers the call alone: objects returned
    // on a domain become ids and must not use up handles.
    size_t handles = zelk::kernel::live_handles();
    Reply r = client.call_object(handle, 1, 1);
    ASSERT_EQ(r.result, 0u);
    EXPECT_EQ(r.domain_count, 2u);
    EXPECT_EQ(Client::read32(r.data, 0), 0xAABBCCDDu);
    // The handler pushed 4 bytes, so the ids follow at offsets 4 and 8, in the order the objects
    // were pushed.
    EXPECT_EQ(Client::read32(r.data, 4), 2u);
    EXPECT_EQ(Client::read32(r.data, 8), 3u);
    EXPECT_TRUE(r.message.move_handles.empty());
    EXPECT_EQ(zelk::kernel::live_handles(), handles);
    // Three more than at the start: object 1 from the conversion plus the two children.
    EXPECT_EQ(domain_objects(), before + 3);
    // The new objects answer, and input ids name them to another call.
    EXPECT_EQ(client.call_object(handle, 3, 0, {4}).data[0], 4);
    // Id 3 is child:b, 9 names nothing and becomes a null object, and 1 is the session's own
    // service. An unknown input id does not fail the call.
    Reply names = client.call_object(handle, 1, 8, {}, {3, 9, 1});
    EXPECT_EQ(text_of(names.data), "child:b;-;test:svc;");
    // Closing an object takes its entry away; an unknown id is answered the same way.
    EXPECT_EQ(client.close_object(handle, 2).result, 0u);
    EXPECT_EQ(client.close_object(handle, 2).result, 0u);
    // Of the three entries one is gone; the second close of object 2 changed nothing.
    EXPECT_EQ(domain_objects(), before + 2);
    EXPECT_EQ(client.call_object(handle, 2, 0).result, kResultBadCmif);
}

// Sizes that contradict the raw data fail the system call itself. An unknown kind or a wrong magic
// in a well-sized message is answered with an error reply instead.
TEST_F(SessionTest, DomainMessagesThatDoNotFitOrAreUnknownAreRefused) {
    LogCapture log;
    client.convert_to_domain(handle);
    DomainInHeader h;
    h.kind = 1;
    h.data_size = 8; // below the SFCI header
    h.object_id = 1;
    auto raw = ipctest::cat({ipctest::bytes_of(domain_in_header(h)), ipctest::bytes_of(cmif_in_header(0))});
    EXPECT_EQ(client.send_message(handle, Client::message({}, raw), true).svc, kResultMalformed);
    h.data_size = 16;
    // Two ids need 8 bytes after the 16 bytes of data, but raw ends where the data ends.
    h.object_count = 2; // ids beyond the raw data
    raw = ipctest::cat({ipctest::bytes_of(domain_in_header(h)), ipctest::bytes_of(cmif_in_header(0))});
    EXPECT_EQ(client.send_message(handle, Client::message({}, raw), true).svc, kResultMalformed);
    h.kind = 3;
    h.object_count = 0;
    raw = ipctest::cat({ipctest::bytes_of(domain_in_header(h)), ipctest::bytes_of(cmif_in_header(0))});
    EXPECT_EQ(client.send_message(handle, Client::message({}, raw), true).result, kResultBadCmif);
    EXPECT_EQ(log.count("domain request kind 3 not supported"), 1u);
    h.kind = 1;
    // Kind and sizes are valid again, so the magic is the one thing left to refuse.
    raw = ipctest::cat({ipctest::bytes_of(domain_in_header(h)), std::vector<uint8_t>(16, 0x42)});
    EXPECT_EQ(client.send_message(handle, Client::message({}, raw), true).result, kResultBadCmif);
    EXPECT_EQ(log.count("domain request to object 1: bad SFCI magic 0x42424242"), 1u);
}

TEST_F(SessionTest, CopyAndCloneControlCommandsHandOutSessions) {
    client.convert_to_domain(handle);
    client.call_object(handle, 1, 7); // object 2: child:one
    // Control command 1 takes a domain object id and returns a new plain session on that object,
    // as a move handle.
    Reply copy = client.control(handle, 1, u32s({2}));
    ASSERT_EQ(copy.result, 0u);
    ASSERT_EQ(copy.message.move_handles.size(), 1u);
    uint32_t copied = copy.message.move_handles[0];
    EXPECT_EQ(lookup_session(copied)->service->name, "child:one");
    EXPECT_FALSE(lookup_session(copied)->is_domain);
    // Object 5 does not exist, and the error comes in the reply. On a session that is no domain
    // the same command answers kResultInvalidState.
    EXPECT_EQ(client.control(handle, 1, u32s({5})).result, kResultBadCmif);
    // A clone shares the domain: objects made through it are seen through the original.
    for (uint32_t command : {2u, 4u}) {
        Reply clone = client.control(handle, command);
        ASSERT_EQ(clone.result, 0u);
        uint32_t cloned = clone.message.move_handles.at(0);
        EXPECT_EQ(lookup_session(cloned)->domain, lookup_session(handle)->domain);
        Reply made = client.call_object(cloned, 1, 7);
        // OneObject pushes no payload, so the new id is the first word of the data.
        uint32_t id = Client::read32(made.data, 0);
        EXPECT_EQ(client.call_object(handle, id, 0, {1}).result, 0u);
    }
}

// Outside a domain there are no ids to hand out, so the child gets a session of its own and its
// handle moves to the client, which can call it directly.
TEST_F(SessionTest, ReturnedObjectOnAPlainSessionBecomesASessionHandle) {
    Reply r = client.call(handle, 7);
    ASSERT_EQ(r.result, 0u);
    ASSERT_EQ(r.message.move_handles.size(), 1u);
    uint32_t child = r.message.move_handles[0];
    EXPECT_EQ(lookup_session(child)->service->name, "child:one");
    EXPECT_EQ(client.call(child, 0, {3}).data[0], 3);
}

TEST_F(SessionTest, FullHandleTableGivesAnErrorReplyAndLeaksNoHandle) {
    LogCapture log;
    std::vector<uint32_t> filler;
    // Events use the same handle table as sessions, so filling it with them leaves no slot for a
    // returned object.
    while (zelk::kernel::live_handles() < zelk::kernel::kMaxLiveHandles)
        filler.push_back(zelk::kernel::new_event_handle(zelk::kernel::make_event_state(false)));
    Reply r = client.call(handle, 1); // two objects: not even the first gets a handle
    EXPECT_EQ(r.svc, 0u);
    EXPECT_EQ(r.result, kResultBadCmif);
    EXPECT_TRUE(r.message.move_handles.empty());
    EXPECT_EQ(zelk::kernel::live_handles(), zelk::kernel::kMaxLiveHandles);
    EXPECT_EQ(
        log.count("reply does not fit the message buffer (no free handle for a returned object): answering "
                  "0xf601"),
        1u);
    // One free slot: the first object's session is taken back when the second finds none.
    zelk::kernel::remove_handle(filler.back());
    r = client.call(handle, 1);
    EXPECT_EQ(r.result, kResultBadCmif);
    // The slot freed above is free again: the first child took it, the second found none, and the
    // rollback removed the first.
    EXPECT_EQ(zelk::kernel::live_handles(), zelk::kernel::kMaxLiveHandles - 1);
}

TEST_F(SessionTest, ThrowingHandlerAnswersInvalidStateWithNothingItPushed) {
    LogCapture log;
    size_t handles = zelk::kernel::live_handles();
    Reply r = client.call(handle, 2);
    EXPECT_EQ(r.svc, 0u);
    EXPECT_EQ(r.result, kResultInvalidState);
    EXPECT_TRUE(r.message.copy_handles.empty());
    // read_reply has already cut off the alignment padding, so 16 is the exact size of the SFCO
    // header.
    EXPECT_EQ(r.message.raw.size(), 16u); // the header alone
    EXPECT_EQ(zelk::kernel::live_handles(), handles);
    EXPECT_EQ(log.count("service 'test:svc' cmd 2 threw: boom"), 1u);
    EXPECT_EQ(client.call(handle, 3).result, kResultInvalidState);
    EXPECT_EQ(log.count("service 'test:svc' cmd 3 threw a non-standard exception"), 1u);
}

// The handler's own code 0x1234 reaches the client unchanged, while the handle it made is closed;
// the equal handle counts show that.
TEST_F(SessionTest, FailedResultSendsOnlyTheHeader) {
    size_t handles = zelk::kernel::live_handles();
    Reply r = client.call(handle, 4);
    EXPECT_EQ(r.result, 0x1234u);
    EXPECT_EQ(r.message.raw.size(), 16u);
    EXPECT_TRUE(r.message.copy_handles.empty());
    EXPECT_TRUE(r.message.move_handles.empty());
    EXPECT_EQ(zelk::kernel::live_handles(), handles);
}

TEST_F(SessionTest, ReplyTooLargeTakesBackHandlesAndDomainIds) {
    LogCapture log;
    size_t handles = zelk::kernel::live_handles();
    Reply r = client.call(handle, 5);
    EXPECT_EQ(r.svc, 0u);
    EXPECT_EQ(r.result, kResultBadCmif);
    EXPECT_TRUE(r.message.copy_handles.empty());
    EXPECT_EQ(zelk::kernel::live_handles(), handles);
    // The text stops at the opening bracket, so the details that follow it in the log are not
    // pinned by this test.
    EXPECT_EQ(log.count("reply does not fit the message buffer ("), 1u);
    // Plain: the object sessions go again. Domain: so do the ids.
    EXPECT_EQ(client.call(handle, 6).result, kResultBadCmif);
    EXPECT_EQ(zelk::kernel::live_handles(), handles);
    client.convert_to_domain(handle);
    // Read after the conversion, so object 1 is already in the number and an equal value later
    // means both children's entries were removed.
    int64_t objects = domain_objects();
    Reply d = client.call_object(handle, 1, 6);
    EXPECT_EQ(d.result, kResultBadCmif);
    EXPECT_EQ(d.domain_count, 0u);
    EXPECT_EQ(domain_objects(), objects);
    EXPECT_EQ(lookup_session(handle)->domain->objects.size(), 1u);
    // The ids are not reused as if nothing happened: the next object still gets a fresh one.
    EXPECT_EQ(Client::read32(client.call_object(handle, 1, 7).data, 0), 4u);
}

TEST_F(SessionTest, TipcRequestReachesTheCommandOfItsTypeWithTheWholeRawData) {
    Extras e;
    // A TIPC type carries its command as an offset from 16: type 17 is command 1 and type 16 is
    // command 0.
    e.type = 17;
    g_seen = {};
    HipcMessage m = Client::message(e, {1, 2, 3, 4, 5, 6, 7, 8});
    std::memset(reinterpret_cast<void*>(client.area), 0, 0x100);
    ASSERT_NE(encode_hipc_message(m, client.words(), 64), 0u);
    Reply r = client.send(handle, false, true);
    EXPECT_EQ(r.svc, 0u);
    EXPECT_EQ(g_seen.calls, 0); // command 1 is TwoObjects, which does not record
    // The area itself holds type 0; read_reply puts 16 into its own copy before parsing, so
    // nothing of that shows here.
    EXPECT_EQ(client.words()[0] & 0xFFFF, 0u);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(Client::read32(r.data, 0), 0xAABBCCDDu);
    EXPECT_EQ(r.message.move_handles.size(), 2u); // TIPC objects are sessions
    e.type = 16;
    m = Client::message(e, {9, 8, 7, 6});
    ASSERT_NE(encode_hipc_message(m, client.words(), 64), 0u);
    r = client.send(handle, false, true);
    EXPECT_TRUE(g_seen.tipc);
    EXPECT_EQ(g_seen.command, 0u);
    // No SFCI header is expected or stripped, so the handler gets all four raw bytes.
    EXPECT_EQ(g_seen.payload, (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 4), (std::vector<uint8_t>{9, 8, 7, 6}));
}

// A moved session handle turns into the service behind it, and any other object into null, which
// prints as "-". Both handles are consumed by the call, including the one that yields no service.
TEST_F(SessionTest, MovedHandlesBecomeInputObjectsAndLeaveTheTable) {
    uint32_t other = open_session(make_service("moved:svc", {}));
    uint32_t event = zelk::kernel::new_event_handle(zelk::kernel::make_event_state(false));
    Extras e;
    e.move_handles = {other, event};
    Reply r = client.call(handle, 8, {}, e);
    EXPECT_EQ(text_of(r.data), "moved:svc;-;");
    EXPECT_FALSE(zelk::kernel::lookup_kobject(other));
    EXPECT_FALSE(zelk::kernel::lookup_kobject(event));
}

TEST(SessionLifetime, OnCloseRunsWhenTheLastHolderGoes) {
    std::atomic<int> closes{0};
    auto service = std::make_shared<Closing>(&closes);
    uint32_t a = open_session(service);
    Client client;
    Reply clone = client.control(a, 2);
    uint32_t b = clone.message.move_handles.at(0);
    // Drops the test's own reference, so the sessions behind a and its clone b are what keeps the
    // service alive.
    service.reset();
    zelk::kernel::remove_handle(a);
    EXPECT_EQ(closes.load(), 0);
    zelk::kernel::remove_handle(b);
    EXPECT_EQ(closes.load(), 1);

    // In a domain: objects whose only holder is their entry are closed with the last session.
    std::atomic<int> sub_closes{0};
    register_service("test:parent", [&sub_closes] {
        return make_service("test:parent", [&sub_closes](Service& s) {
            s.add(0, "Make", [&sub_closes](Request&, Response& out) {
                // The temporary pointer is handed straight to the reply, so afterwards the domain
                // entry is the sole owner of the object.
                out.push_object(std::make_shared<Closing>(&sub_closes));
                return 0u;
            });
        });
    });
    uint32_t parent = client.connect("test:parent");
    client.convert_to_domain(parent);
    // Includes the parent's own object 1 but neither child. Removing the last handle takes all
    // entries of this domain away, which gives one less than this value.
    int64_t objects = domain_objects();
    client.call_object(parent, 1, 0); // object 2
    client.call_object(parent, 1, 0); // object 3
    // Closing object 2 drops its entry and runs on_close at once, while object 3 waits until the
    // session goes.
    EXPECT_EQ(client.close_object(parent, 2).result, 0u);
    EXPECT_EQ(sub_closes.load(), 1);
    zelk::kernel::remove_handle(parent);
    EXPECT_EQ(sub_closes.load(), 2);
    EXPECT_EQ(domain_objects(), objects - 1);
}

TEST(IpcStats, ReportListsEveryServiceInNameOrder) {
    // Needs a process in which no earlier test has sent a service request, since the report covers
    // all of them.
    EXPECT_EQ(describe_ipc_stats(), "ipc: no service requests");
    Client client;
    // No service of this name is registered here, yet the connection works and its requests are
    // counted; the report marks it as a stub.
    uint32_t stub = client.connect("zz:stub");
    register_service("aa:svc", [] { return make_service("aa:svc", setup_test_service); });
    uint32_t svc = client.connect("aa:svc");
    client.call(stub, 1);
    client.call(stub, 1);
    client.call(svc, 0);
    // The setup adds commands 0 to 8, so 40 counts both as a request and as an unhandled command.
    client.call(svc, 40);
    // aa:svc comes first although zz:stub was connected and called before it, so the order is by
    // name and not by first use.
    EXPECT_EQ(describe_ipc_stats(),
              "aa:svc: 2 requests, 1 unhandled commands\nzz:stub: 2 requests, 2 unhandled commands (stub)");
}
