// The game side of presenting and the present job on the render thread. The window texture
// reaches the frame's target through the blit present pass; its content is brought up to date in
// a back-end submission first, which the frame's submission waits for.
#include "gfx/nvn/present/present_path.h"
#include "gfx/nvn/textures/texture_formats.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/title_profile.h"
#include "core/trace_zones.h"
#include "diag/load_samples.h"
#include "diag/watchdog.h"
#include "gfx/nvn/api/guest_spans.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/api/nvn_window.h"
#include "gfx/nvn/pipelines/graphics_pipelines.h"
#include "gfx/nvn/present/present_again.h"
#include "gfx/nvn/present/present_frame_gen.h"
#include "gfx/nvn/present/renderer_handle.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/nvn/submit/loading_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_views.h"
#include "gfx/output/present_output.h"
#include "gfx/present/frame_pacing.h"
#include "gfx/present/present_blit.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_failure.h"

namespace zelk::nvn {

namespace {

// Counts presents that reach the render thread with a usable texture slot, repeats included;
// g_game_presents leaves the repeats out.
std::atomic<uint64_t> g_frame_count{0};
std::atomic<uint64_t> g_game_presents{0};
std::mutex g_window_mutex; // acquire counters of every window

// "[nvn] frame_csv": one row per game present (frame, time since the first, texture size).
struct FrameCsv {
    std::FILE* file = nullptr;
    bool opened = false;
    uint64_t base_ns = 0;
    // The setting is read at the first row only. If it is empty or the file cannot be opened,
    // `file` stays null and later rows return at once. Times count from that first row, so it
    // shows a value close to 0.
    void row(uint64_t frame, uint32_t w, uint32_t h) {
        if (!opened) {
            opened = true;
            std::string path = get_string("nvn", "frame_csv", "");
            if (!path.empty()) file = std::fopen(path.c_str(), "w");
            if (file) std::fprintf(file, "frame,time_ms,width,height\n");
            base_ns = now_ns();
        }
        if (!file) return;
        std::fprintf(file, "%llu,%.3f,%u,%u\n", static_cast<unsigned long long>(frame),
                     static_cast<double>(now_ns() - base_ns) * 1e-6, w, h);
        // Flushed row by row because the file is not closed here; rows already written survive an
        // abrupt end of the process.
        std::fflush(file);
    }
};
FrameCsv g_csv;

// Parsed once, at the first use; a later change of the setting has no effect in this process.
const std::vector<ShotRange>& shot_list() {
    static const std::vector<ShotRange> list = parse_shot_frames(get_string("nvn", "shot_frames", ""));
    return list;
}

gfx::Renderer* vk_renderer() {
    GpuContext* g = gpu_ctx();
    return g && g->renderer ? g->renderer->vk.get() : nullptr;
}

// Takes the queue in x0, the window in x1 and the index in x2. The index is checked before it is
// used for the slot's serial, and the serial is stored before the present starts.
void queue_present_texture(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[1]);
    if (!handle_obj_of_type(c->x[0], kTypeQueue) || !w) return;
    const int32_t index = static_cast<int32_t>(c->x[2]);
    if (index < 0 || static_cast<size_t>(index) >= w->textures.size()) {
        log_message(LOG_WARN, "nvn",
                    "nvnQueuePresentTexture: index %d is not one of the %zu window textures; not presented",
                    index, w->textures.size());
        return;
    }
    // slot_serials has room for kMaxWindowTextures entries. A texture beyond that is still
    // presented, without a stored serial.
    if (index < kMaxWindowTextures) {
        std::lock_guard<std::mutex> lock(g_window_mutex);
        // Read back by acquire_window_texture on the newer model. If slot 1 is presented while the
        // last submitted serial is 40, the next acquire of slot 1 hands out 40, even when 45 has
        // been submitted since.
        w->slot_serials[index] = last_submitted_serial();
    }
    present(w, index);
}

void window_acquire_texture(GuestContext* c) {
    int32_t index = 0;
    const uint32_t r = acquire_window_texture(handle_obj<Window>(c->x[0]), c->x[1], &index);
    // The game's index is written only on success and only through a non-null pointer; after a
    // failure its memory keeps the old value.
    if (r == 0 && c->x[2]) *reinterpret_cast<int32_t*>(c->x[2]) = index;
    ret_x(c, r);
}

void queue_acquire_texture(GuestContext* c) {
    int32_t index = 0;
    // Starts as failure, so a handle that is not a queue returns 1 without advancing the window's
    // rotation.
    uint32_t r = 1;
    if (handle_obj_of_type(c->x[0], kTypeQueue))
        r = acquire_window_texture(handle_obj<Window>(c->x[1]), 0, &index);
    if (r == 0 && c->x[2]) *reinterpret_cast<int32_t*>(c->x[2]) = index;
    ret_x(c, r);
}

// The builder is a struct at the guest address in x0, not a host object found through a handle, so
// the setters and getters below work directly on the game's own memory.
WindowBuilder& builder(GuestContext* c) {
    return *reinterpret_cast<WindowBuilder*>(c->x[0]);
}

void builder_set_defaults(GuestContext* c) {
    std::memset(&builder(c), 0, sizeof(WindowBuilder));
    // Extras are held apart from the struct and go by its address, so the memset alone does not
    // clear them.
    clear_window_builder_extras(c->x[0]);
    builder(c).present_interval = 1;
}
void builder_set_device(GuestContext* c) {
    builder(c).device = c->x[1];
}
void builder_set_native_window(GuestContext* c) {
    builder(c).native_window = c->x[1];
}
void builder_set_textures(GuestContext* c) {
    static std::atomic<bool> warned{false};
    WindowBuilder& b = builder(c);
    const int32_t count = static_cast<int32_t>(c->x[1]);
    // The entries copied are read only when they are guest memory; otherwise as with no array.
    const bool readable =
        count <= 0 || !c->x[2] ||
        guest_array_arg(warned, "nvnWindowBuilderSetTextures", "texture pointers", "the builder keeps none",
                        c->x[2], std::min(count, kMaxWindowTextures), 8);
    const auto* handles = readable ? reinterpret_cast<const uint64_t*>(c->x[2]) : nullptr;
    // Writes the whole array, so a shorter list leaves nothing from an earlier call: with a count
    // of 2, entries 0 and 1 are copied and the others become 0.
    for (int i = 0; i < kMaxWindowTextures; ++i)
        b.textures[i] = handles && i < count ? handles[i] : 0;
    // The count is kept as given, even above kMaxWindowTextures or when the array was not
    // readable. Readers of the array therefore have to check both limits, as builder_get_texture
    // does.
    b.texture_count = count;
}
void builder_set_present_interval(GuestContext* c) {
    builder(c).present_interval = static_cast<int32_t>(c->x[1]);
}
void builder_get_native_window(GuestContext* c) {
    ret_x(c, builder(c).native_window);
}
void builder_get_device(GuestContext* c) {
    ret_x(c, builder(c).device);
}
void builder_get_num_textures(GuestContext* c) {
    ret_x(c, static_cast<uint32_t>(builder(c).texture_count));
}
void builder_get_texture(GuestContext* c) {
    const WindowBuilder& b = builder(c);
    const int32_t i = static_cast<int32_t>(c->x[1]);
    ret_x(c, i >= 0 && i < kMaxWindowTextures && i < b.texture_count ? b.textures[i] : 0);
}
void builder_set_num_active_textures(GuestContext* c) {
    builder(c).active_textures = static_cast<int32_t>(c->x[1]);
}
void builder_get_num_active_textures(GuestContext* c) {
    ret_x(c, static_cast<uint32_t>(builder(c).active_textures));
}
void builder_get_present_interval(GuestContext* c) {
    ret_x(c, static_cast<uint32_t>(builder(c).present_interval));
}

void window_finalize(GuestContext* c) {
    if (Window* w = handle_obj<Window>(c->x[0])) {
        // Done while the handle still holds the window; the pointer must not be relied on after
        // the detach.
        uncount_window(*w);
        detach_obj(c->x[0]);
    }
}
void window_set_debug_label(GuestContext*) {}
void window_get_native_window(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    ret_x(c, w ? w->native_window : 0);
}
void window_get_present_interval(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    std::lock_guard<std::mutex> lock(g_window_mutex);
    ret_x(c, w ? static_cast<uint32_t>(w->present_interval) : 0);
}
void window_set_present_interval(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    // The render thread reads the interval under the same mutex when it paces a present, so a
    // change takes effect from the next present that reads it.
    std::lock_guard<std::mutex> lock(g_window_mutex);
    if (w) w->present_interval = static_cast<int32_t>(c->x[1]);
}
void window_get_num_textures(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    ret_x(c, w ? static_cast<uint32_t>(w->textures.size()) : 0);
}
void window_set_num_active_textures(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    std::lock_guard<std::mutex> lock(g_window_mutex);
    // Stored without a range check; acquire_window_texture treats a value outside the texture
    // count as the whole set.
    if (w) w->active_textures = static_cast<int32_t>(c->x[1]);
}
// The texture count while no active count is stored (0 or less).
void window_get_num_active_textures(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    std::lock_guard<std::mutex> lock(g_window_mutex);
    const int32_t n = !w                       ? 0
                      : w->active_textures > 0 ? w->active_textures
                                               : static_cast<int32_t>(w->textures.size());
    ret_x(c, static_cast<uint32_t>(n));
}
void window_set_crop(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    // The four values change under one lock, so a present on the render thread sees either the old
    // crop or the new one, not a mixture.
    std::lock_guard<std::mutex> lock(g_window_mutex);
    if (w)
        for (int i = 0; i < 4; ++i)
            w->crop[i] = static_cast<int32_t>(c->x[1 + i]);
}
void window_get_crop(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    std::lock_guard<std::mutex> lock(g_window_mutex);
    if (w && c->x[1]) std::memcpy(reinterpret_cast<void*>(c->x[1]), w->crop, sizeof w->crop);
}

// Each row gives the guest name, the handler, a result letter and one letter per argument: "ppi"
// for a queue, a window and an index, with 'v' where nothing is returned. The letters must stay in
// step with the registers the handler reads.
constexpr NvnProcImpl kPresentProcs[] = {
    {"nvnQueuePresentTexture", entry<queue_present_texture>, 'v', "ppi"},
    {"nvnWindowAcquireTexture", entry<window_acquire_texture>, 'i', "ppp"},
    {"nvnQueueAcquireTexture", entry<queue_acquire_texture>, 'i', "ppp"},
    {"nvnWindowBuilderSetDefaults", entry<builder_set_defaults>, 'v', "p"},
    {"nvnWindowBuilderSetDevice", entry<builder_set_device>, 'v', "pp"},
    {"nvnWindowBuilderSetNativeWindow", entry<builder_set_native_window>, 'v', "pp"},
    {"nvnWindowBuilderSetTextures", entry<builder_set_textures>, 'v', "pip"},
    {"nvnWindowBuilderSetPresentInterval", entry<builder_set_present_interval>, 'v', "pi"},
    {"nvnWindowBuilderGetNativeWindow", entry<builder_get_native_window>, 'p', "p"},
    {"nvnWindowBuilderGetPresentInterval", entry<builder_get_present_interval>, 'i', "p"},
    {"nvnWindowFinalize", entry<window_finalize>, 'v', "p"},
    {"nvnWindowSetDebugLabel", entry<window_set_debug_label>, 'v', "pp"},
    {"nvnWindowGetNativeWindow", entry<window_get_native_window>, 'p', "p"},
    {"nvnWindowGetPresentInterval", entry<window_get_present_interval>, 'i', "p"},
    {"nvnWindowSetPresentInterval", entry<window_set_present_interval>, 'v', "pi"},
    {"nvnWindowSetCrop", entry<window_set_crop>, 'v', "piiii"},
    {"nvnWindowGetCrop", entry<window_get_crop>, 'v', "pp"},
    {"nvnWindowBuilderGetDevice", entry<builder_get_device>, 'p', "p"},
    {"nvnWindowBuilderGetNumTextures", entry<builder_get_num_textures>, 'i', "p"},
    {"nvnWindowBuilderGetTexture", entry<builder_get_texture>, 'p', "pi"},
    {"nvnWindowBuilderSetNumActiveTextures", entry<builder_set_num_active_textures>, 'v', "pi"},
    {"nvnWindowBuilderGetNumActiveTextures", entry<builder_get_num_active_textures>, 'i', "p"},
    {"nvnWindowGetNumTextures", entry<window_get_num_textures>, 'i', "p"},
    {"nvnWindowSetNumActiveTextures", entry<window_set_num_active_textures>, 'v', "pi"},
    {"nvnWindowGetNumActiveTextures", entry<window_get_num_active_textures>, 'i', "p"},
};

} // namespace

std::vector<ShotRange> parse_shot_frames(const std::string& text) {
    std::vector<ShotRange> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        long long a = 0, b = 0, s = 0;
        // The number of values read decides the form. "5,10:20,0:100:25" gives {5,5,1}, {10,20,1}
        // and {0,100,25}. An item that does not start with a number is dropped, and so is one
        // whose step is 0 or less, which keeps the remainder in shot_frame_due from dividing by 0.
        const int n = std::sscanf(item.c_str(), "%lld:%lld:%lld", &a, &b, &s);
        if (n == 1)
            out.push_back({a, a, 1});
        else if (n == 2)
            out.push_back({a, b, 1});
        else if (n == 3 && s > 0)
            out.push_back({a, b, s});
    }
    return out;
}

// Both ends of a range count, and steps are measured from its first frame: with {10,20,4}, frames
// 10, 14 and 18 are due, while 20 is not.
bool shot_frame_due(const std::vector<ShotRange>& ranges, long long frame) {
    for (const ShotRange& r : ranges)
        if (r.first <= frame && frame <= r.last && (frame - r.first) % r.step == 0) return true;
    return false;
}

uint64_t present_frame_count() {
    return g_frame_count.load(std::memory_order_acquire);
}
uint64_t game_presents() {
    return g_game_presents.load(std::memory_order_acquire);
}

// Hands out the window's textures in rotation, without waiting itself: the serial put into the
// Sync is what the game later waits for. The mutex covers the rotation and the slot serials, which
// queue_present_texture writes.
uint32_t acquire_window_texture(Window* w, uint64_t sync, int32_t* out_index) {
    if (!w) return 1;
    static const bool newer = title_profile().newer_model != 0;
    std::lock_guard<std::mutex> lock(g_window_mutex);
    const int32_t count = static_cast<int32_t>(w->textures.size());
    int32_t n = w->active_textures;
    // An active count below 1, or not below the texture count, means the whole set takes part; a
    // window without textures then fails on the next line.
    if (n < 1 || n >= count) n = count;
    if (n <= 0) return 1;
    // The remainder is taken on use because the active count can shrink between calls: a
    // next_index of 3 with 2 active textures gives slot 1, and 2 is stored for the next call.
    const int32_t i = w->next_index % n;
    w->next_index = i + 1;
    if (out_index) *out_index = i;
    // Without a valid Sync the index is still handed out, just with no serial to wait for.
    if (Sync* s = handle_obj<Sync>(sync)) {
        // The newer model waits for the slot's own last present; the older for the latest work.
        const uint64_t serial = !newer                   ? last_submitted_serial()
                                : i < kMaxWindowTextures ? w->slot_serials[i]
                                                         : 0;
        // The serial goes in before the fenced flag, so a reader that sees the flag with an
        // acquire load also sees this serial.
        s->serial.store(serial, std::memory_order_release);
        s->fenced.store(true, std::memory_order_release);
    }
    return 0;
}

void present(Window* w, int32_t index) {
    if (!w) return;
    // Comes before the context check, so the game counts as presenting even while no GPU back end
    // exists.
    diag::note_game_present();
    if (!gpu_ctx()) return;
    note_presented(w, index);
    // The job captures a bare pointer; this reference keeps the window alive until
    // run_on_render_thread returns with the job done.
    Ref<Obj> keep = Ref<Obj>::share(w);
    run_on_render_thread([w, index] { present_on_render_thread(w, index, false); });
}

// Takes one present from the counters to the finished frame: bring the texture's content up to
// date, pace, acquire an image, draw, run the frame generation step, submit and wait for the
// fence. An early return after the counters leaves the present counted though nothing was shown.
// Repeats take the same path without the game-side ticks, screenshot and CSV row.
void present_on_render_thread(Window* w, int32_t index, bool again) {
    if (!w || index < 0 || static_cast<size_t>(index) >= w->textures.size()) return;
    auto* texture = static_cast<Texture*>(w->textures[static_cast<size_t>(index)].get());
    if (!texture) return;
    uint64_t frame = game_presents();
    // fetch_add returns the value before the addition, so after 41 game presents this one is
    // number 42. A repeat keeps the number of the last game present.
    if (!again) frame = g_game_presents.fetch_add(1, std::memory_order_acq_rel) + 1;
    diag::log_boot_timeline();
    g_frame_count.fetch_add(1, std::memory_order_acq_rel);
    diag::record_frame_end(); // the present stamp, the interval statistics and any spike record
    report_finished_load();   // a load whose last loading screen ended 2 s ago
    note_present();
    frame_mark();
    // A repeat stands for no new game frame, so it must not advance anything that counts game
    // frames.
    if (!again) {
        add_frame_tick();
        if (FrameTickHook tick = frame_tick_hook()) tick(); // the harness's "tick" frame source
    }
    gfx::Renderer* r = vk_renderer();
    if (!r) return;
    gpu::TexGpu* tex = ensure_texture_gpu(texture);
    if (!tex || !tex->image.image) {
        // The flag limits the warning to once per process, as this can happen at each present.
        static std::atomic<bool> noted{false};
        if (!noted.exchange(true))
            log_message(LOG_WARN, "nvn", "present: the window texture has no image; frames are not drawn");
        return;
    }
    // The texture's content first, in a back-end submission of its own.
    submit_and_wait([texture](Frame& f) { ensure_texture_content(texture, f); });
    // Repeats are left out because they carry the last game frame's number and would ask for the
    // same file again.
    if (!again && shot_frame_due(shot_list(), static_cast<long long>(frame))) {
        const std::string dir = get_string("nvn", "shot_dir", "shots");
        // With an error code, a directory that cannot be created does not throw, and the present
        // goes on.
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        char name[32];
        // Frame 42 gives "/000042.png". Even the longest 64-bit number fits into the 32
        // characters.
        std::snprintf(name, sizeof name, "/%06lld.png", static_cast<long long>(frame));
        gfx::request_screenshot(*r, dir + name);
    }
    // The interval is copied under the lock by a lambda called on the spot. The lock is gone
    // before pacing begins, so a game thread acquiring a texture is not held up by it.
    gfx::pace_present(gpu_ctx()->limiter, [w] {
        std::lock_guard<std::mutex> l(g_window_mutex);
        return w->present_interval;
    }());
    gfx::FrameInfo info;
    if (!gfx::acquire_frame(*r, &info)) return;
    gfx::PresentSource src;
    src.image = tex->image.image;
    src.width = tex->width;
    src.height = tex->height;
    src.keep_aspect = gpu_ctx()->keep_aspect || r->headless;
    // Read after the content submission, which can change the layout. An image still in the
    // undefined layout has no contents to sample, so nothing is drawn from it, but the frame is
    // still presented.
    const bool has_content = tex->current_layout != VK_IMAGE_LAYOUT_UNDEFINED;
    src.layout = static_cast<VkImageLayout>(tex->current_layout);
    {
        std::lock_guard<std::mutex> lock(g_window_mutex);
        // The crop is in the game's texels; an image at a render scale has more or fewer.
        src.crop = gfx::image_crop(w->crop, tex->render_scale, tex->width, tex->height);
    }
    // The output pass (HDR, FSR 1 / NIS, picture) when wanted, else the plain blit.
    gfx::output::PresentPicture pic{
        src.image,
        present_view(texture),
        src.layout,
        src.stage,
        src.width,
        src.height,
        {src.crop.x, src.crop.y, int32_t(src.crop.width), int32_t(src.crop.height)},
        src.keep_aspect,
        src.flip_y};
    // A negative result means the output pass did not draw, and the plain blit does it instead.
    if (has_content && gfx::output::draw_present_output(*r, info, pic) < 0)
        gfx::record_present_blit(info.cmd, src, info.image, info.width, info.height);
    present_frame_gen(*r, info, *w, has_content ? texture : nullptr, *tex, pic, again);
    PresentBatch be_batch;
    present_batch_info(be_batch);
    gfx::PresentBatch batch;
    // Points into be_batch's own list, so be_batch has to stay alive and unchanged until
    // present_frame has returned.
    batch.cmds = be_batch.cmds.data();
    batch.cmd_count = static_cast<uint32_t>(be_batch.cmds.size());
    batch.signal_semaphore = be_batch.signal_semaphore;
    batch.signal_value = be_batch.signal_value;
    batch.wait_semaphore = be_batch.wait_semaphore;
    batch.wait_value = be_batch.wait_value;
    gfx::present_frame(*r, &batch);
    // The frame read the game's texture outside the back end's serials, and the game may finalize
    // it as soon as this returns: the present ends when the frame is done on the GPU.
    const gfx::FrameSlot& used = r->slots[info.slot_index];
    if (used.fence) gfx::bounded_fence_wait(r->device->device, used.fence, "vkWaitForFences (present)");
    gfx::note_frame_finished(now_ns()); // for the device-lost report's idle line
    if (tracing())
        trace_mark("lat.gpudone", static_cast<uint32_t>(frame)); // the frame is done on the GPU here
    // Only a batch that carried back-end commands has a serial to report, and this comes after the
    // fence wait above.
    if (batch.cmd_count) mark_batch_submitted(batch.signal_value, batch.submitted);
    if (!again) g_csv.row(frame, tex->width, tex->height);
    flush_snapshots(); // the traced frame's snapshots, now that it is presented
}

void register_present_procs() {
    register_nvn_batch(kPresentProcs);
    // The counter installed here includes repeats, so it keeps moving while the game itself is
    // silent.
    set_frame_counter(&present_frame_count);
}

} // namespace zelk::nvn
