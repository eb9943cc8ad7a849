/*
 * Hands the window's swapchain to AMD's FidelityFX library so that it can present interpolated
 * frames between the rendered ones. install_fsr3_frame_gen puts the functions below into
 * gfx::vk_entry_points; they pass a call to the library when the swapchain is the library's and to
 * the saved Vulkan functions otherwise. Each frame, fsr3_frame_step takes the inputs left in
 * fsr_frame_inputs, configures the library and records its prepare pass; the library then calls
 * back into on_generate from its present thread. The state sits in one Fg, so installation must
 * precede swapchain creation, and release_fsr3_frame_gen must run while the device still exists.
 */
#include "gfx/upscale/ffx_frame_gen.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/upscale/dlss_frame_gen.h"
#include "gfx/upscale/ffx_api.h"
#include "gfx/upscale/ffx_backend.h"
#include "gfx/upscale/frame_gen_dumps.h"
#include "gfx/upscale/library_entry.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/dynlib.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelk::gfx::upscale {
namespace {

constexpr const char* kDll = "amd_fidelityfx_vk.dll";

struct FormatRow {
    uint32_t vk, ffx;
};
// The mapping runs one way: several Vulkan formats may share one library format (98, 125 and 129
// all give 8), so it cannot be inverted. Order does not matter, as no Vulkan value occurs twice.
constexpr FormatRow kFormats[] = {{9, 25},   {13, 7},  {16, 26},  {20, 27},  {37, 10},  {38, 11},  {43, 12},
                                  {44, 14},  {50, 15}, {64, 17},  {70, 23},  {71, 24},  {74, 22},  {76, 21},
                                  {81, 19},  {82, 20}, {83, 18},  {97, 4},   {98, 8},   {100, 28}, {103, 6},
                                  {106, 5},  {107, 2}, {109, 3},  {122, 16}, {123, 29}, {124, 23}, {125, 8},
                                  {126, 28}, {127, 7}, {128, 23}, {129, 8},  {130, 28}};
// Scans the table and gives 0 for a format without a row; callers pass that 0 on to the library
// without a check of their own.
uint32_t surface_format(uint32_t vk) {
    for (const FormatRow& r : kFormats)
        if (r.vk == vk) return r.ffx;
    return 0;
}

using Clock = std::chrono::steady_clock;

// Held twice in Fg: saved has the functions found in vk_entry_points at installation, replaced has
// the library's own, valid while its swapchain context lives. A null set_hdr is allowed in both.
struct SwapchainFns {
    PFN_vkCreateSwapchainKHR create = nullptr;
    PFN_vkDestroySwapchainKHR destroy = nullptr;
    PFN_vkGetSwapchainImagesKHR get_images = nullptr;
    PFN_vkAcquireNextImageKHR acquire = nullptr;
    PFN_vkQueuePresentKHR present = nullptr;
    PFN_vkSetHdrMetadataEXT set_hdr = nullptr;
};
using LastPresentCount = uint64_t (*)(VkSwapchainKHR);

// The process-wide state. The library part outlives release_fsr3_frame_gen, so a second
// installation reuses the loaded library; reset_fsr3_frame_gen rebuilds the whole struct.
struct Fg {
    // The library.
    bool load_tried = false, loaded = false;
    platform::LibHandle lib = nullptr;
    PFN_zffxCreateContext create = nullptr;
    PFN_zffxDestroyContext destroy = nullptr;
    PFN_zffxConfigure configure = nullptr;
    PFN_zffxQuery query = nullptr;
    PFN_zffxDispatch dispatch = nullptr;
    // The device and its swapchain.
    gfx::Device* device = nullptr;
    Clock::time_point installed_at{};
    bool installed = false;
    VkQueue queues[3] = {}; // present, image acquire, async compute
    SwapchainFns saved, replaced;
    LastPresentCount last_present_count = nullptr;
    ZffxContext swapchain_ctx = nullptr, fg_ctx = nullptr;
    // destroyed_by_library is the old handle that create_swapchain already destroyed during a
    // remake. The caller still holds it and will destroy it again, and destroy_swapchain swallows
    // that one call.
    VkSwapchainKHR swapchain = VK_NULL_HANDLE, destroyed_by_library = VK_NULL_HANDLE;
    uint32_t format = 0;
    VkExtent2D extent{};
    // Set when the library could not provide a swapchain. From then on every creation goes
    // straight to Vulkan, until reset_fsr3_frame_gen rebuilds the state.
    bool plain = false;
    // The sizes the generation context was made for; both are zero while there is no context.
    uint32_t display[2] = {}, max_render[2] = {};
    bool depth_inverted = true;
    // Ties the configure call, the prepare dispatch and the dump step of one frame together;
    // configure_and_prepare raises it once at its end.
    uint64_t frame_id = 1;
    // The frame step.
    int32_t eligible_in_a_row = 0;
    bool on = false;
    std::optional<Clock::time_point> last_step;
    bool failure_logged = false, pacing_logged = false;
};
Fg& fg() {
    // Allocated and not freed, so no static destructor ends the state at exit while a library
    // thread might still call on_generate.
    static Fg* f = new Fg;
    return *f;
}
// Atomic because the frame step sets it while recording and on_generate takes it on the present
// thread.
std::atomic<bool> g_reset_pending{false};
// Filled by other code through fsr_frame_inputs. The frame step does not clear it, so a tagged
// flag stays set until its writer changes it or release_fsr3_frame_gen resets the struct.
FsrFrameInputs g_inputs;

// The once-only progress steps (the present thread logs some of them too).
std::mutex g_steps_mutex;
// The texts already logged, each followed by a bar, so that a search cannot match across two
// neighbours.
std::string g_steps;
void progress(const char* text) {
    std::lock_guard<std::mutex> lock(g_steps_mutex);
    // This is a substring search, so a text contained in an earlier one counts as logged. "prepare
    // dispatch" must therefore come before "prepare dispatch done": the longer text is not found
    // in the shorter, but the reverse order would swallow the shorter one.
    if (g_steps.find(text) != std::string::npos) return;
    g_steps += text;
    g_steps += '|';
    log_message(LOG_INFO, "framegen", "FSR 3 frame generation: %s", text);
}

void on_fidelityfx_message(uint32_t type, const uint16_t* text) {
    log_message(type == 0 ? LOG_ERROR : LOG_WARN, "framegen", "FidelityFX: %s", ffx_utf8(text).c_str());
}

// The device-level loader handed to the library: a name ending in "KHR" that Vulkan does not
// know is asked again without the suffix (promoted to core).
PFN_vkVoidFunction VKAPI_CALL device_proc(VkDevice device, const char* name) {
    PFN_vkVoidFunction f = gfx::vk_entry_points.vkGetDeviceProcAddr(device, name);
    const size_t n = std::strlen(name);
    // The length test keeps name + n - 3 inside the string and leaves at least one character. For
    // example, vkGetBufferMemoryRequirements2KHR is asked again as vkGetBufferMemoryRequirements2.
    if (!f && n > 3 && std::strcmp(name + n - 3, "KHR") == 0) {
        const std::string core(name, n - 3);
        f = gfx::vk_entry_points.vkGetDeviceProcAddr(device, core.c_str());
    }
    return f;
}

// Tries once and remembers the outcome: after a failure, later calls return false without
// searching or logging again.
bool load_library() {
    Fg& f = fg();
    if (f.load_tried) return f.loaded;
    f.load_tried = true;
    const FrameGenDllInfo info = find_frame_gen_dll();
    if (info.path.empty()) return false;
    std::string error;
    f.lib = platform::open_library(info.path.c_str(), &error);
    if (!f.lib) {
        log_message(LOG_ERROR, "framegen",
                    "FSR 3 frame generation: LoadLibrary of amd_fidelityfx_vk.dll failed (error %s)",
                    error.c_str());
        return false;
    }
    auto sym = [&](auto& slot, const char* n) { return library_entry(f.lib, n, slot); };
    // The single & does not short-circuit, so all five entries are looked up even when an early
    // one is missing.
    if (!(sym(f.create, "ffxCreateContext") & sym(f.destroy, "ffxDestroyContext") &
          sym(f.configure, "ffxConfigure") & sym(f.query, "ffxQuery") & sym(f.dispatch, "ffxDispatch"))) {
        log_message(LOG_ERROR, "framegen", "amd_fidelityfx_vk.dll lacks the FidelityFX API");
        platform::close_library(f.lib);
        f.lib = nullptr;
        return false;
    }
    f.loaded = true;
    return true;
}

// Runs when the library wants an interpolated frame. It forwards the prepared parameters to the
// dispatch entry with the generation context that configure_generation passed as user data.
ZffxResult on_generate(ZffxDispatchFrameGen* params, void* user) {
    progress("first interpolation dispatch (present thread)");
    // exchange takes the request and clears it in one step, so one reset from the frame step marks
    // one generated frame and is neither lost nor repeated.
    if (g_reset_pending.exchange(false)) params->reset = 1;
    ZffxContext* ctx = static_cast<ZffxContext*>(user);
    const ZffxResult r = fg().dispatch(ctx, &params->header);
    progress("first interpolation dispatch done");
    return r;
}

// The library's present callback copies the presented image (and feeds an armed dump).
ZffxResult on_present(void* raw, void*) {
    const auto* p = static_cast<const ZffxPresentParams*>(raw);
    const VkExtent2D in{p->current_back_buffer.width, p->current_back_buffer.height};
    const VkExtent2D out{p->output_image.width, p->output_image.height};
    frame_gen_present_copy(reinterpret_cast<VkCommandBuffer>(p->command_list),
                           static_cast<VkImage>(p->current_back_buffer.image), p->current_back_buffer.state,
                           static_cast<VkImage>(p->output_image.image), p->output_image.state, in, out,
                           p->is_generated != 0, p->frame_id);
    return 0;
}

// Sends the full generation settings for the current frame_id; both contexts must exist. The
// hudless image is passed on only when generation is enabled, so switching off leaves the library
// no reference to it through this call.
ZffxResult configure_generation(bool enabled, const ZffxResource* hudless, const Rect& rect) {
    Fg& f = fg();
    ZffxConfigureFrameGen c{};
    c.header.type = ZFFX_DESC_FRAMEGEN_CONFIGURE;
    c.swapchain = reinterpret_cast<void*>(f.swapchain);
    // Set only while dumps are enabled; otherwise the field stays null from the zero
    // initialisation and the library presents without calling on_present.
    if (frame_gen_dumps_enabled()) c.present_callback = on_present;
    c.frame_gen_callback = on_generate;
    // The address of the field, not its value: Fg stays at one place for the whole process, so
    // on_generate reads the context that is current when it runs.
    c.frame_gen_user = &f.fg_ctx;
    c.enabled = enabled;
    if (enabled && hudless) c.hudless = *hudless;
    c.rect[0] = rect.x, c.rect[1] = rect.y, c.rect[2] = rect.width, c.rect[3] = rect.height;
    c.frame_id = f.frame_id;
    return f.configure(&f.fg_ctx, &c.header);
}

// Must come before either context is destroyed, because the configure call needs the generation
// context and names the swapchain. It does nothing when either is absent, and a failure is logged
// but does not stop the teardown.
void switch_off() {
    Fg& f = fg();
    if (!f.fg_ctx || !f.swapchain) return;
    if (const ZffxResult r = configure_generation(false, nullptr, Rect{}); r != 0)
        log_message(LOG_WARN, "framegen",
                    "FSR 3 frame generation: switching it off before the teardown failed (%u)", r);
}

void destroy_fg_context() {
    Fg& f = fg();
    if (f.fg_ctx) f.destroy(&f.fg_ctx, nullptr);
    f.fg_ctx = nullptr;
    f.display[0] = f.display[1] = f.max_render[0] = f.max_render[1] = 0;
}

// The order matters: generation goes off while both objects exist, then the swapchain context
// goes, then the generation context whose callbacks it was using. Clearing the function pointers
// and the handle makes ours answer false afterwards.
void full_teardown() {
    Fg& f = fg();
    switch_off();
    if (f.swapchain_ctx) f.destroy(&f.swapchain_ctx, nullptr);
    f.swapchain_ctx = nullptr;
    f.replaced = SwapchainFns{};
    f.last_present_count = nullptr;
    destroy_fg_context();
    f.swapchain = VK_NULL_HANDLE;
}

// Runs after each creation or remake of the swapchain, since the setting is applied to that
// swapchain; the outcome is logged only the first time. The value "amd", in any letter case,
// leaves the library's defaults.
void tune_pacing() {
    Fg& f = fg();
    if (to_lower_ascii(get_string("dlss", "frame_gen_pacing", "game")) == "amd") return;
    ZffxPacingTuning t{0.01f, 0.3f, 0, 2, 0};
    ZffxKeyValue kv{};
    kv.header.type = ZFFX_DESC_SWAPCHAIN_KEY_VALUE;
    kv.key = ZFFX_KEY_FRAME_PACING_TUNING;
    // Points at a local, which lives until the configure call below has returned.
    kv.pointer = &t;
    const ZffxResult r = f.configure(&f.swapchain_ctx, &kv.header);
    if (f.pacing_logged) return;
    f.pacing_logged = true;
    // Both 0 and 3 are reported as the tuning having been taken; any other result gets the
    // warning, and the swapchain is kept either way.
    if (r == 0 || r == 3)
        log_message(LOG_INFO, "framegen",
                    "FSR 3 frame pacing: margin 0.01 ms, variance factor 0.3 ([dlss] frame_gen_pacing = amd "
                    "keeps AMD's defaults)");
    else
        log_message(LOG_WARN, "framegen", "FSR 3 frame pacing tuning not taken (%u): AMD's defaults", r);
}

void remember(VkSwapchainKHR handle, const VkSwapchainCreateInfoKHR* info) {
    Fg& f = fg();
    f.swapchain = handle;
    f.format = uint32_t(info->imageFormat);
    f.extent = info->imageExtent;
}

// Has three routes: plain Vulkan once the library has failed, a remake through the library's
// functions when its context exists, and otherwise a new context that creates the first swapchain.
// A failure on the last route falls back to a plain swapchain, so the caller still gets a picture.
VkResult VKAPI_CALL create_swapchain(VkDevice device, const VkSwapchainCreateInfoKHR* info,
                                     const VkAllocationCallbacks* alloc, VkSwapchainKHR* out) {
    Fg& f = fg();
    if (f.plain) return f.saved.create(device, info, alloc, out);
    VkSwapchainCreateInfoKHR copy = *info;
    // The remake below destroys the old swapchain before creating the new one, so its handle must
    // not be passed as oldSwapchain. The plain fallback uses the caller's untouched info instead.
    copy.oldSwapchain = VK_NULL_HANDLE;
    if (f.swapchain_ctx && f.replaced.create && f.replaced.destroy) {
        switch_off();
        f.replaced.destroy(device, f.swapchain, alloc);
        // The generation context depends on the back buffer format and size, so it goes with the
        // old swapchain. The next frame step with complete inputs makes a new one, which is why
        // ensure_fg_context need not compare formats.
        destroy_fg_context();
        f.destroyed_by_library = f.swapchain;
        *out = VK_NULL_HANDLE;
        const VkResult r = f.replaced.create(device, &copy, alloc, out);
        if (r != VK_SUCCESS || !*out) {
            log_message(LOG_ERROR, "framegen", "FSR 3 frame generation: the swapchain was not remade (%d)",
                        int(r));
            f.swapchain = VK_NULL_HANDLE;
            // A success code with a null handle is turned into an error, so the caller cannot take
            // it for a usable swapchain.
            return r != VK_SUCCESS ? r : VK_ERROR_INITIALIZATION_FAILED;
        }
        remember(*out, info);
        log_message(LOG_INFO, "framegen", "FSR 3 frame generation swapchain remade %ux%u", f.extent.width,
                    f.extent.height);
        tune_pacing();
        return VK_SUCCESS;
    }
    ZffxCreateSwapchainVk c{};
    c.header.type = ZFFX_DESC_SWAPCHAIN_VK;
    c.vk_physical_device = f.device->physical_device;
    c.vk_device = f.device->device;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    // The library writes the new handle here. It reaches *out only once the replacement functions
    // are known too, so the fallback starts with the caller's variable untouched.
    c.swapchain = reinterpret_cast<void**>(&made);
    c.create_info = &copy;
    c.game_queue = {f.device->queue, f.device->queue_family, nullptr};
    c.present_queue = {f.queues[0], f.device->queue_family, nullptr};
    c.image_acquire_queue = {f.queues[1], f.device->queue_family, nullptr};
    c.async_compute_queue = {f.queues[2], f.device->queue_family, nullptr};
    const ZffxResult r = f.create(&f.swapchain_ctx, &c.header, nullptr);
    if (r != 0 || !f.swapchain_ctx) {
        log_message(LOG_ERROR, "framegen",
                    "FSR 3 frame generation: the swapchain context was not made (%u): plain swapchain", r);
        f.swapchain_ctx = nullptr;
    } else {
        ZffxSwapchainFunctions q{};
        q.header.type = ZFFX_DESC_SWAPCHAIN_FUNCTIONS;
        // Without present, image and acquire functions the swapchain could not be used at all, so
        // these are required. set_hdr and the present counter may be null and are tested where
        // they are called.
        if (f.query(&f.swapchain_ctx, &q.header) == 0 && q.queue_present && q.get_swapchain_images &&
            q.acquire_next_image) {
            f.replaced.create = reinterpret_cast<PFN_vkCreateSwapchainKHR>(q.create_swapchain);
            f.replaced.destroy = reinterpret_cast<PFN_vkDestroySwapchainKHR>(q.destroy_swapchain);
            f.replaced.get_images = reinterpret_cast<PFN_vkGetSwapchainImagesKHR>(q.get_swapchain_images);
            f.replaced.acquire = reinterpret_cast<PFN_vkAcquireNextImageKHR>(q.acquire_next_image);
            f.replaced.present = reinterpret_cast<PFN_vkQueuePresentKHR>(q.queue_present);
            f.replaced.set_hdr = reinterpret_cast<PFN_vkSetHdrMetadataEXT>(q.set_hdr_metadata);
            f.last_present_count = reinterpret_cast<LastPresentCount>(q.last_present_count);
            *out = made;
            remember(made, info);
            log_message(LOG_INFO, "framegen", "FSR 3 frame generation swapchain %ux%u, format %d",
                        f.extent.width, f.extent.height, int(info->imageFormat));
            tune_pacing();
            return VK_SUCCESS;
        }
        log_message(LOG_ERROR, "framegen",
                    "FSR 3 frame generation: no replacement swapchain functions: plain swapchain");
        full_teardown();
    }
    f.plain = true;
    return f.saved.create(device, info, alloc, out);
}

// Decides for get_images, acquire and present which side serves a handle. They must agree, because
// an image index acquired from the library means nothing to the driver's own present.
bool ours(VkSwapchainKHR s) {
    const Fg& f = fg();
    return !f.plain && f.swapchain_ctx && s && s == f.swapchain;
}

void VKAPI_CALL destroy_swapchain(VkDevice device, VkSwapchainKHR s, const VkAllocationCallbacks* alloc) {
    Fg& f = fg();
    if (s && s == f.destroyed_by_library) {
        f.destroyed_by_library = VK_NULL_HANDLE;
        return;
    }
    // Tearing down the swapchain context takes the swapchain with it, so no separate destroy call
    // follows.
    if (f.swapchain_ctx && s && s == f.swapchain) {
        full_teardown();
        return;
    }
    f.saved.destroy(device, s, alloc);
}

VkResult VKAPI_CALL get_images(VkDevice device, VkSwapchainKHR s, uint32_t* count, VkImage* images) {
    const Fg& f = fg();
    return ours(s) ? f.replaced.get_images(device, s, count, images)
                   : f.saved.get_images(device, s, count, images);
}

VkResult VKAPI_CALL acquire(VkDevice device, VkSwapchainKHR s, uint64_t timeout, VkSemaphore sem,
                            VkFence fence, uint32_t* index) {
    const Fg& f = fg();
    return ours(s) ? f.replaced.acquire(device, s, timeout, sem, fence, index)
                   : f.saved.acquire(device, s, timeout, sem, fence, index);
}

VkResult VKAPI_CALL present(VkQueue queue, const VkPresentInfoKHR* info) {
    const Fg& f = fg();
    // The library's present handles one swapchain, its own; a present that names several goes to
    // Vulkan's function.
    if (info->swapchainCount == 1 && ours(info->pSwapchains[0])) {
        if (f.fg_ctx) progress("first present with the frame generation context");
        const VkResult r = f.replaced.present(queue, info);
        if (f.fg_ctx) progress("first present with the frame generation context done");
        return r;
    }
    return f.saved.present(queue, info);
}

void VKAPI_CALL set_hdr(VkDevice device, uint32_t count, const VkSwapchainKHR* s, const VkHdrMetadataEXT* m) {
    const Fg& f = fg();
    if (count == 1 && ours(s[0]) && f.replaced.set_hdr) return f.replaced.set_hdr(device, count, s, m);
    if (f.saved.set_hdr) f.saved.set_hdr(device, count, s, m);
}

// Describes an image with one layer and one mip level. The state is UAV for every image, so depth,
// motion and hudless images must be in the matching layout when the library reads them.
ZffxResource texture(VkImage image, uint32_t format, uint32_t w, uint32_t h, uint32_t usage) {
    ZffxResource r{};
    r.image = reinterpret_cast<void*>(image);
    r.type = ZFFX_RESOURCE_TEXTURE2D;
    r.format = format;
    r.width = w;
    r.height = h;
    r.depth = 1;
    r.mip_count = 1;
    r.usage = usage;
    r.state = ZFFX_STATE_UAV;
    return r;
}

// Keeps the context while the display size and depth direction match and the render size still
// fits; otherwise it switches off, destroys and recreates it.
bool ensure_fg_context(const FsrFrameInputs& in) {
    Fg& f = fg();
    if (f.fg_ctx && f.display[0] == in.extent.width && f.display[1] == in.extent.height &&
        f.max_render[0] >= in.render_width && f.max_render[1] >= in.render_height &&
        f.depth_inverted == in.depth_inverted)
        return true;
    switch_off();
    destroy_fg_context();
    progress("creating the frame generation context");
    ZffxCreateHudless hudless{};
    hudless.header.type = ZFFX_DESC_FRAMEGEN_HUDLESS;
    hudless.hudless_format = surface_format(f.format);
    ZffxBackendVk backend{};
    backend.header.type = ZFFX_DESC_BACKEND_VK_OLD;
    // The descriptions form a chain, from generation to backend to hudless. All three are locals
    // and must stay alive until the create call returns.
    backend.header.next = &hudless.header;
    backend.vk_device = f.device->device;
    backend.vk_physical_device = f.device->physical_device;
    backend.vk_get_device_proc_addr = reinterpret_cast<void*>(device_proc);
    ZffxCreateFrameGen c{};
    c.header.type = ZFFX_DESC_FRAMEGEN_CONTEXT;
    c.header.next = &backend.header;
    c.flags = ZFFX_FRAMEGEN_ASYNC_OFF_FLAGS | (in.depth_inverted ? ZFFX_FRAMEGEN_INVERTED_DEPTH : 0);
    c.display_width = in.extent.width;
    c.display_height = in.extent.height;
    // Reserving at least the display size avoids a new context when the render scale changes. With
    // a 2560x1440 display and 1706x960 rendering the maximum is 2560x1440, so going up to native
    // keeps the context, while a 1920x1080 display forces a new one.
    c.max_render_width = std::max(in.extent.width, in.render_width);
    c.max_render_height = std::max(in.extent.height, in.render_height);
    c.back_buffer_format = surface_format(f.format);
    if (const ZffxResult r = f.create(&f.fg_ctx, &c.header, nullptr); r != 0) {
        log_message(LOG_ERROR, "framegen", "FSR 3 frame generation context %ux%u was not made (%u)",
                    in.extent.width, in.extent.height, r);
        f.fg_ctx = nullptr;
        return false;
    }
    ZffxConfigureMessage m{};
    m.header.type = ZFFX_DESC_CONFIGURE_MESSAGE;
    m.level = 0xFFFFFFF;
    m.message = on_fidelityfx_message;
    f.configure(&f.fg_ctx, &m.header);
    f.display[0] = in.extent.width;
    f.display[1] = in.extent.height;
    f.max_render[0] = c.max_render_width;
    f.max_render[1] = c.max_render_height;
    f.depth_inverted = in.depth_inverted;
    log_message(LOG_INFO, "framegen", "FSR 3 frame generation context: display %ux%u, render up to %ux%u",
                f.display[0], f.display[1], f.max_render[0], f.max_render[1]);
    return true;
}

// One flag serves both callers: after a failed configure, a later failed prepare is not logged
// either. It keeps a fault that recurs each frame from filling the log.
void failed_once(const char* what, ZffxResult r) {
    Fg& f = fg();
    if (f.failure_logged) return;
    f.failure_logged = true;
    log_message(LOG_ERROR, "framegen", "FSR 3 frame generation: %s failed (%u)", what, r);
}

void configure_and_prepare(VkCommandBuffer cmd, const FsrFrameInputs& in) {
    Fg& f = fg();
    const bool inputs = in.tagged && in.depth && in.motion;
    // The context is made as soon as the inputs are complete, even before generation is wanted.
    // Without inputs, ensure_fg_context is skipped and an existing context is kept but configured
    // off.
    const bool ready = inputs && ensure_fg_context(in);
    const bool enabled = in.want_on && ready;
    // Configured on every frame, on or off, so that the library's settings follow the frame
    // number, the rectangle and the hudless image.
    if (f.fg_ctx) {
        ZffxResource hud{};
        if (in.hudless)
            hud = texture(in.hudless, surface_format(f.format), in.extent.width, in.extent.height,
                          ZFFX_USAGE_RENDER_TARGET);
        const ZffxResult r = configure_generation(enabled, in.hudless ? &hud : nullptr, in.rect);
        progress(enabled ? "configure (generation on)" : "configure (generation off)");
        if (r != 0) failed_once("configure", r);
    }
    if (enabled) {
        // The camera is constant: unit axes here, and fixed near, far and field of view values
        // below. Nothing in FsrFrameInputs replaces them.
        ZffxCamera camera{};
        camera.header.type = ZFFX_DESC_FRAMEGEN_CAMERA;
        camera.up[1] = 1.0f;
        camera.right[0] = 1.0f;
        camera.forward[2] = 1.0f;
        ZffxPrepare p{};
        p.header.type = ZFFX_DESC_FRAMEGEN_PREPARE;
        p.header.next = &camera.header;
        p.frame_id = f.frame_id;
        p.command_list = reinterpret_cast<void*>(cmd);
        p.render_width = in.render_width;
        p.render_height = in.render_height;
        p.jitter[0] = in.jitter[0];
        p.jitter[1] = in.jitter[1];
        p.mv_scale[0] = in.mv_scale[0];
        p.mv_scale[1] = in.mv_scale[1];
        p.frame_time_ms = in.frame_time_ms;
        p.reset = in.reset;
        // The reset is needed in two places: the prepare pass gets it directly, and the flag
        // carries it to the interpolation dispatch, which runs later on the present thread.
        if (in.reset) g_reset_pending.store(true);
        p.camera_near = 0.1f;
        p.camera_far = 1000.0f;
        p.camera_fov = 1.0f;
        p.view_space_to_metres = 1.0f;
        p.depth = texture(in.depth, ZFFX_SURFACE_R32F, in.render_width, in.render_height, ZFFX_USAGE_UAV);
        p.motion = texture(in.motion, ZFFX_SURFACE_RG16F, in.render_width, in.render_height, ZFFX_USAGE_UAV);
        progress("prepare dispatch");
        const ZffxResult r = f.dispatch(&f.fg_ctx, &p.header);
        progress("prepare dispatch done");
        if (r != 0) failed_once("prepare", r);
    }
    if (f.fg_ctx)
        frame_gen_dump_step(*f.device, f.frame_id,
                            std::chrono::duration<double>(Clock::now() - f.installed_at).count(), in.extent,
                            f.format);
    // Raised even when generation is off or no context exists, so a number is not used for two
    // frames.
    f.frame_id += 1;
}

} // namespace

FsrFrameInputs& fsr_frame_inputs() {
    return g_inputs;
}

// Searches once per process and returns the stored answer afterwards, so later changes to the
// settings have no effect. The folder from frame_gen_dll comes first; fsr_dll is consulted only
// when that gives none.
FrameGenDllInfo find_frame_gen_dll() {
    static const FrameGenDllInfo info = [] {
        FrameGenDllInfo out;
        std::string named = dll_folder_of(get_string("dlss", "frame_gen_dll", ""));
        if (named.empty()) named = dll_folder_of(gfx::output_settings().fsr_dll);
        const std::vector<std::string> folders = fsr_search_folders(named);
        std::string upscaler_folder;
        // The loop does not stop at the first hit, because it looks for two things: the first
        // folder with the frame generation library, and the first with the newer upscaler, which
        // only serves the explanation when the former is missing.
        for (const std::string& f : folders) {
            if (out.path.empty() && file_present(f + kDll)) out.path = f + kDll;
            if (upscaler_folder.empty() && (file_present(f + "amd_fidelityfx_upscaler_vk.dll") ||
                                            file_present(f + "amd_fidelityfx_loader_vk.dll")))
                upscaler_folder = f;
        }
        if (!out.path.empty()) {
            out.version = "v1.1.4";
            // Warns when the setting named a folder but the library was found elsewhere; with no
            // folder named there is nothing to contradict.
            if (!named.empty() && out.path != with_separator(named) + kDll)
                log_message(LOG_WARN, "framegen", "%s has no amd_fidelityfx_vk.dll: %s is used",
                            named.c_str(), out.path.c_str());
            return out;
        }
        out.reason = "amd_fidelityfx_vk.dll (FidelityFX SDK v1.1.4, PrebuiltSignedDLL) is in none of ";
        for (size_t i = 0; i < folders.size(); ++i)
            out.reason += (i ? ", " : "") + folders[i];
        if (!upscaler_folder.empty())
            out.reason += " (" + upscaler_folder +
                          " has the v2.4.0 upscaler; frame generation here uses the v1.1.4 DLL)";
        return out;
    }();
    return info;
}

// Evaluated once, so the mode must be configured before the first call. It checks that the file is
// there; loading it is left to install_fsr3_frame_gen.
bool fsr3_frame_gen_ready() {
    static const bool ready = [] {
        if (frame_gen_mode() != 3) return false;
        const FrameGenDllInfo info = find_frame_gen_dll();
        if (info.path.empty()) {
            log_message(LOG_WARN, "framegen",
                        "[dlss] frame_gen = fsr3, but %s: put it in upscalers\\fsr next to the launcher (the "
                        "release package has it "
                        "there) or name its folder in [dlss] frame_gen_dll; frame generation stays off",
                        info.reason.c_str());
            return false;
        }
        log_message(LOG_INFO, "framegen", "FSR 3 frame generation: %s", info.path.c_str());
        return true;
    }();
    return ready;
}

uint32_t fsr3_queue_count(uint32_t family_queues) {
    if (!fsr3_frame_gen_ready()) return 0;
    // One queue stays with the renderer and three go to the library: a family with 4 or 16 queues
    // gives 3, and one with 2 gives 0, which makes install_fsr3_frame_gen return without doing
    // anything.
    if (family_queues >= 4) return 3;
    log_message(LOG_WARN, "framegen",
                "FSR 3 frame generation needs 4 queues in the graphics family, it has %u: off",
                family_queues);
    return 0;
}

// The device must have been created with queues 0 to 3 in its family, since indices 1 to 3 are
// fetched here. Release before installing again: saved would otherwise pick up the functions of
// this file, which would then call themselves.
void install_fsr3_frame_gen(gfx::Device& d, uint32_t extra_queues) {
    Fg& f = fg();
    if (extra_queues < 3 || !load_library()) return;
    f.device = &d;
    f.installed_at = Clock::now();
    auto& vk = gfx::vk_entry_points;
    for (uint32_t i = 0; i < 3; ++i)
        vk.vkGetDeviceQueue(d.device, d.queue_family, i + 1, &f.queues[i]);
    f.saved = {vk.vkCreateSwapchainKHR,  vk.vkDestroySwapchainKHR, vk.vkGetSwapchainImagesKHR,
               vk.vkAcquireNextImageKHR, vk.vkQueuePresentKHR,     vk.vkSetHdrMetadataEXT};
    vk.vkCreateSwapchainKHR = create_swapchain;
    vk.vkDestroySwapchainKHR = destroy_swapchain;
    vk.vkGetSwapchainImagesKHR = get_images;
    vk.vkAcquireNextImageKHR = acquire;
    vk.vkQueuePresentKHR = present;
    // The entry is null when the extension is not loaded; leaving it null lets callers that test
    // it see that HDR metadata is unavailable.
    if (f.saved.set_hdr) vk.vkSetHdrMetadataEXT = set_hdr;
    f.installed = true;
    log_message(LOG_INFO, "framegen",
                "FSR 3 frame generation: amd_fidelityfx_vk.dll loaded, swapchain calls go through it (3 "
                "extra queues in family %u)",
                d.queue_family);
}

void fsr3_frame_step(VkCommandBuffer cmd, VkExtent2D extent, const Rect& rect, bool hold) {
    Fg& f = fg();
    if (!f.installed) return;
    // Works on a copy, so the time, size, rectangle and decision filled in below do not leak into
    // the shared inputs.
    FsrFrameInputs in = g_inputs;
    const Clock::time_point now = Clock::now();
    // The clamp keeps a hitch or a very short step from distorting the interpolation: a gap of 250
    // ms is passed as 100, one of 0.2 ms as 1. The first step has no predecessor and uses 16.7.
    in.frame_time_ms =
        f.last_step ? float(std::clamp(std::chrono::duration<double, std::milli>(now - *f.last_step).count(),
                                       1.0, 100.0))
                    : 16.7f;
    f.last_step = now;
    const bool eligible = in.tagged && !hold && !vsync_paused();
    // Generation needs two eligible frames in a row. After a held frame the count is 0, the next
    // eligible frame makes it 1 and stays off, and the one after makes it 2 and switches on; a
    // single ineligible frame switches off at once.
    f.eligible_in_a_row = eligible ? f.eligible_in_a_row + 1 : 0;
    in.want_on = eligible && f.eligible_in_a_row >= 2;
    in.extent = extent;
    in.rect = rect;
    // The timing and the count above are kept up even without the library's swapchain, so they are
    // current when one appears.
    if (!f.swapchain_ctx) return;
    configure_and_prepare(cmd, in);
    if (in.want_on != f.on) {
        log_message(LOG_INFO, "framegen", "FSR 3 frame generation %s at frame %u", in.want_on ? "on" : "off",
                    frame_gen_frame().index);
        f.on = in.want_on;
    }
}

bool fsr3_swapchain_active() {
    const Fg& f = fg();
    return f.swapchain_ctx && f.swapchain && !f.plain;
}

// Gives 0 when the library offers no counter or no swapchain is held, so a caller cannot tell that
// from a count of zero.
uint64_t fsr3_last_present_count() {
    const Fg& f = fg();
    return f.last_present_count && f.swapchain ? f.last_present_count(f.swapchain) : 0;
}

// Reports the want_on of the last frame step that had a swapchain context.
bool fsr3_generating() {
    return fg().on;
}

// Tears down first, while the device and the library are still usable, then puts the saved entry
// points back. The library itself stays loaded, and a second call returns at once.
void release_fsr3_frame_gen() {
    Fg& f = fg();
    if (!f.installed) return;
    if (f.swapchain_ctx || f.fg_ctx) full_teardown();
    auto& vk = gfx::vk_entry_points;
    vk.vkCreateSwapchainKHR = f.saved.create;
    vk.vkDestroySwapchainKHR = f.saved.destroy;
    vk.vkGetSwapchainImagesKHR = f.saved.get_images;
    vk.vkAcquireNextImageKHR = f.saved.acquire;
    vk.vkQueuePresentKHR = f.saved.present;
    if (f.saved.set_hdr) vk.vkSetHdrMetadataEXT = f.saved.set_hdr;
    f.installed = false;
    f.device = nullptr;
    f.on = false;
    f.eligible_in_a_row = 0;
    f.last_step.reset();
    g_inputs = FsrFrameInputs{};
}

void reset_fsr3_frame_gen() {
    release_fsr3_frame_gen();
    Fg& f = fg();
    const platform::LibHandle lib = f.lib;
    // Destroyed and rebuilt in place, so the address that fg hands out stays the same. The search
    // result and the readiness answer are function statics and survive this reset.
    f.~Fg();
    new (&f) Fg();
    (void)lib; // the library stays loaded: what it handed out may still be referenced
    g_reset_pending.store(false);
    std::lock_guard<std::mutex> lock(g_steps_mutex);
    g_steps.clear();
}

} // namespace zelk::gfx::upscale
