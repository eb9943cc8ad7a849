#pragma once
// The FSR 3 upscaling back end: AMD's FidelityFX upscaler behind the temporal back-end
// interface, the search for its libraries (shared with FSR 3 frame generation) and which
// upscaler rows of the options screen apply.
#include "gfx/upscale/temporal_backend.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::gfx::upscale {

struct FsrDllInfo {
    std::string path;    // the library to load; empty when none was found
    std::string version; // "v2.4.0" or "v1.1.4"
    std::string reason;  // why nothing was found, or a note about the chosen folder
};

// A folder text ending in a separator; whether a path names a file (not a directory).
std::string with_separator(std::string folder);
bool file_present(const std::string& path);
// The library's UTF-16 message text in UTF-8, at most 512 bytes.
std::string ffx_utf8(const uint16_t* text);

// The folder a library setting names: the directory itself, else the text up to its last
// separator (empty when there is none).
std::string dll_folder_of(const std::string& setting);
// The folders in order without empty ones and repeats (compared without regard to case).
std::vector<std::string> distinct_folders(const std::vector<std::string>& candidates);
// The candidate folders in order, each ending in a separator, without repeats (any case).
std::vector<std::string> fsr_search_folders(const std::string& named);
// Probes the folders in order (logging the notes as the search does); `named` is the folder
// the setting gave, or empty.
FsrDllInfo probe_fsr_folders(const std::vector<std::string>& folders, const std::string& named);
// The search over [upscale] fsr_dll and the default folders, run once per process.
FsrDllInfo fsr_dll_info();

// The process-wide back end, made (and its library loaded) at the first call with a device;
// null when the library is missing or unusable (never tried again). Without a device it only
// hands out what exists.
TemporalBackend* make_ffx(gfx::Device* device);
TemporalBackend* ffx_backend(gfx::Device& device, bool dlaa);

// Whether a [dlss] row of the options screen applies to the chosen temporal upscaler.
bool upscaler_row_applies(const std::string& section, const std::string& key);

// Tests: forget the back end (closing nothing the library handed out) and the search result.
void reset_ffx_backend();

} // namespace zelk::gfx::upscale
