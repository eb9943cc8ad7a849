#pragma once
// DLSS frame generation through Streamline: the support checks, Reflex and its latency
// markers, the per-frame copies of the evaluation's depth and motion into images that live
// until the present, their tags, and switching generation on and off.
#include "gfx/upscale/streamline_api.h"
#include "gfx/upscale/temporal_backend.h"

#include <cstdint>

namespace zelk::gfx::upscale {

// The frame that generation works on: its index, whether its inputs were tagged, whether
// generation is on, and whether Reflex slept for it yet.
struct FrameGenFrame {
    uint32_t index = 0;
    bool tagged = false, on = false, slept = false;
};
FrameGenFrame frame_gen_frame();
// The frame ends: the next index, untagged; slot images retired 9 or more frames ago go.
void frame_gen_next_frame();
// Frames with more than one DLSS evaluation since the start (only the first is tagged).
uint64_t multi_evaluation_count();

bool load_frame_gen_functions();
// DLSS super resolution's token: with DLSS-G on, for the frame index generation keeps (a second
// evaluation in one frame moves to the next index); else Streamline counts the frames.
ZslFrameToken* dlss_frame_token();
bool frame_gen_any_gpu_allows(int32_t support_result);
void dlssg_startup_check(VkPhysicalDevice physical);
bool dlssg_supported(gfx::Device* device);
void tag_frame_gen_inputs(gfx::Device& device, VkCommandBuffer cmd, const FrameGenInputs& in);
void tag_hudless(VkCommandBuffer cmd, VkImage image, VkImageView view, uint32_t format, uint32_t width,
                 uint32_t height);
void set_dlssg(bool on);
// DLSS-G off when on, and (when available) null tags for a new token, which clears Streamline's;
// the frame is untagged. The present side's `untag_frame_gen` calls it.
void clear_dlssg_tags();
void reflex_frame_start();
int64_t reflex_sleep_ns();
void release_frame_gen(gfx::Device& device);
void shut_down_streamline();
// What the present path and the end-of-frame step ask of DLSS-G.
bool dlssg_available();
bool dlssg_support_checked();
uint32_t dlssg_min_size();
uint32_t dlssg_status();
int32_t last_api_error();
// slDLSSGGetState: the status and the frames actually presented since the last call.
bool dlssg_query_state(uint32_t& status, uint32_t& presented);
// Reflex's frame reports (false without slReflexGetState).
bool reflex_reports(ZslReflexState& out);
bool reflex_on();
// A PCL latency marker for the frame, with a new token.
void pcl_marker(uint32_t marker);
// While generation is on: the picture's area of the backbuffer, tagged with a new token.
void tag_backbuffer(VkCommandBuffer cmd, int32_t x, int32_t y, int32_t width, int32_t height);
// DLSS SR took a new frame index on its own (counted for the statistics warning).
uint64_t sr_frame_index_moves();

// Tests: forget everything (the images must have been released).
void reset_dlss_frame_gen();

} // namespace zelk::gfx::upscale
