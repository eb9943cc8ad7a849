#pragma once
// The body that stands in for nn::nifm::HandleNetworkRequestErrorResult() and
// nn::nifm::NetworkConnection::HandleNetworkRequestErrorResult(): there is no network applet
// to resolve the error, so the game is told it stays offline.
#include <velorecomp/ctx>

#include <cstdint>

namespace zelk::services {

inline constexpr uint32_t kNifmNotResolved = 0x1A906E;

// Logs at info level, category "newer_model", and sets X0 = 0x1A906E.
void nifm_handle_network_request_error_result(GuestContext* ctx);

} // namespace zelk::services
