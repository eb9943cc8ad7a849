/*
 * Looks for a folder with the Streamline DLLs, loads the interposer from it, starts it and returns
 * its vkGetInstanceProcAddr, through which the Vulkan instance and device are then created. That
 * makes start_streamline a step to run before instance creation; null means Streamline was not
 * started. One process-wide record holds the function table, which is filled only once slInit has
 * succeeded and which the accessors read and reset_streamline empties. Streamline's own messages
 * come back through streamline_log, which sorts them into the program's log.
 */
#include "gfx/upscale/streamline.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/upscale/library_entry.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "platform/dynlib.h"
#include "platform/library_trust.h"
#include "platform/module_list.h"
#include "platform/process.h"

#include <atomic>
#include <filesystem>
#include <vector>

namespace zelk::gfx::upscale {
namespace {

namespace fs = std::filesystem;

// Entry 0 is the interposer: it alone marks a folder as found and is the library opened. Callers
// pass the length, 4, by hand, so it has to change with the list.
constexpr const char* kDlssFiles[] = {"sl.interposer.dll", "sl.common.dll", "sl.dlss.dll", "nvngx_dlss.dll"};
// Looked for only in frame generation modes 1 and 2; a gap here turns off frame generation but
// leaves DLSS running.
constexpr const char* kFrameGenFiles[] = {"sl.dlss_g.dll", "sl.reflex.dll", "sl.pcl.dll", "nvngx_dlssg.dll",
                                          "NvLowLatencyVk.dll"};
constexpr char kSep = fs::path::preferred_separator;
// Streamline 2.14.16 in its packed form (major << 48 | minor << 32 | patch << 16) with the SDK's
// version magic in the low bits.
constexpr uint64_t kSdkVersion = (2ull << 48) | (14ull << 32) | (16ull << 16) | 0xDEADull;
constexpr const char* kProjectId = "6f1c8e52-3b0d-4b7e-9a44-2d5e7c19a0f3";

// Only check is atomic. The other fields have no lock, so a start or reset must not overlap with
// readers on other threads.
struct Loaded {
    StreamlineApi api;
    std::string folder;
    bool files_for_frame_gen = false;
    std::atomic<SignatureCheck> check{platform::verify_library_signature};
};
// Never deleted, so no destructor runs at exit and references into the record stay valid for late
// callers.
Loaded& loaded() {
    static Loaded* l = new Loaded;
    return *l;
}

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool exists(const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// An empty string stays empty, since adding a separator would turn it into a root path.
std::string with_sep(std::string s) {
    if (!s.empty() && s.back() != '/' && s.back() != '\\') s += kSep;
    return s;
}

// The folder must already end in a separator, because names are appended directly. An empty result
// means that nothing is missing; otherwise the names are joined as in "sl.common.dll,
// sl.dlss.dll".
std::string missing_of(const std::string& folder, const char* const* names, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        if (!exists(folder + names[i])) out += (out.empty() ? "" : ", ") + std::string(names[i]);
    return out;
}

std::string sub_folder() {
    return std::string("upscalers") + kSep + "streamline" + kSep;
}

// Read once, at the first call; later changes to the setting have no effect.
bool verbose() {
    static const bool v = get_bool("dlss", "verbose", false);
    return v;
}

std::string lower(std::string s) {
    return to_lower_ascii(s);
}

} // namespace

const StreamlineApi& streamline_api() {
    return loaded().api;
}
// True means the extra files were present and slInit accepted the request, not that the GPU
// supports the feature.
bool frame_gen_files() {
    return loaded().files_for_frame_gen;
}
void clear_frame_gen_files() {
    loaded().files_for_frame_gen = false;
}
// Null puts the platform's check back, so the pointer loaded in start_streamline can be called
// without a test.
void set_signature_check(SignatureCheck check) {
    loaded().check.store(check ? check : platform::verify_library_signature);
}

// Does not call slShutdown; a caller that wants it must do so first, while the table still holds
// the pointer. The installed signature check is kept.
void reset_streamline() {
    Loaded& l = loaded();
    l.api = StreamlineApi{};
    l.folder.clear();
    l.files_for_frame_gen = false;
    note_presence(Presence::StreamlineStarted, false);
}

std::string streamline_dir() {
    const std::string named = gfx::output_settings().dlss_dll;
    if (!named.empty()) {
        std::error_code ec;
        if (fs::is_directory(named, ec)) return with_sep(named);
        // The setting may also name a file: "D:\sl\nvngx_dlss.dll" gives "D:\sl\", with the
        // separator kept for later joins.
        const size_t cut = named.find_last_of("/\\");
        return cut == std::string::npos ? std::string() : named.substr(0, cut + 1);
    }
    const std::string exe_dir = with_sep(fs::path(platform::executable_path()).parent_path().string());
    std::vector<std::string> candidates = {exe_dir};
    if (auto launcher = platform::get_env("ZELK_LAUNCHER_DIR");
        launcher && !launcher->empty() && launcher->size() < 260)
        candidates.push_back(with_sep(*launcher));
    std::error_code ec;
    candidates.push_back(with_sep(fs::current_path(ec).string()));
    // The first candidate with the interposer in its subfolder wins: executable, launcher, then
    // working directory. The size test passes over an empty entry, as when the working directory
    // can't be read.
    for (const std::string& c : candidates)
        if (c.size() > 1 && exists(c + sub_folder() + kDlssFiles[0])) return c + sub_folder();
    // The bare executable folder is the last resort, so DLLs placed right beside the program are
    // found too.
    return exe_dir;
}

// An explicit DLSS choice counts even with files missing, so that start_streamline can warn about
// them; auto counts only when all four are there and so stays quiet otherwise.
bool streamline_wanted() {
    const int32_t fg = frame_gen_mode();
    if (fg == 1 || fg == 2) return true;
    int32_t kind = kTaau;
    parse_upscaler(get_string("dlss", "upscaler", "taau"), kind);
    if (kind == kDlss) return true;
    return kind == kAuto && missing_of(streamline_dir(), kDlssFiles, 4).empty();
}

PFN_vkGetInstanceProcAddr start_streamline() {
    Loaded& l = loaded();
    const int32_t mode = gfx::current_upscale_mode();
    // Modes 3 (DLSS) and 6 (DLAA) need Streamline whatever the config says.
    if (mode != 3 && mode != 6 && !streamline_wanted()) return nullptr;
    const std::string folder = streamline_dir();
    const std::string interposer = folder + kDlssFiles[0];
    if (!exists(interposer)) {
        log_message(LOG_WARN, "dlss",
                    "DLSS selected but %s is missing: put the Streamline DLLs (sl.interposer.dll, "
                    "sl.common.dll, sl.dlss.dll, "
                    "nvngx_dlss.dll) in upscalers\\streamline next to the launcher, or name their folder in "
                    "[upscale] dlss_dll",
                    interposer.c_str());
        return nullptr;
    }
    const std::string missing = missing_of(folder, kDlssFiles, 4);
    if (!missing.empty()) {
        log_message(LOG_WARN, "dlss",
                    "DLSS selected but %s lacks %s: copy all four Streamline files (sl.interposer.dll, "
                    "sl.common.dll, "
                    "sl.dlss.dll, nvngx_dlss.dll) there; the built-in upscaler is used",
                    folder.c_str(), missing.c_str());
        return nullptr;
    }
    std::string why;
    // Must come before open_library, since loading a DLL already runs its entry code.
    if (!l.check.load()(interposer, &why)) {
        log_message(LOG_ERROR, "dlss", "%s has no valid NVIDIA signature: not loaded", interposer.c_str());
        return nullptr;
    }
    std::string error;
    platform::LibHandle lib = platform::open_library(interposer.c_str(), &error);
    if (!lib) {
        log_message(LOG_ERROR, "dlss", "LoadLibrary(%s) failed (error %s)", interposer.c_str(),
                    error.c_str());
        return nullptr;
    }
    // Filled locally, so a failed start leaves the shared table as it was.
    StreamlineApi api;
    auto sym = [&](auto& slot, const char* n) { return library_entry(lib, n, slot); };
    // The single & does not short-circuit: all eight required entries are looked up even after a
    // miss.
    const bool all =
        sym(api.init, "slInit") & sym(api.is_feature_supported, "slIsFeatureSupported") &
        sym(api.get_new_frame_token, "slGetNewFrameToken") & sym(api.set_constants, "slSetConstants") &
        sym(api.set_tag_for_frame, "slSetTagForFrame") & sym(api.evaluate_feature, "slEvaluateFeature") &
        sym(api.get_feature_function, "slGetFeatureFunction") &
        sym(api.get_instance_proc, "vkGetInstanceProcAddr");
    // These four are optional and their results are dropped, so users of the table can't assume
    // they were found.
    sym(api.free_resources, "slFreeResources");
    sym(api.set_feature_loaded, "slSetFeatureLoaded");
    sym(api.is_feature_loaded, "slIsFeatureLoaded");
    sym(api.shutdown, "slShutdown");
    if (!all) {
        log_message(LOG_ERROR, "dlss", "sl.interposer.dll lacks the Streamline API");
        return nullptr;
    }
    l.folder = folder;
    bool with_frame_gen = false;
    const int32_t fg = frame_gen_mode();
    if (fg == 1 || fg == 2) {
        const std::string lacking = missing_of(folder, kFrameGenFiles, 5);
        if (lacking.empty())
            with_frame_gen = true;
        else
            log_message(
                LOG_WARN, "dlss",
                "DLSS Frame Generation off: %s lacks %s (Streamline SDK bin/x64; frame generation needs "
                "sl.dlss_g.dll, sl.reflex.dll, sl.pcl.dll, nvngx_dlssg.dll and NvLowLatencyVk.dll beside the "
                "four "
                "DLSS files)",
                folder.c_str(), lacking.c_str());
    }
    static const uint32_t kDlssOnly[] = {ZSL_FEATURE_DLSS};
    static const uint32_t kWithFrameGen[] = {ZSL_FEATURE_DLSS, ZSL_FEATURE_DLSS_G, ZSL_FEATURE_REFLEX,
                                             ZSL_FEATURE_PCL};
    // Points into the shared record's string, which outlives this call, unlike the local folder.
    const char* paths[] = {l.folder.c_str()};
    ZslPreferences prefs{};
    prefs.show_console = 0;
    prefs.log_level = verbose() ? 2 : 1;
    prefs.plugin_paths = paths;
    prefs.plugin_path_count = 1;
    prefs.log = streamline_log;
    // Without state tracking, the host has to restore its own command buffer state after each
    // evaluate call.
    prefs.flags = ZSL_FLAG_NO_CMDLIST_STATE_TRACKING | ZSL_FLAG_FRAME_BASED_TAGGING;
    prefs.features = with_frame_gen ? kWithFrameGen : kDlssOnly;
    // Must match the length of the array chosen above.
    prefs.feature_count = with_frame_gen ? 4 : 1;
    prefs.engine = "custom";
    prefs.engine_version = "1.0";
    prefs.project_id = kProjectId;
    prefs.render_api = ZSL_RENDER_API_VULKAN;
    const ZslResult r = api.init(&prefs, kSdkVersion);
    if (r != 0) {
        log_message(LOG_ERROR, "dlss", "slInit failed (%d): DLSS off", r);
        return nullptr;
    }
    l.api = api;
    l.files_for_frame_gen = with_frame_gen;
    note_presence(Presence::StreamlineStarted, true);
    note_presence(Presence::DlssFiles, true);
    // The version is written out by hand here and has to change together with kSdkVersion.
    log_message(LOG_INFO, "dlss",
                "Streamline %d.%d.%d started from %s: the Vulkan instance and device are created through it",
                2, 14, 16, l.folder.c_str());
    log_streamline_modules("after slInit");
    return api.get_instance_proc;
}

// Type 0 is information, 2 an error, and the rest are handled as warnings. It can be called while
// slInit is still running, so it must not rely on the function table.
void streamline_log(int32_t type, const char* raw) {
    std::string text = raw ? raw : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (type == 2) return log_message(LOG_ERROR, "dlss", "streamline: %s", text.c_str());
    if (type == 0) {
        if (verbose()) log_message(LOG_INFO, "dlss", "streamline: %s", text.c_str());
        return;
    }
    if (text.find("was not requested by the host") != std::string::npos && !verbose()) return;
    const size_t name_at = text.find("Ignoring plugin '");
    const size_t path_open = text.rfind("('"), path_close = text.rfind("')");
    // If any piece of the expected wording is absent, the message falls through to the plain
    // warning below.
    if (text.find("duplicate of already-loaded") != std::string::npos && name_at != std::string::npos &&
        path_open != std::string::npos && path_close != std::string::npos && path_close > path_open) {
        // 17 is the length of "Ignoring plugin '", so "Ignoring plugin 'sl.dlss'" yields sl.dlss.
        const size_t start = name_at + 17, end = text.find('\'', start);
        const std::string name =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string path = text.substr(path_open + 2, path_close - path_open - 2);
        const std::string low = lower(path);
        const bool override_copy =
            low.find("ngx") != std::string::npos && low.find("override") != std::string::npos;
        return log_message(
            LOG_INFO, "dlss", "streamline: %s is taken from %s (%s); the copy in the DLSS folder is not used",
            name.c_str(), override_copy ? "the NVIDIA app's DLSS override" : "an already loaded copy",
            path.c_str());
    }
    log_message(LOG_WARN, "dlss", "streamline: %s", text.c_str());
}

void log_streamline_modules(const char* moment) {
    std::string list;
    for (const platform::LoadedModule& m : platform::list_loaded_modules()) {
        const std::string path = lower(m.path);
        const std::string name = fs::path(m.path).filename().string();
        const std::string low = lower(name);
        // rfind with position 0 tests for a prefix. The path tests also catch modules with other
        // names that lie in an ngx folder or under a path containing "streamline".
        if (low.rfind("sl.", 0) == 0 || low.rfind("nvngx", 0) == 0 || low.rfind("nvlowlatency", 0) == 0 ||
            path.find(std::string(1, kSep) + "ngx" + kSep) != std::string::npos ||
            path.find("streamline") != std::string::npos)
            list += (list.empty() ? "" : " | ") + name;
    }
    log_message(LOG_INFO, "dlss", "Streamline modules loaded %s: %s", moment,
                list.empty() ? "(none)" : list.c_str());
}

} // namespace zelk::gfx::upscale
