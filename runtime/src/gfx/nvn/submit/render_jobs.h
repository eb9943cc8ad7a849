#pragma once
// The render thread's job queue, the deferred destroys and the present count as the texture
// code sees them. Until the render thread exists this is a plain queue: jobs posted by any
// thread run when the owner of the render side (a test, later the render thread) drains it;
// a deferred destroy runs at the next drain after the work recorded so far.
#include <cstdint>
#include <functional>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

// The device the render side makes its images on (null: no GPU context).
gfx::Device* render_device();
void set_render_device(gfx::Device* device);
// Textures whose image could not be made, as the GPU context counts them.
int64_t textures_without_image();
void count_texture_without_image(int64_t n);

// True while a render side is up (set by whoever drains the queue).
bool render_jobs_running();
void set_render_jobs_running(bool running);
// Appends a job unless the queue is stopped; false when it was not taken.
bool post_render_job(std::function<void()> job);
// Destructions go through the GPU back end's defer_destroy (gfx/nvn/submit/gpu_context.h).
// Runs every job queued so far, then the deferred destroys, on the calling thread; gives the count.
size_t drain_render_jobs();
uint64_t queued_render_jobs();

// Presents so far; the present path raises it once per present (note_present).
uint32_t present_count();
void count_present();

} // namespace zelk::nvn
