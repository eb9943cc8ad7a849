// SendSyncRequest round trips through the SVC table: an empty CMIF command on a plain session
// and a command to object 1 of a domain (parse, dispatch, encode of the reply), each with the
// request copied back into the message area first, beside a 256-byte memcpy (the size of the
// message area).
#include "guest/address_space.h"
#include "ipc/cmif_message.h"
#include "ipc/ipc_svcs.h"
#include "ipc/request_dispatch.h"
#include "ipc/service.h"
#include "ipc/session.h"
#include "ipc_requests.h"
#include "kernel/svc_table.h"

#include <velorecomp/ctx>

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

using namespace zelk::ipc;

namespace {

using ipc_bench::Area;
using ipc_bench::empty_cmif_request;

struct Fixture {
    Fixture() {
        zelk::kernel::register_svc_handlers();
        area = reinterpret_cast<uint32_t*>(zelk::mem::alloc_kernel(0x1000, 0x1000));
        ctx.tpidrro = reinterpret_cast<uint64_t>(area);
        ServicePtr service = make_service(
            "bench", [](Service& s) { s.add(1, "Empty", [](Request&, Response&) { return 0u; }); });
        plain = open_session(service);
        domain = open_session(service);
        // Control command 0 makes the second session a domain.
        Area convert{};
        convert[0] = 5;
        convert[1] = 8;
        convert[4] = kSfciMagic;
        std::memcpy(area, convert.data(), sizeof convert);
        ctx.x[0] = domain;
        guest_svc(&ctx, kSvcSendSyncRequest);
    }
    GuestContext ctx{};
    uint32_t* area = nullptr;
    uint32_t plain = 0, domain = 0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void round_trips(benchmark::State& state, const Area& request, uint32_t handle) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::memcpy(f.area, request.data(), sizeof request);
        f.ctx.x[0] = handle;
        guest_svc(&f.ctx, kSvcSendSyncRequest);
        benchmark::DoNotOptimize(f.area[6]);
    }
    if (f.ctx.x[0] != 0 || f.area[6] != 0) state.SkipWithError("the request was not answered with 0");
}

// Both buffers escape (DoNotOptimize on their addresses), so the copy must really happen:
// with a local destination that nothing reads, the compiler drops the memcpy.
void BM_Memcpy256(benchmark::State& state) {
    Area src = empty_cmif_request(), dst{};
    uint8_t* to = reinterpret_cast<uint8_t*>(dst.data());
    const uint8_t* from = reinterpret_cast<const uint8_t*>(src.data());
    benchmark::DoNotOptimize(to);
    benchmark::DoNotOptimize(from);
    for (auto _ : state) {
        std::memcpy(to, from, sizeof src);
        benchmark::ClobberMemory();
    }
}

void BM_RoundTripEmptyCmif(benchmark::State& state) {
    round_trips(state, empty_cmif_request(), fixture().plain);
}

void BM_RoundTripDomainCommand(benchmark::State& state) {
    Area request = ipc_bench::domain_request(1);
    Fixture& f = fixture();
    for (auto _ : state) {
        std::memcpy(f.area, request.data(), sizeof request);
        f.ctx.x[0] = f.domain;
        guest_svc(&f.ctx, kSvcSendSyncRequest);
        benchmark::DoNotOptimize(f.area[10]);
    }
    // Domain reply: header (4 words) then "SFCO" with its result at word 2 of it.
    if (f.ctx.x[0] != 0 || f.area[4 + 4 + 2] != 0) state.SkipWithError("the request was not answered with 0");
}

} // namespace

BENCHMARK(BM_Memcpy256);
BENCHMARK(BM_RoundTripEmptyCmif);
BENCHMARK(BM_RoundTripDomainCommand);

BENCHMARK_MAIN();
