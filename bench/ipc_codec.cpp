// IPC message codec: parsing a request and encoding its reply, for an empty CMIF command and
// for a domain command, beside a 256-byte memcpy (the size of a thread's message area).
#include "ipc/cmif_message.h"
#include "ipc/hipc_message.h"
#include "ipc_requests.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

using namespace zelk::ipc;

namespace {

using ipc_bench::Area;
using ipc_bench::empty_cmif_request;

void BM_Memcpy256(benchmark::State& state) {
    Area src = empty_cmif_request(), dst{};
    for (auto _ : state) {
        // Marking src as possibly changed forces a fresh read on each pass, and the clobber below
        // keeps the copy from being dropped as unused.
        benchmark::DoNotOptimize(src);
        std::memcpy(dst.data(), src.data(), sizeof dst);
        benchmark::DoNotOptimize(dst);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Memcpy256);

void BM_EmptyCmifRoundTrip(benchmark::State& state) {
    const Area request = empty_cmif_request();
    Area area{};
    // Declared outside the loop so that storage grown in one pass can serve the next.
    HipcMessage in, out;
    for (auto _ : state) {
        // The reply is encoded over the request in the same area, so each pass must restore it
        // first. That 256-byte copy is part of the measured time.
        area = request;
        parse_hipc_message(area.data(), area.size(), in);
        CmifInHeader header;
        read_cmif_in_header(in.raw, header);
        benchmark::DoNotOptimize(header.command_id);
        const auto sfco = cmif_out_header(0);
        out.raw.assign(sfco.begin(), sfco.end());
        benchmark::DoNotOptimize(encode_hipc_message(out, area.data(), area.size()));
    }
}
BENCHMARK(BM_EmptyCmifRoundTrip);

void BM_DomainRoundTrip(benchmark::State& state) {
    const Area request = ipc_bench::domain_request(2);
    Area area{};
    HipcMessage in, out;
    for (auto _ : state) {
        area = request;
        parse_hipc_message(area.data(), area.size(), in);
        DomainInHeader domain;
        read_domain_in_header(in.raw, domain);
        CmifInHeader header;
        // The domain header fills words 4 to 7 of the request, so the CMIF header is read after
        // it, from word 8.
        read_cmif_in_header(std::span(in.raw).subspan(kDomainHeaderBytes), header);
        // Adding the two results uses both, so neither the size check nor the header parse can be
        // optimised away.
        benchmark::DoNotOptimize(domain_request_fits(domain, in.raw.size()) + header.command_id);
        const auto dh = domain_out_header(0);
        const auto sfco = cmif_out_header(0);
        // assign discards the last pass's reply before insert appends; without it the message
        // would grow on every iteration. The domain header goes first, as in the request.
        out.raw.assign(dh.begin(), dh.end());
        out.raw.insert(out.raw.end(), sfco.begin(), sfco.end());
        benchmark::DoNotOptimize(encode_hipc_message(out, area.data(), area.size()));
    }
}
BENCHMARK(BM_DomainRoundTrip);

} // namespace

BENCHMARK_MAIN();
