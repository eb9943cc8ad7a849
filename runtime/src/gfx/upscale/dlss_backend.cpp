/*
 * Runs DLSS or DLAA through Streamline as a temporal upscaling backend, one evaluation per call.
 * dlss_backend checks support once and hands out a single shared Dlss object. Its evaluate picks a
 * mode when the sizes demand it, sends options when they changed, then passes constants, tagged
 * images and the evaluation itself for one frame token. Setup failures switch the object off for
 * good, while failures in the per-frame calls start a growing wait before another attempt. A false
 * result tells the caller that this frame was not upscaled here.
 */
#include "gfx/upscale/dlss_backend.h"

#include "gfx/upscale/dlss_frame_gen.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/upscale/streamline.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_device.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace zelk::gfx::upscale {
namespace {

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Retry waits and the test timer read time through this pointer, so a replaced clock drives them
// all.
std::atomic<int64_t (*)()> g_clock{steady_ns};
int64_t now_ns() {
    return g_clock.load()();
}

struct ModeRatio {
    int32_t mode;
    double ratio;
};
// Mode numbers with their output-to-input width ratios. Mode 6, DLAA, is absent because it works
// at output size and is chosen without a ratio.
constexpr ModeRatio kModes[] = {{5, 1.3}, {3, 1.5}, {2, 1.0 / 0.58}, {1, 2.0}, {4, 3.0}};
const char* mode_name(int32_t m) {
    static const char* const kNames[] = {"Performance",       "Balanced",      "Quality",
                                         "Ultra Performance", "Ultra Quality", "DLAA"};
    return m >= 1 && m <= 6 ? kNames[m - 1] : "?";
}
const char* preset_name(int32_t p) {
    switch (p) {
    case 5:
        return "e";
    case 6:
        return "f";
    case 10:
        return "j";
    case 11:
        return "k";
    case 12:
        return "l";
    case 13:
        return "m";
    default:
        return "default";
    }
}

// Keeps the last accepted mode, preset, output size and input range, so that a steady stream of
// frames needs no new query or options call. disabled_ is final for the object; retrying_ lasts
// until an evaluation succeeds.
class Dlss final : public TemporalBackend {
  public:
    Dlss(gfx::Device& d, PFN_zslDLSSSetOptions set, PFN_zslDLSSGetOptimalSettings get)
        : device_(&d), set_options_(set), get_optimal_(get) {}
    const char* name() const override { return dlaa ? "DLAA" : "DLSS"; }
    std::string last_error() const override { return error_; }
    bool evaluate(VkCommandBuffer cmd, const BackendInputs& in) override;

    bool dlaa = false;

  private:
    void permanent(const char* what) {
        log_message(LOG_ERROR, "dlss", "%s failed (%d): DLSS off", what, -1);
        char b[96];
        std::snprintf(b, sizeof b, "%s failed: DLSS off", what);
        error_ = b;
        disabled_ = true;
    }
    void runtime_failure(const char* what, int32_t code);
    // The range query and the actual setup both build their options here, so a range reported for
    // a mode holds for the options later set with it.
    ZslDlssOptions options(int32_t mode, uint32_t w, uint32_t h) const {
        ZslDlssOptions o{};
        o.mode = mode;
        o.output_width = w;
        o.output_height = h;
        o.sharpness = 0;
        o.pre_exposure = 1;
        o.exposure_scale = 1;
        o.colour_hdr = 1;
        o.auto_exposure = 1;
        o.preset = dlss_preset();
        return o;
    }
    DlssModeChoice choose(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h);

    gfx::Device* device_;
    PFN_zslDLSSSetOptions set_options_;
    PFN_zslDLSSGetOptimalSettings get_optimal_;
    bool disabled_ = false, retrying_ = false, release_pending_ = false, test_failed_ = false;
    uint32_t failures_ = 0;
    int64_t retry_at_ns_ = 0, release_at_ns_ = 0, test_start_ns_ = 0;
    std::string error_;
    // Start values that no choice produces: modes run from 1 to 6 and presets are compared with -1
    // only after a reset, so the first frame sends its options.
    int32_t mode_ = 7, preset_ = -1;
    // range_ holds minimum width, minimum height, maximum width and maximum height, in that order.
    uint32_t set_w_ = 0, set_h_ = 0, range_[4] = {};
    bool warned_outside_ = false;
};

// Options, constants, tags and evaluation of a frame must name the same viewport, so evaluate
// reads this once for all of them.
uint32_t viewport() {
    const int32_t fg = frame_gen_mode();
    return fg == 1 || fg == 2 ? 1u : 0u;
}

// Asks the plugin for the input range of every mode in kModes. A mode whose range contains the
// input beats one whose range does not; among equals the nearest ratio wins.
DlssModeChoice Dlss::choose(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h) {
    DlssModeChoice best;
    best.max_width = best.min_width = out_w;
    best.max_height = best.min_height = out_h;
    // DLAA, or an input practically as wide as the output, needs no query: the range is the output
    // size itself.
    if (dlaa || double(out_w) / double(std::max(1u, in_w)) <= 1.0005) return best;
    const double ratio = double(out_w) / double(in_w);
    bool found = false;
    double best_distance = 0;
    for (const ModeRatio& m : kModes) {
        ZslDlssOptimal s{};
        const ZslDlssOptions o = options(m.mode, out_w, out_h);
        if (get_optimal_(&o, &s) != 0 || s.optimal_width == 0) continue;
        DlssModeChoice c;
        c.mode = m.mode;
        // A bound reported as zero falls back to the optimal size, so a mode with no range accepts
        // exactly that one size.
        c.min_width = s.min_width ? s.min_width : s.optimal_width;
        c.min_height = s.min_height ? s.min_height : s.optimal_height;
        c.max_width = s.max_width ? s.max_width : s.optimal_width;
        c.max_height = s.max_height ? s.max_height : s.optimal_height;
        c.in_range =
            in_w >= c.min_width && in_w <= c.max_width && in_h >= c.min_height && in_h <= c.max_height;
        // The logarithm compares ratios by factor rather than by difference. For a ratio of 1.8,
        // mode 2 (about 1.72) is 0.04 away and mode 1 (2.0) is 0.11 away, so mode 2 is nearer.
        const double distance = std::fabs(std::log(ratio / m.ratio));
        if (!found || (c.in_range && !best.in_range) ||
            (c.in_range == best.in_range && distance < best_distance)) {
            best = c;
            best_distance = distance;
            found = true;
        }
    }
    // If no mode gave a usable answer, fall back to DLAA. It is marked as in range, so no range
    // warning follows.
    if (!found) best = DlssModeChoice{6, out_w, out_h, out_w, out_h, true};
    return best;
}

void Dlss::runtime_failure(const char* what, int32_t code) {
    // Waits 2, 4, 8, 16 and then 30 seconds as failures follow one another. The check on failures_
    // comes first and keeps the shift small.
    const int wait = (failures_ < 5 && (2 << failures_) < 29) ? (2 << failures_) : 30;
    failures_ += 1;
    const int64_t now = now_ns();
    retry_at_ns_ = now + int64_t(wait) * 1000000000;
    retrying_ = release_pending_ = true;
    // Half a second is well inside the shortest wait of two seconds, so the memory can be given
    // back before the next attempt.
    release_at_ns_ = now + 500000000;
    // Forgetting the preset and output size makes the next attempt choose a mode and send the
    // options again, which is needed once the resources have been freed.
    preset_ = -1;
    set_w_ = set_h_ = 0;
    if (failures_ == 1)
        log_message(LOG_ERROR, "dlss",
                    "%s failed (%d): the built-in upscaler until DLSS is tried again in %d s", what, code,
                    wait);
    else
        log_message(LOG_WARN, "dlss", "%s failed (%d) again (%u in a row): next try in %d s", what, code,
                    failures_, wait);
    char b[96];
    if (code < 0)
        std::snprintf(b, sizeof b, "%s failed: retrying in %d s", what, wait);
    else
        std::snprintf(b, sizeof b, "%s failed (%d): retrying in %d s", what, code, wait);
    error_ = b;
}

bool Dlss::evaluate(VkCommandBuffer cmd, const BackendInputs& in) {
    if (disabled_) return false;
    const StreamlineApi& sl = streamline_api();
    const int64_t now = now_ns();
    if (retrying_) {
        // There is no timer: the release happens in the first evaluate call after the delay. It is
        // tried once per failure, and an unsuccessful release is not reported.
        if (release_pending_ && now - release_at_ns_ >= 0) {
            release_pending_ = false;
            if (sl.free_resources && sl.free_resources(ZSL_FEATURE_DLSS, viewport()) == 0)
                log_message(LOG_INFO, "dlss", "DLSS's memory released until the retry");
        }
        // Once the wait is over, retrying_ stays set during the attempt and is cleared by a
        // success.
        if (now < retry_at_ns_) return false;
    }
    // A test setting, read once per process. The time counts from the first call that reaches this
    // point, and the simulated failure happens once per object, so the retry after it can succeed.
    static const double fail_after = get_double("dlss", "test_fail_after_s", 0.0);
    if (fail_after > 0 && !test_failed_) {
        if (!test_start_ns_) test_start_ns_ = now;
        if (double(now - test_start_ns_) / 1e9 >= fail_after) {
            test_failed_ = true;
            runtime_failure("slEvaluateFeature (test: [dlss] test_fail_after_s)", 39);
            return false;
        }
    }
    ZslFrameToken* token = dlss_frame_token();
    if (!token) {
        permanent("slGetNewFrameToken");
        return false;
    }
    const uint32_t vp = viewport();
    const bool same_output = in.output_width == set_w_ && in.output_height == set_h_;
    // The zero maximum before the first choice makes this false, so the first frame goes through
    // choose. Later, an input size that varies within the range keeps the current mode without
    // asking the plugin.
    const bool inside = range_[2] > 0 && in.input_width >= range_[0] && in.input_width <= range_[2] &&
                        in.input_height >= range_[1] && in.input_height <= range_[3];
    const int32_t preset = dlss_preset();
    int32_t mode = mode_;
    DlssModeChoice choice{mode_, range_[0], range_[1], range_[2], range_[3], true};
    bool set = false;
    if (!(same_output && inside)) {
        choice = choose(in.input_width, in.input_height, in.output_width, in.output_height);
        mode = choice.mode;
    }
    // An input that left the range can still lead back to the same mode. Then only the stored
    // range changes and the options are not sent again.
    if (!(same_output && mode == mode_ && preset == preset_)) {
        const ZslDlssOptions o = options(mode, in.output_width, in.output_height);
        if (set_options_(vp, &o) != 0) {
            permanent("slDLSSSetOptions");
            return false;
        }
        set = true;
    }
    static std::atomic<bool> modules_logged{false};
    // The exchange lets one caller through per process, even after the backend has been reset.
    if (!modules_logged.exchange(true)) log_streamline_modules("at the first DLSS mode");
    if (set) {
        log_message(LOG_INFO, "dlss",
                    "%s: mode %s, model preset %s, %ux%u -> %ux%u (input range %ux%u .. %ux%u)",
                    mode == 6 ? "DLAA" : "DLSS", mode_name(mode), preset_name(preset), in.input_width,
                    in.input_height, in.output_width, in.output_height, choice.min_width, choice.min_height,
                    choice.max_width, choice.max_height);
        // Tied to a new output size, so an input that keeps changing size does not repeat the
        // warning.
        if (!same_output && !choice.in_range)
            log_message(LOG_WARN, "dlss", "%s: input %ux%u is outside every mode's range for %ux%u",
                        mode == 6 ? "DLAA" : "DLSS", in.input_width, in.input_height, in.output_width,
                        in.output_height);
    }
    // Stored after the options were accepted; a refused call returns earlier and leaves the old
    // values.
    mode_ = mode;
    preset_ = preset;
    set_w_ = in.output_width;
    set_h_ = in.output_height;
    range_[0] = choice.min_width;
    range_[1] = choice.min_height;
    range_[2] = choice.max_width;
    range_[3] = choice.max_height;

    ZslConstants k{};
    std::memcpy(k.camera_view_to_clip, in.view_to_clip, sizeof k.camera_view_to_clip);
    std::memcpy(k.clip_to_camera_view, in.clip_to_view, sizeof k.clip_to_camera_view);
    std::memcpy(k.clip_to_prev_clip, in.clip_to_prev_clip, sizeof k.clip_to_prev_clip);
    std::memcpy(k.prev_clip_to_clip, in.prev_clip_to_clip, sizeof k.prev_clip_to_clip);
    // Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so this is the identity: no lens
    // distortion.
    for (int i = 0; i < 16; ++i)
        k.clip_to_lens_clip[i] = i % 5 == 0 ? 1.0f : 0.0f;
    k.jitter[0] = in.jitter[0];
    k.jitter[1] = in.jitter[1];
    k.mv_scale[0] = k.mv_scale[1] = 1;
    std::memcpy(k.camera_pos, in.camera_pos, sizeof k.camera_pos);
    std::memcpy(k.camera_up, in.camera_up, sizeof k.camera_up);
    std::memcpy(k.camera_right, in.camera_right, sizeof k.camera_right);
    std::memcpy(k.camera_forward, in.camera_forward, sizeof k.camera_forward);
    k.camera_near = in.camera_near;
    k.camera_far = in.camera_far;
    k.camera_fov = in.camera_fov;
    k.camera_aspect = in.camera_aspect;
    k.mv_invalid = -1e30f; // Streamline's "no value" marker stands
    k.depth_inverted = 1;
    k.camera_motion_included = 1;
    k.reset = in.reset ? 1 : 0;
    k.min_relative_linear_depth_separation = 40.0f;
    // Constants and tags are matched to the evaluation by token and viewport, so both have to be
    // set before it.
    if (sl.set_constants(&k, token, vp) != 0) {
        runtime_failure("slSetConstants", -1);
        return false;
    }
    // Declares every image as being in the general layout, so the caller must have them in that
    // layout when the command buffer gets here.
    auto resource = [](const BackendImage& i) {
        return ZslResource{reinterpret_cast<void*>(i.image),
                           reinterpret_cast<void*>(i.view),
                           uint32_t(VK_IMAGE_LAYOUT_GENERAL),
                           i.width,
                           i.height,
                           i.format,
                           1,
                           1,
                           i.usage};
    };
    const ZslResource res[4] = {resource(in.colour), resource(in.depth), resource(in.motion),
                                resource(in.output)};
    // The tags point into res, which must stay alive until the tagging call. The extents are the
    // sizes in use, not the image sizes, so the images may be larger than the area rendered this
    // frame.
    const ZslResourceTag tags[4] = {
        {&res[0], ZSL_TAG_SCALING_INPUT, 1, {0, 0, in.input_width, in.input_height}},
        {&res[1], ZSL_TAG_DEPTH, 1, {0, 0, in.input_width, in.input_height}},
        {&res[2], ZSL_TAG_MOTION, 1, {0, 0, in.input_width, in.input_height}},
        {&res[3], ZSL_TAG_SCALING_OUTPUT, 1, {0, 0, in.output_width, in.output_height}},
    };
    if (sl.set_tag_for_frame(token, vp, tags, 4, cmd) != 0) {
        runtime_failure("slSetTagForFrame", -1);
        return false;
    }
    const ZslResult r = sl.evaluate_feature(ZSL_FEATURE_DLSS, token, &vp, 1, cmd);
    if (r != 0) {
        runtime_failure("slEvaluateFeature", r);
        return false;
    }
    if (failures_ > 0)
        log_message(LOG_INFO, "dlss", "%s is back after %u failed attempt(s)", name(), failures_);
    // Reached only after a full success, so failures_ counts consecutive failures and the next one
    // starts again at two seconds.
    retrying_ = false;
    failures_ = 0;
    error_.clear();
    return true;
}

// tried is kept apart from instance because a null instance alone could mean either "not asked
// yet" or "asked and not available".
struct Holder {
    std::mutex mutex;
    std::unique_ptr<Dlss> instance;
    bool tried = false;
};
Holder& holder() {
    // Allocated once and not destroyed at exit, so the backend is not torn down in the middle of
    // static destruction.
    static Holder* h = new Holder;
    return *h;
}

} // namespace

// Null restores the steady clock.
void set_dlss_clock(int64_t (*now)()) {
    g_clock.store(now ? now : steady_ns);
}

// Destroys the backend, so pointers obtained from dlss_backend must not be used afterwards. The
// next request repeats all the checks, which also ends a permanent failure.
void reset_dlss_backend() {
    Holder& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.instance.reset();
    h.tried = false;
}

TemporalBackend* dlss_backend(gfx::Device& device, bool dlaa) {
    Holder& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.tried) {
        // Set before the checks, so a failed one is remembered: later calls return null without
        // repeating the log message until reset_dlss_backend is called.
        h.tried = true;
        const StreamlineApi& sl = streamline_api();
        if (!streamline_started()) {
            log_message(LOG_WARN, "dlss",
                        "DLSS needs Streamline from the start: choose DLSS or DLAA ([upscale] mode, or "
                        "[dlss] upscaler for the "
                        "NVN2 DLSS API) and restart (the DLLs must be in upscalers\\streamline next to the "
                        "executable or in "
                        "[upscale] dlss_dll)");
            return nullptr;
        }
        ZslAdapter adapter{reinterpret_cast<void*>(device.physical_device)};
        if (const ZslResult r = sl.is_feature_supported(ZSL_FEATURE_DLSS, &adapter); r != 0) {
            log_message(LOG_WARN, "dlss",
                        "DLSS is not supported on this GPU / driver (slIsFeatureSupported %d)", r);
            return nullptr;
        }
        void* set = nullptr;
        void* get = nullptr;
        if (sl.get_feature_function(ZSL_FEATURE_DLSS, "slDLSSSetOptions", &set) != 0 || !set ||
            sl.get_feature_function(ZSL_FEATURE_DLSS, "slDLSSGetOptimalSettings", &get) != 0 || !get) {
            log_message(LOG_ERROR, "dlss", "the DLSS plugin functions are missing");
            return nullptr;
        }
        // The object keeps a pointer to this device, and later calls return the same object
        // whatever device they pass. A change of device needs a reset first.
        h.instance = std::make_unique<Dlss>(device, reinterpret_cast<PFN_zslDLSSSetOptions>(set),
                                            reinterpret_cast<PFN_zslDLSSGetOptimalSettings>(get));
        dlss_preset_auto(device.properties.deviceName);
        log_message(LOG_INFO, "dlss", "DLSS available");
    }
    // The flag follows the latest request without creating a new object, so both kinds share one
    // failure state and one retry timer.
    if (h.instance) h.instance->dlaa = dlaa;
    return h.instance.get();
}

} // namespace zelk::gfx::upscale
