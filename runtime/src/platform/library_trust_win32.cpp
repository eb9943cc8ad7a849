#include "platform/library_trust.h"

namespace zelk::platform {

// The maker's signature check of its SDK is not part of this build: every library is refused
// until it is.
bool verify_library_signature(const std::string&, std::string* reason) {
    if (reason) *reason = "the upscaler library signature check is not built in";
    return false;
}

} // namespace zelk::platform
