#include <cstdio>

#include "platform/display_hdr.h"

namespace zelk::platform {

// The display-configuration and DXGI queries are not built yet: auto HDR stays SDR here too.
DisplayHdrFacts query_display_hdr(void*) {
    DisplayHdrFacts f;
    std::snprintf(f.status, sizeof f.status, "display HDR query not built for Windows yet");
    return f;
}

} // namespace zelk::platform
