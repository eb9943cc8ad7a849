#pragma once
// Which outside upscalers this run can use: the questions the settings pages and the upscaler
// choice ask. Each outside library is looked for, or started, once per run; until its loader
// has reported, the answer is false.
#include <string>

namespace zelk::gfx::upscale {

// Streamline was started at device creation.
bool streamline_started();
// The four Streamline DLSS files were found.
bool dlss_files_present();
// An FSR 3 upscaler library was found.
bool fsr_dll_found();
// The XeSS library was loaded and passed its checks.
bool xess_ready();
// Frame generation reports generated frames (FSR 3) or is available (DLSS).
bool frame_gen_running();
// The upscaler the word names can run in this run (true for the built-in ones and unknown words).
bool upscaler_ready(const std::string& text);

// What the loaders report (and tests set).
enum class Presence { StreamlineStarted, DlssFiles, FsrDll, XessReady, FrameGenRunning };
void note_presence(Presence what, bool on);

} // namespace zelk::gfx::upscale
