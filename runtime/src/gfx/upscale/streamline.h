#pragma once
// Streamline, the outside library behind DLSS: its folder, the file checks, the signature check,
// loading by absolute path, the entry points, slInit with the runtime's preferences and the
// routing of its log lines. Started at most once, while the Vulkan device is made.
#include "gfx/upscale/streamline_api.h"
#include "gfx/vulkan/vk_api.h"

#include <string>

namespace zelk::gfx::upscale {

struct StreamlineApi {
    PFN_zslInit init = nullptr;
    PFN_zslIsFeatureSupported is_feature_supported = nullptr;
    PFN_zslGetNewFrameToken get_new_frame_token = nullptr;
    PFN_zslSetConstants set_constants = nullptr;
    PFN_zslSetTagForFrame set_tag_for_frame = nullptr;
    PFN_zslEvaluateFeature evaluate_feature = nullptr;
    PFN_zslGetFeatureFunction get_feature_function = nullptr;
    PFN_zslFreeResources free_resources = nullptr; // may be missing
    PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
    PFN_zslSetFeatureLoaded set_feature_loaded = nullptr; // may be missing
    PFN_zslIsFeatureLoaded is_feature_loaded = nullptr;   // may be missing
    PFN_zslShutdown shutdown = nullptr;                   // may be missing
};
const StreamlineApi& streamline_api();

// The folder of the Streamline files, ending in a separator (empty when nothing names one).
std::string streamline_dir();
// The interposer's vkGetInstanceProcAddr when Streamline was started, else null (the loader's
// own is used then).
PFN_vkGetInstanceProcAddr start_streamline();
void streamline_log(int32_t type, const char* text);
void log_streamline_modules(const char* moment);
// The five frame-generation files were present at start.
bool frame_gen_files();
// Frame generation gave up at start (its plug-in unloaded): nothing else of it runs.
void clear_frame_gen_files();
// Whether the settings ask for Streamline: DLSS or DLAA, the dlss upscaler (or auto with the
// files present), or DLSS frame generation.
bool streamline_wanted();

// The signature check of the interposer (the platform's by default; tests install their own).
using SignatureCheck = bool (*)(const std::string& path, std::string* reason);
void set_signature_check(SignatureCheck check);
// Forgets what start_streamline found (tests; the library itself stays loaded).
void reset_streamline();

} // namespace zelk::gfx::upscale
