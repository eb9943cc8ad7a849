/*
 * Answers the guest's HDR calls of the vi library with host functions that read their arguments
 * from the guest registers. The two setters pass content luminance on to the output state, and the
 * two queries write values from that state through guest pointers. Each body puts 0 in x0 as its
 * result, after the last use of x0 as an argument.
 */
#include "gfx/output/picture/vi_hdr_bodies.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "gfx/output/picture/output_settings.h"
#include "guest/guest_interface.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"
#include "guest/sdk_replacements.h"

namespace zelk::gfx {

namespace {

template <typename T> void store(uint64_t address, T value) {
    // A null or unmapped pointer is skipped, and the guest call still returns 0.
    if (!address || !mem::guest_range_mapped(address, sizeof value)) return;
    // The scope covers exactly the bytes copied and must be open before the copy.
    mem::HostWriteScope write(address, sizeof value, true);
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

uint16_t nits_u16(float nits) {
    // Rounds to whole nits and keeps the result in 1 to 10000, so 0.3 is reported as 1 and never
    // as 0.
    return static_cast<uint16_t>(std::clamp(std::lround(nits), 1L, 10000L));
}

// (layer, first, second): the second value is the luminance in nits.
void luminance_standard(GuestContext* ctx) {
    // Arguments of 16 bits leave the upper register bits unspecified, hence the masks. The leading
    // 0 marks the standard range, and the extended body passes 1.
    set_content_luminance(0, uint32_t(ctx->x[1] & 0xFFFF), uint32_t(ctx->x[2] & 0xFFFF));
    ctx->x[0] = 0;
}
void luminance_extended(GuestContext* ctx) {
    set_content_luminance(1, uint32_t(ctx->x[1] & 0xFFFF), uint32_t(ctx->x[2] & 0xFFFF));
    ctx->x[0] = 0;
}
// (bool* on, format*, u16* peak, display): HDR is on, format 1, exactly for the game's own PQ path.
void hdr_status(GuestContext* ctx) {
    const OutputState s = get_output_state();
    store<uint8_t>(ctx->x[0], s.native ? 1 : 0);
    store<uint32_t>(ctx->x[1], s.native ? 1 : 0);
    // Without the native path the answer is a fixed 400, whatever peak the state holds.
    store<uint16_t>(ctx->x[2], s.native ? nits_u16(s.peak_nits) : uint16_t(400));
    ctx->x[0] = 0;
}
void hdr_paper_white(GuestContext* ctx) {
    store<uint16_t>(ctx->x[0], nits_u16(get_output_state().paper_white_nits));
    ctx->x[0] = 0;
}

} // namespace

void register_vi_hdr_bodies() {
    // The keys are mangled C++ symbols and have to match the SDK's names exactly, parameter types
    // included.
    set_sdk_host_body("_ZN2nn2vi52SetLayerNextHdrStandardContentLuminanceRangeMetadataEPNS0_5LayerEtt",
                      luminance_standard);
    set_sdk_host_body("_ZN2nn2vi52SetLayerNextHdrExtendedContentLuminanceRangeMetadataEPNS0_5LayerEtt",
                      luminance_extended);
    set_sdk_host_body("_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE",
                      hdr_status);
    set_sdk_host_body("_ZN2nn2vi25QueryDisplayHdrPaperWhiteEPtPKNS0_7DisplayE", hdr_paper_white);
}

} // namespace zelk::gfx
