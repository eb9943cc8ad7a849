/*
 * Prepares a frame's inputs for frame generation, through Streamline's DLSS-G in modes 1 and 2 or
 * FSR 3 in mode 3, and runs the Reflex sleep and PCL markers that the DLSS-G path depends on. An
 * evaluation's depth and motion are copied into one of two image slots, then tagged for Streamline
 * under the frame's token or staged in fsr_frame_inputs(). The frame index in State ties sleep,
 * markers, constants and tags together, and frame_gen_next_frame moves it on. Functions must be
 * loaded before the support check, and that check must pass before DLSS-G inputs are tagged. State
 * has no lock of its own, so its callers must not overlap.
 */
#include "gfx/upscale/dlss_frame_gen.h"
#include "gfx/upscale/frame_gen_present.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/upscale/ffx_frame_gen.h"
#include "gfx/upscale/frame_gen_status.h"
#include "gfx/upscale/hudless_handoff.h"
#include "gfx/upscale/streamline.h"
#include "gfx/upscale/upscale_pass.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_memory.h"

#include <atomic>
#include <cfloat>
#include <chrono>
#include <optional>
#include <vector>

namespace zelk::gfx::upscale {
namespace {

constexpr uint32_t kDlssG = ZSL_FEATURE_DLSS_G, kReflex = ZSL_FEATURE_REFLEX, kPcl = ZSL_FEATURE_PCL;
constexpr uint32_t kSlotUsage = 15; // transfer source and destination, sampled, storage
constexpr uint32_t kValidUntilPresent = 1;
// Counted in steps of the frame index, so a step made by dlss_frame_token for a second evaluation
// counts as well as one made by frame_gen_next_frame.
constexpr uint32_t kRetireFrames = 9;

struct Slot {
    Img depth, motion;
};
// An outgrown slot image and the frame index at which it was replaced. frame_gen_next_frame frees
// it later, since commands already recorded may still read it.
struct Retired {
    Img img;
    uint32_t at = 0;
};

struct State {
    // Empty until Streamline has started. After that it holds whether the base entry points exist,
    // which says nothing about Reflex or DLSS-G.
    std::optional<bool> functions_ok;
    // Set only after the three Reflex functions and the PCL marker function were found and the
    // options call succeeded, so code that tests it can call those pointers unchecked.
    bool reflex_on = false;
    // dlssg_asked makes the support check a one-time decision. dlssg_available can still fall back
    // to false later, when set_dlssg fails, and is then not asked again until the state is reset.
    bool dlssg_asked = false, dlssg_available = false;
    uint32_t dlssg_min_size = 0, dlssg_status = 0;
    PFN_zslReflexSetOptions reflex_set_options = nullptr;
    PFN_zslReflexSleep reflex_sleep = nullptr;
    PFN_zslReflexGetState reflex_get_state = nullptr;
    PFN_zslPCLSetMarker pcl_set_marker = nullptr;
    PFN_zslDLSSGSetOptions dlssg_set_options = nullptr;
    PFN_zslDLSSGGetState dlssg_get_state = nullptr;
    // The device the slot images belong to. It is set before the first copy, so while it is null
    // there is nothing to free.
    gfx::Device* device = nullptr;
    Slot slots[2];
    uint32_t next_slot = 0;
    std::vector<Retired> retired;
    FrameGenFrame frame;
    // Evaluations that arrived when their frame already had its inputs. They are counted and
    // otherwise ignored.
    uint64_t multi = 0;
    // Keeps a HUD-less tag that fails every frame from filling the log: only the first failure is
    // written.
    bool hudless_failed = false;
    // The frame index of DLSS super resolution's last token, and how often it moved on its own.
    std::optional<uint32_t> sr_index;
    uint64_t sr_moves = 0;
};
// Allocated once and not deleted, so no destructor runs on it at process exit.
// reset_dlss_frame_gen rebuilds the object in place, which keeps this address valid.
State& state() {
    static State* s = new State;
    return *s;
}
// Kept outside State and atomic because the error callback handed to Streamline writes it, at a
// moment this code does not choose.
std::atomic<int32_t> g_last_api_error{0};
std::atomic<int64_t> g_sleep_ns{0};

// Mode 2 counts as DLSS-G too: functions are loaded, support is checked and inputs are tagged as
// in mode 1, although the log reports generation as kept off.
bool dlssg_mode() {
    const int32_t m = frame_gen_mode();
    return m == 1 || m == 2;
}

// The lookup's result code is not needed: fn starts null and stays null when nothing is found, and
// that decides the return value. `out` is overwritten either way, so a failed lookup also clears
// an older pointer.
template <class F> bool feature_function(uint32_t feature, const char* name, F& out) {
    void* fn = nullptr;
    const StreamlineApi& api = streamline_api();
    if (api.get_feature_function) api.get_feature_function(feature, name, &fn);
    out = reinterpret_cast<F>(fn);
    if (!out) log_message(LOG_WARN, "framegen", "Streamline has no %s", name);
    return out != nullptr;
}

// Asks for the token of a given index instead of letting Streamline count, so markers, constants
// and tags sent from different functions land on the same frame. Null when the entry point is
// absent or the call fails; callers then skip their work.
ZslFrameToken* token_for(uint32_t index) {
    ZslFrameToken* token = nullptr;
    const StreamlineApi& api = streamline_api();
    if (!api.get_new_frame_token || api.get_new_frame_token(&token, &index) != 0) return nullptr;
    return token;
}

void on_api_error(int32_t code) {
    g_last_api_error.store(code);
}

// Keeps a slot image at the render size; one of another size waits 9 frames before it goes.
bool ensure_slot_image(State& s, gfx::Device& d, Img& img, uint32_t w, uint32_t h, uint32_t format,
                       const char* name) {
    // The old image is moved to the retired list instead of being freed, and the emptied Img makes
    // the return line create a new one. Format is not compared, because each slot image is
    // requested with one fixed format.
    if (img.image.image && (img.width != w || img.height != h)) {
        s.retired.push_back({img, s.frame.index});
        img = Img{};
    }
    return img.image.image || ensure_kept_image(d, img, w, h, format, kSlotUsage, name, true);
}

// Layout moves of the copy: the slot images (from UNDEFINED while new) and the evaluation's
// images. The copy itself runs in transfer layouts (the validation layer objects to GENERAL
// in a blit); everything is GENERAL again afterwards.
struct Move {
    VkImage image;
    VkImageLayout from, to;
};
// Takes at most four moves, the size of the local array. Each barrier covers the colour aspect of
// mip 0, layer 0 only, and waits on all commands on both sides, so it is valid wherever the caller
// records it outside a render pass.
void move_layouts(VkCommandBuffer cmd, const Move* moves, uint32_t count) {
    VkImageMemoryBarrier2 b[4];
    for (uint32_t i = 0; i < count; ++i) {
        b[i] = gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
        b[i].srcStageMask = b[i].dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b[i].srcAccessMask = b[i].dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        b[i].oldLayout = moves[i].from;
        b[i].newLayout = moves[i].to;
        b[i].srcQueueFamilyIndex = b[i].dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b[i].image = moves[i].image;
        b[i].subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    }
    VkDependencyInfo dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.imageMemoryBarrierCount = count;
    dep.pImageMemoryBarriers = b;
    gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &dep);
}

// Makes earlier writes visible to whatever is recorded next, in any stage. The source mask names
// writes only, as earlier reads have nothing to make visible.
void global_barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier2 mb = gfx::vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    mb.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &mb;
    gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &dep);
}

// Source and target rectangles have the same size, so nearest filtering takes each texel over
// unscaled. A flip swaps the target's y offsets: at height 1080 they run from 1080 to 0, and
// source row 0 ends up in row 1079. The source must be at least as large as `to`.
void blit(VkCommandBuffer cmd, VkImage from, const Img& to, bool flip) {
    VkImageBlit r{};
    r.srcSubresource = r.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.srcOffsets[1] = {int32_t(to.width), int32_t(to.height), 1};
    r.dstOffsets[0] = {0, flip ? int32_t(to.height) : 0, 0};
    r.dstOffsets[1] = {int32_t(to.width), flip ? 0 : int32_t(to.height), 1};
    gfx::vk_entry_points.vkCmdBlitImage(cmd, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to.image.image,
                                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r, VK_FILTER_NEAREST);
}

// Copies the evaluation's depth and motion into the next slot; null when an image is missing.
Slot* copy_into_slot(State& s, gfx::Device& d, VkCommandBuffer cmd, const FrameGenInputs& in) {
    Slot& slot = s.slots[s.next_slot];
    // Switches between slots 0 and 1 on every call, even one that fails below, so a new copy
    // leaves the images of the previous copy untouched.
    s.next_slot ^= 1;
    if (!ensure_slot_image(s, d, slot.depth, in.width, in.height, VK_FORMAT_R32_SFLOAT, "framegen depth") ||
        !ensure_slot_image(s, d, slot.motion, in.width, in.height, VK_FORMAT_R16G16_SFLOAT,
                           "framegen motion"))
        return nullptr;
    constexpr VkImageLayout G = VK_IMAGE_LAYOUT_GENERAL, Src = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                            Dst = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // An image not yet marked general has no contents worth keeping, so its move starts from
    // UNDEFINED. The blit then overwrites the whole image.
    const Move to_copy[4] = {
        {in.depth, G, Src},
        {in.motion, G, Src},
        {slot.depth.image.image, slot.depth.general ? G : VK_IMAGE_LAYOUT_UNDEFINED, Dst},
        {slot.motion.image.image, slot.motion.general ? G : VK_IMAGE_LAYOUT_UNDEFINED, Dst}};
    move_layouts(cmd, to_copy, 4);
    blit(cmd, in.depth, slot.depth, in.flip);
    blit(cmd, in.motion, slot.motion, in.flip);
    const Move back[4] = {{in.depth, Src, G},
                          {in.motion, Src, G},
                          {slot.depth.image.image, Dst, G},
                          {slot.motion.image.image, Dst, G}};
    move_layouts(cmd, back, 4);
    // Recorded here so that the next use of this slot starts from GENERAL; ensure_slot_image
    // replaces the Img, flag included, when the size changes.
    slot.depth.general = slot.motion.general = true;
    global_barrier(cmd);
    return &slot;
}

// Describes a slot image to Streamline. The fixed GENERAL layout is right only after
// copy_into_slot has moved the image back to it.
ZslResource resource_of(const Img& img, uint32_t usage) {
    ZslResource r{};
    r.image = reinterpret_cast<void*>(img.image.image);
    r.view = reinterpret_cast<void*>(img.image.view);
    r.layout = 1; // general
    r.width = img.width;
    r.height = img.height;
    r.format = img.format;
    r.levels = r.layers = 1;
    r.usage = usage;
    return r;
}

// In a 4 x 4 matrix stored as 16 floats the diagonal is at indices 0, 5, 10 and 15, the multiples
// of 5.
void identity(float (&m)[16]) {
    for (int i = 0; i < 16; ++i)
        m[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

// Frees at once, without the retire delay, so the GPU must be finished with these images. Retired
// entries need no null test, as only images with a handle are put in that list.
void free_images(State& s, gfx::Device& d) {
    for (Slot& slot : s.slots)
        for (Img* i : {&slot.depth, &slot.motion}) {
            if (i->image.image) gfx::free_image(d, i->image);
            *i = Img{};
        }
    for (Retired& r : s.retired)
        gfx::free_image(d, r.img.image);
    s.retired.clear();
}

} // namespace

FrameGenFrame frame_gen_frame() {
    return state().frame;
}
bool dlssg_available() {
    return state().dlssg_available;
}
bool dlssg_support_checked() {
    return state().dlssg_asked;
}
uint32_t dlssg_min_size() {
    return state().dlssg_min_size;
}
uint32_t dlssg_status() {
    return state().dlssg_status;
}
int32_t last_api_error() {
    return g_last_api_error.load();
}
bool reflex_on() {
    return state().reflex_on;
}
uint64_t sr_frame_index_moves() {
    return state().sr_moves;
}

// Leaves both outputs as they were when it returns false, which includes the time before
// dlssg_supported has looked up the function. On success the status is also kept for
// dlssg_status().
bool dlssg_query_state(uint32_t& status, uint32_t& presented) {
    State& s = state();
    ZslDlssgState st{};
    if (!s.dlssg_get_state || s.dlssg_get_state(0, &st, nullptr) != 0) return false;
    s.dlssg_status = status = st.status;
    presented = st.frames_presented;
    return true;
}

bool reflex_reports(ZslReflexState& out) {
    State& s = state();
    return s.reflex_get_state && s.reflex_get_state(&out) == 0;
}

// Goes to the token of the current index, so a marker sent after frame_gen_next_frame belongs to
// the new frame.
void pcl_marker(uint32_t marker) {
    State& s = state();
    if (!s.reflex_on) return;
    if (ZslFrameToken* token = token_for(s.frame.index)) s.pcl_set_marker(marker, token);
}

// Carries no image, only the rectangle within the back buffer. The values are passed on unsigned,
// so none of them may be negative.
void tag_backbuffer(VkCommandBuffer cmd, int32_t x, int32_t y, int32_t width, int32_t height) {
    State& s = state();
    ZslFrameToken* token = token_for(s.frame.index);
    if (!token) return;
    const ZslResourceTag tag{nullptr,
                             ZSL_TAG_BACKBUFFER,
                             kValidUntilPresent,
                             {uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height)}};
    streamline_api().set_tag_for_frame(token, 0, &tag, 1, cmd);
}
uint64_t multi_evaluation_count() {
    return state().multi;
}
int64_t reflex_sleep_ns() {
    return g_sleep_ns.load();
}

// Ends the current frame. The tagged flag and the FSR inputs are cleared together, so a frame
// without an evaluation cannot reuse the previous frame's images, and clearing the slept flag lets
// reflex_frame_start run again.
void frame_gen_next_frame() {
    State& s = state();
    s.frame.index += 1;
    s.frame.tagged = false;
    fsr_frame_inputs() = FsrFrameInputs{};
    s.frame.slept = false;
    if (!s.device) return;
    std::vector<Retired> keep;
    for (Retired& r : s.retired) {
        // An image retired at index 100 is kept at 108 (difference 8) and freed at 109 (difference
        // 9). The subtraction is unsigned, so it stays right when the index wraps past its
        // maximum.
        if (s.frame.index - r.at >= kRetireFrames)
            gfx::free_image(*s.device, r.img.image);
        else
            keep.push_back(r);
    }
    s.retired.swap(keep);
}

// Only results 7 and 32 can be overridden, and only with the setting on; it is off by default. Any
// other failure stands.
bool frame_gen_any_gpu_allows(int32_t result) {
    return (result == 7 || result == 32) && get_bool("dlss", "frame_gen_any_gpu", false);
}

// Returns whether the base Streamline entry points exist, even if Reflex could not be set up;
// reflex_on() tells that apart. The answer is stored only once Streamline has started, so an early
// call may be repeated. Later calls return the stored answer and do not look up the Reflex
// functions again, even if the mode has changed.
bool load_frame_gen_functions() {
    State& s = state();
    if (s.functions_ok) return *s.functions_ok;
    if (!streamline_started()) return false;
    const StreamlineApi& api = streamline_api();
    const bool ok = api.get_new_frame_token && api.set_constants && api.set_tag_for_frame &&
                    api.get_feature_function && api.is_feature_supported;
    s.functions_ok = ok;
    if (!ok || !dlssg_mode() || !frame_gen_files()) return ok;
    // Stops at the first missing function and leaves reflex_on false, which later makes
    // dlssg_supported refuse.
    if (!feature_function(kReflex, "slReflexSetOptions", s.reflex_set_options) ||
        !feature_function(kReflex, "slReflexSleep", s.reflex_sleep) ||
        !feature_function(kReflex, "slReflexGetState", s.reflex_get_state) ||
        !feature_function(kPcl, "slPCLSetMarker", s.pcl_set_marker))
        return ok;
    ZslReflexOptions o{};
    o.mode = 1;
    const ZslResult r = s.reflex_set_options(&o);
    if (r == 0) {
        s.reflex_on = true;
        log_message(LOG_INFO, "framegen", "Reflex on (low latency), PCL markers from the render thread");
    } else {
        log_message(LOG_WARN, "framegen", "slReflexSetOptions failed (%d): frame generation off", r);
    }
    return ok;
}

// Needs only the physical device, so it can run before a gfx::Device exists. When DLSS-G is
// refused, it is unloaded and ordinary presentation stays in use.
void dlssg_startup_check(VkPhysicalDevice physical) {
    if (!streamline_started() || !frame_gen_files()) return;
    const StreamlineApi& api = streamline_api();
    ZslAdapter adapter{reinterpret_cast<void*>(physical)};
    const ZslResult r = api.is_feature_supported(kDlssG, &adapter);
    if (r == 0) return;
    if (frame_gen_any_gpu_allows(r)) {
        log_message(LOG_WARN, "dlss",
                    "DLSS-G: slIsFeatureSupported %d on this GPU; kept loaded ([dlss] frame_gen_any_gpu)", r);
        return;
    }
    log_message(LOG_WARN, "dlss",
                "DLSS-G unavailable (slIsFeatureSupported %d)%s: using ordinary presentation", r,
                r == 4 ? "; enable Windows hardware-accelerated GPU scheduling (HAGS) and restart Windows"
                       : "; check GPU/driver, Windows HAGS and Streamline logs");
    if (api.set_feature_loaded) {
        // Assumes the feature is loaded unless Streamline successfully answers otherwise, so a
        // missing or failing query still leads to the unload attempt.
        int32_t loaded = 1;
        if (!api.is_feature_loaded || api.is_feature_loaded(kDlssG, &loaded) != 0) loaded = 1;
        if (loaded) {
            const ZslResult u = api.set_feature_loaded(kDlssG, 0);
            if (u != 0) log_message(LOG_WARN, "dlss", "could not unload unsupported DLSS-G (%d)", u);
        }
    }
    // frame_gen_files() is tested by both load_frame_gen_functions and dlssg_supported before they
    // touch Reflex or DLSS-G, which is why a refused GPU ends with clearing it.
    clear_frame_gen_files();
}

// Decides once and returns the stored answer from then on. The asked flag is set before any test,
// so a failure at any step is final until reset_dlss_frame_gen. load_frame_gen_functions must have
// run first: without reflex_on the first call settles on false.
bool dlssg_supported(gfx::Device* device) {
    State& s = state();
    if (s.dlssg_asked) return s.dlssg_available;
    s.dlssg_asked = true;
    s.device = device;
    if (!device || !s.reflex_on || !streamline_started() || !frame_gen_files()) return false;
    const StreamlineApi& api = streamline_api();
    ZslAdapter adapter{reinterpret_cast<void*>(device->physical_device)};
    const ZslResult r = api.is_feature_supported(kDlssG, &adapter);
    if (r != 0) {
        if (!frame_gen_any_gpu_allows(r)) {
            log_message(LOG_WARN, "framegen",
                        "DLSS Frame Generation is not supported here (slIsFeatureSupported %d): off", r);
            return false;
        }
        log_message(LOG_WARN, "framegen",
                    "slIsFeatureSupported(DLSS-G) %d: going on ([dlss] frame_gen_any_gpu); the DLSS-G "
                    "plugin's own state decides",
                    r);
    }
    if (!feature_function(kDlssG, "slDLSSGSetOptions", s.dlssg_set_options) ||
        !feature_function(kDlssG, "slDLSSGGetState", s.dlssg_get_state))
        return false;
    ZslDlssgState st{};
    if (s.dlssg_get_state(0, &st, nullptr) != 0) {
        log_message(LOG_WARN, "framegen", "DLSS-G state unavailable: frame generation off");
        return false;
    }
    s.dlssg_status = st.status;
    log_message(LOG_INFO, "framegen",
                "DLSS Frame Generation available (status %u, at most %u generated frames, minimum size %u)%s",
                st.status, st.max_frames_to_generate, st.min_width_or_height,
                frame_gen_mode() == 2 ? ": kept off ([dlss] frame_gen = 2)" : "");
    // The support query alone is not enough, least of all when its result was overridden above: a
    // plugin that offers zero generated frames counts as unavailable.
    if (st.max_frames_to_generate < 1) {
        log_message(LOG_WARN, "framegen",
                    "DLSS-G reports no supported generated frames: using ordinary presentation");
        return false;
    }
    s.dlssg_min_size = st.min_width_or_height;
    s.dlssg_available = true;
    return true;
}

// Runs at most once per frame index, whichever caller comes first. The slept flag is set before
// the token is fetched, so a failed token is not retried within the frame.
void reflex_frame_start() {
    State& s = state();
    if (!s.reflex_on || s.frame.slept) return;
    s.frame.slept = true;
    ZslFrameToken* token = token_for(s.frame.index);
    if (!token) return;
    // Times the sleep call alone, for reflex_sleep_ns(). The markers follow the sleep, so the wait
    // falls before them.
    const auto start = std::chrono::steady_clock::now();
    s.reflex_sleep(token);
    g_sleep_ns.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count());
    for (uint32_t marker : {0u, 1u, 2u})
        s.pcl_set_marker(marker, token);
}

// FSR 3 frame generation takes the same copies, staged for the frame step after the acquire.
void stage_for_fsr3(State& s, gfx::Device& device, VkCommandBuffer cmd, const FrameGenInputs& in) {
    if (!fsr3_frame_gen_ready() || !in.depth || !in.motion || !in.width || !in.height) return;
    s.device = &device;
    // The first evaluation of a frame wins. Returning before the copy also keeps the staged slot
    // from being replaced in the middle of a frame.
    if (s.frame.tagged) {
        s.multi += 1;
        return;
    }
    Slot* slot = copy_into_slot(s, device, cmd, in);
    if (!slot) return;
    // Flipping the images reverses the y axis, so y jitter and y motion change sign with it: a
    // jitter of 0.25 becomes -0.25.
    const float sign = in.flip ? -1.0f : 1.0f;
    FsrFrameInputs& f = fsr_frame_inputs();
    f = FsrFrameInputs{};
    f.depth = slot->depth.image.image;
    f.motion = slot->motion.image.image;
    f.render_width = in.width;
    f.render_height = in.height;
    f.jitter[0] = in.jitter[0];
    f.jitter[1] = in.jitter[1] * sign;
    // Scales stored motion to render pixels: an x of 0.01 at width 1920 becomes 19.2. The DLSS-G
    // path passes a scale of 1 for the same data.
    f.mv_scale[0] = float(in.width);
    f.mv_scale[1] = float(in.height) * sign;
    f.reset = in.reset;
    f.depth_inverted = in.depth_inverted;
    f.tagged = true;
    s.frame.tagged = true;
}

// Gives super resolution the token that frame generation will use for the same frame. Null means
// Streamline or its base functions are not usable, or the token call failed.
ZslFrameToken* dlss_frame_token() {
    State& s = state();
    if (!streamline_started() || !load_frame_gen_functions()) return nullptr;
    // Without DLSS-G nothing else has to match the token, so a null index leaves the counting to
    // Streamline.
    if (!dlssg_mode()) {
        ZslFrameToken* token = nullptr;
        return streamline_api().get_new_frame_token(&token, nullptr) == 0 ? token : nullptr;
    }
    // With the index at 40, the first call returns token 40 and records it. A second call before
    // frame_gen_next_frame finds the same 40 and moves to 41, so one index is not evaluated twice.
    // sr_index starts empty, so the very first call does not match by accident.
    if (s.sr_index && *s.sr_index == s.frame.index) {
        // A second evaluation before the frame ended: it belongs to a new frame.
        s.frame.index += 1;
        s.frame.tagged = false;
        s.frame.slept = false;
        s.sr_moves += 1;
    }
    // Must come after the index has settled, since the sleep and its markers use the token of the
    // current index.
    reflex_frame_start();
    s.sr_index = s.frame.index;
    return token_for(s.frame.index);
}

// Call it while the evaluation's command buffer is recording, with depth and motion in GENERAL
// layout. A failure on the way leaves the frame untagged, so a later evaluation in the same frame
// tries again.
void tag_frame_gen_inputs(gfx::Device& device, VkCommandBuffer cmd, const FrameGenInputs& in) {
    State& s = state();
    if (frame_gen_mode() == 3) return stage_for_fsr3(s, device, cmd, in);
    // The order of these tests matters: loading the functions is what turns Reflex on, and
    // dlssg_supported remembers a refusal if it is asked before that.
    if (!dlssg_mode() || !streamline_started() || !load_frame_gen_functions() || !dlssg_supported(&device))
        return;
    if (!in.depth || !in.motion || !in.width || !in.height) return;
    // Does nothing if dlss_frame_token already slept for this index; it covers frames whose
    // upscaling did not ask for a token.
    reflex_frame_start();
    if (s.frame.tagged) {
        s.multi += 1;
        return;
    }
    Slot* slot = copy_into_slot(s, device, cmd, in);
    if (!slot) return;
    ZslFrameToken* token = token_for(s.frame.index);
    if (!token) return;
    const float sign = in.flip ? -1.0f : 1.0f;
    // The camera part is fixed: identity matrices, unit axes and constant near, far and field of
    // view. Only jitter, the y signs, aspect ratio, depth direction and the reset flag follow the
    // evaluation.
    ZslConstants k{};
    identity(k.camera_view_to_clip);
    identity(k.clip_to_camera_view);
    identity(k.clip_to_lens_clip);
    identity(k.clip_to_prev_clip);
    identity(k.prev_clip_to_clip);
    k.jitter[0] = in.jitter[0];
    k.jitter[1] = in.jitter[1] * sign;
    k.mv_scale[0] = 1.0f;
    k.mv_scale[1] = sign;
    k.camera_up[1] = 1.0f;
    k.camera_right[0] = 1.0f;
    k.camera_forward[2] = 1.0f;
    k.camera_near = 0.1f;
    k.camera_far = 1000.0f;
    k.camera_fov = 1.0f;
    k.camera_aspect = float(in.width) / float(in.height);
    k.mv_invalid = FLT_MAX;
    k.depth_inverted = in.depth_inverted;
    k.reset = in.reset;
    k.camera_motion_included = 1;
    k.min_relative_linear_depth_separation = 40.0f;
    const StreamlineApi& api = streamline_api();
    // Constants and tags go out under the same token, and the frame counts as tagged only when
    // both calls succeed.
    if (const ZslResult r = api.set_constants(&k, token, 0); r != 0) {
        log_message(LOG_ERROR, "framegen", "slSetConstants failed (%d)", r);
        return;
    }
    const ZslResource depth = resource_of(slot->depth, kSlotUsage),
                      motion = resource_of(slot->motion, kSlotUsage);
    const ZslResourceTag tags[2] = {
        {&depth, ZSL_TAG_DEPTH, kValidUntilPresent, {0, 0, in.width, in.height}},
        {&motion, ZSL_TAG_MOTION, kValidUntilPresent, {0, 0, in.width, in.height}}};
    if (const ZslResult r = api.set_tag_for_frame(token, 0, tags, 2, cmd); r != 0) {
        log_message(LOG_ERROR, "framegen", "slSetTagForFrame failed (%d)", r);
        return;
    }
    s.frame.tagged = true;
}

// Has an effect only after the frame's depth and motion were accepted and before the index moves
// on. FSR 3 takes just the image handle; the DLSS-G path also sends view, format and size, and
// skips a null image.
void tag_hudless(VkCommandBuffer cmd, VkImage image, VkImageView view, uint32_t format, uint32_t width,
                 uint32_t height) {
    State& s = state();
    if (frame_gen_mode() == 3) {
        if (s.frame.tagged) fsr_frame_inputs().hudless = image;
        return;
    }
    if (!dlssg_mode() || !s.dlssg_available || !image || !s.frame.tagged) return;
    ZslFrameToken* token = token_for(s.frame.index);
    if (!token) return;
    ZslResource r{};
    r.image = reinterpret_cast<void*>(image);
    r.view = reinterpret_cast<void*>(view);
    r.layout = 1;
    r.width = width;
    r.height = height;
    r.format = format;
    r.levels = r.layers = 1;
    r.usage = 21;
    const ZslResourceTag tag{&r, ZSL_TAG_HUDLESS, kValidUntilPresent, {0, 0, width, height}};
    const ZslResult res = streamline_api().set_tag_for_frame(token, 0, &tag, 1, cmd);
    if (res != 0 && !s.hudless_failed) {
        s.hudless_failed = true;
        log_message(LOG_ERROR, "framegen", "HUD-less tag failed (%d)", res);
    }
}

// Sends the options on every call but logs only a change. Does nothing until dlssg_supported has
// found the function.
void set_dlssg(bool on) {
    State& s = state();
    if (!s.dlssg_set_options) return;
    ZslDlssgOptions o{};
    o.mode = on ? 1 : 0;
    o.frames_to_generate = 1;
    o.flags = ZSL_DLSSG_FLAG_RETAIN_RESOURCES_WHEN_OFF;
    o.on_error = on_api_error;
    o.after_callback = 2;
    const ZslResult r = s.dlssg_set_options(0, &o);
    if (r != 0) {
        log_message(LOG_ERROR, "framegen", "slDLSSGSetOptions failed (%d): frame generation off", r);
        // The support check is not repeated, so one failed options call keeps generation off until
        // the state is reset. The ratio goes to 0 to match.
        s.dlssg_available = false;
        s.frame.on = false;
        frame_gen_ratio().store(0);
        return;
    }
    if (s.frame.on != on)
        log_message(LOG_INFO, "framegen", "frame generation %s at frame %u", on ? "on" : "off",
                    s.frame.index);
    s.frame.on = on;
}

void clear_dlssg_tags() {
    State& s = state();
    // Generation is switched off before its inputs are withdrawn. If switching off fails,
    // set_dlssg clears dlssg_available and the null tags below are skipped.
    if (s.frame.on) set_dlssg(false);
    if (s.dlssg_available) {
        // Null resources for every type generation reads: Streamline lets go of the old ones.
        if (ZslFrameToken* token = token_for(s.frame.index)) {
            const ZslResourceTag tags[4] = {{nullptr, ZSL_TAG_DEPTH, kValidUntilPresent, {}},
                                            {nullptr, ZSL_TAG_MOTION, kValidUntilPresent, {}},
                                            {nullptr, ZSL_TAG_HUDLESS, kValidUntilPresent, {}},
                                            {nullptr, ZSL_TAG_BACKBUFFER, kValidUntilPresent, {}}};
            streamline_api().set_tag_for_frame(token, 0, tags, 4, VK_NULL_HANDLE);
        }
    }
    s.frame.tagged = false;
}

// The FSR 3 and HUD-less releases run for any device; the rest only for the one that owns the slot
// images. untag_frame_gen runs while those images still exist, and free_images does not wait, so
// the GPU must be idle. The loaded functions and the support answer are kept.
void release_frame_gen(gfx::Device& device) {
    State& s = state();
    release_fsr3_frame_gen();
    release_hudless_handoff(device);
    if (s.device != &device) return;
    untag_frame_gen();
    free_images(s, device);
    s.frame = FrameGenFrame{};
    s.multi = 0;
    frame_gen_ratio().store(0);
}

// Local Streamline state is reset even when the shutdown call fails or is absent, so a second call
// returns at once if streamline_started() is then false.
void shut_down_streamline() {
    if (!streamline_started()) return;
    const StreamlineApi& api = streamline_api();
    if (api.shutdown) {
        const ZslResult r = api.shutdown();
        if (r != 0)
            log_message(LOG_WARN, "dlss", "slShutdown failed (%d)", r);
        else
            log_message(LOG_INFO, "dlss", "Streamline shut down");
    }
    reset_streamline();
}

// Destroys and rebuilds State at the same address, so references from state() stay usable. Image
// handles are dropped without free_image; where images exist, release_frame_gen has to come first.
void reset_dlss_frame_gen() {
    State& s = state();
    s.~State();
    new (&s) State();
    g_last_api_error.store(0);
}

} // namespace zelk::gfx::upscale
