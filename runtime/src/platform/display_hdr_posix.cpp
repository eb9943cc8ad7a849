/*
 * Fills in only the status text, leaving ok false and SDR white at 80 nits.
 */
#include <cstdio>

#include "platform/display_hdr.h"

namespace zelk::platform {

DisplayHdrFacts query_display_hdr(void*) {
    DisplayHdrFacts f;
    std::snprintf(f.status, sizeof f.status, "display HDR query not available on this platform");
    return f;
}

} // namespace zelk::platform
