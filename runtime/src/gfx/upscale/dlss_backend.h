#pragma once
// The DLSS back end: NVIDIA DLSS through Streamline behind the temporal back-end interface.
#include "gfx/upscale/temporal_backend.h"

#include <cstdint>

namespace zelk::gfx::upscale {

// The process-wide instance for the device, or null (Streamline not started, DLSS not supported).
TemporalBackend* dlss_backend(gfx::Device& device, bool dlaa);
// The mode for the sizes: DLAA for equal sizes (no query), else the best of the search table.
struct DlssModeChoice {
    int32_t mode = 6;
    uint32_t min_width = 0, min_height = 0, max_width = 0, max_height = 0;
    bool in_range = true;
};
// The clock of the retry waits (steady nanoseconds); tests install their own.
void set_dlss_clock(int64_t (*now_ns)());
// Forgets the instance (tests).
void reset_dlss_backend();

} // namespace zelk::gfx::upscale
