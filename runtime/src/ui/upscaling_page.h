#pragma once
// The menu's Upscaling page: the upscaler, its quality level, the DLSS model, the sharpness and
// the scene resolution, edited in the menu's working copy of the play settings.
#include <cstdint>
#include <functional>
#include <string>

#include "hid/play_settings.h"

namespace zelk::gfx {
struct Overlay;
}
namespace zelk::play {
class UiHost;
}

namespace zelk::ui {

// What the temporal upscalers found at start. They report it through the source below; without
// one every temporal upscaler is unavailable.
struct UpscalerAvailability {
    bool fsr3_found = false; // an FSR 3 library was found
    bool dlss_files = false; // the four DLSS files are present
    bool xess_found = false; // the XeSS library was found
    bool streamline_started = false;
    bool xess_ready = false;
};
void set_upscaler_availability_source(std::function<UpscalerAvailability()> source);
UpscalerAvailability upscaler_availability();

enum UpscaleMode : uint8_t {
    kUpOff = 0,
    kUpFsr1 = 1,
    kUpFsr3 = 2,
    kUpDlss = 3,
    kUpXess = 4,
    kUpNis = 5,
    kUpDlaa = 6
};

const char* upscale_mode_name(uint8_t mode);
bool upscale_mode_available(uint8_t mode, const UpscalerAvailability& a);
// The combo's preview: the name, with " (not available)" when the mode cannot run.
std::string upscale_mode_preview(uint8_t mode, const UpscalerAvailability& a);
// Why a mode cannot run (the list's hover text); empty for the always-available ones.
const char* upscale_unavailable_reason(uint8_t mode);
// The position of a stored DLSS preset in the model list; any unknown value is the default (0).
int dlss_model_index(int32_t preset);
int32_t dlss_model_preset(int index);

// Which rows the page shows for a mode.
struct UpscalingRows {
    bool restart = false, quality = false, model = false;
};
UpscalingRows upscaling_rows(uint8_t mode, const UpscalerAvailability& a);
// Stores an available mode other than the current one; true when the settings changed.
bool choose_upscale_mode(hid::PlaySettings::Upscale& u, uint8_t mode, const UpscalerAvailability& a);

// Draws the page into the current window; true when the working copy changed.
bool draw_upscaling_section(hid::PlaySettings::Upscale& u, const UpscalerAvailability& a);
// The page as the settings window draws it: the working copy from the host, published on change.
void draw_upscaling_page(play::UiHost& host, gfx::Overlay& overlay);

} // namespace zelk::ui
