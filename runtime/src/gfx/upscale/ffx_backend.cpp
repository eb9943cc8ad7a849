/*
 * Finds a FidelityFX DLL on disk, loads it and runs FSR 3 upscaling behind the TemporalBackend
 * interface. A folder setting goes through the search list and the probe, and the result is
 * cached; the backend opens that path and resolves four entry points. No library context exists
 * until the first evaluation, which makes one for the sizes it sees and then records the dispatch
 * into the caller's command buffer. One backend, the cached probe result and the flag that loading
 * was tried are shared by the process under a mutex. Failures stick until the reset function
 * clears that state.
 */
#include "gfx/upscale/ffx_backend.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/upscale/ffx_api.h"
#include "gfx/upscale/library_entry.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/dynlib.h"
#include "platform/process.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk::gfx::upscale {
namespace {

namespace fs = std::filesystem;
constexpr char kSep = fs::path::preferred_separator;
constexpr const char* kUpscalerDll = "amd_fidelityfx_upscaler_vk.dll";
constexpr const char* kLoaderDll = "amd_fidelityfx_loader_vk.dll";
constexpr const char* kOldDll = "amd_fidelityfx_vk.dll";

// Gives a relative folder with a separator at its end, so "fsr" becomes upscalers/fsr/ with the
// platform's separator. It can be joined straight onto a base that ends in a separator and in
// front of a file name.
std::string sub(const char* name) {
    return std::string("upscalers") + kSep + name + kSep;
}

struct FormatRow {
    uint32_t vk, ffx;
};
constexpr FormatRow kFormats[] = {{VK_FORMAT_R16G16_SFLOAT, ZFFX_SURFACE_RG16F},
                                  {VK_FORMAT_R16G16B16A16_SFLOAT, ZFFX_SURFACE_RGBA16F},
                                  {VK_FORMAT_R32_SFLOAT, ZFFX_SURFACE_R32F}};
// Returns 0 for a format outside the table; nothing is logged, so a new input format needs its row
// here first.
uint32_t ffx_format(uint32_t vk) {
    for (const FormatRow& r : kFormats)
        if (r.vk == vk) return r.ffx;
    return 0;
}

// Describes an image as a single-level 2D texture in the UAV state. No barrier is recorded here,
// so the caller must have the image in the matching layout before the dispatch.
ZffxResource resource(const BackendImage& img) {
    ZffxResource r{};
    r.image = reinterpret_cast<void*>(img.image);
    r.type = ZFFX_RESOURCE_TEXTURE2D;
    r.format = ffx_format(img.format);
    r.width = img.width;
    r.height = img.height;
    r.depth = 1;
    r.mip_count = 1;
    r.usage = ZFFX_USAGE_UAV;
    r.state = ZFFX_STATE_UAV;
    return r;
}

// Handed to the library as a plain function pointer when a context is made, hence no access to the
// backend object.
void on_message(uint32_t type, const uint16_t* text) {
    log_message(type == 0 ? LOG_ERROR : LOG_WARN, "fsr3", "%s", ffx_utf8(text).c_str());
}

// The order is load, then evaluate as often as wanted. The dispatch pointer stays null until load
// succeeds, so make_ffx publishes the object only after that. The device is held by reference and
// must outlive every evaluation.
class Ffx final : public TemporalBackend {
  public:
    explicit Ffx(gfx::Device& d) : device_(d) {}
    ~Ffx() override {
        if (context_ && destroy_) destroy_(&context_, nullptr);
    }
    // The pointer belongs to provider_name_, so it is good only until make_context assigns a new
    // name or the backend is deleted.
    const char* name() const override { return provider_name_.empty() ? "FSR 3" : provider_name_.c_str(); }
    std::string last_error() const override { return {}; }

    // An empty path is the test for "no DLL"; the reason text alone does not mean failure, because
    // a successful probe can carry a note too. On any false return make_ffx deletes the object.
    bool load() {
        const FsrDllInfo info = fsr_dll_info();
        if (info.path.empty()) {
            log_message(LOG_WARN, "fsr3",
                        "FSR 3 upscaling is not available: %s. Put AMD's DLLs in upscalers\\fsr next to the "
                        "launcher (the "
                        "release package has them there) or name their folder in [upscale] fsr_dll; the "
                        "built-in upscaler is used",
                        info.reason.c_str());
            return false;
        }
        std::string error;
        lib_ = platform::open_library(info.path.c_str(), &error);
        if (!lib_) {
            log_message(LOG_ERROR, "fsr3",
                        "LoadLibrary of %s failed (error %s): the built-in upscaler is used",
                        info.path.c_str(), error.c_str());
            return false;
        }
        auto sym = [&](auto& slot, const char* n) { return library_entry(lib_, n, slot); };
        // The single & is deliberate in effect: unlike &&, it runs all four lookups even after one
        // has failed.
        if (!(sym(create_, "ffxCreateContext") & sym(destroy_, "ffxDestroyContext") &
              sym(query_, "ffxQuery") & sym(dispatch_, "ffxDispatch"))) {
            log_message(LOG_ERROR, "fsr3", "the DLL does not export the FidelityFX API");
            return false;
        }
        log_message(LOG_INFO, "fsr3", "FidelityFX API loaded from %s (FidelityFX SDK %s files)",
                    info.path.c_str(), info.version.c_str());
        return true;
    }

    // Returns false when nothing was dispatched successfully. The first failure, in making the
    // context or in dispatching, sets failed_, and later calls return at once instead of repeating
    // the attempt each frame.
    bool evaluate(VkCommandBuffer cmd, const BackendInputs& in) override {
        if (failed_) return false;
        // Input may shrink below the context's maximum, but output must match exactly. With a
        // context for 1280x720 -> 1920x1080, an input of 960x540 reuses it, while 1600x900 or an
        // output of 2560x1440 makes a new one.
        if (!context_ || in.input_width > max_render_[0] || in.input_height > max_render_[1] ||
            in.output_width != output_[0] || in.output_height != output_[1]) {
            if (!make_context(in.input_width, in.input_height, in.output_width, in.output_height)) {
                failed_ = true;
                return false;
            }
        }
        // Value initialisation matters: exposure, reactive and transparency are not filled below
        // and so reach the library as null images, and the chain pointer stays null. The context
        // is made with auto exposure, so no exposure image is needed.
        ZffxDispatchUpscale d{};
        d.header.type = ZFFX_DESC_UPSCALE_DISPATCH;
        d.command_list = reinterpret_cast<void*>(cmd);
        d.colour = resource(in.colour);
        d.depth = resource(in.depth);
        d.motion = resource(in.motion);
        d.output = resource(in.output);
        d.jitter[0] = in.jitter[0];
        d.jitter[1] = in.jitter[1];
        d.mv_scale[0] = in.mv_scale[0];
        d.mv_scale[1] = in.mv_scale[1];
        d.render_width = in.input_width;
        d.render_height = in.input_height;
        d.upscale_width = in.output_width;
        d.upscale_height = in.output_height;
        d.sharpen = in.sharpness > 0;
        d.sharpness = in.sharpness;
        d.frame_time_ms = in.frame_time_ms;
        d.pre_exposure = 1.0f;
        d.reset = in.reset;
        d.camera_near = in.camera_near;
        d.camera_far = in.camera_far;
        d.camera_fov = in.camera_fov;
        d.view_space_to_metres = 1.0f;
        const ZffxResult r = dispatch_(&context_, &d.header);
        if (r != 0) {
            log_message(LOG_ERROR, "fsr3", "ffxDispatch failed (%u): FSR 3 off", r);
            failed_ = true;
            return false;
        }
        return true;
    }

  private:
    // The wanted upscaler version: [upscale] fsr_version, "auto" meaning 3.1 except on the AMD
    // GPUs whose drivers bring their own (empty: the library's default).
    std::string wanted_version() const {
        std::string w = get_string("upscale", "fsr_version", "auto");
        if (w.empty() || w == "auto") {
            // The second byte of the device ID picks the GPU family: 0x7550 >> 8 is 0x75, so that
            // ID on vendor 0x1002 gives an empty string and no override. Other devices get "3.1".
            const bool own =
                device_.properties.vendorID == 0x1002 && ((device_.properties.deviceID >> 8) & 0xFF) == 0x75;
            w = own ? "" : "3.1";
        }
        return w;
    }

    // Chains an override in front of the back-end description when the library offers the
    // wanted version; logs the offer once per combination.
    void choose_version(ZffxBackendVk& backend, ZffxOverrideVersion& override_desc, ZffxHeader*& head) {
        const std::string wanted = wanted_version();
        if (wanted.empty()) return;
        // On input count is the room in the two arrays, on output the number offered.
        uint64_t count = 8, ids[8] = {};
        const char* names[8] = {};
        ZffxGetVersions q{};
        q.header.type = ZFFX_DESC_GET_VERSIONS;
        q.create_type = ZFFX_DESC_UPSCALE_CONTEXT;
        q.device = &backend.vk_device;
        q.count = &count;
        q.ids = ids;
        q.names = names;
        if (query_(nullptr, &q.header) != 0 || count == 0) return;
        // The library may report more versions than there was room for; without the clamp the loop
        // would read past both arrays.
        if (count > 8) count = 8;
        std::string list;
        int match = -1;
        for (uint64_t i = 0; i < count; ++i) {
            list += (i ? ", " : "") + std::string(names[i] ? names[i] : "?");
            if (match < 0 && names[i] && wanted == names[i]) match = int(i);
        }
        if (match >= 0) {
            override_desc.header.type = ZFFX_DESC_OVERRIDE_VERSION;
            override_desc.version_id = ids[match];
            override_desc.header.next = head;
            head = &override_desc.header;
        }
        // The key holds the offer and the wanted name, so remaking the context on a resolution
        // change logs nothing new, while a changed setting is logged again.
        const std::string key = list + '\n' + wanted;
        if (key == logged_offer_) return;
        logged_offer_ = key;
        if (match >= 0)
            log_message(LOG_INFO, "fsr3", "the DLL offers %s; using %s ([upscale] fsr_version)", list.c_str(),
                        wanted.c_str());
        else
            log_message(LOG_WARN, "fsr3",
                        "the DLL offers %s, none named %s ([upscale] fsr_version): its default is used",
                        list.c_str(), wanted.c_str());
    }

    // Replaces the context and records its limits. The sizes are stored only on success, and a
    // failure leaves context_ null so that the destructor does not destroy it a second time.
    bool make_context(uint32_t rw, uint32_t rh, uint32_t ow, uint32_t oh) {
        if (context_) {
            // Command buffers submitted earlier may still use the old context's resources, so the
            // GPU must finish before they are destroyed.
            gfx::wait_idle(device_);
            destroy_(&context_, nullptr);
            context_ = nullptr;
        }
        ZffxBackendVk backend{};
        backend.header.type = ZFFX_DESC_BACKEND_VK;
        backend.vk_device = device_.device;
        backend.vk_physical_device = device_.physical_device;
        backend.vk_get_device_proc_addr = reinterpret_cast<void*>(gfx::vk_entry_points.vkGetDeviceProcAddr);
        ZffxOverrideVersion override_desc{};
        ZffxHeader* head = &backend.header;
        choose_version(backend, override_desc, head);
        ZffxCreateUpscale c{};
        c.header.type = ZFFX_DESC_UPSCALE_CONTEXT;
        c.header.next = head;
        // These flags are fixed for the context's life, so each evaluation must supply HDR colour
        // and inverted depth.
        c.flags = ZFFX_UPSCALE_HDR | ZFFX_UPSCALE_INVERTED_DEPTH | ZFFX_UPSCALE_AUTO_EXPOSURE;
        c.max_render_width = rw;
        c.max_render_height = rh;
        c.max_upscale_width = ow;
        c.max_upscale_height = oh;
        c.message = on_message;
        ZffxResult r = create_(&context_, &c.header, nullptr);
        if (r != 0) {
            context_ = nullptr;
            // Second attempt with the earlier back-end record. Changing the type in place is
            // enough, since c.header.next still leads to this same record, through the version
            // override if one was chained.
            backend.header.type = ZFFX_DESC_BACKEND_VK_OLD;
            r = create_(&context_, &c.header, nullptr);
        }
        if (r != 0) {
            log_message(LOG_ERROR, "fsr3", "ffxCreateContext (upscale %ux%u -> %ux%u) failed (%u): FSR 3 off",
                        rw, rh, ow, oh, r);
            context_ = nullptr;
            return false;
        }
        max_render_[0] = rw;
        max_render_[1] = rh;
        output_[0] = ow;
        output_[1] = oh;
        ZffxProviderVersion pv{};
        pv.header.type = ZFFX_DESC_PROVIDER_VERSION;
        // The name is copied into a string of our own. If the query fails or gives an empty name,
        // the previous name stays, or "FSR 3" when there was none.
        if (query_(&context_, &pv.header) == 0 && pv.version_name && *pv.version_name)
            provider_name_ = std::string("FSR ") + pv.version_name;
        log_message(LOG_INFO, "fsr3", "context made: %s, %ux%u -> %ux%u, HDR, inverted depth, auto exposure",
                    name(), rw, rh, ow, oh);
        return true;
    }

    gfx::Device& device_;
    platform::LibHandle lib_ = nullptr;
    PFN_zffxCreateContext create_ = nullptr;
    PFN_zffxDestroyContext destroy_ = nullptr;
    PFN_zffxQuery query_ = nullptr;
    PFN_zffxDispatch dispatch_ = nullptr;
    ZffxContext context_ = nullptr;
    uint32_t max_render_[2] = {}, output_[2] = {};
    std::string provider_name_;
    bool failed_ = false;
    std::string logged_offer_;
};

// The mutex guards the three members below it. It does not cover evaluations, which run on the
// returned pointer without the lock.
struct Shared {
    std::mutex mutex;
    std::optional<FsrDllInfo> info;
    Ffx* ffx = nullptr;
    bool tried = false;
};
Shared& shared() {
    // Allocated once and not freed, so no static destructor tears the backend down at process
    // exit, when the Vulkan device may already be gone.
    static Shared* s = new Shared;
    return *s;
}

} // namespace

// An empty string stays empty, so an unknown folder does not turn into the root of the drive.
std::string with_separator(std::string s) {
    if (!s.empty() && s.back() != '/' && s.back() != '\\') s += kSep;
    return s;
}

// The error_code overload keeps an unreadable path from throwing; such a path counts as absent.
bool file_present(const std::string& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

// UTF-16 to UTF-8, at most 512 bytes (a sequence that would not fit is dropped whole).
std::string ffx_utf8(const uint16_t* text) {
    std::string out;
    if (!text) return out;
    for (size_t i = 0; text[i];) {
        uint32_t c = text[i++];
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // Reading text[i] is within bounds even at the end, since it is then the terminating zero,
        // which fails the range test.
        if (c >= 0xD800 && c < 0xDC00 && text[i] >= 0xDC00 && text[i] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i++] - 0xDC00);
        char buf[4];
        size_t n = 0;
        if (c < 0x80)
            buf[n++] = char(c);
        else if (c < 0x800)
            buf[n++] = char(0xC0 | c >> 6), buf[n++] = char(0x80 | (c & 63));
        else if (c < 0x10000)
            buf[n++] = char(0xE0 | c >> 12), buf[n++] = char(0x80 | (c >> 6 & 63)),
            buf[n++] = char(0x80 | (c & 63));
        else
            buf[n++] = char(0xF0 | c >> 18), buf[n++] = char(0x80 | (c >> 12 & 63)),
            buf[n++] = char(0x80 | (c >> 6 & 63)), buf[n++] = char(0x80 | (c & 63));
        if (out.size() + n > 512) break;
        out.append(buf, n);
    }
    return out;
}

// Accepts a folder or a path to a file in it: mods/fsr/x.dll gives mods/fsr/, with either kind of
// slash. A bare file name has no folder and gives an empty string, which callers treat as nothing
// named.
std::string dll_folder_of(const std::string& setting) {
    if (setting.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(setting, ec)) return with_separator(setting);
    const size_t cut = setting.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : setting.substr(0, cut + 1);
}

// Keeps the first of any folders that differ only in ASCII case and drops empty ones, so the
// order, which is the search priority, survives.
std::vector<std::string> distinct_folders(const std::vector<std::string>& candidates) {
    std::vector<std::string> out;
    for (const std::string& c : candidates) {
        bool seen = c.empty();
        for (const std::string& o : out)
            seen = seen || to_lower_ascii(o) == to_lower_ascii(c);
        if (!seen) out.push_back(c);
    }
    return out;
}

// Earlier folders win: the named one, then those beside the executable, the launcher and the
// current directory, then the fsr3 folder and the executable's own folder.
std::vector<std::string> fsr_search_folders(const std::string& named) {
    const std::string exe_dir = with_separator(fs::path(platform::executable_path()).parent_path().string());
    std::vector<std::string> candidates;
    if (!named.empty()) candidates.push_back(with_separator(named));
    candidates.push_back(exe_dir + sub("fsr"));
    if (auto launcher = platform::get_env("ZELK_LAUNCHER_DIR");
        launcher && !launcher->empty() && launcher->size() < 260)
        candidates.push_back(with_separator(*launcher) + sub("fsr"));
    candidates.push_back(with_separator(platform::current_directory()) + sub("fsr"));
    candidates.push_back(exe_dir + sub("fsr3"));
    candidates.push_back(exe_dir);
    return distinct_folders(candidates);
}

// Stops at the first folder with a usable DLL. A loader without the upscaler DLL is not usable; it
// leaves a note and the search goes on. The note ends up in reason even on success, so callers
// must judge by path.
FsrDllInfo probe_fsr_folders(const std::vector<std::string>& folders, const std::string& named) {
    FsrDllInfo info;
    std::string note;
    for (const std::string& f : folders) {
        const bool loader = file_present(f + kLoaderDll);
        if (file_present(f + kUpscalerDll)) {
            // The upscaler DLL decides whether the folder counts, but when the loader is beside it
            // the loader is the library to open.
            info.path = f + (loader ? kLoaderDll : kUpscalerDll);
            info.version = "v2.4.0";
        } else if (file_present(f + kOldDll)) {
            info.path = f + kOldDll;
            info.version = "v1.1.4";
            if (loader)
                note = f + " has amd_fidelityfx_loader_vk.dll but not amd_fidelityfx_upscaler_vk.dll (FSR "
                           "SDK v2.4.0): the "
                           "v1.1.4 amd_fidelityfx_vk.dll there is used instead";
        } else if (loader && note.empty()) {
            note = f + " has amd_fidelityfx_loader_vk.dll but lacks amd_fidelityfx_upscaler_vk.dll (FSR SDK "
                       "v2.4.0, signedbin)";
        }
        if (info.path.empty()) continue;
        if (!note.empty()) log_message(LOG_WARN, "fsr3", "%s", note.c_str());
        if (!named.empty() && to_lower_ascii(with_separator(named)) != to_lower_ascii(f))
            log_message(LOG_WARN, "fsr3",
                        "[upscale] fsr_dll names %s, which has neither amd_fidelityfx_upscaler_vk.dll nor "
                        "amd_fidelityfx_vk.dll: "
                        "%s is used",
                        named.c_str(), info.path.c_str());
        info.reason = note;
        return info;
    }
    if (!note.empty()) {
        info.reason = note;
        return info;
    }
    info.reason = "amd_fidelityfx_upscaler_vk.dll (FSR SDK v2.4.0, with amd_fidelityfx_loader_vk.dll) or "
                  "amd_fidelityfx_vk.dll "
                  "(v1.1.4) is in none of ";
    for (size_t i = 0; i < folders.size(); ++i)
        info.reason += (i ? ", " : "") + folders[i];
    return info;
}

// The disk is probed once and the answer, found or not, is kept until reset_ffx_backend. Holding
// the lock throughout keeps two callers from probing and logging twice.
FsrDllInfo fsr_dll_info() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.info) {
        const std::string named = dll_folder_of(gfx::output_settings().fsr_dll);
        s.info = probe_fsr_folders(fsr_search_folders(named), named);
        note_presence(Presence::FsrDll, !s.info->path.empty());
    }
    return *s.info;
}

// A null device just returns the current backend, if any, and does not use up the one attempt.
// Once a backend exists it is returned whatever device is passed.
TemporalBackend* make_ffx(gfx::Device* device) {
    Shared& s = shared();
    {
        // The lock must end with this block: load calls fsr_dll_info, which takes the same
        // non-recursive mutex and would otherwise deadlock. Setting tried first means a failed
        // load is not repeated.
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.ffx || s.tried || !device) return s.ffx;
        s.tried = true;
    }
    Ffx* made = new Ffx(*device);
    if (!made->load()) {
        delete made;
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ffx = made;
    return made;
}

TemporalBackend* ffx_backend(gfx::Device& device, bool) {
    return make_ffx(&device);
}

// Tells whether a setting has an effect with the chosen upscaler. With "fsr", read as "fsr3",
// sharpness applies but preset and history_weight do not; with "auto" all rows apply, as do
// unlisted keys and other sections.
bool upscaler_row_applies(const std::string& section, const std::string& key) {
    if (section != "dlss") return true;
    std::string up = to_lower_ascii(get_string("dlss", "upscaler", "taau"));
    if (up == "fsr") up = "fsr3";
    if (up == "auto") return true;
    if (key == "preset") return up == "dlss";
    if (key == "sharpness") return up == "fsr3";
    if (key == "history_weight") return up == "taau";
    return true;
}

// Pointers handed out by make_ffx dangle after this, so no evaluation may be running or follow on
// them. Clearing the probe result as well lets the next call see a changed folder setting.
void reset_ffx_backend() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    delete s.ffx;
    s.ffx = nullptr;
    s.tried = false;
    s.info.reset();
    note_presence(Presence::FsrDll, false);
}

} // namespace zelk::gfx::upscale
