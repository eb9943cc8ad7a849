// The offline network family: every command of every interface reachable from its ports logs
// its "answered offline" line exactly once, however often it is called; canned answers and
// the text filters behave as a console without network.
#include "../ipc/session_client.h"

#include "services/network/network_commands.h"
#include "services/network/network_registrar.h"
#include "services/network/nifm_replacement.h"

#include <gtest/gtest.h>

#include <set>

using namespace zelk::services;

namespace {

// Calls every command twice, following the sub-services they return.
void walk(const zelk::ipc::ServicePtr& service, std::set<std::string>& seen,
          std::vector<std::pair<std::string, std::pair<uint32_t, std::string>>>& calls) {
    // The name goes into the set before the children are followed, so a service that hands out
    // itself or one of its callers ends the recursion. Since each command runs twice, a child
    // normally comes back a second time under the same name; this check also keeps its commands
    // from being recorded twice.
    if (!seen.insert(service->name).second) return;
    for (auto& [id, command] : service->commands) {
        calls.push_back({service->name, {id, command.name}});
        for (int i = 0; i < 2; ++i) {
            // The request carries no payload and no buffers, so every handler has to cope with
            // empty input. A new response for each call keeps the objects of the first call out of
            // the second.
            zelk::ipc::Request in;
            in.command = id;
            zelk::ipc::Response out;
            service->dispatch(in, out);
            for (auto& child : out.objects)
                walk(child, seen, calls);
        }
    }
}

} // namespace

TEST(NetworkOffline, EveryCommandLogsItsFirstUseOnce) {
    // The capture has to exist before the walk, because the lines counted below are written while
    // the commands run.
    ipctest::LogCapture log;
    std::set<std::string> seen;
    std::vector<std::pair<std::string, std::pair<uint32_t, std::string>>> calls;
    for (auto factory : {make_nifm_static, make_bsd, make_ssl_service, make_friend_creator, make_prepo,
                         make_pctl_factory, make_bcat_creator, make_ldn_user_creator, make_nsd, make_resolver,
                         make_ntc_static, make_ngct, make_ngc, make_notif})
        walk(factory(), seen, calls);
    // Without this floor a walk that found nothing would pass, as the loop below would have no
    // line to check.
    EXPECT_GE(calls.size(), 40u);
    for (auto& [service, command] : calls) {
        char line[256];
        std::snprintf(line, sizeof line, "%s cmd %u %s: answered offline (first use)", service.c_str(),
                      command.first, command.second.c_str());
        EXPECT_EQ(log.count(line), 1u) << line;
    }
}

TEST(NetworkOffline, CannedAnswersByKind) {
    const uint64_t buffer = ipctest::guest_alloc(0x1000);
    // A known pattern in 16 bytes shows where the fill row stops: it is given 8 bytes, so bytes 0
    // to 7 turn into 0xAB and byte 8 keeps 0x55.
    std::memset(reinterpret_cast<void*>(buffer), 0x55, 16);
    struct Case {
        CannedRow row;
        std::vector<uint8_t> raw;
    };
    // Each row ends with the kind's value and the result code. push_u8 keeps the low byte of
    // 0x1FF, push_u64 writes 0x0102 with the low byte first, and zeros takes its value as a byte
    // count. Row "c" returns its data even though its result is 5.
    const std::vector<Case> cases = {
        {{1, "a", AnswerKind::push_u8, 0x1FF, 0}, {0xFF}},
        {{1, "b", AnswerKind::push_u32, 7, 0}, {7, 0, 0, 0}},
        {{1, "c", AnswerKind::push_u64, 0x0102, 5}, {2, 1, 0, 0, 0, 0, 0, 0}},
        {{1, "d", AnswerKind::result, 0, 0x1A906E}, {}},
        {{1, "e", AnswerKind::zeros, 3, 0}, {0, 0, 0}},
        {{1, "f", AnswerKind::fill_out, 0xAB, 0}, {}},
    };
    for (const Case& c : cases) {
        zelk::ipc::Request in;
        in.b.push_back({buffer, 8});
        zelk::ipc::Response out;
        EXPECT_EQ(rows_answer(c.row)(in, out), c.row.result) << c.row.name;
        EXPECT_EQ(out.raw, c.raw) << c.row.name;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
    EXPECT_EQ(bytes[7], 0xAB);
    EXPECT_EQ(bytes[8], 0x55); // only the buffer's own size

    // The word filter hands the text back unchanged.
    const uint64_t text = ipctest::guest_alloc(0x1000);
    std::strcpy(reinterpret_cast<char*>(text), "hello");
    auto ngct = make_ngct();
    zelk::ipc::Request in;
    in.command = 1;
    // The size of 6 takes in the terminator. The output buffer still holds 0xAB in byte 5 from the
    // fill row, so the comparison below passes only if the filter writes the closing zero as well.
    in.x.push_back({text, 6});
    in.b.push_back({buffer, 16});
    zelk::ipc::Response out;
    EXPECT_EQ(ngct->dispatch(in, out), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "hello");
}

TEST(NetworkOffline, NifmErrorHandlerKeepsTheGameOffline) {
    ipctest::LogCapture log;
    // The context starts zeroed, so the code in x[0] can only have come from the handler.
    GuestContext ctx{};
    nifm_handle_network_request_error_result(&ctx);
    EXPECT_EQ(ctx.x[0], 0x1A906Eu);
    EXPECT_EQ(
        log.count(
            "newer_model: nn::nifm::HandleNetworkRequestErrorResult -> not resolved (no network applet): "
            "the game stays offline"),
        1u);
}
