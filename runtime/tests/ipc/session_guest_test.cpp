// A guest thread talks to services as a title does: its lifted code writes CMIF messages word
// by word into its own TLS message area and calls the IPC system calls; the test reads what the
// guest saw and what the log says.
#include "session_client.h"

#include "guest/lifted_functions.h"
#include "guest/memory_regions.h"
#include "ipc/service_registry.h"
#include "ipc/session.h"
#include "kernel/handle_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using zelk::ipc::make_service;
using zelk::ipc::Request;
using zelk::ipc::Response;
using zelk::ipc::Service;

// What the guest code records, in guest memory.
struct GuestResults {
    char names[4][16]; // "sm:", "foo:u", "test:svc", ""
    uint32_t connect_svc, sm_handle;
    uint32_t stub_get_result, stub_handle, stub_call_result;
    uint32_t svc_get_result, svc_handle;
    uint32_t convert_result, convert_id;
    uint32_t object1_result, object1_echo, object7_result;
    uint32_t throw_svc, throw_result;
    uint32_t big_svc, big_result, handles_before, handles_after;
    uint32_t empty_result, empty_name_svc;
    uint32_t unmapped_name_svc;
    uint32_t done;
};

// --- The guest's side: a minimal CMIF client on the raw words of the message area ---

uint32_t* message_area(GuestContext* ctx) {
    return reinterpret_cast<uint32_t*>(ctx->tpidrro);
}

// A request of `type` whose raw data (after the alignment padding) is `data`: no handles, no
// descriptors, so the raw section starts at word 2 with two words of padding.
void write_request(GuestContext* ctx, uint16_t type, const std::vector<uint32_t>& data) {
    uint32_t* m = message_area(ctx);
    std::memset(m, 0, 256);
    m[0] = type;
    m[1] = static_cast<uint32_t>(4 + data.size());
    std::memcpy(m + 4, data.data(), 4 * data.size());
}

std::vector<uint32_t> sfci(uint32_t command, std::vector<uint32_t> payload = {}) {
    std::vector<uint32_t> d = {0x49434653, 0, command, 0};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

std::vector<uint32_t> to_object(uint32_t object, const std::vector<uint32_t>& cmif) {
    std::vector<uint32_t> d = {1u | static_cast<uint32_t>(4 * cmif.size()) << 16, object, 0, 0};
    d.insert(d.end(), cmif.begin(), cmif.end());
    return d;
}

uint32_t send(GuestContext* ctx, uint32_t handle) {
    ctx->x[0] = handle;
    guest_svc(ctx, 0x21);
    return static_cast<uint32_t>(ctx->x[0]);
}

// Where the reply's raw data starts (after the special header, its handles and the padding).
const uint32_t* reply_data(GuestContext* ctx) {
    const uint32_t* m = message_area(ctx);
    size_t pos = 2;
    if (m[1] >> 31) {
        uint32_t special = m[2];
        pos = 3 + ((special & 1) ? 2 : 0) + ((special >> 1) & 15) + ((special >> 5) & 15);
    }
    return m + ((pos + 3) & ~size_t(3));
}

// The reply's first move handle (0 when it has none).
uint32_t reply_move_handle(GuestContext* ctx) {
    const uint32_t* m = message_area(ctx);
    if (!(m[1] >> 31)) return 0;
    uint32_t special = m[2];
    if (((special >> 5) & 15) == 0) return 0;
    return m[3 + ((special & 1) ? 2 : 0) + ((special >> 1) & 15)];
}

uint32_t reply_result(GuestContext* ctx, bool domain) {
    return reply_data(ctx)[domain ? 6 : 2];
}
uint32_t reply_word(GuestContext* ctx, bool domain, size_t i) {
    return reply_data(ctx)[(domain ? 8 : 4) + i];
}

uint32_t get_service(GuestContext* ctx, uint32_t sm, const char* name, uint32_t& result) {
    uint32_t words[2] = {};
    std::memcpy(words, name, std::min<size_t>(std::strlen(name), 8));
    write_request(ctx, 4, sfci(1, {words[0], words[1]}));
    send(ctx, sm);
    result = reply_result(ctx, false);
    return reply_move_handle(ctx);
}

void guest_main(GuestContext* ctx) {
    auto* out = reinterpret_cast<GuestResults*>(ctx->x[0]);
    // ConnectToNamedPort("sm:")
    ctx->x[1] = reinterpret_cast<uint64_t>(out->names[0]);
    guest_svc(ctx, 0x1F);
    out->connect_svc = static_cast<uint32_t>(ctx->x[0]);
    out->sm_handle = static_cast<uint32_t>(ctx->x[1]);
    uint32_t sm = out->sm_handle;

    // An unknown port answers as a stub session.
    out->stub_handle = get_service(ctx, sm, out->names[1], out->stub_get_result);
    write_request(ctx, 4, sfci(3, {0x11223344}));
    send(ctx, out->stub_handle);
    out->stub_call_result = reply_result(ctx, false);

    // A known port, made a domain; requests to objects 1 and 7.
    out->svc_handle = get_service(ctx, sm, out->names[2], out->svc_get_result);
    write_request(ctx, 5, sfci(0));
    send(ctx, out->svc_handle);
    out->convert_result = reply_result(ctx, false);
    out->convert_id = reply_word(ctx, false, 0);
    write_request(ctx, 4, to_object(1, sfci(0, {0xCAFE})));
    send(ctx, out->svc_handle);
    out->object1_result = reply_result(ctx, true);
    out->object1_echo = reply_word(ctx, true, 0);
    write_request(ctx, 4, to_object(7, sfci(0)));
    send(ctx, out->svc_handle);
    out->object7_result = reply_result(ctx, true);

    // A handler that throws; a reply too large for the message area.
    write_request(ctx, 4, to_object(1, sfci(1)));
    out->throw_svc = send(ctx, out->svc_handle);
    out->throw_result = reply_result(ctx, true);
    out->handles_before = static_cast<uint32_t>(zelk::kernel::live_handles());
    write_request(ctx, 4, to_object(1, sfci(2)));
    out->big_svc = send(ctx, out->svc_handle);
    out->big_result = reply_result(ctx, true);
    out->handles_after = static_cast<uint32_t>(zelk::kernel::live_handles());

    // An empty service name; an empty and an unmapped port name.
    get_service(ctx, sm, out->names[3], out->empty_result);
    ctx->x[1] = reinterpret_cast<uint64_t>(out->names[3]);
    guest_svc(ctx, 0x1F);
    out->empty_name_svc = static_cast<uint32_t>(ctx->x[0]);
    ctx->x[1] = 0x10000; // below every mapping
    guest_svc(ctx, 0x1F);
    out->unmapped_name_svc = static_cast<uint32_t>(ctx->x[0]);
    out->done = 1;
}

void setup_test_service(Service& s) {
    s.add(0, "Echo", [](Request& r, Response& out) {
        out.push_bytes(r.payload, r.payload_size);
        return 0u;
    });
    s.add(1, "Throw", [](Request&, Response& out) -> uint32_t {
        out.push_u32(1);
        throw std::runtime_error("guest asked for it");
    });
    s.add(2, "Big", [](Request&, Response& out) {
        out.push_zeros(400);
        out.push_object(make_service("child", {}));
        out.copy_handles.push_back(zelk::kernel::new_event_handle(zelk::kernel::make_event_state(false)));
        return 0u;
    });
}

uint64_t lift(GuestFn fn) {
    uint64_t address = 0x7171000000ull;
    zelk::register_lifted_function(address, fn);
    return address;
}

} // namespace

TEST(GuestClient, TalksToTheServiceManagerAStubAndADomain) {
    ipctest::LogCapture log;
    zelk::ipc::register_service("test:svc", [] { return make_service("test:svc", setup_test_service); });
    auto* out = reinterpret_cast<GuestResults*>(ipctest::guest_alloc(0x1000));
    std::strcpy(out->names[0], "sm:");
    std::strcpy(out->names[1], "foo:u");
    std::strcpy(out->names[2], "test:svc");

    GuestContext host{};
    ASSERT_EQ(ipctest::svc(host, 0x08, {0, lift(guest_main), reinterpret_cast<uint64_t>(out), 0, 44, ~1ull}),
              0u);
    auto thread = static_cast<uint32_t>(host.x[1]);
    ASSERT_EQ(ipctest::svc(host, 0x09, {thread}), 0u);
    auto* handles = reinterpret_cast<uint32_t*>(ipctest::guest_alloc(0x1000));
    handles[0] = thread;
    ASSERT_EQ(ipctest::svc(host, 0x18, {0, reinterpret_cast<uint64_t>(handles), 1, 10'000'000'000ull}), 0u);
    ASSERT_EQ(out->done, 1u);

    EXPECT_EQ(out->connect_svc, 0u);
    EXPECT_NE(out->sm_handle, 0u);
    EXPECT_EQ(out->stub_get_result, 0u);
    EXPECT_NE(out->stub_handle, 0u);
    EXPECT_EQ(out->stub_call_result, 0xBCBD5u);
    EXPECT_EQ(log.count("ipc: no implementation for service 'foo:u': using a stub"), 1u);
    EXPECT_EQ(log.count("STUB SERVICE foo:u cmd 3 (in 4 bytes [44332211]"), 1u);

    EXPECT_EQ(out->svc_get_result, 0u);
    EXPECT_EQ(out->convert_result, 0u);
    EXPECT_EQ(out->convert_id, 1u);
    EXPECT_EQ(out->object1_result, 0u);
    EXPECT_EQ(out->object1_echo, 0xCAFEu);
    EXPECT_EQ(out->object7_result, 0xF601u);
    EXPECT_EQ(log.count("service 'test:svc': domain object 7 not found"), 1u);

    EXPECT_EQ(out->throw_svc, 0u);
    EXPECT_EQ(out->throw_result, 0xFA01u);
    EXPECT_EQ(out->big_svc, 0u);
    EXPECT_EQ(out->big_result, 0xF601u);
    EXPECT_EQ(out->handles_after, out->handles_before);

    EXPECT_EQ(out->empty_result, 0xC15u);
    EXPECT_EQ(out->empty_name_svc, 0xCC01u);
    EXPECT_EQ(out->unmapped_name_svc, 0xCC01u);
}

TEST(GuestClient, UserBufferMustBeMappedGuestMemory) {
    zelk::ipc::register_service("test:svc", [] { return make_service("test:svc", setup_test_service); });
    ipctest::Client client;
    uint32_t handle = client.connect("test:svc");
    ASSERT_NE(handle, 0u);
    uint64_t buffer = ipctest::guest_alloc(0x2000);
    // A request written into the user buffer is answered there.
    zelk::ipc::HipcMessage m = ipctest::Client::message(
        {}, ipctest::cat({ipctest::bytes_of(zelk::ipc::cmif_in_header(0)), {1, 2, 3, 4}}));
    ASSERT_NE(zelk::ipc::encode_hipc_message(m, reinterpret_cast<uint32_t*>(buffer), 0x400), 0u);
    EXPECT_EQ(ipctest::svc(client.ctx, 0x22, {buffer, 0x2000, handle}), 0u);
    zelk::ipc::HipcMessage reply;
    ASSERT_TRUE(zelk::ipc::parse_hipc_message(reinterpret_cast<uint32_t*>(buffer), 0x400, reply));
    EXPECT_EQ(zelk::ipc::read_u32_le(reply.raw, 0), zelk::ipc::kSfcoMagic);
    // Null, unmapped, and running off the end of the mapping.
    EXPECT_EQ(ipctest::svc(client.ctx, 0x22, {0, 0x100, handle}), 0xCC01u);
    EXPECT_EQ(ipctest::svc(client.ctx, 0x22, {0x10000, 0x100, handle}), 0xE601u);
    uint64_t end = zelk::mem::kKernelRegionBase + zelk::mem::kKernelRegionSize - 0x80;
    EXPECT_EQ(ipctest::svc(client.ctx, 0x22, {end, 0x100, handle}), 0xE601u);
}

TEST(GuestClient, PortNameIsReadOnlyFromMappedPagesAndUpToTwelveBytes) {
    ipctest::Client client;
    GuestContext& ctx = client.ctx;
    uint64_t pages = ipctest::guest_alloc(0x2000);
    ASSERT_TRUE(zelk::mem::protect_guest_range(pages + 0x1000, 0x1000, 0)); // no access
    // A name that ends with its NUL on the last mapped byte is read; one that would run on into
    // the protected page is refused without touching it.
    std::memcpy(reinterpret_cast<void*>(pages + 0x1000 - 4), "sm:", 4);
    EXPECT_EQ(ipctest::svc(ctx, 0x1F, {0, pages + 0x1000 - 4}), 0u);
    EXPECT_EQ(zelk::ipc::lookup_session(static_cast<uint32_t>(ctx.x[1]))->service->name, "sm:");
    std::memcpy(reinterpret_cast<void*>(pages + 0x1000 - 3), "abc", 3);
    EXPECT_EQ(ipctest::svc(ctx, 0x1F, {0, pages + 0x1000 - 3}), 0xCC01u);
    EXPECT_EQ(ctx.x[1], 0u);
    // Twelve bytes without a NUL: the name is those twelve.
    std::memcpy(reinterpret_cast<void*>(pages), "abcdefghijklmnop", 17);
    EXPECT_EQ(ipctest::svc(ctx, 0x1F, {0, pages}), 0u);
    EXPECT_EQ(zelk::ipc::lookup_session(static_cast<uint32_t>(ctx.x[1]))->service->name, "abcdefghijkl");
    EXPECT_EQ(ipctest::svc(ctx, 0x1F, {0, 0}), 0xCC01u);
}
