/*
 * Runs XeSS as a temporal upscaler: finds and loads libxess.dll, settles the Vulkan extensions and
 * features it needs, then records its execution into command buffers. The order matters:
 * xess_instance_requirements loads the library and sets instance_ok, xess_device_requirements
 * needs that and sets device_ok, and make_xess builds the single Xess object only when both and
 * loaded hold. That object makes its context at the first evaluation and initialises it again when
 * the output size or the quality changes. Shared facts live in one State, and a failed step is
 * logged and leaves XeSS off.
 */
#include "gfx/upscale/xess_backend.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/upscale/ffx_backend.h"
#include "gfx/upscale/library_entry.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/upscale/xess_api.h"
#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/dynlib.h"
#include "platform/process.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk::gfx::upscale {
namespace {

namespace fs = std::filesystem;
constexpr char kSep = fs::path::preferred_separator;

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// A null pointer in an optional slot means the library lacks that call, so each use tests it
// first; the required ones are all checked in load_xess before the table is stored.
struct Api {
    PFN_zxessGetVersion get_version = nullptr;
    PFN_zxessVKGetRequiredInstanceExtensions instance_extensions = nullptr;
    PFN_zxessVKGetRequiredDeviceExtensions device_extensions = nullptr;
    PFN_zxessVKGetRequiredDeviceFeatures device_features = nullptr;
    PFN_zxessVKCreateContext create_context = nullptr;
    PFN_zxessVKInit init = nullptr;
    PFN_zxessVKExecute execute = nullptr;
    PFN_zxessDestroyContext destroy_context = nullptr;
    PFN_zxessSetVelocityScale set_velocity_scale = nullptr;
    PFN_zxessVKBuildPipelines build_pipelines = nullptr;        // optional
    PFN_zxessSetLoggingCallback set_logging_callback = nullptr; // optional
    PFN_zxessSetJitterScale set_jitter_scale = nullptr;         // optional
    PFN_zxessGetOptimalInputResolution optimal_input = nullptr; // optional
};

class Xess;

struct State {
    // Taken by xess_dll_info itself, so code holding it must not call that function: std::mutex
    // does not allow a second lock by the same thread.
    std::mutex mutex;
    // tried makes the load a one-time attempt, and load_answer repeats its result to later
    // callers.
    bool tried = false, loaded = false, load_answer = false;
    bool instance_ok = false, device_ok = false;
    platform::LibHandle lib = nullptr;
    Api api;
    std::string version_name = "XeSS";
    std::optional<XessDllInfo> dll;
    Xess* xess = nullptr;
    bool explained = false;
    // Kept here because the device's feature chain points at it after xess_device_requirements has
    // returned.
    VkPhysicalDeviceMutableDescriptorTypeFeaturesEXT mutable_features{};
};
State& state() {
    static State* s = new State;
    return *s;
}

// The feature structures the runtime can check for XeSS, with the size it copies of each.
struct FeatureRow {
    uint32_t type, size;
};
// Sizes include the 16-byte header and must stay within the 1024-byte copy in
// xess_device_requirements; the largest here is 240. A structure type missing from the table turns
// XeSS off.
constexpr FeatureRow kFeatureRows[] = {
    {1000059000, 240}, {49, 64},         {51, 208},        {53, 80},         {1000083000, 32},
    {1000177000, 32},  {1000082000, 24}, {1000280000, 24}, {1000225002, 24}, {1000175000, 24},
    {1000161001, 96},  {1000221000, 24}, {1000207000, 24}, {1000257000, 32}, {1000211000, 32},
    {1000261000, 24},  {1000314007, 24}, {1000044003, 24}, {1000413000, 24}, {1000276000, 24},
    {1000351000, 24}};
constexpr uint32_t kFeatures2 = 1000059000, kVulkan13 = 53, kMutableDescriptor = 1000351000;
constexpr uint32_t kHeaderBytes = 16; // sType and pNext

const FeatureRow* feature_row(uint32_t type) {
    for (const FeatureRow& r : kFeatureRows)
        if (r.type == type) return &r;
    return nullptr;
}

bool has_name(const std::vector<const char*>& list, const char* name) {
    for (const char* e : list)
        if (std::strcmp(e, name) == 0) return true;
    return false;
}
bool offered(const std::vector<VkExtensionProperties>& list, const char* name) {
    for (const VkExtensionProperties& e : list)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

void on_xess_message(const char* text, int32_t level) {
    if (level < ZXESS_LOG_WARNING) return;
    log_message(level == ZXESS_LOG_WARNING ? LOG_WARN : LOG_ERROR, "xess", "%s", text ? text : "");
}

// Describes mip 0 of layer 0; the base fields stay 0 from the zero fill. Depth passes through here
// with the colour aspect too, matching input_barrier, so it has to be an image of a colour format.
ZxessImage view_of(const BackendImage& b, uint32_t w, uint32_t h) {
    ZxessImage v{};
    v.view = reinterpret_cast<void*>(b.view);
    v.image = reinterpret_cast<void*>(b.image);
    v.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    v.mip_count = 1;
    v.layer_count = 1;
    v.format = b.format;
    v.width = w;
    v.height = h;
    return v;
}

// The three inputs between GENERAL and shader-read-only around the execution, behind a global
// barrier.
void input_barrier(VkCommandBuffer cmd, const BackendInputs& in, bool to_read) {
    // The global barrier also covers the output image, which gets no layout change here.
    VkMemoryBarrier2 mb = gfx::vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkImageMemoryBarrier2 ib[3];
    const VkImage images[3] = {in.colour.image, in.depth.image, in.motion.image};
    for (int i = 0; i < 3; ++i) {
        ib[i] = gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
        ib[i].srcStageMask = ib[i].dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        ib[i].srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
        ib[i].dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        // oldLayout has to name the layout the image is really in, so the two calls must come as a
        // pair: GENERAL to read-only, then back. The caller therefore hands over the images in
        // GENERAL and gets them back in it.
        ib[i].oldLayout = to_read ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        ib[i].newLayout = to_read ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_GENERAL;
        ib[i].srcQueueFamilyIndex = ib[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        ib[i].image = images[i];
        ib[i].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    }
    VkDependencyInfo dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    dep.imageMemoryBarrierCount = 3;
    dep.pImageMemoryBarriers = ib;
    gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &dep);
}

// Holds a reference to the device, which has to outlive the context. Once fail has run, failed_
// stays set and evaluate refuses until reset_xess deletes the object and a new one is made.
class Xess final : public TemporalBackend {
  public:
    explicit Xess(gfx::Device& d) : device_(d) {}
    ~Xess() override { destroy(); }
    const char* name() const override { return state().version_name.c_str(); }
    std::string last_error() const override { return error_; }

    void destroy() {
        if (context_) state().api.destroy_context(context_);
        // Cleared so that the destructor running after destroy_xess_context does not free the
        // context twice.
        context_ = nullptr;
    }

    bool evaluate(VkCommandBuffer cmd, const BackendInputs& in) override {
        if (failed_) return false;
        if (!context_ && !make_context()) return false;
        if (!init_for(in.input_width, in.input_height, in.output_width, in.output_height)) return false;
        const Api& api = state().api;
        // The scale is the render size with the chosen signs: 1280x720 with x flipped gives -1280
        // and 720. It is sent again when the render size changes or init_for has zeroed the
        // remembered size.
        if (in.input_width != velocity_size_[0] || in.input_height != velocity_size_[1]) {
            const ZxessResult r = api.set_velocity_scale(context_, float(in.input_width) * mv_sign_[0],
                                                         float(in.input_height) * mv_sign_[1]);
            if (r < 0) return fail("xessSetVelocityScale", r);
            velocity_size_[0] = in.input_width;
            velocity_size_[1] = in.input_height;
        }
        // The zero fill leaves the exposure texture and the responsive mask as null images.
        ZxessExecuteParams p{};
        p.colour = view_of(in.colour, in.input_width, in.input_height);
        p.velocity = view_of(in.motion, in.input_width, in.input_height);
        p.depth = view_of(in.depth, in.input_width, in.input_height);
        p.output = view_of(in.output, in.output_width, in.output_height);
        p.jitter[0] = in.jitter[0];
        p.jitter[1] = in.jitter[1];
        p.exposure_scale = 1.0f;
        p.reset_history = in.reset;
        p.input = {in.input_width, in.input_height};
        input_barrier(cmd, in, true);
        const ZxessResult r = api.execute(context_, reinterpret_cast<void*>(cmd), &p);
        // Recorded before the result is looked at, so a failed execution still returns the images
        // to GENERAL.
        input_barrier(cmd, in, false);
        if (r < 0) return fail("xessVKExecute", r);
        executions_ += 1;
        return true;
    }

  private:
    // Keeps the text for last_error and returns false, so that callers can leave with its result
    // directly.
    bool fail(const char* what, int32_t code) {
        char text[128];
        std::snprintf(text, sizeof text, "%s failed (%d): XeSS off", what, code);
        error_ = text;
        log_message(LOG_ERROR, "xess", "%s", text);
        failed_ = true;
        return false;
    }

    bool make_context() {
        const auto start = std::chrono::steady_clock::now();
        const Api& api = state().api;
        ZxessContext c = nullptr;
        const ZxessResult r =
            api.create_context(device_.instance, device_.physical_device, device_.device, &c);
        if (r < 0 || !c) return fail("xessVKCreateContext", r);
        // Stored before the steps that can still fail, so that destroy frees the context if
        // building the pipelines does not succeed.
        context_ = c;
        if (api.set_logging_callback) api.set_logging_callback(context_, ZXESS_LOG_WARNING, on_xess_message);
        if (api.build_pipelines) {
            // The 1 asks for a blocking build, so the pipeline time falls here and not in a later
            // execution. init_for passes the same flags.
            const ZxessResult b = api.build_pipelines(context_, nullptr, 1, init_flags_);
            if (b < 0) return fail("xessVKBuildPipelines", b);
        }
        const double jitter_scale = get_double("dlss", "xess_jitter_scale", 1.0);
        if (jitter_scale != 1.0 && api.set_jitter_scale)
            api.set_jitter_scale(context_, float(jitter_scale), float(jitter_scale));
        const int64_t sign = get_int("dlss", "xess_mv_sign", 0);
        // Bit 0 flips x and bit 1 flips y: 2 gives the signs (1, -1), 3 flips both.
        mv_sign_[0] = (sign & 1) ? -1.0f : 1.0f;
        mv_sign_[1] = (sign & 2) ? -1.0f : 1.0f;
        log_message(LOG_INFO, "xess", "context made and its pipelines built in %.0f ms", ms_since(start));
        return true;
    }

    // Adapts the library call to the XessOptimalQuery signature, which has no output size, so
    // init_for puts that in pending_output_ before xess_quality runs. The arrays are written only
    // on success.
    static bool ask_library(void* user, int32_t quality, uint32_t optimal[2], uint32_t min[2],
                            uint32_t max[2]) {
        Xess& x = *static_cast<Xess*>(user);
        const Zxess2d out{x.pending_output_[0], x.pending_output_[1]};
        Zxess2d o{}, lo{}, hi{};
        if (state().api.optimal_input(x.context_, &out, quality, &o, &lo, &hi) < 0) return false;
        optimal[0] = o.x, optimal[1] = o.y, min[0] = lo.x, min[1] = lo.y, max[0] = hi.x, max[1] = hi.y;
        return true;
    }

    // Makes the context ready for these sizes, doing as little as needed: nothing if all four are
    // unchanged, a note of the render size if output and quality stay, and a full init otherwise.
    bool init_for(uint32_t rw, uint32_t rh, uint32_t ow, uint32_t oh) {
        if (rw == render_[0] && rh == render_[1] && ow == output_[0] && oh == output_[1]) return true;
        const Api& api = state().api;
        pending_output_[0] = ow;
        pending_output_[1] = oh;
        const int32_t quality = xess_quality(rw, rh, ow, oh, api.optimal_input ? ask_library : nullptr, this);
        const bool initialised = output_[0] != 0;
        // With changing render sizes this avoids a stall: by the ratio, 1280 and then 1300 wide
        // into 2560 both give quality 102 (2.0 and 1.97), so no new init is needed.
        if (initialised && ow == output_[0] && oh == output_[1] && quality == quality_) {
            render_[0] = rw;
            render_[1] = rh;
            return true;
        }
        // Work already submitted may still use what the context made for the old size, so the GPU
        // has to finish first.
        if (initialised) gfx::wait_idle(device_);
        const auto start = std::chrono::steady_clock::now();
        ZxessInitParams p{};
        p.output = {ow, oh};
        p.quality = quality;
        p.flags = init_flags_;
        ZxessResult r;
        {
            std::lock_guard<std::mutex> lock(device_.queue_mutex);
            r = api.init(context_, &p);
        }
        if (r < 0) return fail("xessVKInit", r);
        render_[0] = rw, render_[1] = rh, output_[0] = ow, output_[1] = oh;
        quality_ = quality;
        // Makes evaluate send the velocity scale again after each init.
        velocity_size_[0] = velocity_size_[1] = 0;
        const double ms = ms_since(start);
        if (quality == ZXESS_QUALITY_NATIVE_AA)
            log_message(LOG_INFO, "xess",
                        "%s: native AA at %ux%u, HDR, inverted depth, auto exposure (initialised in %.0f ms)",
                        name(), ow, oh, ms);
        else
            log_message(LOG_INFO, "xess",
                        "%s: %ux%u -> %ux%u (%.2fx), quality setting %d%s, HDR, inverted depth, auto "
                        "exposure (initialised in %.0f ms)",
                        name(), rw, rh, ow, oh, double(ow) / double(rw ? rw : 1), quality,
                        api.optimal_input ? "" : " by the ratio", ms);
        return true;
    }

    gfx::Device& device_;
    ZxessContext context_ = nullptr;
    uint32_t init_flags_ = ZXESS_INIT_INVERTED_DEPTH | ZXESS_INIT_AUTO_EXPOSURE;
    uint32_t render_[2] = {}, output_[2] = {}, pending_output_[2] = {};
    int32_t quality_ = 0;
    uint32_t velocity_size_[2] = {};
    float mv_sign_[2] = {1.0f, 1.0f};
    uint64_t executions_ = 0;
    bool failed_ = false;
    std::string error_;
};

} // namespace

// Searches once and keeps the answer, found or not, until reset_xess. Candidates go in by
// priority: the place named in the settings, the upscalers folder beside the executable, the
// launcher's, the current directory's, and last the executable's own folder. The first folder
// holding the file supplies the path.
XessDllInfo xess_dll_info() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.dll) return *s.dll;
    const std::string exe_dir = with_separator(fs::path(platform::executable_path()).parent_path().string());
    const std::string sub = std::string("upscalers") + kSep + "xess" + kSep;
    const std::string named = gfx::output_settings().xess_dll;
    std::vector<std::string> candidates;
    if (!named.empty()) {
        std::error_code ec;
        if (fs::is_directory(named, ec))
            candidates.push_back(with_separator(named));
        else if (const size_t cut = named.find_last_of("/\\"); cut != std::string::npos)
            candidates.push_back(named.substr(0, cut + 1));
    }
    candidates.push_back(exe_dir + sub);
    if (auto launcher = platform::get_env("ZELK_LAUNCHER_DIR");
        launcher && !launcher->empty() && launcher->size() < 260)
        candidates.push_back(with_separator(*launcher) + sub);
    candidates.push_back(with_separator(platform::current_directory()) + sub);
    candidates.push_back(exe_dir);
    XessDllInfo info;
    for (const std::string& f : distinct_folders(candidates)) {
        // Folders are collected even after a hit; load_xess prints the list when the library is
        // missing.
        info.folders += (info.folders.empty() ? "" : ", ") + f;
        if (info.path.empty() && file_present(f + "libxess.dll")) info.path = f + "libxess.dll";
    }
    s.dll = info;
    return info;
}

// Goes by the configured choice, not the live one, because XeSS needs its extensions when the
// instance and device are created. The auto kind asks for XeSS only if the library file is there.
bool xess_wanted() {
    int32_t kind = kTaau;
    parse_upscaler(get_string("dlss", "upscaler", "taau"), kind);
    if (kind == kXess) return true;
    if (kind == kAuto && !xess_dll_info().path.empty()) return true;
    return gfx::current_upscale_mode() == 4;
}

bool load_xess() {
    State& s = state();
    if (s.tried) return s.load_answer;
    // Set before the work, so that a failed attempt is not repeated and its message is logged
    // once.
    s.tried = true;
    const XessDllInfo info = xess_dll_info();
    if (info.path.empty()) {
        log_message(LOG_WARN, "xess",
                    "XeSS is not available: libxess.dll is in none of %s. Put it in upscalers\\xess next to "
                    "the launcher (the "
                    "release package has it there) or name its folder in [upscale] xess_dll",
                    info.folders.c_str());
        return false;
    }
    std::string error;
    s.lib = platform::open_library(info.path.c_str(), &error);
    if (!s.lib) {
        // The system's "module not found" (126) means the library's own runtime is missing.
        const bool not_found = error.size() >= 3 && error.compare(error.size() - 3, 3, "126") == 0;
        log_message(LOG_ERROR, "xess", "LoadLibrary of %s failed (error %s)%s: XeSS off", info.path.c_str(),
                    error.c_str(),
                    not_found ? ": install Microsoft's Visual C++ 2015-2022 x64 redistributable (14.40 or "
                                "newer), which it needs"
                              : "");
        return false;
    }
    Api api;
    auto sym = [&](auto& slot, const char* n) { return library_entry(s.lib, n, slot); };
    // The single & runs each lookup even after a miss, where && would stop and leave later slots
    // unfilled.
    const bool all = sym(api.get_version, "xessGetVersion") &
                     sym(api.instance_extensions, "xessVKGetRequiredInstanceExtensions") &
                     sym(api.device_extensions, "xessVKGetRequiredDeviceExtensions") &
                     sym(api.device_features, "xessVKGetRequiredDeviceFeatures") &
                     sym(api.create_context, "xessVKCreateContext") & sym(api.init, "xessVKInit") &
                     sym(api.execute, "xessVKExecute") & sym(api.destroy_context, "xessDestroyContext") &
                     sym(api.set_velocity_scale, "xessSetVelocityScale");
    sym(api.build_pipelines, "xessVKBuildPipelines");
    sym(api.set_logging_callback, "xessSetLoggingCallback");
    sym(api.set_jitter_scale, "xessSetJitterScale");
    sym(api.optimal_input, "xessGetOptimalInputResolution");
    if (!all) {
        log_message(LOG_ERROR, "xess", "%s lacks the XeSS Vulkan entry points: XeSS off", info.path.c_str());
        return false;
    }
    ZxessVersion v{};
    api.get_version(&v);
    char name[48];
    std::snprintf(name, sizeof name, "XeSS %u.%u.%u", v.major, v.minor, v.patch);
    s.api = api;
    s.version_name = name;
    s.loaded = true;
    s.load_answer = true;
    log_message(LOG_INFO, "xess", "%s loaded from %s", name, info.path.c_str());
    return true;
}

void xess_instance_requirements(const std::vector<VkExtensionProperties>& available,
                                std::vector<const char*>& wanted) {
    if (!xess_wanted() || !load_xess()) return;
    State& s = state();
    uint32_t count = 0, min_api = 0;
    const char* const* names = nullptr;
    if (s.api.instance_extensions(&count, &names, &min_api) < 0) {
        log_message(LOG_WARN, "xess", "XeSS gave no instance extension list: XeSS off");
        return;
    }
    // 1.3.0 passes; 1.3.1 and later do not.
    if (min_api >= VK_MAKE_API_VERSION(0, 1, 3, 1)) {
        log_message(LOG_WARN, "xess",
                    "XeSS asks for Vulkan %u.%u; the runtime makes a 1.3 instance: XeSS off",
                    VK_API_VERSION_MAJOR(min_api), VK_API_VERSION_MINOR(min_api));
        return;
    }
    // Checked in full before the next loop adds a name, so a refusal leaves wanted as it was.
    for (uint32_t i = 0; i < count; ++i)
        if (!offered(available, names[i])) {
            log_message(LOG_WARN, "xess",
                        "the Vulkan loader lacks instance extension %s, which XeSS asks for: XeSS off",
                        names[i]);
            return;
        }
    for (uint32_t i = 0; i < count; ++i)
        if (!has_name(wanted, names[i])) wanted.push_back(names[i]);
    s.instance_ok = true;
}

void xess_device_requirements(VkInstance instance, VkPhysicalDevice physical,
                              const std::vector<VkExtensionProperties>& available,
                              std::vector<const char*>& wanted, void*& chain_head) {
    State& s = state();
    if (!s.instance_ok) return;
    uint32_t count = 0;
    const char* const* names = nullptr;
    if (s.api.device_extensions(instance, physical, &count, &names) < 0) {
        log_message(LOG_WARN, "xess", "XeSS gave no device extension list for this GPU: XeSS off");
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        if (!offered(available, names[i])) {
            log_message(LOG_WARN, "xess", "the GPU lacks %s, which XeSS asks for: XeSS off", names[i]);
            return;
        }
    void* chain = nullptr;
    if (s.api.device_features(instance, physical, &chain) < 0) {
        log_message(LOG_WARN, "xess", "XeSS gave no device feature list for this GPU: XeSS off");
        return;
    }
    bool wants_mutable = false;
    // Walks the library's feature chain and asks the GPU about one structure at a time. The
    // runtime has to know a structure's size to compare it, so an unknown type ends the attempt.
    for (auto* st = static_cast<const VkBaseInStructure*>(chain); st; st = st->pNext) {
        const FeatureRow* row = feature_row(uint32_t(st->sType));
        if (!row) {
            log_message(LOG_WARN, "xess",
                        "XeSS asks for features in structure %d, which the runtime does not enable: XeSS off",
                        int(st->sType));
            return;
        }
        wants_mutable = wants_mutable || row->type == kMutableDescriptor;
        // The GPU's answer for this structure alone.
        alignas(8) unsigned char copy[1024] = {};
        VkBaseOutStructure* asked = reinterpret_cast<VkBaseOutStructure*>(copy);
        asked->sType = VkStructureType(row->type);
        VkPhysicalDeviceFeatures2 f2 =
            gfx::vk_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
        // VkPhysicalDeviceFeatures2 is the query's own outer structure and cannot be chained to
        // itself, so its body is copied out of f2 past the header. Other types hang on f2.pNext
        // and the driver fills them in place.
        if (row->type == kFeatures2) {
            gfx::vk_entry_points.vkGetPhysicalDeviceFeatures2(physical, &f2);
            std::memcpy(copy + kHeaderBytes, reinterpret_cast<const unsigned char*>(&f2) + kHeaderBytes,
                        row->size - kHeaderBytes);
        } else {
            f2.pNext = asked;
            gfx::vk_entry_points.vkGetPhysicalDeviceFeatures2(physical, &f2);
        }
        const auto* wants = reinterpret_cast<const unsigned char*>(st);
        // The flags are 4-byte values behind the header: size 24 gives two rounds, as 16 + 4 * 2 =
        // 24 fits and 28 does not.
        for (size_t flag = 0; kHeaderBytes + 4 * (flag + 1) <= row->size; ++flag) {
            uint32_t want = 0, have = 0;
            std::memcpy(&want, wants + kHeaderBytes + 4 * flag, 4);
            std::memcpy(&have, copy + kHeaderBytes + 4 * flag, 4);
            // The first flag is robustBufferAccess in the one structure and robustImageAccess in
            // the other; both count as refused even where the GPU offers them.
            const bool kept_off = flag == 0 && (row->type == kFeatures2 || row->type == kVulkan13);
            if (want && (!have || kept_off)) {
                log_message(LOG_WARN, "xess",
                            "the GPU lacks feature %zu of structure %d (or the runtime keeps it off), which "
                            "XeSS asks for: XeSS off",
                            flag, int(row->type));
                return;
            }
        }
    }
    if (wants_mutable) {
        s.mutable_features = gfx::vk_struct<VkPhysicalDeviceMutableDescriptorTypeFeaturesEXT>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MUTABLE_DESCRIPTOR_TYPE_FEATURES_EXT, chain_head);
        chain_head = &s.mutable_features;
    }
    std::string list;
    // Reached after all the checks, so an earlier refusal has added no names and left chain_head
    // alone.
    for (uint32_t i = 0; i < count; ++i) {
        if (!has_name(wanted, names[i])) wanted.push_back(names[i]);
        list += (list.empty() ? "" : ", ") + std::string(names[i]);
    }
    s.device_ok = true;
    note_presence(Presence::XessReady, true);
    log_message(LOG_INFO, "xess", "the device is made with what XeSS needs (extensions: %s)",
                list.empty() ? "none" : list.c_str());
}

// Picks the quality setting for a render and output size. With a query it takes, among the
// settings whose range holds the render size, the one whose optimal width is nearest; a tie keeps
// the lower number. Without a query, or when no range fits, the width ratio decides.
int32_t xess_quality(uint32_t rw, uint32_t rh, uint32_t ow, uint32_t oh, XessOptimalQuery query, void* user) {
    // Both dimensions have to reach the output: 2560x1080 into 2560x1440 goes on, and by its ratio
    // of 1.0 would end at 105.
    if (rw >= ow && rh >= oh) return ZXESS_QUALITY_NATIVE_AA;
    if (query) {
        int32_t best = -1;
        double best_distance = 0;
        for (int32_t q = ZXESS_QUALITY_ULTRA_PERFORMANCE; q <= ZXESS_QUALITY_ULTRA_QUALITY_PLUS; ++q) {
            uint32_t opt[2] = {}, lo[2] = {}, hi[2] = {};
            if (!query(user, q, opt, lo, hi)) continue;
            if (rw < lo[0] || rh < lo[1] || rw > hi[0] || rh > hi[1]) continue;
            const double distance = std::fabs(double(opt[0]) - double(rw));
            if (best < 0 || distance < best_distance) best = q, best_distance = distance;
        }
        if (best >= 0) return best;
    }
    const double ratio = double(ow) / double(rw ? rw : 1);
    struct Step {
        double at;
        int32_t quality;
    };
    // Highest first, so the first step reached wins: 1920 to 3840 is 2.0, below 2.15 but above
    // 1.85, giving 102; 2560 to 3840 is 1.5, giving 104.
    static constexpr Step kSteps[] = {{2.65, 100}, {2.15, 101}, {1.85, 102}, {1.6, 103}, {1.4, 104}};
    for (const Step& st : kSteps)
        if (ratio >= st.at) return st.quality;
    return ZXESS_QUALITY_ULTRA_QUALITY_PLUS;
}

// Returns the existing object whatever the device argument, even null; a new one needs a device
// and all three flags. When there is none, the reason is logged once until reset_xess.
TemporalBackend* make_xess(gfx::Device* device) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.xess && device && s.loaded && s.instance_ok && s.device_ok) {
        s.xess = new Xess(*device);
        return s.xess;
    }
    if (!s.xess && !s.explained) {
        s.explained = true;
        const char* why = !s.tried   ? "it was not chosen when the game started (applies at the next start)"
                          : s.loaded ? "the Vulkan device lacks what it needs (see above)"
                                     : "libxess.dll was not loaded (see above)";
        log_message(LOG_WARN, "xess", "XeSS cannot run: %s", why);
    }
    return s.xess;
}

TemporalBackend* xess_backend(gfx::Device& device, bool) {
    return make_xess(&device);
}

// Frees the context but keeps the object, and has to run while the Vulkan device still exists.
void destroy_xess_context() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.xess) s.xess->destroy();
}

void reset_xess() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Deleted before s.api is cleared, because the destructor calls destroy_context through that
    // table.
    delete s.xess;
    s.xess = nullptr;
    s.tried = s.loaded = s.load_answer = s.instance_ok = s.device_ok = s.explained = false;
    s.api = Api{};
    s.version_name = "XeSS";
    // Makes the next xess_dll_info search the folders again.
    s.dll.reset();
    note_presence(Presence::XessReady, false);
}

} // namespace zelk::gfx::upscale
