/*
 * Recovers the game's camera from raw uniform data and turns a rendered scene into the inputs of a
 * temporal upscaler. note_camera_block stores the first block that passes analyse_camera;
 * evaluate_scene_temporal consumes it, compares it with the camera of the last successful frame,
 * runs a compute pass for colour, depth and motion, and calls the backend chosen by the mode. It
 * also publishes the jitter phase for the draws that follow, which jitter_memo applies to their
 * blocks. The camera, history and GPU objects are guarded by the scene mutex, the published jitter
 * by its own.
 */
#include "gfx/upscale/scene_temporal.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/output/vk_objects.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/upscale/temporal_backend.h"
#include "gfx/upscale/temporal_inputs.comp.spv.h"
#include "gfx/upscale/upscale_pass.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk::gfx::upscale {

using namespace zelk::gfx;
using namespace zelk::gfx::output;

namespace {
#define VK (vk_entry_points)

constexpr double kPi = 3.14159265358979323846;

// Matrices are column-major: row 1, column 2 is element 9.
double el(const Mat4d& m, int r, int c) {
    return m[size_t(4 * c + r)];
}

Mat4d block_matrix(const float* block, size_t at) {
    Mat4d m;
    for (size_t i = 0; i < 16; ++i)
        m[i] = double(block[at + i]);
    return m;
}

// Mirrors the digits of n behind the point: 6 is 110 in base 2 and becomes 0.011, or 0.375. Zero
// stays 0.
double radical_inverse(uint32_t n, uint32_t base) {
    double result = 0, f = 1.0 / base;
    for (; n; n /= base, f /= base)
        result += f * double(n % base);
    return result;
}

int jitter_setting() {
    static const int v = int(get_int("upscale", "jitter", 1));
    return v;
}
int jitter_sign_setting() {
    static const int v = int(get_int("upscale", "jitter_sign", 0));
    return v;
}

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<int64_t (*)()> g_clock{steady_ns};

struct Phase {
    float x, y;
};

struct SceneState {
    std::mutex mutex;
    CameraInfo frame_camera;
    // Set when a camera is waiting, cleared by the tone-map draw that uses it.
    bool found = false;
    uint64_t seen = 0, rejected = 0;
    CameraInfo prev_camera;
    float prev_jitter[2] = {};
    int64_t prev_time_ns = 0;
    int32_t prev_mode = -1;
    uint32_t prev_render[2] = {}, prev_output[2] = {};
    bool prev_valid = false;
    std::vector<Phase> phases;
    uint64_t frames = 0, resets = 0, no_camera = 0;
    // Tone-map draws so far (the jitter's frame number) and the render size last evaluated.
    uint64_t tone_map_draws = 0;
    uint32_t jitter_size[2] = {};
    bool logged_camera = false, logged_no_camera = false, logged_pass = false, pass_failed = false,
         logged_big_jitter = false, logged_jitter = false, logged_success = false;
    // The input pass.
    Device* device = nullptr;
    VkSampler sampler = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet sets[8] = {};
    uint32_t next_set = 0;
    Img colour, depth, motion, output;
};
SceneState& state() {
    static SceneState* s = new SceneState;
    return *s;
}

// One remembered block as it came in, with its first 16 floats after jittering; the rest of a
// block is not changed.
struct Memo {
    float block[kCameraFloats];
    uint64_t frame = 0;
    uint32_t width = 0, height = 0;
    bool injected = false;
    float jittered[16];
    bool valid = false;
};

bool make_input_pass(SceneState& s, Device& d) {
    // Stored before anything is made, because destroy_input_pass does nothing without a device and
    // must clean up a half-made pass.
    s.device = &d;
    constexpr VkShaderStageFlags cs = VK_SHADER_STAGE_COMPUTE_BIT;
    constexpr VkDescriptorType S = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                               I = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    // Stops at the first object that fails. The pool serves 8 sets of 2 samplers and 3 storage
    // images, hence 16 and 24; the 96 bytes are the 24 push floats.
    return (s.sampler = make_sampler(d, VK_FILTER_NEAREST)) &&
           (s.set_layout = make_set_layout(d, {S, S, I, I, I}, cs)) &&
           (s.layout = make_pipeline_layout(d, s.set_layout, 96, cs)) &&
           (s.pipeline =
                make_compute_pipeline(d, s.layout, k_temporal_inputs_comp, sizeof k_temporal_inputs_comp)) &&
           (s.pool = make_pool(d, 8, {{S, 16}, {I, 24}})) &&
           allocate_sets(d, s.pool, s.set_layout, 8, s.sets);
}

void destroy_input_pass(SceneState& s) {
    if (!s.device) return;
    Device& d = *s.device;
    for (Img* i : {&s.colour, &s.depth, &s.motion, &s.output})
        if (i->image.image) free_image(d, i->image);
    s.colour = s.depth = s.motion = s.output = Img{};
    destroy(d, s.pipeline);
    destroy(d, s.layout);
    destroy(d, s.pool, s.sets, 8);
    destroy(d, s.set_layout);
    destroy(d, s.sampler);
    s.device = nullptr;
}

void to_floats(const Mat4d& m, float (&out)[16]) {
    for (size_t i = 0; i < 16; ++i)
        out[i] = float(m[i]);
}

void barrier(VkCommandBuffer cmd, const Img& img, VkImageLayout from, VkPipelineStageFlags2 src_stage,
             VkAccessFlags2 src, VkImageLayout to, VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst) {
    image_barrier(cmd, img.image.image, {from, src_stage, src}, {to, dst_stage, dst});
}

} // namespace

// Computes a times b for column vectors, so b acts first.
Mat4d mat_mul(const Mat4d& a, const Mat4d& b) {
    Mat4d r{};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            double v = 0;
            for (int k = 0; k < 4; ++k)
                v += el(a, row, k) * el(b, k, c);
            r[size_t(4 * c + row)] = v;
        }
    return r;
}

// Gauss-Jordan elimination on m with the identity beside it: when the left half has become the
// identity, the right half is the inverse. out is written only on success, and may be m itself,
// since m is copied first.
bool mat_inverse(const Mat4d& m, Mat4d& out) {
    double a[4][8];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c)
            a[r][c] = c < 4 ? el(m, r, c) : (c - 4 == r ? 1.0 : 0.0);
    for (int col = 0; col < 4; ++col) {
        int pivot = col;
        for (int r = col + 1; r < 4; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
        if (std::fabs(a[pivot][col]) < 1e-300) return false;
        std::swap(a[pivot], a[col]);
        const double inv = 1.0 / a[col][col];
        for (double& v : a[col])
            v *= inv;
        for (int r = 0; r < 4; ++r) {
            if (r == col) continue;
            const double f = a[r][col];
            for (int c = 0; c < 8; ++c)
                a[r][c] -= f * a[col][c];
        }
    }
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[size_t(4 * c + r)] = a[r][c + 4];
    return true;
}

// Decides by its numbers whether a block holds a camera: view-projection at float 0, view at float
// 52. The projection is found as the view-projection times the inverse view, then tested for the
// shape of a perspective matrix. out is untouched on failure.
bool analyse_camera(const float* block, size_t floats, CameraInfo& out) {
    if (!block || floats < kCameraFloats) return false;
    for (size_t i = 0; i < kCameraFloats; ++i)
        if (!std::isfinite(block[i])) return false;
    CameraInfo c;
    c.vp = block_matrix(block, 0);
    c.view = block_matrix(block, 52);
    // An affine view matrix has 0 0 0 1 as its bottom row.
    for (int col = 0; col < 4; ++col)
        if (std::fabs(el(c.view, 3, col) - (col == 3 ? 1.0 : 0.0)) > 1e-4) return false;
    for (int r = 0; r < 3; ++r) {
        const double len = el(c.view, r, 0) * el(c.view, r, 0) + el(c.view, r, 1) * el(c.view, r, 1) +
                           el(c.view, r, 2) * el(c.view, r, 2);
        if (std::fabs(len - 1.0) > 0.02) return false;
    }
    Mat4d vinv;
    if (!mat_inverse(c.view, vinv)) return false;
    const Mat4d p = mat_mul(c.vp, vinv);
    // In a perspective projection w is plus or minus view z, so this entry is 1 or -1; an
    // orthographic one has 0 here and is refused.
    if (std::fabs(std::fabs(el(p, 3, 2)) - 1.0) > 0.01) return false;
    for (double v : {el(p, 3, 0), el(p, 3, 1), el(p, 3, 3), el(p, 0, 1), el(p, 1, 0)})
        if (std::fabs(v) > 0.001) return false;
    if (el(p, 0, 0) < 0.05 || std::fabs(el(p, 1, 1)) < 0.05) return false;
    c.p32 = el(p, 3, 2);
    // An offset in the z column divided by the w factor is a constant shift after the perspective
    // divide, which is how jitter shows. With 0.001 and a p32 of -1 the shift is -0.001 NDC.
    c.jitter[0] = el(p, 0, 2) / c.p32;
    c.jitter[1] = el(p, 1, 2) / c.p32;
    c.forward_sign = c.p32 > 0 ? 1.0 : -1.0;
    c.vp_unjittered = c.vp;
    // Takes the shift times the w row off the x and y rows, the same as subtracting it after the
    // divide.
    for (int col = 0; col < 4; ++col) {
        c.vp_unjittered[size_t(4 * col)] -= el(c.vp, 3, col) * c.jitter[0];
        c.vp_unjittered[size_t(4 * col + 1)] -= el(c.vp, 3, col) * c.jitter[1];
    }
    c.proj = mat_mul(c.vp_unjittered, vinv);
    c.p22 = el(c.proj, 2, 2);
    c.p23 = el(c.proj, 2, 3);
    // The rows of the view matrix are the camera's axes in world space, and the last column of its
    // inverse is its position. A camera looking along negative z needs its third axis flipped to
    // face forward.
    for (int i = 0; i < 3; ++i) {
        c.forward[i] = c.forward_sign * el(c.view, 2, i);
        c.position[i] = el(vinv, i, 3);
        c.right[i] = el(c.view, 0, i);
        c.up[i] = el(c.view, 1, i);
    }
    out = c;
    return true;
}

// Adds a sub-pixel shift to the view-projection in place. The block is left as it was whenever
// false is returned.
bool inject_jitter(float* block, size_t floats, uint32_t w, uint32_t h, uint64_t frame) {
    if (floats < kCameraFloats || w < 16 || h < 16 || jitter_setting() == 0) return false;
    CameraInfo c;
    if (!analyse_camera(block, floats, c)) return false;
    // A projection already shifted by more than 0.005 pixel is left alone, so a second jitter is
    // not laid over the first.
    if (std::fabs(c.jitter[0]) * w > 0.01 || std::fabs(c.jitter[1]) * h > 0.01) return false;
    // Counting starts at 1 because index 0 gives 0 in both bases. Frame 1 uses n = 2: 0.25 and
    // 2/3.
    const uint32_t n = uint32_t(frame % 8) + 1;
    const double h2 = radical_inverse(n, 2), h3 = radical_inverse(n, 3);
    // NDC is 2 wide over w pixels, so (2 * h2 - 1) / w is h2 - 0.5 pixels: 0.25 moves x by -0.25
    // pixel.
    const double ax = (2 * h2 - 1) / w, ay = (2 * h3 - 1) / h;
    for (int col = 0; col < 4; ++col) {
        // Adding a multiple of the w row becomes a constant offset after the divide, the reverse
        // of the removal in analyse_camera.
        block[4 * col] += float(double(block[4 * col + 3]) * ax);
        block[4 * col + 1] += float(double(block[4 * col + 3]) * ay);
    }
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        log_message(
            LOG_INFO, "temporal",
            "jitter injected into the scene camera (Halton 2/3, 8 phases, %ux%u): first %+.4f %+.4f px", w, h,
            h2 - 0.5, -(h3 - 0.5));
    return true;
}

// Gives identical blocks in one frame identical jitter without analysing them again. The memory is
// one block per thread, so a different block, frame or size replaces it.
void jitter_memo(float* block, size_t floats, uint32_t w, uint32_t h, uint64_t frame) {
    if (!w || !h || floats < kCameraFloats) return;
    // On the heap: the runtime may be loaded late, where static thread-local space is scarce.
    thread_local std::unique_ptr<Memo> memo;
    if (!memo) memo = std::make_unique<Memo>();
    Memo& m = *memo;
    if (m.valid && m.frame == frame && m.width == w && m.height == h &&
        std::memcmp(m.block, block, sizeof m.block) == 0) {
        if (m.injected) std::memcpy(block, m.jittered, sizeof m.jittered);
        return;
    }
    // Saved before the injection edits the block in place, since later calls are compared with the
    // unjittered bytes.
    std::memcpy(m.block, block, sizeof m.block);
    m.injected = inject_jitter(block, floats, w, h, frame);
    std::memcpy(m.jittered, block, sizeof m.jittered);
    m.frame = frame;
    m.width = w;
    m.height = h;
    m.valid = true;
}

namespace {
// A lock of its own: evaluate_scene_temporal publishes while it holds the scene mutex, and readers
// need not wait for that evaluation to end.
std::mutex g_jitter_mutex;
JitterFrame g_jitter;
} // namespace

void publish_jitter_frame(const JitterFrame& frame) {
    std::lock_guard<std::mutex> lock(g_jitter_mutex);
    g_jitter = frame;
}

JitterFrame jitter_frame() {
    std::lock_guard<std::mutex> lock(g_jitter_mutex);
    return g_jitter;
}

void note_camera_block(const float* block, size_t floats) {
    SceneState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.found) return;
    ++s.seen;
    CameraInfo c;
    if (!analyse_camera(block, floats, c)) {
        ++s.rejected;
        return;
    }
    s.frame_camera = c;
    s.found = true;
    if (!s.logged_camera) {
        s.logged_camera = true;
        log_message(
            LOG_INFO, "temporal",
            "camera from the G-buffer uniform block (vertex slot 0: view-projection floats 0..15, view "
            "52..67): "
            "projection x %.4f y %.4f, z %.6g w-term %.4f, jitter %+.6f %+.6f NDC, camera at %.1f %.1f %.1f",
            el(c.proj, 0, 0), el(c.proj, 1, 1), c.p22, c.p23, c.jitter[0], c.jitter[1], c.position[0],
            c.position[1], c.position[2]);
    }
}

bool camera_found() {
    SceneState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.found;
}

CameraPlanes camera_planes(const CameraInfo& c, bool near_at_minus_w) {
    CameraPlanes out;
    const double p = std::fabs(c.p32), t = c.p22, u = c.p23, s = c.forward_sign;
    // Depth at distance k in front of the camera: view z is s * k, clip z is t * s * k + u, and w
    // is p * k.
    auto ndc = [&](double k) { return (t * s * k + u) / (p * k); };
    out.reversed = ndc(1) > ndc(1000);
    const double plain_near = near_at_minus_w ? -1.0 : 0.0;
    const double n = out.reversed ? 1.0 : plain_near, f = out.reversed ? plain_near : 1.0;
    // A degenerate divisor gives the usual near plane, so that near stays below far.
    auto plane = [&](double at, double fallback) {
        // This solves ndc(k) = at for k. With t = 0, u = 0.1 and p = 1 depth is reversed: the near
        // plane, at 1, gives 0.1 / 1 = 0.1, and the far one, at 0, has a divisor of 0 and falls
        // back to 1e9.
        const double div = at * p - s * t;
        if (std::fabs(div) <= 1e-12) return fallback;
        const double v = u / div;
        return v > 0 && std::isfinite(v) ? v : fallback;
    };
    out.near_plane = plane(n, 0.1);
    out.far_plane = std::min(plane(f, 1e9), 1e9);
    // The vertical scale is 1 / tan(fov / 2), so a scale of 1 means 90 degrees.
    out.fov = 2 * std::atan(1 / std::fabs(el(c.proj, 1, 1)));
    out.aspect = std::fabs(el(c.proj, 1, 1) / el(c.proj, 0, 0));
    return out;
}

// Records the whole upscale into cmd and returns the output view, in GENERAL layout, or null when
// nothing was upscaled. No render pass may be open, as it dispatches compute work. A null return
// leaves the camera history as it was.
VkImageView evaluate_scene_temporal(Device& d, VkCommandBuffer cmd, VkImageView colour_view,
                                    VkImageView depth_view, VkImageLayout depth_layout, uint32_t rw,
                                    uint32_t rh, uint32_t ow, uint32_t oh, bool near_at_minus_w,
                                    int32_t mode) {
    SceneState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Each tone-map draw starts the next frame's jitter phase, at the render size last seen, so
    // the camera blocks of the following draws are jittered (none before a size is known).
    ++s.tone_map_draws;
    if (s.found && rw && rh) {
        s.jitter_size[0] = rw;
        s.jitter_size[1] = rh;
    }
    JitterFrame next;
    next.active = s.jitter_size[0] != 0;
    next.width = s.jitter_size[0];
    next.height = s.jitter_size[1];
    next.frame = s.tone_map_draws;
    publish_jitter_frame(next);
    if (!s.found) {
        // no_camera is a running total, not a streak, so the message appears when the 120th such
        // draw comes.
        if (++s.no_camera == 120 && !s.logged_no_camera) {
            s.logged_no_camera = true;
            log_message(LOG_WARN, "temporal",
                        "120 tone-map draws without a camera: no G-buffer draw held a valid view-projection "
                        "+ view block "
                        "(%llu blocks seen, %llu rejected)",
                        static_cast<unsigned long long>(s.seen), static_cast<unsigned long long>(s.rejected));
        }
        return VK_NULL_HANDLE;
    }
    const CameraInfo cam = s.frame_camera;
    // Consumed before the checks that can fail, so a failure below cannot leave an old camera for
    // the next frame.
    s.found = false;
    if (!colour_view || !depth_view || !rw || !rh || !ow || !oh) return VK_NULL_HANDLE;
    // Built on first use and again for another device. A failure is remembered, so it is not
    // retried each frame; release_scene_temporal clears it.
    if (s.device != &d) {
        if (s.pass_failed) return VK_NULL_HANDLE;
        destroy_input_pass(s);
        if (!make_input_pass(s, d)) {
            destroy_input_pass(s);
            s.pass_failed = true;
            log_message(LOG_ERROR, "temporal", "input pass could not be created: temporal upscaling off");
            return VK_NULL_HANDLE;
        }
    }
    const int32_t kind = mode == 4 ? kXess : mode == 2 ? kFsr3 : (mode == 3 || mode == 6) ? kDlss : -1;
    TemporalBackend* backend = kind >= 0 ? backend_for(kind, d, mode == 6) : nullptr;
    if (!backend) return VK_NULL_HANDLE;
    if (!ensure_upscale_image(d, s.colour, rw, rh, VK_FORMAT_R16G16B16A16_SFLOAT, "temporal colour") ||
        !ensure_upscale_image(d, s.depth, rw, rh, VK_FORMAT_R32_SFLOAT, "temporal depth") ||
        !ensure_upscale_image(d, s.motion, rw, rh, VK_FORMAT_R16G16_SFLOAT, "temporal motion") ||
        !ensure_upscale_image(d, s.output, ow, oh, VK_FORMAT_R16G16B16A16_SFLOAT, "temporal output"))
        return VK_NULL_HANDLE;

    // From NDC to pixels: 0.0005 at a render width of 1920 is 0.48 pixel. y changes sign because
    // pixel rows count downwards.
    double jx = rw * cam.jitter[0] * 0.5, jy = -double(rh) * cam.jitter[1] * 0.5;
    float push_jitter[2] = {float(cam.jitter[0]), float(cam.jitter[1])};
    if (std::fabs(jx) > 1 || std::fabs(jy) > 1) {
        if (!s.logged_big_jitter) {
            s.logged_big_jitter = true;
            log_message(LOG_WARN, "temporal",
                        "projection offset %.3f %.3f px is not a sub-pixel jitter: treated as none", jx, jy);
        }
        jx = jy = 0;
        push_jitter[0] = push_jitter[1] = 0;
    }
    const int sign = jitter_sign_setting();
    // Bit 0 of the setting flips x and bit 1 flips y, so 3 flips both.
    const float be_jitter[2] = {float((sign & 1) ? -jx : jx), float((sign & 2) ? -jy : jy)};
    if ((jx != 0 || jy != 0) && !s.logged_jitter) {
        s.logged_jitter = true;
        log_message(LOG_INFO, "temporal",
                    "jitter seen in the projection: %+.4f %+.4f px (render %ux%u); the game's TAA code last "
                    "stored %+.6f %+.6f NDC",
                    jx, jy, rw, rh, 0.0, 0.0);
    }
    const bool new_phase = std::none_of(s.phases.begin(), s.phases.end(), [&](const Phase& p) {
        return std::fabs(p.x - float(jx)) < 0.001f && std::fabs(p.y - float(jy)) < 0.001f;
    });
    if (new_phase && s.phases.size() < 32) s.phases.push_back({float(jx), float(jy)});

    const int64_t now = g_clock.load()();
    // The backend's history is dropped after a change of mode or size, a gap of more than 250 ms,
    // or a turn whose forward vectors have a dot product below 0.9, about 26 degrees between
    // frames.
    bool reset = !s.prev_valid || s.prev_mode != mode || s.prev_render[0] != rw || s.prev_render[1] != rh ||
                 s.prev_output[0] != ow || s.prev_output[1] != oh;
    if (s.prev_valid && now - s.prev_time_ns > 250000000) reset = true;
    if (s.prev_valid) {
        const double dot = cam.forward[0] * s.prev_camera.forward[0] +
                           cam.forward[1] * s.prev_camera.forward[1] +
                           cam.forward[2] * s.prev_camera.forward[2];
        if (dot < 0.9) reset = true;
    }
    // On a reset the current camera stands in for the previous one, so the reprojection describes
    // no camera motion.
    const Mat4d& prev = reset ? cam.vp_unjittered : s.prev_camera.vp_unjittered;
    Mat4d vp_inv, vpnj_inv, prev_inv, proj_inv;
    if (!mat_inverse(cam.vp, vp_inv) || !mat_inverse(cam.vp_unjittered, vpnj_inv) ||
        !mat_inverse(prev, prev_inv) || !mat_inverse(cam.proj, proj_inv))
        return VK_NULL_HANDLE;
    // Takes this frame's clip position as rendered, jitter included, to last frame's without
    // jitter.
    const Mat4d reprojection = mat_mul(prev, vp_inv);

    constexpr VkAccessFlags2 rw_mem = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    for (Img* i : {&s.motion, &s.depth, &s.colour}) {
        // A fresh image starts from UNDEFINED. Waiting on earlier commands keeps the writes from
        // overtaking the previous frame's reads.
        barrier(cmd, *i, i->general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED,
                VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw_mem, VK_IMAGE_LAYOUT_GENERAL,
                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT);
        i->general = true;
    }
    // Sets are used in turn, because Vulkan forbids updating one that pending commands still use;
    // one comes round again after eight evaluations.
    const VkDescriptorSet set = s.sets[s.next_set];
    s.next_set = (s.next_set + 1) % 8;
    const VkDescriptorImageInfo info[5] = {{s.sampler, depth_view, depth_layout},
                                           {s.sampler, colour_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                           {VK_NULL_HANDLE, s.motion.image.view, VK_IMAGE_LAYOUT_GENERAL},
                                           {VK_NULL_HANDLE, s.depth.image.view, VK_IMAGE_LAYOUT_GENERAL},
                                           {VK_NULL_HANDLE, s.colour.image.view, VK_IMAGE_LAYOUT_GENERAL}};
    VkWriteDescriptorSet w[5];
    for (uint32_t i = 0; i < 5; ++i) {
        w[i] = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        w[i].dstSet = set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType =
            i < 2 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        w[i].pImageInfo = &info[i];
    }
    VK.vkUpdateDescriptorSets(d.device, 5, w, 0, nullptr);
    float push[24] = {};
    float r[16];
    to_floats(reprojection, r);
    std::memcpy(push, r, sizeof r);
    push[16] = push_jitter[0];
    push[17] = push_jitter[1];
    push[18] = float(rw);
    push[19] = float(rh);
    push[20] = near_at_minus_w ? 2.0f : 1.0f;
    push[21] = near_at_minus_w ? -1.0f : 0.0f;
    VK.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.pipeline);
    VK.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, s.layout, 0, 1, &set, 0, nullptr);
    VK.vkCmdPushConstants(cmd, s.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, push);
    // Rounded up so the edge is covered: a width of 1921 gives 241 groups, where 1920 gives 240.
    VK.vkCmdDispatch(cmd, (rw + 7) / 8, (rh + 7) / 8, 1);
    for (Img* i : {&s.motion, &s.depth, &s.colour})
        barrier(cmd, *i, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                VK_ACCESS_2_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                rw_mem);
    barrier(cmd, s.output, s.output.general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED,
            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw_mem, VK_IMAGE_LAYOUT_GENERAL,
            VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, rw_mem);
    s.output.general = true;

    const CameraPlanes planes = camera_planes(cam, near_at_minus_w);
    BackendInputs bi = backend_inputs(s.colour, s.depth, s.motion, s.output);
    bi.jitter[0] = be_jitter[0];
    bi.jitter[1] = be_jitter[1];
    bi.mv_scale[0] = float(rw);
    bi.mv_scale[1] = float(rh);
    bi.reset = reset;
    // Milliseconds since the last evaluated frame, held to 1 to 100: a pause of 400 ms is reported
    // as 100. The first frame assumes 16.7.
    bi.frame_time_ms = s.prev_time_ns ? std::clamp(float(now - s.prev_time_ns) / 1e6f, 1.0f, 100.0f) : 16.7f;
    bi.camera_near = float(planes.near_plane);
    bi.camera_far = float(planes.far_plane);
    bi.camera_fov = float(planes.fov);
    bi.camera_aspect = float(planes.aspect);
    bi.sharpness = upscale_sharpness();
    to_floats(cam.proj, bi.view_to_clip);
    to_floats(proj_inv, bi.clip_to_view);
    // Unlike the shader's matrix, this one has no jitter on either side.
    const Mat4d to_prev = mat_mul(prev, vpnj_inv);
    Mat4d from_prev;
    to_floats(to_prev, bi.clip_to_prev_clip);
    to_floats(mat_inverse(to_prev, from_prev) ? from_prev : to_prev, bi.prev_clip_to_clip);
    for (int i = 0; i < 3; ++i) {
        bi.camera_pos[i] = float(cam.position[i]);
        bi.camera_up[i] = float(cam.up[i]);
        bi.camera_right[i] = float(cam.right[i]);
        bi.camera_forward[i] = float(cam.forward[i]);
    }
    if (!s.logged_success)
        log_message(LOG_INFO, "temporal",
                    "%s: render %ux%u -> %ux%u, depth %s, near %.3f far %.1f, vertical fov %.1f deg, motion "
                    "vectors from "
                    "depth + camera (camera motion only)",
                    backend->name(), rw, rh, ow, oh, planes.reversed ? "reversed" : "forward",
                    planes.near_plane, planes.far_plane, planes.fov * 180.0 / kPi);
    // The history below is saved only after success, so the next frame is measured against the
    // last one the backend accepted.
    if (!backend->evaluate(cmd, bi)) return VK_NULL_HANDLE;
    s.logged_success = true;
    barrier(cmd, s.output, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
            VK_ACCESS_2_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL,
            VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
            VK_ACCESS_2_SHADER_READ_BIT);
    ++s.frames;
    s.resets += reset;
    if (s.frames % 600 == 0)
        log_message(LOG_INFO, "temporal",
                    "%s: %llu frames, %llu history resets, %u jitter phases seen, last jitter %+.3f %+.3f px",
                    backend->name(), static_cast<unsigned long long>(s.frames),
                    static_cast<unsigned long long>(s.resets), unsigned(s.phases.size()), jx, jy);
    s.prev_camera = cam;
    s.prev_jitter[0] = float(jx);
    s.prev_jitter[1] = float(jy);
    s.prev_time_ns = now;
    s.prev_mode = mode;
    s.prev_render[0] = rw;
    s.prev_render[1] = rh;
    s.prev_output[0] = ow;
    s.prev_output[1] = oh;
    s.prev_valid = true;
    return s.output.image.view;
}

// Null puts the steady clock back. The function given runs under the scene mutex, so it must not
// call into the scene functions that take it.
void set_scene_clock(int64_t (*now_ns)()) {
    g_clock.store(now_ns ? now_ns : steady_ns);
}

// Forgets the device, history and jitter size, so the next evaluation builds the pass anew and
// starts with a reset. Clearing pass_failed permits another try after a failure.
void release_scene_temporal() {
    SceneState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    destroy_input_pass(s);
    s.found = s.prev_valid = false;
    s.pass_failed = false;
    s.jitter_size[0] = s.jitter_size[1] = 0;
    publish_jitter_frame(JitterFrame{});
}

} // namespace zelk::gfx::upscale
