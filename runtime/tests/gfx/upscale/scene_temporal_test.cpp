// The scene's temporal upscaling: the camera found in a uniform block (perspective, reversed Z,
// infinite far; scaled views and orthographic projections refused), the Halton jitter and its
// memo, near and far planes; the input pass on lavapipe against the analytic reprojection.
#include "gfx/support/vk_test_support.h"

#include "gfx/output/picture/hdr_tools.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/upscale/scene_temporal.h"
#include "gfx/upscale/temporal_backend.h"
#include "gfx/upscale/upscale_pass.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"

#include <cmath>
#include <cstring>

namespace {

using namespace zelk;
using namespace zelk::gfx::upscale;
using vktest::count_of;

// The diagonal of a 4x4 matrix in a flat array lies at 0, 5, 10 and 15.
Mat4d identity() {
    Mat4d m{};
    for (int i = 0; i < 4; ++i)
        m[size_t(5 * i)] = 1;
    return m;
}
// Matrices are stored by columns, so row r of column c is element 4 * c + r. The x translation
// (row 0, column 3) is element 12.
void set(Mat4d& m, int r, int c, double v) {
    m[size_t(4 * c + r)] = v;
}

// A camera at (x, y, z) turned by yaw radians about the up axis, looking down its -z.
Mat4d view_matrix(double x, double y, double z, double yaw, double scale = 1) {
    // scale multiplies the rotation only, so each of its rows gets the length scale. A value other
    // than 1 makes a matrix that is no longer a rigid view.
    Mat4d rot = identity();
    const double c = std::cos(yaw) * scale, s = std::sin(yaw) * scale;
    set(rot, 0, 0, c);
    set(rot, 0, 2, -s);
    set(rot, 2, 0, s);
    set(rot, 2, 2, c);
    set(rot, 1, 1, scale);
    Mat4d move = identity();
    set(move, 0, 3, -x);
    set(move, 1, 3, -y);
    set(move, 2, 3, -z);
    // The translation is applied first and the rotation second, so the camera's own position maps
    // to the origin whatever the yaw.
    return mat_mul(rot, move);
}

// Depth -1..1 at near..far (the near plane at -w).
Mat4d perspective_gl(double fovy, double aspect, double n, double f) {
    // With n = 0.5 and f = 300 the depth row is about -1.00334 and -1.00167. A point at z = -0.5
    // gets a clip depth of 0.50167 - 1.00167 = -0.5 with w = 0.5, hence -1.
    Mat4d p{};
    const double t = 1 / std::tan(fovy / 2);
    set(p, 0, 0, t / aspect);
    set(p, 1, 1, t);
    set(p, 2, 2, (f + n) / (n - f));
    set(p, 2, 3, 2 * f * n / (n - f));
    set(p, 3, 2, -1);
    return p;
}
// Reversed depth, 1 at near and 0 at an infinite far plane.
Mat4d perspective_reversed_infinite(double fovy, double aspect, double n) {
    // Clip depth is the constant n and w is the distance, so depth is n / distance. For n = 0.25
    // that is 1 at 0.25, 0.5 at 0.5, and it tends to 0 far away.
    Mat4d p{};
    const double t = 1 / std::tan(fovy / 2);
    set(p, 0, 0, t / aspect);
    set(p, 1, 1, t);
    set(p, 2, 3, n);
    set(p, 3, 2, -1);
    return p;
}
// The last row stays 0 0 0 1, so w does not depend on depth. That lack of perspective is what the
// analysis has to refuse.
Mat4d orthographic() {
    Mat4d p = identity();
    set(p, 2, 2, -0.01);
    return p;
}

// Lays out a block as the analysis reads it: the view-projection in floats 0 to 15 and the view in
// 52 to 67, the rest zero. The projection itself is not stored, so the analysis must recover it
// from these two.
std::vector<float> block_of(const Mat4d& proj, const Mat4d& view) {
    std::vector<float> b(kCameraFloats, 0.0f);
    const Mat4d vp = mat_mul(proj, view);
    for (size_t i = 0; i < 16; ++i) {
        b[i] = float(vp[i]);
        b[52 + i] = float(view[i]);
    }
    return b;
}

TEST(SceneCamera, AnalysisRecoversThePlanesAndRefusesWhatIsNoCamera) {
    constexpr double fov = 1.0, aspect = 16.0 / 9.0;
    const Mat4d v = view_matrix(3, 1.5, -2, 0.4);
    struct Case {
        const char* name;
        Mat4d proj;
        bool minus_w, reversed;
        double near_plane, far_plane;
    };
    // minus_w tells camera_planes which depth range to assume, -1..1 or 0..1. An infinite far
    // plane is reported as 1e9.
    const Case cases[] = {
        {"perspective", perspective_gl(fov, aspect, 0.5, 300), true, false, 0.5, 300},
        {"reversed infinite", perspective_reversed_infinite(fov, aspect, 0.25), false, true, 0.25, 1e9},
    };
    for (const Case& c : cases) {
        const std::vector<float> b = block_of(c.proj, v);
        CameraInfo info;
        ASSERT_TRUE(analyse_camera(b.data(), b.size(), info)) << c.name;
        const CameraPlanes p = camera_planes(info, c.minus_w);
        // The far plane depends on how little the depth term differs from -1, about 0.0033 here,
        // so the rounding to float weighs more on it than on the other values. Its tolerance is
        // wider for that reason.
        EXPECT_EQ(p.reversed, c.reversed) << c.name;
        EXPECT_NEAR(p.near_plane, c.near_plane, c.near_plane * 1e-3) << c.name;
        EXPECT_NEAR(p.far_plane, c.far_plane, c.far_plane * 2e-3) << c.name;
        EXPECT_NEAR(p.fov, fov, 1e-5) << c.name;
        EXPECT_NEAR(p.aspect, aspect, 1e-5) << c.name;
        EXPECT_NEAR(info.position[0], 3, 1e-4);
        EXPECT_NEAR(info.position[2], -2, 1e-4);
        EXPECT_NEAR(info.jitter[0], 0, 1e-7);
    }
    // A scale of sqrt(1.1) gives the rows a squared length of 1.1, while the projection is the one
    // accepted above. The refusal can only come from the view.
    const std::vector<float> scaled =
        block_of(perspective_gl(fov, aspect, 0.5, 300), view_matrix(0, 0, 0, 0.4, std::sqrt(1.1)));
    const std::vector<float> ortho = block_of(orthographic(), v);
    CameraInfo info;
    EXPECT_FALSE(analyse_camera(scaled.data(), scaled.size(), info))
        << "a view with rows of squared length 1.1";
    EXPECT_FALSE(analyse_camera(ortho.data(), ortho.size(), info)) << "orthographic";
    // The view's last element is float 67, so at least 68 floats are needed and 67 is one short.
    EXPECT_FALSE(analyse_camera(ortho.data(), 67, info)) << "too short";
}

// The near plane of a projection whose near divisor vanishes stays the usual 0.1, below far.
TEST(SceneCamera, DegenerateNearFallsBackBelowFar) {
    // The fields are filled in by hand because this test is about camera_planes alone and does not
    // go through analyse_camera.
    CameraInfo c;
    c.p32 = -1;
    c.forward_sign = -1;
    c.p22 = 0; // the near plane's divisor n * p - s * t is 0 for n = 0
    c.p23 = -2;
    c.proj = identity();
    const CameraPlanes p = camera_planes(c, false);
    EXPECT_FALSE(p.reversed);
    EXPECT_EQ(p.near_plane, 0.1);
    EXPECT_EQ(p.far_plane, 1e9);
    EXPECT_LT(p.near_plane, p.far_plane);
}

TEST(SceneCamera, HaltonJitterPhasesAndTheMemo) {
    const auto log = vktest::open_test_log();
    const Mat4d v = view_matrix(0, 0, 0, 0);
    std::vector<float> b = block_of(perspective_gl(1.0, 1.0, 0.5, 300), v);
    const std::vector<float> original = b;
    // With eight phases, frame 8 wraps round to the first one.
    ASSERT_TRUE(inject_jitter(b.data(), b.size(), 640, 360, 8)); // phase 1
    CameraInfo info;
    ASSERT_TRUE(analyse_camera(b.data(), b.size(), info));
    // Phase 1: (2 * 1/2 - 1, 2 * 1/3 - 1) / size in NDC; in pixels (0, +1/6) as the log shows it.
    EXPECT_NEAR(info.jitter[0] * -1, 0.0, 1e-7);
    // The expected value is -1/1080, about -0.000926. A pixel is 2/360 of NDC high, so this is a
    // sixth of a pixel, and the sign turns in the log because pixel rows count downwards.
    EXPECT_NEAR(info.jitter[1], -1.0 / 3.0 / 360.0 * -1 * -1, 1e-6);
    EXPECT_EQ(count_of(vktest::log_text(log), "(Halton 2/3, 8 phases, 640x360): first +0.0000 +0.1667 px"),
              1);
    // A camera the game jitters itself (0.25 px) is left alone.
    std::vector<float> jittered = b;
    // Adds 0.5 / 640 of the w row to the x row in each column, which shifts x by that much after
    // the divide. A pixel is 2/640 wide, so the shift is 0.25 px.
    for (int c = 0; c < 4; ++c)
        jittered[size_t(4 * c)] += jittered[size_t(4 * c + 3)] * float(0.5 / 640);
    const std::vector<float> before = jittered;
    EXPECT_FALSE(inject_jitter(jittered.data(), jittered.size(), 640, 360, 9));
    // Refusal must leave the block untouched, because the game's draw goes on to use it.
    EXPECT_EQ(jittered, before);
    // The memo: one jittered matrix for every draw of a frame, a new phase the next frame, and
    // phases that repeat every eight frames.
    std::vector<float> a1 = original, a2 = original, next = original, later = original;
    // Each call starts from the unjittered block, as separate draws of the game would. Frames 3
    // and 11 are eight apart and so share a phase, while 4 has the next one.
    jitter_memo(a1.data(), a1.size(), 640, 360, 3);
    jitter_memo(a2.data(), a2.size(), 640, 360, 3);
    jitter_memo(next.data(), next.size(), 640, 360, 4);
    jitter_memo(later.data(), later.size(), 640, 360, 11);
    EXPECT_EQ(a1, a2);
    EXPECT_NE(a1, original);
    EXPECT_NE(next, a1);
    EXPECT_EQ(later, a1);
}

// Keeps the motion image of each evaluation in a host buffer.
struct MotionCopy : TemporalBackend {
    // Takes the place of a real upscaler to see what the input pass feeds it. The buffer holds the
    // motion of the latest evaluation only, so it must be read before the next one; the inputs are
    // kept for each call.
    const char* name() const override { return "motion copy"; }
    bool evaluate(VkCommandBuffer cmd, const BackendInputs& in) override {
        // The layout helpers want an Img, so the bare handle is wrapped in a temporary one. The
        // motion image is returned to GENERAL afterwards, as the caller left it.
        Img m;
        m.image.image = in.motion.image;
        general_to_transfer(cmd, m);
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {in.motion.width, in.motion.height, 1};
        gfx::vk_entry_points.vkCmdCopyImageToBuffer(cmd, in.motion.image,
                                                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &c);
        transfer_to_general(cmd, m);
        calls.push_back(in);
        return true;
    }
    std::string last_error() const override { return {}; }
    // The buffer belongs to the test and must be set before the first evaluation, with room for
    // two half floats, or four bytes, per texel.
    VkBuffer buffer = VK_NULL_HANDLE;
    std::vector<BackendInputs> calls;
};
// Points at a local object of the test below. The maker has to be removed and this cleared before
// that object is destroyed.
MotionCopy* g_copy = nullptr;
// Time in nanoseconds, moved by hand, so the rule about gaps between frames can be tested without
// waiting.
int64_t g_now = 1'000'000'000;
int64_t test_clock() {
    return g_now;
}
TemporalBackend* make_copy(gfx::Device&, bool) {
    return g_copy;
}

TEST(SceneTemporal, InputPassMotionIsTheReprojectionOfTheCameraMove) {
    vktest::open_test_log();
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    constexpr uint32_t W = 32, H = 16;
    constexpr float kDepth = 0.6f;
    gfx::Image depth, colour;
    gfx::ImageDesc d;
    d.width = W;
    d.height = H;
    d.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    d.make_view = 1;
    d.format = VK_FORMAT_R32_SFLOAT;
    ASSERT_EQ(gfx::alloc_image(*device, d, depth), 0);
    d.format = VK_FORMAT_R16G16B16A16_SFLOAT;
    ASSERT_EQ(gfx::alloc_image(*device, d, colour), 0);
    gfx::Buffer readback;
    ASSERT_EQ(gfx::alloc_buffer(*device, W * H * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK,
                                readback),
              0);
    ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
        for (VkImage i : {depth.image, colour.image}) {
            gfx::image_barrier(cmd, i,
                               {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE},
                               {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                                VK_ACCESS_2_TRANSFER_WRITE_BIT});
            VkClearColorValue v{};
            // Depth is one uniform value, so the expected motion can be computed for each pixel
            // without a scene.
            v.float32[0] = i == depth.image ? kDepth : 0.5f;
            VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            gfx::vk_entry_points.vkCmdClearColorImage(cmd, i, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1,
                                                      &r);
            gfx::image_barrier(cmd, i,
                               {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                                VK_ACCESS_2_TRANSFER_WRITE_BIT},
                               {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT});
        }
    }));
    MotionCopy copy;
    copy.buffer = readback.buffer;
    g_copy = &copy;
    // The maker and the clock are installed before the first evaluation, so the pass never sees a
    // real backend or real time.
    set_backend_maker(kDlss, make_copy);
    set_scene_clock(test_clock);

    const Mat4d proj = perspective_gl(1.0, 2.0, 0.5, 100);
    const Mat4d v0 = view_matrix(0, 0, 0, 0), v1 = view_matrix(0.2, -0.1, 0.3, 0.05);
    // One game frame in the order the pass needs: the camera block is noted first, the evaluation
    // then consumes it, and the clock moves on by 16 ms. Without a new block the next frame would
    // have no camera.
    auto frame = [&](const Mat4d& view) {
        const std::vector<float> b = block_of(proj, view);
        note_camera_block(b.data(), b.size());
        ASSERT_TRUE(camera_found());
        VkImageView out = VK_NULL_HANDLE;
        ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            out = evaluate_scene_temporal(*device, cmd, colour.view, depth.view,
                                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, W, H, 2 * W, 2 * H, true,
                                          3);
        }));
        ASSERT_NE(out, VK_NULL_HANDLE);
        EXPECT_FALSE(camera_found()) << "the tone-map draw consumes the frame's camera";
        g_now += 16'000'000;
    };
    EXPECT_FALSE(jitter_frame().active) << "no jitter before a tone-map draw gave the render size";
    frame(v0);
    const JitterFrame j1 = jitter_frame();
    EXPECT_TRUE(j1.active);
    EXPECT_EQ(j1.width, W);
    EXPECT_EQ(j1.height, H);
    frame(v1);
    EXPECT_EQ(jitter_frame().frame, j1.frame + 1) << "one phase a tone-map draw";
    ASSERT_EQ(copy.calls.size(), 2u);
    // The first evaluation has no previous camera to reproject from, so it starts the history. The
    // second follows 16 ms later with a small turn and continues it.
    EXPECT_TRUE(copy.calls[0].reset);
    EXPECT_FALSE(copy.calls[1].reset);
    EXPECT_NEAR(copy.calls[1].camera_near, 0.5f, 1e-3f);
    EXPECT_NEAR(copy.calls[1].camera_far, 100.0f, 0.2f);
    // Motion is stored as a fraction of the picture, so the scale to pixels is the render width.
    EXPECT_EQ(copy.calls[1].mv_scale[0], float(W));

    // The analytic answer: each pixel's point at the cleared depth, seen by the previous camera.
    Mat4d vp1_inv;
    ASSERT_TRUE(mat_inverse(mat_mul(proj, v1), vp1_inv));
    const Mat4d vp0 = mat_mul(proj, v0);
    gfx::invalidate_buffer(*device, readback);
    const auto* half = static_cast<const uint16_t*>(readback.mapped);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            // Uses pixel centres, with y turned over because rows count downwards: pixel (0, 0) is
            // at -0.96875, 0.9375. A stored depth of 0.6 becomes 0.2 in the -1..1 range of this
            // projection.
            const double nx = (x + 0.5) / W * 2 - 1, ny = 1 - (y + 0.5) / H * 2, nz = kDepth * 2.0 - 1;
            // world is not divided by its w. The factor runs through the second product unchanged
            // and cancels in prev[0] / prev[3].
            double world[4], prev[4];
            for (int r = 0; r < 4; ++r)
                world[r] = vp1_inv[size_t(r)] * nx + vp1_inv[size_t(4 + r)] * ny +
                           vp1_inv[size_t(8 + r)] * nz + vp1_inv[size_t(12 + r)];
            for (int r = 0; r < 4; ++r)
                prev[r] = vp0[size_t(r)] * world[0] + vp0[size_t(4 + r)] * world[1] +
                          vp0[size_t(8 + r)] * world[2] + vp0[size_t(12 + r)] * world[3];
            // Motion points from the current pixel to the previous one. NDC spans 2 across the
            // picture, hence the 0.5, so a difference of 0.1 is 0.05 of the width, or 1.6 pixels
            // of 32. The minus follows the downward rows.
            const double mx = (prev[0] / prev[3] - nx) * 0.5, my = (prev[1] / prev[3] - ny) * -0.5;
            const size_t i = 2 * (size_t(y) * W + x);
            // The relative part allows for the precision of half floats, which falls as the value
            // grows. The fixed 2e-3 is about 0.06 pixel at this width.
            ASSERT_NEAR(gfx::half_to_float(half[i]), mx, 2e-3 + 1e-3 * std::fabs(mx)) << x << "," << y;
            ASSERT_NEAR(gfx::half_to_float(half[i + 1]), my, 2e-3 + 1e-3 * std::fabs(my)) << x << "," << y;
        }

    // The history starts again after more than 250 ms, and after a turn of about 26 degrees or more.
    g_now += 300'000'000;
    // The camera is the same as in the frame before, so only the elapsed time can cause this
    // reset.
    frame(v1);
    // Position is kept and only the yaw changes, measured from the frame before: 0.46 rad is 26.4
    // degrees and resets, while the next turn of 0.4 rad is 22.9 degrees and does not.
    frame(view_matrix(0.2, -0.1, 0.3, 0.05 + 0.46));
    frame(view_matrix(0.2, -0.1, 0.3, 0.05 + 0.46 + 0.4));
    ASSERT_EQ(copy.calls.size(), 5u);
    EXPECT_TRUE(copy.calls[2].reset) << "300 ms";
    EXPECT_TRUE(copy.calls[3].reset) << "0.46 rad";
    EXPECT_FALSE(copy.calls[4].reset) << "0.4 rad";

    // The maker is taken out before the local backend it hands out goes away. The device is idle
    // before the passes release what they hold, and the images follow after that.
    set_backend_maker(kDlss, nullptr);
    g_copy = nullptr;
    gfx::wait_idle(*device);
    release_scene_temporal();
    EXPECT_FALSE(jitter_frame().active);
    release_upscale_pass();
    gfx::free_buffer(*device, readback);
    gfx::free_image(*device, depth);
    gfx::free_image(*device, colour);
    const gfx::ValidationStats vs = gfx::validation_stats(*device);
    EXPECT_EQ(vs.errors + vs.warnings, 0u) << vs.first_error;
    vktest::release(device);
}

} // namespace
