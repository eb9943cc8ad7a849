/*
 * Replays a game's DLSS evaluation on the host GPU with whichever upscaler is selected.
 * evaluate_dlss turns the game's parameters into texture regions at host resolution, converts the
 * inputs for an SDK back end (FSR 3, DLSS or XeSS), and uses the built-in temporal pass when that
 * back end cannot run; blit_out then copies the result into the game's output texture. A NetGpu
 * per network keeps images, history and counters between evaluations, and a shared set of the live
 * ones lets release_upscaler_gpu free their images together. The two paths invalidate each other's
 * history, so a switch between them starts with a reset. What ran, and why something else did not,
 * is kept as a status under its own mutex.
 */
#include "gfx/upscale/dlss_evaluate.h"

#include "core/log.h"
#include "gfx/nvn/bind/descriptor_sets.h"
#include "gfx/nvn/record/dlss_net.h"
#include "gfx/nvn/replay/barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_views.h"
#include "gfx/upscale/frame_gen_dumps.h"
#include "gfx/upscale/scene_temporal.h"
#include "gfx/upscale/temporal_backend.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace zelk::gfx::upscale {

using namespace zelk::nvn;
using P = DlssParameterOffsets;

namespace {
#define VK (gfx::vk_entry_points)

constexpr uint32_t kRgba16f = VK_FORMAT_R16G16B16A16_SFLOAT, kR32f = VK_FORMAT_R32_SFLOAT,
                   kRg16f = VK_FORMAT_R16G16_SFLOAT;
// Bits tested in the network's flags. Without kMvAtRender the motion region is measured against
// the output region instead of the input region.
constexpr int32_t kMvAtRender = 2, kMvHasJitter = 4, kDepthInverted = 8;

// Process-wide state with one mutex per concern: upscaler_mutex guards the live set and the
// creation and release of NetGpu objects, status_mutex guards status, and blit_mutex guards
// blit_ok. The warned flags limit their messages to one each until reset_dlss_evaluation_state;
// warned_unavailable is indexed by upscaler kind.
struct Shared {
    std::mutex upscaler_mutex;
    std::unordered_set<NetGpu*> live;
    std::mutex status_mutex;
    LiveUpscalerState status;
    std::atomic<bool> warned_unavailable[6] = {};
    std::atomic<bool> warned_skip{false}, warned_blit{false};
    std::mutex blit_mutex;
    std::unordered_map<uint32_t, bool> blit_ok;
};
// The object is never destroyed, so a network freed during static destruction at exit still finds
// its mutex.
Shared& shared() {
    static Shared* s = new Shared;
    return *s;
}

// A texture without a format row counts as colour.
bool depth_format(const Texture* t) {
    return t->format_row && t->format_row->aspect != 0;
}
const char* format_name(const Texture* t) {
    return !t ? "none" : t->format_row ? t->format_row->name : "?";
}
int32_t near_int(float v) {
    return int32_t(std::lround(v));
}

// The region of one texture of the evaluation; a wanted size of 0 or less takes the rest of the
// level (the game leaves the sizes at 0 to mean the whole texture).
Region texture_region(const DlssEval& e, int which, int32_t base_x, int32_t base_y, int32_t want_w,
                      int32_t want_h) {
    Region r;
    upscaler_input_region(r, e.textures[which].get(), e.views[which], e.has_view[which] != 0, base_x, base_y,
                          want_w > 0 ? want_w : INT32_MAX, want_h > 0 ? want_h : INT32_MAX);
    return r;
}

// Maps a pixel of a reference grid to a texel of an input image: base is the first texel of the
// region, and ratio is the number of texels per reference pixel.
struct Mapping {
    Vec2 base, ratio{1, 1};
};
// Works in host texels and clips the region at the image's edge. With x 10, width 640, scale 1.5,
// an image 960 wide and a reference of 1920, the base is 15, the usable width is min(945, 960) =
// 945 and the ratio is 945 / 1920, about 0.49. The limits keep the ratio from going negative and
// the divisor at 1 or more.
Mapping region_mapping(const Region& r, float ref_w, float ref_h) {
    Mapping m;
    m.base = {std::floor(float(r.x) * r.scale), std::floor(float(r.y) * r.scale)};
    m.ratio = {std::max(0.0f, std::min(float(r.image_width) - m.base.x, float(r.width) * r.scale)) /
                   std::max(1.0f, ref_w),
               std::max(0.0f, std::min(float(r.image_height) - m.base.y, float(r.height) * r.scale)) /
                   std::max(1.0f, ref_h)};
    return m;
}

// A null view means the input cannot be read; evaluate_dlss then gives up for colour and goes on
// without the input for depth, motion and mask.
struct InputView {
    VkImageView view = VK_NULL_HANDLE;
    uint32_t layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
};

// The view an input is read through: content current, image in its read layout, one level and
// one layer; the view record's format when it names a usable colour format.
InputView input_view(Frame& frame, Texture* t, const TextureViewDesc& v, bool has_view, const Region& r) {
    InputView out;
    ensure_texture_content(t, frame);
    const bool depth = depth_format(t);
    out.layout =
        depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    transition_texture(t, frame, out.layout);
    ViewRequest req;
    req.type = VK_IMAGE_VIEW_TYPE_2D;
    req.base_level = uint32_t(r.level);
    req.level_count = 1;
    req.base_layer = uint32_t(r.layer);
    req.layer_count = 1;
    // Vulkan does not let a depth image be viewed in a colour format, so a depth texture keeps its
    // own format whatever the view record says.
    if (has_view && v.has_format && !depth) {
        const NvnFormatInfo* f = nvn_format_info(int32_t(v.format));
        if (f && f->vk_format) req.format = f->vk_format;
    }
    out.view = view_for(t, req);
    return out;
}

// Decides whether an optional input takes part; those without a host image are passed over.
bool has_gpu_side(const Ref<Texture>& t) {
    return t && t->gpu && t->gpu->image.image;
}

// Translates an upscaler kind into the code kept in the status. Kinds outside the table give 1,
// the code for which note_upscaler_run reports no fallback.
uint8_t method_code(int32_t kind) {
    static constexpr uint8_t kCodes[] = {2, 3, 4, 5, 1, 6};
    return kind >= 0 && kind <= 5 ? kCodes[kind] : 1;
}

// The first available of DLSS, XeSS and FSR 3 wins, with the built-in upscaler last. A kind chosen
// explicitly passes through even when it is unavailable; evaluate_dlss finds that out when it
// tries to run it.
int32_t resolve_auto(int32_t kind) {
    if (kind != kAuto) return kind;
    if (streamline_started()) return kDlss;
    if (xess_ready()) return kXess;
    if (fsr_dll_found()) return kFsr3;
    return kTaau;
}

const char* fallback_name(int32_t kind) {
    switch (kind) {
    case kFsr3:
        return "FSR 3";
    case kDlss:
        return "DLSS (Streamline)";
    case kXess:
        return "XeSS";
    default:
        return "auto";
    }
}

// The steady clock cannot step backwards, so the difference of two readings is never a negative
// frame time.
int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void full(Frame& f, const char* site, uint32_t line) {
    full_barrier(f.cmd, site, line);
}

// Runs the conversion of the game's inputs into the three back-end images.
bool convert_inputs(Frame& frame, UpscalePass& pass, NetGpu& g, ConvertInputs ci, uint32_t in_w,
                    uint32_t in_h, const char* site) {
    gfx::Device& d = *g.device;
    if (!ensure_upscale_image(d, g.sdk_colour, in_w, in_h, kRgba16f, "dlss sdk colour") ||
        !ensure_upscale_image(d, g.sdk_depth, in_w, in_h, kR32f, "dlss sdk depth") ||
        !ensure_upscale_image(d, g.sdk_motion, in_w, in_h, kRg16f, "dlss sdk motion"))
        return false;
    const VkDescriptorSet set = frame_descriptor_set(frame, pass.convert_set_layout);
    if (!set) return false;
    // Earlier writes to the inputs, and earlier uses of the three images, must end before the
    // conversion reads and overwrites them.
    full(frame, site, __LINE__);
    make_general_once(frame.cmd, g.sdk_colour);
    make_general_once(frame.cmd, g.sdk_depth);
    make_general_once(frame.cmd, g.sdk_motion);
    ci.out_colour = g.sdk_colour.image.view;
    ci.out_depth = g.sdk_depth.image.view;
    ci.out_motion = g.sdk_motion.image.view;
    run_convert_pass(pass, frame.cmd, set, ci);
    // Makes the converted images visible to the back end or frame generation that reads them next.
    full(frame, site, __LINE__);
    return true;
}

// Needs a successful convert_inputs in the same frame, since it hands over the converted depth and
// motion images. Either callback of the feed may be unset.
void tag_frame_gen(Frame& frame, NetGpu& g, uint32_t in_w, uint32_t in_h, const Vec2& jitter, bool reset,
                   bool inverted, uint32_t out_w, uint32_t out_h) {
    const FrameGenFeed& feed = frame_gen_feed();
    if (feed.tag_inputs) {
        FrameGenInputs fg;
        fg.depth = g.sdk_depth.image.image;
        fg.motion = g.sdk_motion.image.image;
        fg.width = in_w;
        fg.height = in_h;
        fg.jitter[0] = jitter.x;
        fg.jitter[1] = jitter.y;
        fg.reset = reset;
        fg.depth_inverted = inverted;
        fg.flip = window_origin_mode() == 0;
        feed.tag_inputs(*g.device, frame.cmd, fg);
    }
    if (feed.note_output) feed.note_output(out_w, out_h);
}

NetGpu* net_gpu_of(DlssNet& net, gfx::Device& device) {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.upscaler_mutex);
    auto* g = static_cast<NetGpu*>(net.gpu);
    // release_upscaler_gpu frees the images but leaves the network pointing at the old object.
    // That husk is deleted here and replaced, so the network starts again without history.
    if (g && g->released) {
        delete g;
        g = nullptr;
    }
    if (!g) {
        g = new NetGpu;
        g->device = &device;
        s.live.insert(g);
        net.gpu = g;
        // With the deleter installed, the network can dispose of its GPU side without knowing the
        // type.
        net.gpu_deleter = free_net_gpu;
    }
    return g;
}

// Colour and output must not be null here; the other textures may be and are then logged as
// "none".
void log_first_evaluation(const DlssEval& e, const char* kind, const Region& c, const Region& o) {
    const Texture* ct = e.textures[kDlssColour].get();
    const Texture* ot = e.textures[kDlssOutput].get();
    log_message(LOG_INFO, "nvn.dlss",
                "network %u: first evaluation, %s: colour %s %ux%u region %d,%d %dx%d -> output %s %ux%u "
                "region %d,%d "
                "%dx%d; depth %s, motion %s (scale %g %g), mask %s, jitter %+.3f %+.3f, reset %d, index %d, "
                "pre-exposure %g",
                e.net->id, kind, format_name(ct), unsigned(ct->desc.width), unsigned(ct->desc.height), c.x,
                c.y, c.width, c.height, format_name(ot), unsigned(ot->desc.width), unsigned(ot->desc.height),
                o.x, o.y, o.width, o.height, format_name(e.textures[kDlssDepth].get()),
                format_name(e.textures[kDlssMotion].get()), double(e.param<float>(P::mv_scale)),
                double(e.param<float>(P::mv_scale + 4)), format_name(e.textures[kDlssMask].get()),
                double(e.param<float>(P::jitter)), double(e.param<float>(P::jitter + 4)),
                int(e.param<uint8_t>(P::history_reset)), e.param<int32_t>(P::evaluation_index),
                double(e.param<float>(P::pre_exposure)));
}

} // namespace

std::mutex& status_mutex() {
    return shared().status_mutex;
}

LiveUpscalerState live_upscaler_state() {
    std::lock_guard<std::mutex> lock(status_mutex());
    return shared().status;
}

// Keeps the text of set_upscaler_note when another upscaler ran than the requested one, so on a
// fallback the note is set first and this call follows.
void note_upscaler_run(uint8_t requested, uint8_t running, int32_t rw, int32_t rh, int32_t ow, int32_t oh) {
    std::lock_guard<std::mutex> lock(status_mutex());
    LiveUpscalerState& s = shared().status;
    // An unchanged run returns early and leaves fell_back and the reason as they are.
    if (s.seen && s.requested == requested && s.running == running && s.render_width == rw &&
        s.render_height == rh && s.output_width == ow && s.output_height == oh)
        return;
    s.seen = true;
    s.requested = requested;
    s.running = running;
    s.render_width = rw;
    s.render_height = rh;
    s.output_width = ow;
    s.output_height = oh;
    // Code 1 names no particular upscaler, so whatever ran in its place is not a fallback.
    s.fell_back = requested != running && requested != 1;
    if (requested == 1 || requested == running) s.reason[0] = 0;
    // Render width as a share of output width: 1280 to 1920 gives 67. A zero output width gives 0
    // instead of a division by zero.
    s.percent = ow > 0 ? int32_t(std::lround(double(rw) * 100.0 / double(ow))) : 0;
}

void set_upscaler_note(bool fell_back, const char* text) {
    std::lock_guard<std::mutex> lock(status_mutex());
    LiveUpscalerState& s = shared().status;
    if (s.fell_back == fell_back && std::strncmp(s.reason, text, sizeof s.reason) == 0) return;
    s.fell_back = fell_back;
    // A text longer than the buffer is cut and still terminated.
    std::snprintf(s.reason, sizeof s.reason, "%s", text);
}

// Frees the images at once, so the GPU must be done with them. free_net_gpu makes sure of that by
// deferring the call.
void reset_net_gpu(NetGpu& g) {
    if (g.device) {
        for (Img* i : {&g.history[0], &g.history[1], &g.sdk_colour, &g.sdk_depth, &g.sdk_motion,
                       &g.sdk_output, &g.dump})
            if (i->image.image) gfx::free_image(*g.device, i->image);
    }
    reset_upscaler_cache(g);
}

// The deleter that net_gpu_of installs. A released object has no images left and is already out of
// the live set, so it can be deleted directly.
void free_net_gpu(void* p) {
    auto* g = static_cast<NetGpu*>(p);
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.upscaler_mutex);
    if (g->released) {
        delete g;
        return;
    }
    // It leaves the live set immediately, so release_upscaler_gpu cannot free it a second time.
    // The images wait in the deferred call because recorded commands may still use them.
    s.live.erase(g);
    defer_destroy([g] {
        reset_net_gpu(*g);
        delete g;
    });
}

// Frees without deferring, so the GPU must be idle when this is called. The NetGpu objects stay
// allocated because their networks still point at them; the released mark tells net_gpu_of and
// free_net_gpu to delete them later.
void release_upscaler_gpu() {
    Shared& s = shared();
    {
        std::lock_guard<std::mutex> lock(s.upscaler_mutex);
        for (NetGpu* g : s.live) {
            reset_net_gpu(*g);
            g->released = true;
        }
        s.live.clear();
    }
    release_upscale_pass();
    release_scene_temporal();
    release_frame_gen_dumps();
}

size_t live_net_gpu_count() {
    Shared& s = shared();
    std::lock_guard<std::mutex> lock(s.upscaler_mutex);
    return s.live.size();
}

// Lets the warnings appear again and empties the status. The live networks and the cached blit
// answers are kept.
void reset_dlss_evaluation_state() {
    Shared& s = shared();
    for (auto& w : s.warned_unavailable)
        w.store(false);
    s.warned_skip.store(false);
    s.warned_blit.store(false);
    std::lock_guard<std::mutex> lock(s.status_mutex);
    s.status = LiveUpscalerState{};
}

// Copies a result into the game's output texture. The source must be in the general layout and is
// returned to it. When the format does not support blits, the output stays untouched and the error
// is logged once.
void blit_out(Frame& frame, Img& source, Texture* output, const Region& r) {
    gpu::TexGpu* g = output->gpu;
    gfx::Device* d = gpu_device();
    if (!g || !g->image.image || !d || !source.image.image) return;
    Shared& s = shared();
    bool ok;
    {
        // The device is asked once per format; later evaluations take the cached answer.
        std::lock_guard<std::mutex> lock(s.blit_mutex);
        auto it = s.blit_ok.find(g->format);
        if (it == s.blit_ok.end()) {
            VkFormatProperties props{};
            VK.vkGetPhysicalDeviceFormatProperties(d->physical_device, VkFormat(g->format), &props);
            it = s.blit_ok
                     .emplace(g->format, (props.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT) != 0)
                     .first;
        }
        ok = it->second;
    }
    if (!ok) {
        if (!s.warned_blit.exchange(true))
            log_message(LOG_ERROR, "nvn.dlss",
                        "output format %s (Vulkan %d) cannot be blitted to: the DLSS output stays as it was",
                        format_name(output), int(g->format));
        return;
    }
    // The region may cover only part of the texture, so the existing content is brought up first
    // and stays around the blitted rectangle.
    ensure_texture_content(output, frame);
    transition_texture(output, frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    g->gpu_written = 1;
    g->content_valid = 1;
    // The result is copied one to one: what lies past the image's edge is left out.
    const int32_t x0 = std::min(r.image_width - 1, near_int(float(r.x) * r.scale));
    const int32_t y0 = std::min(r.image_height - 1, near_int(float(r.y) * r.scale));
    // With an x0 of 150, a source 1800 wide and an image 1920 wide, w is min(1800, 1770) = 1770,
    // and the last 30 columns are dropped instead of the picture being shrunk.
    const int32_t w = std::min(int32_t(source.width), r.image_width - x0),
                  h = std::min(int32_t(source.height), r.image_height - y0);
    if (w > 0 && h > 0) {
        VkImageBlit b{};
        b.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        b.srcOffsets[1] = {w, h, 1};
        b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(r.level), uint32_t(r.layer), 1};
        b.dstOffsets[0] = {x0, y0, 0};
        b.dstOffsets[1] = {x0 + w, y0 + h, 1};
        general_to_transfer(frame.cmd, source);
        VK.vkCmdBlitImage(frame.cmd, source.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g->image.image,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &b, VK_FILTER_NEAREST);
        transfer_to_general(frame.cmd, source);
    }
    full(frame, "blit_out", __LINE__);
}

// Records one evaluation into the frame. It returns without writing the output when a required
// object or image is missing or a region is empty. An SDK back end that fails does not end the
// evaluation; the built-in pass takes over within the same call.
void evaluate_dlss(Frame& frame, const DlssEval& e) {
    Shared& sh = shared();
    DlssNet* net = e.net.get();
    Texture* colour = e.textures[kDlssColour].get();
    Texture* output = e.textures[kDlssOutput].get();
    gfx::Device* device = gpu_device();
    if (!net || !colour || !output || !device) return;
    // An existing host image is asked for at the render scale it already has; a texture without
    // one starts at 1.
    const gpu::TexGpu* cg = ensure_texture_gpu(colour, colour->gpu ? colour->gpu->render_scale : 1.0f);
    const gpu::TexGpu* og = ensure_texture_gpu(output, output->gpu ? output->gpu->render_scale : 1.0f);
    // A depth output is refused because the result is blitted to the colour aspect.
    if (!cg || !cg->image.image || !og || !og->image.image || depth_format(output)) {
        if (!sh.warned_skip.exchange(true))
            log_message(LOG_WARN, "nvn.dlss",
                        "evaluation skipped: the input or output texture has no usable image (first)");
        return;
    }
    const DlssSettings& settings = dlss_settings();
    const Region cr =
        texture_region(e, kDlssColour, e.param<int32_t>(P::input_base), e.param<int32_t>(P::input_base + 4),
                       e.param<int32_t>(P::input_size), e.param<int32_t>(P::input_size + 4));
    // The output size comes from the network, not from the parameters of the evaluation as the
    // input size does.
    const Region orr = texture_region(e, kDlssOutput, e.param<int32_t>(P::output_base),
                                      e.param<int32_t>(P::output_base + 4), e.net_width, e.net_height);
    // The motion scale and the jitter offset below divide by these sizes.
    if (cr.width <= 0 || cr.height <= 0 || orr.width <= 0 || orr.height <= 0) return;
    const float s = cr.scale, t = orr.scale;
    // Game sizes become host pixels here: a region 1280 wide at scale 1.5 gives 1920. At least one
    // pixel is kept, so no image of size zero is requested.
    const uint32_t in_w = uint32_t(std::max(1, near_int(float(cr.width) * s))),
                   in_h = uint32_t(std::max(1, near_int(float(cr.height) * s)));
    const uint32_t out_w = uint32_t(std::max(1, near_int(float(orr.width) * t))),
                   out_h = uint32_t(std::max(1, near_int(float(orr.height) * t)));
    NetGpu& g = *net_gpu_of(*net, *device);

    // A live choice of 0 or more overrides the configured upscaler; a negative one leaves the
    // setting in force.
    const int32_t live = live_upscaler().load(std::memory_order_relaxed);
    const int32_t asked = live >= 0 ? live : settings.upscaler;
    const uint8_t requested = method_code(asked);
    int32_t kind = resolve_auto(asked);
    // Logged before a back end is tried, so the message names the intended upscaler even if a
    // fallback follows.
    if (!g.first_logged) {
        g.first_logged = true;
        log_first_evaluation(e, upscaler_kind_name(kind), cr, orr);
    }

    // The inputs of both passes.
    PassInputs in;
    const InputView cv = input_view(frame, colour, e.views[kDlssColour], e.has_view[kDlssColour], cr);
    if (!cv.view) return;
    // The colour view stands in for depth and motion until a real one is found, so the bindings
    // are filled in any case. A motion view that differs from the colour view later tells that
    // motion exists.
    in.colour_view = in.depth_view = in.motion_view = cv.view;
    in.colour_layout = in.depth_layout = in.motion_layout = cv.layout;
    in.in_size = {float(in_w), float(in_h)};
    in.in_base = {std::floor(float(cr.x) * s), std::floor(float(cr.y) * s)};
    in.depth_base = in.in_base;
    const Ref<Texture>& depth = e.textures[kDlssDepth];
    if (has_gpu_side(depth)) {
        const Region dr = texture_region(e, kDlssDepth, e.param<int32_t>(P::depth_base),
                                         e.param<int32_t>(P::depth_base + 4), cr.width, cr.height);
        const InputView dv = input_view(frame, depth.get(), e.views[kDlssDepth], e.has_view[kDlssDepth], dr);
        if (dv.view) {
            in.depth_view = dv.view;
            in.depth_layout = dv.layout;
            const Mapping m = region_mapping(dr, in.in_size.x, in.in_size.y);
            in.depth_base = m.base;
            in.depth_ratio = m.ratio;
        }
    }
    const bool mv_low = (net->flags & kMvAtRender) != 0;
    const Region& mv_ref = mv_low ? cr : orr;
    Region mr;
    const Ref<Texture>& motion = e.textures[kDlssMotion];
    // Bit 1 of the setting flips x and bit 2 flips y. jx and jy stay in game pixels for the
    // comparison with the last jitter, while in.jitter is in host pixels: 0.25 at scale 2 becomes
    // 0.5.
    const float jx = e.param<float>(P::jitter) * ((settings.jitter_sign & 1) ? -1.0f : 1.0f);
    const float jy = e.param<float>(P::jitter + 4) * ((settings.jitter_sign & 2) ? -1.0f : 1.0f);
    in.jitter = {jx * s, jy * s};
    if (has_gpu_side(motion)) {
        mr = texture_region(e, kDlssMotion, e.param<int32_t>(P::mv_base), e.param<int32_t>(P::mv_base + 4),
                            mv_ref.width, mv_ref.height);
        const InputView mv =
            input_view(frame, motion.get(), e.views[kDlssMotion], e.has_view[kDlssMotion], mr);
        if (mv.view) {
            in.motion_view = mv.view;
            in.motion_layout = mv.layout;
            const float sx = (settings.mv_sign & 1) ? -1.0f : 1.0f,
                        sy = (settings.mv_sign & 2) ? -1.0f : 1.0f;
            // Dividing by the region's size expresses motion as a fraction of the region,
            // independent of the render scale. The SDK path multiplies by the input size again to
            // get host pixels.
            in.mv_scale = {sx * e.param<float>(P::mv_scale) / float(mv_ref.width),
                           sy * e.param<float>(P::mv_scale + 4) / float(mv_ref.height)};
            in.mv_at_output = !mv_low;
            // The mapping is relative to the grid the vectors belong to: input pixels for motion
            // at render resolution, output pixels otherwise.
            const Mapping m = mv_low ? region_mapping(mr, in.in_size.x, in.in_size.y)
                                     : region_mapping(mr, float(out_w), float(out_h));
            in.mv_base = m.base;
            in.mv_ratio = m.ratio;
        }
    }
    // Vectors that include jitter are corrected by its change since the last evaluation. Going
    // from -0.25 to 0.25 at a width of 1280 gives 0.5 / 1280, about 0.0004. Valid history means
    // the built-in pass ran last, and that is the path that stores last_jitter.
    if ((net->flags & kMvHasJitter) && g.history_valid)
        in.mv_offset = {(jx - g.last_jitter[0]) / float(cr.width),
                        (jy - g.last_jitter[1]) / float(cr.height)};
    const Ref<Texture>& mask = e.textures[kDlssMask];
    // The mask reaches only the built-in pass; the conversion for the SDK back ends carries none.
    if (has_gpu_side(mask)) {
        const Region kr = texture_region(e, kDlssMask, e.param<int32_t>(P::bias_base),
                                         e.param<int32_t>(P::bias_base + 4), cr.width, cr.height);
        const InputView kv = input_view(frame, mask.get(), e.views[kDlssMask], e.has_view[kDlssMask], kr);
        if (kv.view) {
            in.mask_view = kv.view;
            in.mask_layout = kv.layout;
            const Mapping m = region_mapping(kr, in.in_size.x, in.in_size.y);
            in.mask_base = m.base;
            in.mask_ratio = m.ratio;
        }
    }
    in.depth_inverted = (net->flags & kDepthInverted) != 0;
    in.max_weight = history_weight_value();

    const int64_t now = steady_ns();
    // The first evaluation assumes 16.7 ms. Later ones are held between 1 and 100 ms, so a pause
    // of two seconds is passed on as 100.
    const float frame_ms =
        g.last_time_ns ? std::clamp(float(now - g.last_time_ns) / 1e6f, 1.0f, 100.0f) : 16.7f;
    g.last_time_ns = now;
    const bool game_reset = e.param<uint8_t>(P::history_reset) != 0;

    ConvertInputs ci;
    ci.colour_view = in.colour_view;
    ci.depth_view = in.depth_view;
    ci.motion_view = in.motion_view;
    ci.colour_layout = in.colour_layout;
    ci.depth_layout = in.depth_layout;
    ci.motion_layout = in.motion_layout;
    ci.in_size = in.in_size;
    ci.in_base = in.in_base;
    ci.mv_scale = in.mv_scale;
    ci.mv_offset = in.mv_offset;
    ci.depth_base = in.depth_base;
    ci.depth_ratio = in.depth_ratio;
    ci.mv_base = in.mv_base;
    ci.mv_ratio = in.mv_ratio;
    // The conversion writes at input size, so motion at output resolution needs a second mapping,
    // relative to the input. Motion 1920 wide for an input 1280 wide gives a ratio of 1.5. Without
    // a motion texture mr was never filled, hence the check against the colour view.
    if (in.mv_at_output && in.motion_view != in.colour_view) {
        const Mapping m = region_mapping(mr, in.in_size.x, in.in_size.y);
        ci.mv_base = m.base;
        ci.mv_ratio = m.ratio;
    }
    UpscalePass* pass = upscale_pass(*device);

    if (kind == kFsr3 || kind == kDlss || kind == kXess) {
        // An SDK keeps its history internally, and that history fits only the same kind and sizes.
        // sdk_valid is also false after a built-in run, because the SDK missed those frames.
        const bool reset = game_reset || !g.sdk_valid || g.sdk_kind != kind || g.sdk_in_width != in_w ||
                           g.sdk_in_height != in_h || g.sdk_out_width != out_w || g.sdk_out_height != out_h;
        TemporalBackend* backend = backend_for(kind, *device, net->method == 2);
        bool ran = false;
        // Any failure in this chain leaves ran false and leads to the built-in path. The pass is
        // needed here too, since it does the conversion.
        if (backend && pass &&
            ensure_upscale_image(*device, g.sdk_output, out_w, out_h, kRgba16f, "dlss sdk output") &&
            convert_inputs(frame, *pass, g, ci, in_w, in_h, "run_sdk")) {
            make_general_once(frame.cmd, g.sdk_output);
            BackendInputs bi = backend_inputs(g.sdk_colour, g.sdk_depth, g.sdk_motion, g.sdk_output);
            bi.jitter[0] = in.jitter.x;
            bi.jitter[1] = in.jitter.y;
            // The converted motion is a fraction of the region, so the input size turns it back
            // into host pixels.
            bi.mv_scale[0] = in.in_size.x;
            bi.mv_scale[1] = in.in_size.y;
            bi.reset = reset;
            bi.frame_time_ms = frame_ms;
            bi.sharpness = sharpness_value();
            ran = backend->evaluate(frame.cmd, bi);
        }
        if (ran) {
            full(frame, "run_sdk", __LINE__);
            blit_out(frame, g.sdk_output, output, orr);
            // Remembered only after success, so the next evaluation can tell whether the SDK
            // history still fits. The built-in history missed this frame and is invalidated.
            g.sdk_valid = true;
            g.sdk_kind = kind;
            g.sdk_in_width = in_w;
            g.sdk_in_height = in_h;
            g.sdk_out_width = out_w;
            g.sdk_out_height = out_h;
            g.history_valid = false;
            g.evaluations += 1;
            g.history_resets += reset;
            last_upscaler().store(kind);
            note_upscaler_run(requested, method_code(kind), int32_t(in_w), int32_t(in_h), int32_t(out_w),
                              int32_t(out_h));
            // The dump reads the incremented count for its interval and file name, so it has to
            // come after the update above.
            maybe_dump(frame, g, e, cr, mr, g.sdk_output);
            if (frame_gen_on()) {
                full(frame, "feed_framegen", __LINE__);
                tag_frame_gen(frame, g, in_w, in_h, in.jitter, reset, in.depth_inverted, out_w, out_h);
            }
            return;
        }
        // The back end's own message takes precedence. Without one, a general reason is set, and
        // the log warning appears once per kind.
        const std::string error = backend ? backend->last_error() : std::string();
        if (!error.empty()) {
            set_upscaler_note(true, error.c_str());
        } else {
            const char* name = fallback_name(kind);
            if (!sh.warned_unavailable[kind].exchange(true))
                log_message(LOG_WARN, "nvn.dlss",
                            "%s is not available (its DLLs, or Streamline not started): the built-in "
                            "temporal upscaler is used",
                            name);
            char reason[128];
            std::snprintf(reason, sizeof reason, "%s could not run (its DLLs, or Streamline not started)",
                          name);
            set_upscaler_note(true, reason);
        }
        // From here on the evaluation proceeds as if the built-in upscaler had been chosen.
        kind = kTaau;
    }

    // The built-in path.
    if (!pass) return;
    if (!ensure_upscale_image(*device, g.history[0], out_w, out_h, kRgba16f, "dlss history") ||
        !ensure_upscale_image(*device, g.history[1], out_w, out_h, kRgba16f, "dlss history"))
        return;
    // History of another size cannot be blended with this output, so a size change also forces a
    // reset.
    bool reset = game_reset || !g.history_valid;
    if (g.history_width != out_w || g.history_height != out_h) {
        g.history_width = out_w;
        g.history_height = out_h;
        g.history_valid = false;
        reset = true;
    }
    const VkDescriptorSet set = frame_descriptor_set(frame, pass->temporal_set_layout);
    if (!set) return;
    full(frame, "dlss_replay", __LINE__);
    make_general_once(frame.cmd, g.history[0]);
    make_general_once(frame.cmd, g.history[1]);
    // The two history images swap roles: one is written while the other, holding the previous
    // result, is read. The written image is both this frame's result and the next frame's history.
    Img& written = g.history[g.history_index];
    in.history_write_view = written.image.view;
    in.history_read_view = g.history[g.history_index ^ 1].image.view;
    in.out_width = out_w;
    in.out_height = out_h;
    in.bilinear = kind == kBilinear;
    in.reset = reset;
    run_temporal_pass(*pass, frame.cmd, set, in);
    full(frame, "dlss_replay", __LINE__);
    blit_out(frame, written, output, orr);
    // Flipping the index makes the image just written the one read next time.
    g.history_index ^= 1;
    // Bilinear output is not kept as history, so a later switch to the temporal upscaler begins
    // with a reset.
    g.history_valid = !in.bilinear;
    g.sdk_valid = false;
    // Stored after the sign settings and in game pixels, the form in which the next evaluation
    // subtracts it.
    g.last_jitter[0] = jx;
    g.last_jitter[1] = jy;
    g.evaluations += 1;
    g.history_resets += reset;
    last_upscaler().store(in.bilinear ? kBilinear : kTaau);
    note_upscaler_run(requested, in.bilinear ? 3 : 2, int32_t(in_w), int32_t(in_h), int32_t(out_w),
                      int32_t(out_h));
    maybe_dump(frame, g, e, cr, mr, written);
    // The built-in pass reads the game's textures directly, so the converted depth and motion are
    // made only when frame generation wants them. A failed conversion skips the tagging for this
    // frame.
    if (frame_gen_on() && convert_inputs(frame, *pass, g, ci, in_w, in_h, "feed_framegen"))
        tag_frame_gen(frame, g, in_w, in_h, in.jitter, reset, in.depth_inverted, out_w, out_h);
    // About every 30 seconds at 60 evaluations a second. The SDK path returns earlier, so this
    // summary comes only from evaluations that the built-in pass handled.
    if (g.evaluations % 1800 == 0)
        log_message(LOG_INFO, "nvn.dlss",
                    "network %u: %llu evaluations, %llu history resets, %s %ux%u -> %ux%u", net->id,
                    static_cast<unsigned long long>(g.evaluations),
                    static_cast<unsigned long long>(g.history_resets),
                    upscaler_kind_name(in.bilinear ? kBilinear : kTaau), in_w, in_h, out_w, out_h);
}

} // namespace zelk::gfx::upscale
