/*
 * Keeps one flag per outside upscaler fact in shared atomics: loaders write them through
 * note_presence, and the questions read them back. upscaler_ready maps a settings word to the
 * matching question.
 */
#include "gfx/upscale/upscaler_availability.h"

#include "gfx/upscale/ffx_backend.h"
#include "gfx/upscale/upscaler_settings.h"

#include <atomic>

namespace zelk::gfx::upscale {
namespace {

std::atomic<bool>& flag(Presence what) {
    // One slot per Presence value, so a sixth enumerator needs a longer array.
    static std::atomic<bool> flags[5] = {};
    return flags[int(what)];
}

} // namespace

void note_presence(Presence what, bool on) {
    flag(what).store(on, std::memory_order_release);
}

bool streamline_started() {
    return flag(Presence::StreamlineStarted).load(std::memory_order_acquire);
}
bool dlss_files_present() {
    return flag(Presence::DlssFiles).load(std::memory_order_acquire);
}
bool fsr_dll_found() {
    // The search runs at the first question (menus and the auto choice ask before any load).
    static const bool searched = (fsr_dll_info(), true);
    (void)searched;
    // The search's return value is dropped; the flag answers, so a later note_presence still
    // counts.
    return flag(Presence::FsrDll).load(std::memory_order_acquire);
}
bool xess_ready() {
    return flag(Presence::XessReady).load(std::memory_order_acquire);
}
bool frame_gen_running() {
    return flag(Presence::FrameGenRunning).load(std::memory_order_acquire);
}

bool upscaler_ready(const std::string& text) {
    int32_t kind = kTaau;
    if (!parse_upscaler(text, kind)) return true;
    switch (kind) {
    case kFsr3:
        return fsr_dll_found();
    case kDlss:
        return streamline_started();
    case kXess:
        return xess_ready();
    // Kinds without an outside library of their own, kAuto included, count as ready.
    default:
        return true;
    }
}

} // namespace zelk::gfx::upscale
