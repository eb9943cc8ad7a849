/*
 * Works out whether the picture leaves as 8-bit SDR, HDR10 or scRGB, and whether the scene itself
 * is rendered in HDR. decide_hdr reduces the surface's formats to two yes-or-no offers, lets the
 * display's report veto them in automatic mode, then picks an output and derives the brightness
 * levels from settings and display. The result is published as a fresh OutputState that keeps the
 * levels the game reported earlier, and the wanted kind is also returned.
 */
#include "gfx/output/picture/hdr_decision.h"

#include <algorithm>

#include "core/log.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

namespace zelk::gfx {

// A format counts only together with its colour space: a 10-bit format listed with plain sRGB sets
// neither flag.
HdrOffer hdr_offer(const std::vector<VkSurfaceFormatKHR>& formats) {
    HdrOffer o;
    for (const VkSurfaceFormatKHR& f : formats) {
        if ((f.format == VK_FORMAT_A2B10G10R10_UNORM_PACK32 ||
             f.format == VK_FORMAT_A2R10G10B10_UNORM_PACK32) &&
            f.colorSpace == VK_COLOR_SPACE_HDR10_ST2084_EXT)
            o.hdr10 = true;
        if (f.format == VK_FORMAT_R16G16B16A16_SFLOAT &&
            f.colorSpace == VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT)
            o.scrgb = true;
    }
    return o;
}

// The platform window layer has no native handle to give yet.
void* native_window_handle() {
    return nullptr;
}

DisplayHdrInfo query_display_hdr(void* window) {
    return platform::query_display_hdr(window);
}

namespace {
// The first Vulkan call gives the count and the second fills the list. Any result but VK_SUCCESS,
// VK_INCOMPLETE included, gives an empty list.
std::vector<VkSurfaceFormatKHR> surface_formats(const Device* device) {
    std::vector<VkSurfaceFormatKHR> list;
    if (!device || !device->surface) return list;
    uint32_t n = 0;
    if (vk_entry_points.vkGetPhysicalDeviceSurfaceFormatsKHR(device->physical_device, device->surface, &n,
                                                             nullptr) != VK_SUCCESS)
        return list;
    list.resize(n);
    if (vk_entry_points.vkGetPhysicalDeviceSurfaceFormatsKHR(device->physical_device, device->surface, &n,
                                                             list.data()) != VK_SUCCESS)
        n = 0;
    // The second call may write fewer entries than were counted; without this cut, zeroed entries
    // would pass for formats.
    list.resize(n);
    return list;
}
} // namespace

uint8_t decide_hdr(const Device* device, const std::vector<VkSurfaceFormatKHR>* given,
                   const DisplayHdrInfo* given_display) {
    const OutputSettings st = output_settings();
    const OutputState old = get_output_state();
    OutputState s;
    // Levels the game sent before this decision must outlive it, so they are carried over; fields
    // not copied restart from OutputState's defaults.
    s.vi_standard_nits = old.vi_standard_nits;
    s.vi_extended_nits = old.vi_extended_nits;
    s.window_colour_space = old.window_colour_space;
    s.content_max_cll = old.content_max_cll;
    s.content_max_fall = old.content_max_fall;
    s.window_display_max_nits = old.window_display_max_nits;
    s.metadata_changes = old.metadata_changes + 1;
    uint8_t wanted = kOutputSdr8;
    const uint8_t mode = st.hdr_mode;
    // Captures by reference, so it prints s and wanted as they stand at the call; call it once
    // both are final.
    auto log_decision = [&] {
        log_message(LOG_INFO, "gfx",
                    "HDR: mode %d, scene %s%s, wanted output %s, paper white %.0f nits, peak %.0f nits, peak "
                    "ratio %.2f",
                    mode, s.scene_hdr ? "HDR" : "SDR", s.native ? " (the game's own PQ picture)" : "",
                    output_kind_name(wanted), double(s.paper_white_nits), double(s.peak_nits),
                    double(s.peak_ratio));
    };
    if (mode == 0) {
        set_output_state(s);
        log_decision();
        return wanted;
    }
    const bool forced = mode == 2 || mode == 3;
    HdrOffer offer;
    DisplayHdrInfo display;
    const bool windowed = given || (device && device->surface);
    if (windowed) {
        offer = hdr_offer(given ? *given : surface_formats(device));
        display = given_display ? *given_display : query_display_hdr(native_window_handle());
        log_message(LOG_INFO, "gfx",
                    "HDR: surface offers HDR10 %s, scRGB %s; display %s: hdr %s, peak %.0f nits, SDR white "
                    "%.0f nits (%s)",
                    offer.hdr10 ? "yes" : "no", offer.scrgb ? "yes" : "no", display.device_name,
                    display.hdr_on ? "on" : "off", double(display.max_nits), double(display.sdr_white_nits),
                    display.status);
        // Automatic mode drops the offer unless the display query succeeded and reports HDR on,
        // and an empty offer can only end at SDR below. Modes 2 (on) and 3 (native) skip this
        // test.
        if (mode == 1 && !(display.ok && display.hdr_on)) {
            if (offer.hdr10 || offer.scrgb)
                log_message(LOG_INFO, "gfx",
                            "HDR: the surface lists HDR formats but Windows does not report HDR on for this "
                            "monitor (%s): SDR output "
                            "(set [hdr] mode = on to force HDR)",
                            display.status);
            offer = HdrOffer{};
        }
    } else {
        // With no surface to ask, a forced mode counts as if both formats were offered, while
        // automatic mode gets SDR.
        offer = {forced, forced};
    }
    // Native mode ignores hdr_format and prefers HDR10. An explicit format has no second choice:
    // hdr_format 1 on a surface with scRGB alone gives SDR.
    if (mode == 3)
        wanted = offer.hdr10 ? kOutputHdr10 : offer.scrgb ? kOutputScrgb : kOutputSdr8;
    else if (st.hdr_format == 1)
        wanted = offer.hdr10 ? kOutputHdr10 : kOutputSdr8;
    else if (st.hdr_format == 2)
        wanted = offer.scrgb ? kOutputScrgb : kOutputSdr8;
    else
        wanted = offer.hdr10 ? kOutputHdr10 : offer.scrgb ? kOutputScrgb : kOutputSdr8;
    s.native = mode == 3 && wanted == kOutputHdr10;
    if (mode == 3 && wanted != kOutputHdr10)
        log_message(LOG_WARN, "gfx",
                    "HDR native: the surface offers no HDR10 format: the HDR scene pipeline (as [hdr] mode = "
                    "on) is used instead");
    // A forced mode keeps the scene in HDR even when the output ends up SDR; a native HDR10
    // picture bypasses the HDR scene pipeline.
    s.scene_hdr = !s.native && (forced || wanted != kOutputSdr8);
    s.display_hdr_on = display.hdr_on;
    s.display_peak_nits = display.ok ? display.max_nits : 0.0f;
    s.display_sdr_white_nits = display.ok ? display.sdr_white_nits : 80.0f;
    const HdrNits n = hdr_nits(st, display.ok && display.hdr_on, s.display_peak_nits, display.sdr_white_nits);
    s.paper_white_nits = n.paper_white;
    s.peak_nits = n.peak;
    s.peak_ratio =
        wanted != kOutputSdr8 ? compute_peak_ratio(n.peak, n.paper_white, st.highlight_boost) : 1.0f;
    set_output_state(s);
    log_decision();
    return wanted;
}

} // namespace zelk::gfx
