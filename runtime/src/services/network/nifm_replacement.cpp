/*
 * Answers the guest's call on the host by writing a fixed code to X0; ctx is dereferenced
 * unchecked, so it must not be null.
 */
#include "services/network/nifm_replacement.h"

#include "core/log.h"

namespace zelk::services {

void nifm_handle_network_request_error_result(GuestContext* ctx) {
    log_message(LOG_INFO, "newer_model",
                "nn::nifm::HandleNetworkRequestErrorResult -> not resolved (no network applet): the game "
                "stays offline");
    ctx->x[0] = kNifmNotResolved;
}

} // namespace zelk::services
