#pragma once
// The IPC system calls: ConnectToNamedPort (0x1F), SendSyncRequest (0x21) and
// SendSyncRequestWithUserBuffer (0x22).
#include <velorecomp/ctx>

#include <cstdint>

namespace zelk::ipc {

inline constexpr uint32_t kSvcConnectToNamedPort = 0x1F;
inline constexpr uint32_t kSvcSendSyncRequest = 0x21;
inline constexpr uint32_t kSvcSendSyncRequestWithUserBuffer = 0x22;

// The port name at a guest address (up to 12 bytes or the first NUL) to a new session handle;
// "sm:" always gets a fresh service manager, any other name the registry's service or a stub.
uint32_t connect_to_named_port(uint64_t name_address, uint32_t& handle);

void svc_connect_to_named_port(GuestContext* ctx);
void svc_send_sync_request(GuestContext* ctx);
void svc_send_sync_request_with_user_buffer(GuestContext* ctx);

// Enters the three handlers in the SVC table.
void register_ipc_svcs();

} // namespace zelk::ipc
