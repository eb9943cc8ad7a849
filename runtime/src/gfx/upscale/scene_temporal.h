#pragma once
// Temporal upscaling of a game that renders its scene below the output size and makes no DLSS
// calls: the camera found in the uniform data of its draws, a sub-pixel jitter added to it, depth
// and camera-motion vectors made at the tone-map draw, and an outside temporal back end run at
// the output size.
#include "gfx/nvn/memory/camera_jitter.h"
#include "gfx/vulkan/vk_api.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace zelk::gfx {
struct Device;
}

namespace zelk::gfx::upscale {

// Column after column, acting on column vectors: element (row r, column c) is 4c + r.
using Mat4d = std::array<double, 16>;
Mat4d mat_mul(const Mat4d& a, const Mat4d& b);
// Gauss-Jordan with partial pivoting; false when a pivot is below 1e-300 in magnitude.
bool mat_inverse(const Mat4d& m, Mat4d& out);

// The camera block's floats (view-projection at 0..15, view at 52..67) and the frame's jitter, as
// the draws' buffer bindings add it.
using nvn::JitterFrame;
using nvn::kCameraFloats;

struct CameraInfo {
    Mat4d vp{}, vp_unjittered{}, view{}, proj{};
    double jitter[2] = {};
    double forward_sign = 1;
    double p22 = 0, p23 = 0, p32 = 0;
    double forward[3] = {}, position[3] = {}, right[3] = {}, up[3] = {};
};
bool analyse_camera(const float* block, size_t floats, CameraInfo& out);
// Adds the Halton 2/3 jitter of the frame's phase to the block's view-projection in place.
bool inject_jitter(float* block, size_t floats, uint32_t render_width, uint32_t render_height,
                   uint64_t frame);
// The same jittered matrix for every draw of a frame that binds the same camera block.
void jitter_memo(float* block, size_t floats, uint32_t render_width, uint32_t render_height, uint64_t frame);

// The temporal upscaler's jitter for the frame being recorded (inactive until it is published).
void publish_jitter_frame(const JitterFrame& frame);
JitterFrame jitter_frame();

// A G-buffer draw's camera block; the first camera of the frame is kept.
void note_camera_block(const float* block, size_t floats);
bool camera_found();

// Near and far planes, vertical field of view and aspect ratio from the unjittered projection.
struct CameraPlanes {
    double near_plane = 0.1, far_plane = 1e9, fov = 1, aspect = 1;
    bool reversed = false;
};
CameraPlanes camera_planes(const CameraInfo& camera, bool near_at_minus_w);

// Makes the inputs and runs the back end of the effective upscale mode (2 FSR 3, 3 DLSS, 4 XeSS,
// 6 DLAA); the view of the upscaled scene, or null when the frame keeps its own picture.
VkImageView evaluate_scene_temporal(gfx::Device& device, VkCommandBuffer cmd, VkImageView colour,
                                    VkImageView depth, VkImageLayout depth_layout, uint32_t render_width,
                                    uint32_t render_height, uint32_t output_width, uint32_t output_height,
                                    bool near_at_minus_w, int32_t mode);
// The clock of the history-reset rule (steady nanoseconds); tests install their own.
void set_scene_clock(int64_t (*now_ns)());
// Frees the images and the input pass (device shut-down) and forgets the frame state.
void release_scene_temporal();

} // namespace zelk::gfx::upscale
