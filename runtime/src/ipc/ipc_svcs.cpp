/*
 * Implements the supervisor calls that connect to a named port and send synchronous requests. Each
 * handler takes its arguments from the guest's registers, calls the session layer and puts the
 * result code in x0. register_ipc_svcs must run before the kernel's table can route these calls
 * here.
 */
#include "ipc/ipc_svcs.h"

#include "core/log.h"
#include "guest/memory_regions.h"
#include "ipc/hipc_message.h"
#include "ipc/request_dispatch.h"
#include "ipc/service_manager.h"
#include "ipc/service_registry.h"
#include "ipc/session.h"
#include "kernel/svc_table.h"

#include <string>

namespace zelk::ipc {

namespace {

// A name that fills all 12 bytes needs no terminator.
constexpr size_t kPortNameBytes = 12;
constexpr uint64_t kGuestPage = 0x1000;

// The guest's name bytes, read only from pages that are mapped: false when one is not.
bool read_port_name(uint64_t address, std::string& name) {
    name.clear();
    for (size_t i = 0; i < kPortNameBytes; ++i) {
        uint64_t at = address + i;
        // One check per page is enough: a name at 0x1FFA is checked at its first byte and again at
        // 0x2000. As reading stops at the terminator, a short name before an unmapped page still
        // succeeds.
        if ((i == 0 || at % kGuestPage == 0) && !mem::guest_range_mapped(at, 1)) return false;
        char c = *reinterpret_cast<const volatile char*>(at);
        if (c == '\0') break;
        name.push_back(c);
    }
    return true;
}

} // namespace

uint32_t connect_to_named_port(uint64_t name_address, uint32_t& handle) {
    // Cleared up front so that each failure path leaves the handle at 0.
    handle = 0;
    if (name_address == 0) return kResultBadAddress;
    std::string name;
    if (!read_port_name(name_address, name)) {
        log_message(LOG_WARN, "svc", "%s returned 0x%X (args %llx, %llx, %llx)", "ConnectToNamedPort",
                    kResultBadAddress, static_cast<unsigned long long>(name_address), 0ull, 0ull);
        return kResultBadAddress;
    }
    if (name.empty()) return kResultBadAddress;
    // "sm:" gets its own service object here; other names go through open_service.
    ServicePtr service = name == "sm:" ? make_sm() : open_service(name);
    uint32_t h = open_session(std::move(service));
    if (h == 0) return kResultNoHandle;
    log_message(LOG_INFO, "ipc", "ConnectToNamedPort(%s) -> handle 0x%x", name.c_str(), h);
    handle = h;
    return 0;
}

void svc_connect_to_named_port(GuestContext* ctx) {
    uint32_t handle = 0;
    // x1 carries the name address in and the handle out, so it is read before being overwritten.
    // On failure the guest sees 0 there.
    ctx->x[0] = connect_to_named_port(ctx->x[1], handle);
    ctx->x[1] = handle;
}

void svc_send_sync_request(GuestContext* ctx) {
    uint32_t handle = static_cast<uint32_t>(ctx->x[0]);
    // The message sits in the thread's own area, whose address is in tpidrro.
    ctx->x[0] = SendSyncRequest(ctx, handle, reinterpret_cast<void*>(ctx->tpidrro), kMessageAreaBytes);
}

void svc_send_sync_request_with_user_buffer(GuestContext* ctx) {
    uint64_t address = ctx->x[0];
    uint64_t size = ctx->x[1];
    uint32_t handle = static_cast<uint32_t>(ctx->x[2]);
    // The buffer is the guest's: the parser reads up to 4 KiB of it and the reply writes it.
    uint64_t used = size < kHipcMaxBytes ? size : kHipcMaxBytes;
    // A null address or zero size skips the mapping check and is passed on to SendSyncRequest. For
    // a size of 0x3000, only the first 0x1000 bytes have to be mapped.
    if (address != 0 && used != 0 && !mem::guest_range_mapped(address, used)) {
        log_message(LOG_WARN, "svc", "%s returned 0x%X (args %llx, %llx, %llx)",
                    "SendSyncRequestWithUserBuffer", kResultUnreadable,
                    static_cast<unsigned long long>(address), static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(handle));
        ctx->x[0] = kResultUnreadable;
        return;
    }
    ctx->x[0] = SendSyncRequest(ctx, handle, reinterpret_cast<void*>(address), size);
}

void register_ipc_svcs() {
    kernel::register_svc(kSvcConnectToNamedPort, svc_connect_to_named_port);
    kernel::register_svc(kSvcSendSyncRequest, svc_send_sync_request);
    kernel::register_svc(kSvcSendSyncRequestWithUserBuffer, svc_send_sync_request_with_user_buffer);
}

} // namespace zelk::ipc
