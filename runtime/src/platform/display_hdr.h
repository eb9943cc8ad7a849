#pragma once
// What the operating system reports about the HDR state of the monitor under a window (or the
// primary one): advanced colour, luminances and the SDR white level. Platforms without such a
// query answer ok = false with a status that says so.
#include <cstdint>

namespace zelk::platform {

struct DisplayHdrFacts {
    bool ok = false;
    bool hdr_on = false;
    float max_nits = 0.0f, min_nits = 0.0f, full_frame_nits = 0.0f;
    float sdr_white_nits = 80.0f;
    char device_name[64] = {};
    char status[96] = {};
};

DisplayHdrFacts query_display_hdr(void* native_window);

} // namespace zelk::platform
