/*
 * Wraps three SDK core functions: the hooks call the SDK's own definition through its record and
 * log who called and what came of it. For one configured call site, core_number_at also replaces
 * the answer in x0. The return address and the arguments are taken from the registers before the
 * SDK call, which is free to overwrite them.
 */
#include "kernel/sdk_core_queries.h"

#include "core/log.h"
#include "guest/module_loader.h"
#include "guest/sdk_replacements.h"
#include "kernel/host_sched_policy.h"
#include "kernel/kthread.h"

#include <atomic>
#include <bit>
#include <string>

namespace zelk {
namespace {

// The caller chain for the core-query log lines: the return address as the loader names it.
std::string caller_text(GuestContext* ctx) {
    return describe_address(ctx->x[30]);
}

const char* thread_name() {
    kernel::KThread* t = kernel::current_kthread();
    return t && !t->name.empty() ? t->name.c_str() : "?";
}

SdkHookRecord g_core_mask_record{"_ZN2nn2os17SetThreadCoreMaskEPNS0_10ThreadTypeEim", thread_core_mask_hook};
SdkHookRecord g_available_mask_record{"_ZN2nn2os26GetThreadAvailableCoreMaskEv", available_core_mask_hook};
SdkHookRecord g_core_number_record{"_ZN2nn2os20GetCurrentCoreNumberEv", core_number_at};

} // namespace

void thread_core_mask_hook(GuestContext* ctx) {
    // Saved now, because the SDK function may reuse x0 to x2 for its own work.
    uint64_t thread = ctx->x[0], mask = ctx->x[2];
    int32_t ideal = static_cast<int32_t>(static_cast<uint32_t>(ctx->x[1]));
    std::string chain = caller_text(ctx);
    call_sdk_function(g_core_mask_record, ctx);
    log_message(LOG_INFO, "threads",
                "SetThreadCoreMask by %s: ThreadType 0x%llx ideal %d mask 0x%llx; caller %s", thread_name(),
                static_cast<unsigned long long>(thread), ideal, static_cast<unsigned long long>(mask),
                chain.c_str());
}

void available_core_mask_hook(GuestContext* ctx) {
    static std::atomic<uint32_t> calls{0};
    std::string chain = caller_text(ctx);
    call_sdk_function(g_available_mask_record, ctx);
    uint32_t n = calls.fetch_add(1) + 1;
    // Calls beyond the first 40 still go to the SDK but are no longer logged.
    if (n <= 40)
        log_message(LOG_INFO, "threads", "GetThreadAvailableCoreMask #%u by %s -> 0x%llx; caller %s", n,
                    thread_name(), static_cast<unsigned long long>(ctx->x[0]), chain.c_str());
}

void core_number_at(GuestContext* ctx) {
    static std::atomic<uint32_t> calls{0};
    uint64_t at = 0;
    int answer = 0;
    // x30 holds the address after the call instruction, so that is the address the setting must
    // name.
    if (kernel::core_number_answer(&at, &answer) && at && ctx->x[30] == at) {
        call_sdk_function(g_core_number_record, ctx);
        log_message(LOG_INFO, "sched",
                    "core_number_at: GetCurrentCoreNumber from 0x%llx answers %d (the SDK says %llu)",
                    static_cast<unsigned long long>(at), answer, static_cast<unsigned long long>(ctx->x[0]));
        // Widened with its sign: an answer of -1 fills x0 with ones.
        ctx->x[0] = static_cast<uint64_t>(static_cast<int64_t>(answer));
        return;
    }
    if (kernel::thread_log_enabled()) {
        uint32_t n = calls.fetch_add(1) + 1;
        // Logs calls 1 to 20, then 32, 64, 128 and so on, so a guest that asks constantly adds few
        // lines. The caller's text is built only for those.
        if (n <= 20 || std::has_single_bit(n)) {
            std::string chain = caller_text(ctx);
            call_sdk_function(g_core_number_record, ctx);
            log_message(LOG_INFO, "threads", "GetCurrentCoreNumber #%u by %s -> %llu; caller %s", n,
                        thread_name(), static_cast<unsigned long long>(ctx->x[0]), chain.c_str());
            return;
        }
    }
    call_sdk_function(g_core_number_record, ctx);
}

} // namespace zelk
