#pragma once
// The road of a service request: the message on a session is parsed, taken as a close, a
// control, a CMIF (plain or domain) or a TIPC request, handed to the service on the sending
// guest thread without any IPC lock, and answered in place with the reply.
#include "ipc/hipc_message.h"
#include "ipc/service.h"
#include "ipc/session.h"

#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zelk::ipc {

// System-call results of this road (the services' own results travel in the reply).
inline constexpr uint32_t kResultNotImplemented = 0x4201;
inline constexpr uint32_t kResultBadAddress = 0xCC01;
inline constexpr uint32_t kResultNoHandle = 0xCE01;
inline constexpr uint32_t kResultBadHandle = 0xE401;
inline constexpr uint32_t kResultUnreadable = 0xE601;
inline constexpr uint32_t kResultMalformed = 0xE801;
// Reply results: a bad CMIF magic, an unknown domain object, a reply overflow; a failed handler.
inline constexpr uint32_t kResultBadCmif = 0xF601;
inline constexpr uint32_t kResultInvalidState = 0xFA01;

// Bytes of the thread's message area and the pointer buffer size control command 3 reports.
inline constexpr uint64_t kMessageAreaBytes = 256;
inline constexpr uint32_t kPointerBufferSize = 0x8000;

enum class ReplyKind { plain, domain, tipc };

// Sends the message in `area` (size bytes, at most 4096 read) on the session `handle` and
// writes the reply over it.
uint32_t SendSyncRequest(GuestContext* context, uint32_t handle, void* area, uint64_t size);

// Descriptors, handles and process id of the message into the request.
void fill_request(const HipcMessage& message, Request& request);
// Statistics, then the service's dispatch; a handler that throws answers 0xFA01 with an empty
// response.
uint32_t dispatch_request(const ServicePtr& service, Request& request, Response& response);
// Encodes the reply into `area`. New objects become sessions, or ids of `domain` for a domain
// reply. A reply that does not fit takes back every handle and id it made and answers 0xF601.
// Returns whether the reply went out with `result` (false: the 0xF601 reply, or none at all).
bool write_reply(void* area, size_t capacity_words, ReplyKind kind, uint32_t result, Response* response,
                 const std::shared_ptr<DomainState>& domain);
// Control commands 0 to 4 (domain conversion, copy, clone, pointer buffer size).
uint32_t handle_control(KSession& session, const HipcMessage& message, Response& response);

// One line per service name: requests, unhandled commands, whether it was a stub.
std::string describe_ipc_stats();

} // namespace zelk::ipc
