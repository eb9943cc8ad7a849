#include "platform/library_trust.h"

namespace zelk::platform {

// Signed upscaler libraries exist only as Windows DLLs: nothing here can vouch for one.
bool verify_library_signature(const std::string&, std::string* reason) {
    if (reason) *reason = "no code-signature check on this platform";
    return false;
}

} // namespace zelk::platform
